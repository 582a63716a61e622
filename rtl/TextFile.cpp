// Text files written through the system's own calls: nothing is buffered, so a
// failing create, write or close is reported by the step that failed.
#include "rtl/TextFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quill/Exceptions.h"
#include "rtl/Format.h"

namespace quill {

namespace {

// Raises EInOutError for the failed step AAction ("create", "write", "close").
[[noreturn]] void RaiseInOutError(const char* AAction, const std::string& AFileName, int AErrorCode) {
  throw EInOutError(Format("Cannot %s \"%s\": %s", {AAction, AFileName, std::strerror(AErrorCode)}), AErrorCode);
}

}  // namespace

TTextFile::~TTextFile() {
  if (FHandle >= 0) ::close(FHandle);
}

// Creates or truncates the file; a file still open is closed first.
void TTextFile::Rewrite(const std::string& AFileName) {
  Close();
  FName = AFileName;
  int handle;
  do {
    handle = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) RaiseInOutError("create", FName, errno);
  FHandle = handle;
}

// Writes all of AText, resuming after a partial write or an interrupted call.
void TTextFile::Write(std::string_view AText) {
  if (FHandle < 0) throw EInOutError("Cannot write: the file is not open", EBADF);
  const char* data = AText.data();
  std::size_t left = AText.size();
  while (left > 0) {
    ssize_t written = ::write(FHandle, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      RaiseInOutError("write", FName, errno);
    }
    // A write that stores nothing would loop for ever; it only happens on a
    // device that cannot take more, so it is reported as such.
    if (written == 0) RaiseInOutError("write", FName, ENOSPC);
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// The text and its line end go out in one write.
void TTextFile::WriteLine(std::string_view AText) {
  std::string line;
  line.reserve(AText.size() + 2);
  line.append(AText);
  line.append("\r\n");
  Write(line);
}

// Closes the file; closing a file that is not open does nothing.
void TTextFile::Close() {
  if (FHandle < 0) return;
  int handle = FHandle;
  // The descriptor is released even when close reports an error, so it is
  // never closed twice. EINTR is not retried: on Linux the descriptor is gone
  // by then and a retry could close one that another thread just opened.
  FHandle = -1;
  if (::close(handle) != 0 && errno != EINTR) RaiseInOutError("close", FName, errno);
}

}  // namespace quill
