#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace stelvarin::base {

// ErrorKind marks a sentinel error that callers recognise by identity through any depth of
// wrapping. Each kind is one object with static storage; its address is the identity.
struct ErrorKind {
  const char* name;
};

// Kinds shared across the code base.
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kNotExist{"file does not exist"};

// Error is a value: a message, an optional wrapped cause and an optional kind.
// Text() is the full message, "context: cause" for wrapped errors.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  // An error with a message of its own that keeps cause recognisable, for texts that do not read
  // "context: cause", such as "<cause>: <detail>".
  Error(std::string message, const Error& cause);

  const std::string& Text() const { return message_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // Wrap returns an error reading "context: <this error>" that keeps this one as its cause.
  Error Wrap(std::string_view context) const;

  // SetDetail attaches a typed value to this error (what other languages call the error's own
  // type), such as the status of an HTTP answer; As<T> finds it through any depth of wrapping.
  template <class T>
  Error& SetDetail(T value) {
    detail_ = std::make_shared<const T>(std::move(value));
    detail_type_ = &detailTag<T>;
    return *this;
  }
  // The attached value when it is of type T, else nullptr. Only this error, not its causes.
  template <class T>
  const T* Detail() const {
    return detail_type_ == &detailTag<T> ? static_cast<const T*>(detail_.get()) : nullptr;
  }

 private:
  template <class T>
  static constexpr char detailTag = 0;  // one address per type

  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> detail_;
  const void* detail_type_ = nullptr;
};

// As finds the value of type T attached to err or to any error it wraps; nullptr when none is.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* d = e->template Detail<T>()) return d;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Errorf-like constructors.
inline Error MakeError(std::string message) { return Error(std::move(message)); }
inline Error MakeError(const ErrorKind& kind, std::string message) {
  return Error(std::move(message), &kind);
}
// An error whose text is the kind's own name.
inline Error MakeError(const ErrorKind& kind) { return Error(kind.name, &kind); }

// Wrap(err, "failed to x") gives "failed to x: <err>".
inline Error Wrap(const Error& err, std::string_view context) { return err.Wrap(context); }

// Is reports whether err or any error it wraps is of the given kind.
bool Is(const Error& err, const ErrorKind& kind);

// Unexpected helpers to return errors from Result/Status functions.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected(Error(std::move(message), &kind));
}

// Ok is the success value of a Status.
inline Status Ok() { return {}; }

// ErrnoError describes a failed system call as the operation, the path when there is one, and
// the system's own description of errnum as strerror gives it, which is not lower-case:
// "open /x: No such file or directory". ENOENT gives an error of kind kNotExist.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);

}  // namespace stelvarin::base
