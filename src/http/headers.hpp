#pragma once

// Header rules of the HTTP client: names, values, and the header section a request sends. What a
// request sends is exactly what the caller asked for plus the few headers that HTTP itself needs;
// `requestHead` decides it, socket-free, and the exchange only writes it out.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/product.hpp"
#include "http/url.hpp"

namespace ravesk::http {

/// Header name to its values in order; one entry per name.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

/// The product token sent as `User-Agent` when the caller's headers have none.
using ravesk::productToken;

/// `name` in canonical form: the first letter and each letter after a hyphen in upper case, the
/// other letters in lower case. Names that are not HTTP tokens come back unchanged.
[[nodiscard]] std::string canonicalHeaderName(std::string_view name);

/// Whether `s` is a non-empty HTTP token (the form of methods and header names).
[[nodiscard]] bool isToken(std::string_view s);

/// Whether `value` may go out as a header value: no control character other than tab.
[[nodiscard]] bool isValidHeaderValue(std::string_view value);

/// Whether `headers` (may be null) has an entry named `name`, compared without regard to case.
[[nodiscard]] bool hasHeader(const HeaderMap* headers, std::string_view name);

/// Whether `name` is a framing header (`Host`, `Content-Length`, `Transfer-Encoding`, `Trailer`):
/// the client writes these itself and never sends the caller's entry.
[[nodiscard]] bool isFramingHeader(std::string_view name);

/// Whether `name` carries credentials (`Authorization`, `Www-Authenticate`, `Cookie`, `Cookie2`),
/// which a redirect to another domain leaves out.
[[nodiscard]] bool isSensitiveHeader(std::string_view name);

/// The caller's header names and values checked before anything is sent: the reason
/// ("invalid header field name \"X Y\"") for the first bad entry.
[[nodiscard]] Result<void> checkHeaders(const HeaderMap* headers);

/// One request of a chain, as the header rules see it.
struct OutgoingRequest {
  std::string_view method;             ///< as sent
  const Url& url;                      ///< this request's URL
  const HeaderMap* headers = nullptr;  ///< the caller's; may be null
  std::string_view body;               ///< what this request sends (empty once a redirect dropped it)
  bool dropSensitive = false;          ///< leave out the caller's credentials headers
  std::string_view referer;            ///< empty: no Referer added
  std::optional<std::uint64_t> sourcedLength{};  ///< the length of a body sent from a source instead
};

/// The header section of one request.
struct RequestHead {
  /// Name and value of each line, in the order sent; an empty value goes out as "Name:".
  std::vector<std::pair<std::string, std::string>> lines;
  /// The `Content-Length` line that follows `lines`, if any: a body is framed by its length, never
  /// chunked.
  std::optional<std::size_t> contentLength;
  /// Whether `Accept-Encoding: gzip` is ours: the answer's gzip coding is then undone.
  bool askedGzip = false;
};

/// The header lines `req` sends:
/// - `Host`: the URL's host and port as written;
/// - `User-Agent`: the first value of the caller's entry, none when that value is blank, else
///   `productToken()`;
/// - `Authorization: Basic ...` from the URL's user information, unless the caller has an
///   `Authorization` entry that is still sent;
/// - every other caller's entry except the framing ones (and the credentials ones when dropped),
///   under its name as written, one line per value, values trimmed of surrounding blanks;
/// - `Referer` when given;
/// - `Accept-Encoding: gzip` when the caller set neither `Accept-Encoding` nor `Range` and the method
///   is not HEAD;
/// - `Content-Length`: the body's length when there is a body, 0 for an empty POST, PUT or PATCH,
///   absent otherwise and always for HEAD.
/// Nothing else: no `Accept`, `Expect` or `Content-Type` of the client's own.
[[nodiscard]] RequestHead requestHead(const OutgoingRequest& req);

}  // namespace ravesk::http
