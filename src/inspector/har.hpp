#pragma once

// The export of recorded exchanges in the HTTP Archive format (HAR 1.2), which browsers' developer
// tools and other HTTP tools import.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inspector/exchange.hpp"

namespace ravesk::inspector {

/// `records` (newest first, as the recorder lists them) as a HAR log, oldest entry first. URLs are
/// public URLs (see `publicUrl`, with `serverScheme`). Credentials are hidden unless `reveal` (see
/// `redactedValue`), in headers and cookies alike. Compressed answers are written decoded, with the
/// bytes saved in "compression", as browsers write them. Bodies that are not UTF-8 text go as base64
/// (request bodies, which the format gives no encoding, say so in "_encoding"); cut bodies carry a
/// comment, and a replay names what it replays in its entry's comment.
[[nodiscard]] std::string harLog(const std::vector<std::shared_ptr<const Exchange>>& records,
                                 std::string_view serverScheme, bool reveal = false);

}  // namespace ravesk::inspector
