#pragma once

// A recorded request as a curl command that any POSIX shell runs as it was meant, whatever bytes
// the request holds.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "inspector/exchange.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::inspector {

/// The request of `x` as a command for any POSIX shell that sends it again with curl to `url`:
/// arguments in single quotes; HEAD as -I; a text body as --data-raw; other bodies piped in
/// through `base64 -d`; --compressed in place of the visitor's Accept-Encoding; Host and framing
/// headers left to curl. `headers` are the ones to send (the recorded ones, or as shown). The body
/// is the whole one, read back from disk where it was kept there; a body that was not kept whole
/// fails, with the reason, rather than send its first bytes as if they were all of it.
[[nodiscard]] Result<std::string> curlCommand(const Exchange& x, const protocol::HeaderMap& headers,
                                              std::string_view url);

}  // namespace ravesk::inspector
