/*
 * Builds errors that keep their causes, and searches that chain for a kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace stelvarin::base {

// The cause is copied to the heap and this error's own kind stays null, so Is finds the kind by
// walking to the cause.
Error::Error(std::string message, const Error& cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

Error Error::Wrap(std::string_view context) const {
  Error out;
  out.message_.reserve(context.size() + 2 + message_.size());
  out.message_.append(context).append(": ").append(message_);
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // Kinds are compared by address, so two kinds with equal names still differ.
    if (e->Kind() == &kind) return true;
  }
  return false;
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ");
  char buf[256];
  // GNU strerror_r returns the message pointer.
  msg.append(strerror_r(errnum, buf, sizeof buf));
  return Error(std::move(msg), errnum == ENOENT ? &kNotExist : nullptr);
}

}  // namespace stelvarin::base
