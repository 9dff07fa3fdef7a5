# Writes OUTPUT, a C++ source whose FUNCTION() (in namespace NAMESPACE, declared in HEADER) returns
# the bytes of INPUT, so that a page is part of the executable. Run as
# `cmake -DINPUT=... -DOUTPUT=... -DHEADER=... -DNAMESPACE=... -DFUNCTION=... -P embed_page.cmake`.
# With -DINCLUDE=FILE, the line "// @include NAME" of INPUT (NAME: FILE's name) is replaced by FILE.
if(DEFINED INCLUDE)
  file(READ "${INPUT}" page)
  file(READ "${INCLUDE}" part)
  get_filename_component(name "${INCLUDE}" NAME)
  string(FIND "${page}" "// @include ${name}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${INPUT} has no line \"// @include ${name}\"")
  endif()
  string(REPLACE "// @include ${name}\n" "${part}" page "${page}")
  file(WRITE "${OUTPUT}.page" "${page}")
  set(INPUT "${OUTPUT}.page")
endif()
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}: do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
const unsigned char kPage[] = {${bytes}};
}  // namespace

std::string_view ${FUNCTION}() { return std::string_view(reinterpret_cast<const char*>(kPage), sizeof kPage); }

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
