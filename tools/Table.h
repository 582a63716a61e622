// The quill command's --table mode: a formula over the rows of a CSV file.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

#include "quill/QuillEvaluator.h"
#include "tools/Options.h"

namespace quill {

// Evaluates AOptions.Formula at every row of the CSV text AInput, whose first
// record is its header. Every column whose header names a variable the
// formula reads (x, y, z, a --var, or a name the header brings: a header
// that reads as a name and names nothing else becomes a variable) binds it;
// the other columns pass through unread. AWrite receives the output a chunk
// of rows at a time: the header and each record as read, with a "value"
// column added. Memory stays bounded whatever the length of the input. Raises
// Exception, naming the line (the header is line 1) and the column, for a
// variable of the formula that nothing binds, a bound cell that is not a
// number, or a record with another number of fields than the header; the rows
// before it are written, none after it. AEvaluator has the --var variables.
void RunTable(TQuillEvaluator& AEvaluator, const TToolOptions& AOptions, std::FILE* AInput,
              const std::function<void(std::string_view)>& AWrite);

}  // namespace quill
