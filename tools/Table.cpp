// The --table mode: the rows of a CSV file go through EvaluateBatch a chunk
// at a time, the columns that name the formula's variables bound to it.
//
//   header     price,qty,note          price and qty name variables the
//   line 2     2.5,4,"a, b"            formula reads: they are read as
//   ...                                numbers; note passes through
//   output     price,qty,note,value
//              2.5,4,"a, b",10
//
// Records follow RFC 4180: fields separated by commas, a field in double
// quotes may hold commas, line breaks and doubled quotes; a record ends with
// LF or CR LF. A record is echoed as it was read, so quoting survives.
#include "tools/Table.h"

#include "symbols/CommandList.h"
#include "symbols/LookupTables.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "quill/Exceptions.h"
#include "rtl/Format.h"
#include "symbols/Cells.h"
#include "symbols/LookupItems.h"

namespace quill {
namespace {

// The rows of a chunk: a few hundred kilobytes of text at most, so memory
// stays flat however long the file, and enough rows for a batch to pay.
constexpr std::size_t ChunkRows = 16 * 1024;
constexpr std::size_t ChunkBytes = 1 << 20;

// Reads records, one or more lines each, and counts the lines.
class TRecordReader {
public:
  explicit TRecordReader(std::FILE* AInput) : FInput(AInput) {}
  ~TRecordReader() { std::free(FBuffer); }
  TRecordReader(const TRecordReader&) = delete;
  TRecordReader& operator=(const TRecordReader&) = delete;

  // The next record without its line ending into ARecord; false at the end.
  // ALine: the line it begins on.
  bool Next(std::string& ARecord, std::uint64_t& ALine) {
    ARecord.clear();
    bool quoted = false;  // inside a quoted field at the end of what was read
    ALine = FLine + 1;
    for (;;) {
      const ssize_t length = ::getline(&FBuffer, &FCapacity, FInput);
      if (length < 0) {
        if (std::ferror(FInput)) throw EInOutError(Format("Cannot read the table: %s", {std::strerror(errno)}), errno);
        if (quoted) throw Exception(Format("line %s: a quoted field is not closed", {std::to_string(ALine)}));
        return !ARecord.empty() || FLine >= ALine;
      }
      ++FLine;
      std::string_view line(FBuffer, static_cast<std::size_t>(length));
      for (char c : line)
        if (c == '"') quoted = !quoted;
      if (quoted) {
        ARecord.append(line);  // the line break belongs to the field
        continue;
      }
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ARecord.append(line);
      return true;
    }
  }

private:
  std::FILE* FInput;  // not owned
  char* FBuffer = nullptr;
  std::size_t FCapacity = 0;
  std::uint64_t FLine = 0;
};

// The fields of a record, as [begin, end) into it.
void SplitFields(std::string_view ARecord, std::vector<std::string_view>& AFields) {
  AFields.clear();
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < ARecord.size(); ++i) {
    if (ARecord[i] == '"') quoted = !quoted;
    else if (ARecord[i] == ',' && !quoted) {
      AFields.push_back(ARecord.substr(start, i - start));
      start = i + 1;
    }
  }
  AFields.push_back(ARecord.substr(start));
}

// A field's text: blanks around it dropped, and the quotes of a quoted one.
std::string FieldText(std::string_view AField) {
  while (!AField.empty() && (AField.front() == ' ' || AField.front() == '\t')) AField.remove_prefix(1);
  while (!AField.empty() && (AField.back() == ' ' || AField.back() == '\t')) AField.remove_suffix(1);
  if (AField.size() < 2 || AField.front() != '"' || AField.back() != '"') return std::string(AField);
  std::string text;
  for (std::size_t i = 1; i + 1 < AField.size(); ++i) {
    text += AField[i];
    if (AField[i] == '"' && AField[i + 1] == '"') ++i;
  }
  return text;
}

// A cell as a number: a decimal or hexadecimal-free number as C writes it,
// "inf", "nan", with a sign; false for anything else (an empty cell too).
bool CellNumber(std::string_view AField, double& AValue) {
  std::string text;
  if (AField.find('"') != std::string_view::npos) {
    text = FieldText(AField);
    AField = text;
  }
  while (!AField.empty() && (AField.front() == ' ' || AField.front() == '\t')) AField.remove_prefix(1);
  while (!AField.empty() && (AField.back() == ' ' || AField.back() == '\t')) AField.remove_suffix(1);
  if (!AField.empty() && AField.front() == '+') AField.remove_prefix(1);
  if (AField.empty() || AField.front() == '+' || AField.front() == ' ') return false;
  const auto [end, error] = std::from_chars(AField.data(), AField.data() + AField.size(), AValue);
  return error == std::errc() && end == AField.data() + AField.size();
}

// A column bound to a variable the formula reads.
struct TBoundColumn {
  std::size_t Field;      // its place in the record
  std::string Name;       // its header
  std::vector<double> Values;  // the chunk's rows
};

}  // namespace

