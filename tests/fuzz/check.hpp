#pragma once

// What the fuzz targets share: a check that aborts with a message, so that libFuzzer keeps the
// input that broke a property.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "protocol/protocol.hpp"

namespace ravesk::fuzz {

inline void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

/// Checks that `env` as sent is a message its reader decodes. Bytes that are not UTF-8 are sent as
/// U+FFFD, so what arrives is compared after that one change: it must then travel unchanged.
inline void checkSendable(const protocol::Envelope& env) {
  auto back = protocol::Decode(protocol::Encode(env));
  check(back.has_value(), "a sent envelope decodes");
  auto again = protocol::Decode(protocol::Encode(*back));
  check(again.has_value() && *again == *back, "a sent envelope arrives as sent");
}

inline std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravesk::fuzz
