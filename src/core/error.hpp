#pragma once
// Error values. Every fallible operation returns core::Result<T> (std::expected<T, Error>).
// An Error has a kind that callers can test (isNotFound(), isCanceled(), ...), a message, the
// errno it came from (0 if none) and, when it was wrapped with context, the error it wraps.
// Wrapping keeps the kind and the code, so "is this the cancellation error" stays answerable.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace core {

enum class ErrorKind {
  Other,
  NotFound,    // no rows / no such file
  Canceled,    // a stop_token fired
  Constraint,  // SQLite constraint violation (unique, foreign key, not null)
  Io,          // system call or file failure
  Invalid,     // malformed input (syntax, range)
  Busy,        // database locked by someone else past the busy time-out
  Permission,  // access denied
  Exists,      // already there
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, int code = 0)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  static Error other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
  static Error notFound(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
  static Error invalid(std::string message) { return {ErrorKind::Invalid, std::move(message)}; }
  static Error constraint(std::string message) {
    return {ErrorKind::Constraint, std::move(message)};
  }
  static Error io(std::string message, int code = 0) {
    return {ErrorKind::Io, std::move(message), code};
  }
  // The one cancellation error. Operations that notice a fired stop_token return it unwrapped.
  static Error canceled() { return {ErrorKind::Canceled, "context canceled"}; }
  // fromErrno builds "context: strerror(err)" with a kind derived from err (ENOENT is NotFound,
  // EACCES/EPERM Permission, EEXIST Exists, anything else Io).
  static Error fromErrno(std::string_view context, int err);

  // wrap returns a new error whose message is prefix followed by this error's message (the
  // prefix carries its own separator, e.g. "cover: "), with the same kind and code, keeping
  // this error as its cause.
  Error wrap(std::string_view prefix) const;
  // wrap with a suffix as well: prefix + message + suffix ("ffprobe: %w: %s").
  Error wrap(std::string_view prefix, std::string_view suffix) const;

  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  bool isNotFound() const { return kind_ == ErrorKind::NotFound; }
  bool isCanceled() const { return kind_ == ErrorKind::Canceled; }
  bool isConstraint() const { return kind_ == ErrorKind::Constraint; }
  bool isIo() const { return kind_ == ErrorKind::Io; }
  bool isInvalid() const { return kind_ == ErrorKind::Invalid; }
  bool isBusy() const { return kind_ == ErrorKind::Busy; }
  // True only for the cancellation error itself, not for an error that wraps it.
  bool isBareCancel() const { return isCanceled() && !cause_; }

 private:
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

}  // namespace core
