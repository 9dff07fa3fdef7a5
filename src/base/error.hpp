#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ravesk {

/// What kind of failure an error stands for, where callers need to tell failures apart.
enum class ErrorKind {
  Other,
  Canceled,            ///< the operation's cancellation signal fired
  Timeout,             ///< a time limit of the operation ran out
  ResponseBody,        ///< an HTTP exchange failed while reading the body, after the status and headers
  BuildRequest,        ///< an HTTP request could not be formed from its method and URL; nothing was sent
  TooLarge,            ///< a size limit of the operation was passed
  CredentialsRefused,  ///< the service refused the machine's credentials; the same ones will not do
};

/// An error value: a message, a kind, and the error it wraps (if any).
///
/// `Error::wrap("send request", cause)` yields the message "send request: <cause message>" and keeps
/// `cause` reachable, so that `is(ErrorKind::Canceled)` still finds a cancellation deep in the chain.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}
  /// An error with a message of its own that still wraps `cause` (`is` looks through it).
  Error(std::string message, ErrorKind kind, Error cause)
      : message_(std::move(message)), kind_(kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  /// "prefix: cause", keeping `cause` as the wrapped error.
  [[nodiscard]] static Error wrap(std::string_view prefix, Error cause);

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  /// The wrapped error, or nullptr.
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  /// True when this error or any error it wraps has `kind`.
  [[nodiscard]] bool is(ErrorKind kind) const;

  /// This error with `detail` attached: why the operation failed, where the other side said so (the
  /// status and text of a refusal). The message stays as it is; the detail is shown on a line of its
  /// own after it, and errors that wrap this one carry it on.
  [[nodiscard]] Error withDetail(std::string detail) &&;
  /// The detail of this error or of the nearest error it wraps that has one; empty when none has.
  [[nodiscard]] const std::string& detail() const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

/// Shorthand for returning an error from a function that returns Result.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
/// Shorthand for `fail(Error::wrap(prefix, cause))`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

}  // namespace ravesk
