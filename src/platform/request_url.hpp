#pragma once

#include <string_view>

#include "platform/error.hpp"

namespace ravesk::url {

/// Checks that `text` is a URL reference a request can be built from: no control characters, no
/// blanks, well-formed percent escapes and port.
[[nodiscard]] Status checkRequestURL(std::string_view text);

}  // namespace ravesk::url
