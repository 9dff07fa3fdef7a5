# Writes OUTPUT, a C++ source whose inspectorPage() returns the bytes of INPUT, so that the page is
# part of the executable. Run as `cmake -DINPUT=... -DOUTPUT=... -P embed_page.cmake`.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}: do not edit.
#include \"embeddedagent/inspector.hpp\"

namespace ravesk::embeddedagent {
namespace {
const unsigned char kPage[] = {${bytes}};
}  // namespace

std::string_view inspectorPage() { return std::string_view(reinterpret_cast<const char*>(kPage), sizeof kPage); }

}  // namespace ravesk::embeddedagent
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
