// The exceptions the library raises: a base that carries the message, the
// formula error, and the list, out-of-memory and input/output errors of the
// platform layer beneath it.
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

// A formula error: the text does not translate. Other failures of the
// evaluator use Exception itself. The error keeps the text and the place, so
// that a handler far from the evaluator (which may hold another text by then:
// auto-compile restores the previous one) can show both.
class ESyntaxError : public Exception {
public:
  explicit ESyntaxError(std::string AMessage, int APosition = 0, std::string AFormula = {}, std::string AHint = {})
      : Exception(std::move(AMessage)), FPosition(APosition), FFormula(std::move(AFormula)), FHint(std::move(AHint)) {}
  const char* ClassName() const noexcept override { return "ESyntaxError"; }
  /// 1-based byte position in Formula() of the token where the error was
  /// found (one past the end for the end of the text); 0 when there is none.
  int Position() const noexcept { return FPosition; }
  /// The formula text that failed.
  const std::string& Formula() const noexcept { return FFormula; }
  /// A hint beside the message ("did you mean tg?"); empty when there is none.
  const std::string& Hint() const noexcept { return FHint; }

private:
  int FPosition;         // 1-based, 0 for no place
  std::string FFormula;  // the text as it was translated
  std::string FHint;     // empty: none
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
