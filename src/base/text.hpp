#pragma once

// Small text helpers shared by the clients, the agent and the development service.

#include <optional>
#include <string>
#include <string_view>

namespace ravesk::text {

/// `s` in double quotes for a one-line message: quotes and backslashes escaped with a backslash,
/// control characters written as \xNN.
[[nodiscard]] std::string quote(std::string_view s);

/// `s` made safe for one log line: control characters (C0, DEL and the C1 range) and bytes that are
/// not valid UTF-8 become escapes (\n, \r, \t, otherwise \xNN for a byte and \u00NN for a C1 code
/// point), and a backslash is doubled, so the line reads back unambiguously. Printable text, UTF-8
/// included, is kept as it is.
[[nodiscard]] std::string escapeForLog(std::string_view s);

/// Percent-decodes `s`; nullopt when a "%" is not followed by two hex digits.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view s);

/// Percent-decodes `s`, keeping a malformed escape as written.
[[nodiscard]] std::string percentDecodeLenient(std::string_view s);

/// "host:port", with an IPv6 literal (a host with a colon) in brackets: "[::1]:80".
[[nodiscard]] std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace ravesk::text
