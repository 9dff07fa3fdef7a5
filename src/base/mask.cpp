#include "base/mask.hpp"

#include <cstring>

namespace ravesk::mask {

bool apply(char* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::size_t offset) {
  // The key repeated over eight bytes, rotated to the starting position.
  std::uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  std::uint64_t k8;
  std::memcpy(&k8, k, 8);
  std::size_t i = 0;
  // 16 bytes at a time in a vector register (every x86-64 and ARMv8 processor has them), then 8,
  // then the rest.
  using Block = std::uint64_t __attribute__((vector_size(16)));
  const Block k16 = {k8, k8};
  Block high16 = {};
  for (; i + 16 <= size; i += 16) {
    Block w;
    std::memcpy(&w, data + i, 16);
    w ^= k16;
    high16 |= w;
    std::memcpy(data + i, &w, 16);
  }
  std::uint64_t high = high16[0] | high16[1];
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k8;
    high |= w;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ k[i % 8]);
    high |= static_cast<std::uint8_t>(data[i]);
  }
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace ravesk::mask
