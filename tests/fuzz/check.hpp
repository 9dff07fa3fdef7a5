#pragma once

// What the fuzz targets share: a check that aborts with a message, so that libFuzzer keeps the
// input that broke a property.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ravesk::fuzz {

inline void check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ravesk::fuzz
