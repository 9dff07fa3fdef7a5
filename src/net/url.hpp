#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ravesk::net {

/// Escapes a query value: letters, digits and "-_.~" stay, a blank becomes "+", every other byte
/// becomes "%XX" with upper-case hex digits.
[[nodiscard]] std::string escapeQueryValue(std::string_view s);

/// Escapes one path segment: letters, digits, "-_.~" and "$&+:=@" stay, every other byte (the slash
/// included) becomes "%XX".
[[nodiscard]] std::string escapePathSegment(std::string_view s);

/// Escapes a whole path: like a segment, but "/", "," and ";" stay as well.
[[nodiscard]] std::string escapePath(std::string_view s);

/// Removes every trailing "/" from `s`.
[[nodiscard]] std::string_view trimTrailingSlashes(std::string_view s);

/// The number of a port written as decimal digits (leading zeros allowed), when it is one that a
/// connection can be made to: 1 to 65535. Nullopt for anything else (empty, a sign, blanks, 0, a
/// number too large however many digits it has), so that no caller takes a port modulo 65536.
[[nodiscard]] std::optional<std::uint16_t> parsePort(std::string_view port);

/// Checks that `text` is a URL reference a request can be built from: no control characters, no
/// blanks, well-formed percent escapes and port.
[[nodiscard]] Result<void> checkRequestURL(std::string_view text);

}  // namespace ravesk::net