void RunTable(TQuillEvaluator& AEvaluator, const TToolOptions& AOptions, std::FILE* AInput,
              const std::function<void(std::string_view)>& AWrite) {
  TRecordReader reader(AInput);
  std::string header;
  std::uint64_t line = 0;
  if (!reader.Next(header, line)) throw Exception("line 1: the table has no header");
  std::vector<std::string_view> fields;
  // A byte order mark (spreadsheets write one) belongs to no name; the header
  // is echoed with it, as read.
  std::string_view headerNames = header;
  if (headerNames.substr(0, 3) == "\xEF\xBB\xBF") headerNames.remove_prefix(3);
  SplitFields(headerNames, fields);
  const std::size_t fieldCount = fields.size();
  std::vector<std::string> names;
  for (std::string_view field : fields) names.push_back(FieldText(field));

  // A header that reads as a name and names nothing yet becomes a variable.
  std::deque<double> cells;  // a deque never moves them
  for (const std::string& name : names) {
    if (!TQuillEvaluator::IsName(name) || AEvaluator.Variables().FindItem(name) ||
        AEvaluator.ExtFunctions().FindItem(name) || AEvaluator.IntFunctions().FindItem(name))
      continue;
    cells.push_back(0.0);
    AEvaluator.AddVariable(name, &cells.back());
  }
  AEvaluator.SetFormula(AOptions.Formula);
  AEvaluator.Compile();

  // The cells the formula reads, and the columns that bind them.
  std::unordered_set<std::intptr_t> read;
  const TCommandList& commands = AEvaluator.Commands();
  for (int i = 0; i < commands.Count(); ++i)
    if (commands.GetUnchecked(i)->ItemType == siVariable) read.insert(commands.GetUnchecked(i)->Operand);
  std::vector<TBoundColumn> bound;
  std::vector<std::intptr_t> boundCells;
  for (std::size_t k = 0; k < fieldCount; ++k) {
    const auto* variable = static_cast<const TExtPointer*>(AEvaluator.Variables().FindItem(names[k]));
    if (!variable) continue;
    const std::intptr_t cell = variable->CellIn(ThisThreadsCells());
    if (!read.count(cell)) continue;
    if (std::find(boundCells.begin(), boundCells.end(), cell) != boundCells.end())
      throw Exception(Format("line 1, column %d (\"%s\"): a second column for that variable", {static_cast<int>(k + 1), names[k]}));
    boundCells.push_back(cell);
    bound.push_back({k, names[k], {}});
  }
  static const char* const axes[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a)
    if (read.count(ThisThreadsCells().Cells[a]) &&
        std::find(boundCells.begin(), boundCells.end(), ThisThreadsCells().Cells[a]) == boundCells.end())
      throw Exception(Format("line 1: the formula reads %s, which no column binds", {axes[a]}));

  std::string out = header + ",value\n";
  std::string records;                // the chunk's records as read, one after another
  std::vector<std::size_t> ends;      // where each ends in records
  std::vector<double> results;
  std::vector<TBatchColumn> columns;
  std::string record;
  std::exception_ptr failure;         // the bad record that ends the table, after the rows before it
  for (bool more = true; more;) {
    records.clear();
    ends.clear();
    for (TBoundColumn& column : bound) column.Values.clear();
    while (ends.size() < ChunkRows && records.size() < ChunkBytes) {
      try {
        if (!reader.Next(record, line)) {
          more = false;
          break;
        }
        if (record.empty()) continue;  // a blank line holds no row
        SplitFields(record, fields);
        if (fields.size() != fieldCount)
          throw Exception(Format("line %s: %d fields where the header has %d",
                                 {std::to_string(line), static_cast<int>(fields.size()), static_cast<int>(fieldCount)}));
        for (TBoundColumn& column : bound) {
          double value = 0;
          if (!CellNumber(fields[column.Field], value))
            throw Exception(Format("line %s, column %d (\"%s\"): \"%s\" is not a number",
                                   {std::to_string(line), static_cast<int>(column.Field + 1), column.Name,
                                    FieldText(fields[column.Field])}));
          column.Values.push_back(value);
        }
      } catch (...) {
        for (TBoundColumn& column : bound) column.Values.resize(ends.size());
        failure = std::current_exception();
        more = false;
        break;
      }
      records += record;
      ends.push_back(records.size());
    }
    columns.clear();
    for (const TBoundColumn& column : bound) columns.push_back({column.Name, column.Values.data(), 1});
    results.resize(ends.size());
    AEvaluator.EvaluateBatch(columns, results.data(), results.size(), AOptions.Threads);
    std::size_t start = 0;
    char value[MaxValueChars];
    for (std::size_t i = 0; i < ends.size(); ++i) {
      out.append(records, start, ends[i] - start);
      out += ',';
      out.append(value, WriteValue(value, results[i], AOptions.Precision));
      out += '\n';
      start = ends[i];
    }
    AWrite(out);
    out.clear();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quill
