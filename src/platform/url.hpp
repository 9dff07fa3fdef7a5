#pragma once

#include <string>
#include <string_view>

namespace ravesk::url {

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

}  // namespace ravesk::url
