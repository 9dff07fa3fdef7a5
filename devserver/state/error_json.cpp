/*
 * Builds the error object through the JSON writer, so quotes in a message cannot break it.
 */
#include "devserver/state/error_json.hpp"

#include "json/writer.hpp"

namespace ravesk::devserver {

std::string errorJSON(std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("error");
  w.string(message);
  w.endObject();
  return out;
}

}  // namespace ravesk::devserver
