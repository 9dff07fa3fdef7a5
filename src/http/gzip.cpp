/*
 * Decodes a gzip body piece by piece through zlib, running over as many members as follow one
 * another. The stream state lives on between calls to feed, so a piece may end anywhere, even
 * inside a header; finish belongs after the last piece and tells a whole body from one cut short.
 */
#include "http/gzip.hpp"

#include <zlib.h>

#include <new>

namespace ravesk::http {

GzipDecoder::GzipDecoder() : z_(new z_stream{}) {}

GzipDecoder::~GzipDecoder() {
  if (initialized_) inflateEnd(z_);
  delete z_;
}

std::optional<std::string> GzipDecoder::feed(std::string_view in, std::string& out) {
  return feed(in, [&out](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
}

std::optional<std::string> GzipDecoder::feed(std::string_view in,
                                             const std::function<bool(std::string_view)>& sink) {
  if (!initialized_) {
    // Adding 16 to the window bits makes zlib take the gzip wrapper only, so zlib or raw deflate
    // data is an error.
    if (inflateInit2(z_, 16 + MAX_WBITS) != Z_OK) return "gzip: out of memory";
    initialized_ = true;
  }
  seenInput_ = seenInput_ || !in.empty();
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_->avail_in = static_cast<uInt>(in.size());
  unsigned char buf[64 * 1024];
  while (z_->avail_in > 0) {
    // The reset waits for more input: a body that stops exactly at a member's end leaves
    // memberDone_ set, which finish relies on.
    if (memberDone_) {  // another member follows
      inflateReset(z_);
      memberDone_ = false;
    }
    z_->next_out = buf;
    z_->avail_out = sizeof buf;
    const int rc = inflate(z_, Z_NO_FLUSH);
    const std::size_t made = sizeof buf - z_->avail_out;
    if (made > 0 && !sink(std::string_view(reinterpret_cast<const char*>(buf), made)))
      return std::string("gzip: the decoded body was not taken");
    if (rc == Z_STREAM_END) {
      memberDone_ = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_->avail_out == 0)) {
      return std::string("gzip: ") + (z_->msg != nullptr ? z_->msg : "invalid data");
    }
  }
  return std::nullopt;
}

std::optional<std::string> GzipDecoder::finish() const {
  if (seenInput_ && !memberDone_) return "unexpected EOF";
  return std::nullopt;
}

}  // namespace ravesk::http
