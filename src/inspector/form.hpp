#pragma once

// Form bodies read as fields: application/x-www-form-urlencoded pairs and multipart/form-data
// parts, for the page's table and HAR's postData.params.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "inspector/exchange.hpp"
#include "protocol/protocol.hpp"

namespace ravesk::json {
class Writer;
}

namespace ravesk::inspector {

/// One field of a form: a name and its value, or for an uploaded file its file name and type, with
/// where the part's bytes lie in the body.
struct FormField {
  std::string name;
  std::string value;  ///< the decoded value of a plain field (empty for a file)
  bool file = false;  ///< a part with a file name
  std::string fileName;
  std::string contentType;  ///< a part's own Content-Type, if any
  std::size_t offset = 0;   ///< a part's bytes in the body (multipart only)
  std::size_t size = 0;
};

/// The fields of a form body that was kept whole, under the Content-Type of `headers`; nullopt
/// for a body that is no form, was cut, or whose multipart framing does not hold together.
[[nodiscard]] std::optional<std::vector<FormField>> formFields(const KeptBody& body,
                                                               const protocol::HeaderMap& headers);

/// Writes `f` as a JSON object: its name and value, or for a file its file name and type, and with
/// `placement` also where its bytes lie in the body (the page's view; HAR has no such keys).
void writeFormField(json::Writer& w, const FormField& f, bool placement);

}  // namespace ravesk::inspector
