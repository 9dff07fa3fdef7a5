#pragma once

// Feeds bytes to a Beast HTTP parser as a socket read would, without a socket: the whole input is
// what arrived, then the peer ends the stream.

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

namespace ravesk::fuzz {

/// True when `parser` completed a message from `input` (bytes after it are ignored).
template <class Parser>
bool parseAll(Parser& parser, std::string_view input) {
  boost::beast::error_code ec;
  parser.eager(true);
  while (!input.empty() && !parser.is_done()) {
    const auto used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      if (used == 0) break;
    }
    if (ec) return false;
    input.remove_prefix(used);
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec) return false;
  }
  return parser.is_done();
}

}  // namespace ravesk::fuzz
