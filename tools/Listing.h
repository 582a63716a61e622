// The command list for a person to read and diff, one command per line with
// every name spelled out:
//
//   variable X
//   function SIN 1
//   constant 0.5
//   operation *
//
// (The routine's own listing comes from the evaluator: TQuillEvaluator::Listing.)
#pragma once

#include <string>

#include "quill/QuillEvaluator.h"

namespace quill {

// The evaluator's command list, one line per command, each ending in LF:
// "constant" with the value in the shortest form that reads back exactly, "variable" with the name
// bound to the cell, "operation" with the operator, "function" with a
// built-in's name and "host function" with a host function's name, each with
// its argument count. A cell or entry that no name stands for any more shows
// as "?".
std::string CommandListing(const TQuillEvaluator& AEvaluator);

}  // namespace quill
