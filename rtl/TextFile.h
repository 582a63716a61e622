// A text file opened for writing, line by line, with CR LF line ends. Every
// step that fails raises EInOutError at that step; what was written before
// stays in the file.
#pragma once

#include <string>
#include <string_view>

namespace quill {

class TTextFile {
public:
  TTextFile() = default;
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  ~TTextFile();  // closes without raising

  void Rewrite(const std::string& AFileName);  // create or truncate, open for writing
  void Write(std::string_view AText);
  void WriteLine(std::string_view AText);      // the text, then CR LF
  void Close();

private:
  int FHandle = -1;   // file descriptor, -1 when closed
  std::string FName;  // for the messages
};

}  // namespace quill
