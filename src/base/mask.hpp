#pragma once

// The XOR masking of WebSocket frame payloads (RFC 6455, 5.3): the client masks what it sends, the
// server unmasks what it reads.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ravesk::mask {

/// XORs `size` bytes at `data` in place with `key`, starting at key position `offset % 4`. Returns
/// whether the bytes it made are all ASCII, which a text's UTF-8 check then need not look at again.
bool apply(char* data, std::size_t size, const std::array<std::uint8_t, 4>& key, std::size_t offset = 0);

}  // namespace ravesk::mask
