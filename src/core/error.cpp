/*
 * Turns errno values into typed errors and adds context to existing ones. A wrapped error holds
 * its predecessor as a shared immutable copy, so copying the wrapper does not duplicate the chain.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

namespace core {

Error Error::fromErrno(std::string_view context, int err) {
  ErrorKind kind = ErrorKind::Io;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::Permission;
      break;
    case EEXIST:
      kind = ErrorKind::Exists;
      break;
    default:
      break;
  }
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error(kind, std::move(msg), err);
}

Error Error::wrap(std::string_view prefix) const { return wrap(prefix, {}); }

Error Error::wrap(std::string_view prefix, std::string_view suffix) const {
  Error e(kind_, std::string(prefix) + message_ + std::string(suffix), code_);
  // The copy keeps its own cause, so repeated wrapping builds a chain, newest first.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

}  // namespace core
