// The exception classes of the platform layer: a base that carries the message,
// and the list, out-of-memory and input/output errors raised beneath it.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quill {

// Base of every exception the library raises; what() is the message.
class Exception : public std::exception {
public:
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}

  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  // The class name as a host shows it ("ESyntaxError", "EListError"...).
  virtual const char* ClassName() const noexcept { return "Exception"; }

private:
  std::string FMessage;
};

// An index outside a list: "List index out of bounds (%d)".
class EListError : public Exception {
public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EListError"; }
};

// The system could not provide memory (heap or mapping).
class EOutOfMemory : public Exception {
public:
  EOutOfMemory() : Exception("Out of memory") {}
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EOutOfMemory"; }
};

// A file operation failed; ErrorCode() is the system's errno.
class EInOutError : public Exception {
public:
  EInOutError(std::string AMessage, int AErrorCode) : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }
  const char* ClassName() const noexcept override { return "EInOutError"; }

private:
  int FErrorCode;  // errno of the failing call
};

}  // namespace quill
