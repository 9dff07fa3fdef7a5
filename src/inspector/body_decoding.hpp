#pragma once

// Recorded bodies under a content encoding (gzip, deflate, br, zstd), decoded for the inspector to show,
// search and export.

#include <cstddef>
#include <string>

#include "inspector/exchange.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::inspector {

/// A kept body under its Content-Encoding, decoded for reading.
struct DecodedBody {
  std::string encoding;  ///< the Content-Encoding as sent, lower case; empty: the body is as sent
  std::string bytes;     ///< the decoded bytes (when `error` is empty)
  bool cut = false;      ///< only the start could be decoded: the kept body or the decoded size was cut
  std::string error;     ///< why the body could not be decoded; then `bytes` is empty
};

/// The most a decoded body may take, so that a small compressed body cannot fill the memory.
inline constexpr std::size_t kDecodedLimit = 4u << 20;

/// `body` decoded under the Content-Encoding of `headers` (gzip, x-gzip, deflate, br or zstd), at
/// most `limit` bytes of it. `encoding` is empty when the headers name none (or "identity"); an
/// encoding this agent does not decode, data that is not of the encoding or that ends early (when
/// it was kept whole) give an `error`. Never throws.
[[nodiscard]] DecodedBody decodeBody(const KeptBody& body, const protocol::HeaderMap& headers,
                                     std::size_t limit = kDecodedLimit);

/// Fills `x.requestDecoded` and `x.responseDecoded` with at most `kSearchedLimit` decoded bytes of
/// each compressed body (what the filter searches). Never throws.
void decodeForSearch(Exchange& x);

}  // namespace ravesk::inspector
