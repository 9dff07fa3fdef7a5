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

/// Checks that `env` as sent is a message its reader decodes, and that decoding loses nothing the
/// encoding kept (bytes that are not UTF-8 are sent as U+FFFD, so the check compares wire texts).
inline void checkSendable(const protocol::Envelope& env) {
  const auto wire = protocol::Encode(env);
  auto back = protocol::Decode(wire);
  check(back.has_value(), "a sent envelope decodes");
  check(protocol::Encode(*back) == wire, "a sent envelope arrives as sent");
}

inline std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravesk::fuzz
