// Errors as values. An Error carries its message and, when it adds context to another
// error, that inner error, which stays retrievable:
//
//   auto key = DecodeBase64(text);
//   if (!key) return std::unexpected(Wrap("decode public key", key.error()));
//   // message(): "decode public key: illegal base64 data at input byte 3"
//   // cause():   the decoder's own error
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velm {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "op path: reason" from an errno value, for example
  // "open /etc/velm-corvane/agent.json: no such file or directory". The path is always named,
  // so an empty one gives "open : no such file or directory".
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  // "op: reason", for a call that involves no path ("pipe: too many open files").
  static Error FromErrno(std::string_view op, int err);

  // The full text, context included.
  const std::string& message() const { return message_; }
  // The wrapped inner error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The errno this error (not its causes) was made from, 0 otherwise.
  int errno_value() const { return errno_; }

 private:
  friend Error Wrap(std::string_view context, Error inner);
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "context: " + inner.message(), keeping inner as the cause.
[[nodiscard]] Error Wrap(std::string_view context, Error inner);

// True when err or any error it wraps was made from the errno value `value`.
[[nodiscard]] bool HasErrno(const Error& err, int value);

// The system's reason for an errno value, starting in lower case ("permission denied").
[[nodiscard]] std::string ErrnoText(int err);

template <typename T>
using ErrorOr = std::expected<T, Error>;

// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// A successful Status, for readability at return sites.
inline Status Ok() { return {}; }

}  // namespace velm
