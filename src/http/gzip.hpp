#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct z_stream_s;

namespace ravesk::http {

/// Undoes a gzip content coding as a body arrives in pieces. Several gzip members in a row decode
/// to one body, and a body with no bytes at all decodes to nothing.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Appends what `in` decodes to to `out`; the reason when the data is not valid gzip
  /// ("gzip: incorrect header check").
  [[nodiscard]] std::optional<std::string> feed(std::string_view in, std::string& out);
  /// Passes what `in` decodes to to `sink`, 64 KiB at most at a time, so that a body that decodes
  /// to far more than it came as is never held whole; a sink that returns false stops the decoding
  /// ("gzip: the decoded body was not taken").
  [[nodiscard]] std::optional<std::string> feed(std::string_view in,
                                                const std::function<bool(std::string_view)>& sink);
  /// "unexpected EOF" when the body ended inside a gzip member.
  [[nodiscard]] std::optional<std::string> finish() const;

 private:
  z_stream_s* z_;
  bool initialized_ = false;
  bool memberDone_ = false;
  bool seenInput_ = false;
};

}  // namespace ravesk::http
