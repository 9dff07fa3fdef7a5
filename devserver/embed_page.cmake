# Writes OUTPUT, a C++ source whose dashboardPage() returns the bytes of INPUT, so that the page is
# part of the executable. Run as `cmake -DINPUT=... -DOUTPUT=... -P embed_page.cmake`.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}: do not edit.
#include \"devserver/admin.hpp\"

namespace ravesk::devserver {
namespace {
const unsigned char kPage[] = {${bytes}};
}  // namespace

std::string_view dashboardPage() { return std::string_view(reinterpret_cast<const char*>(kPage), sizeof kPage); }

}  // namespace ravesk::devserver
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
