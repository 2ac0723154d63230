# Writes OUTPUT, a C++ source holding the bytes of INPUT (the built-in modes
# manifest) unchanged. Refuses a manifest whose client mods are not served by
# the configured launcher site HOST: the program would drop them at start.
file(READ ${INPUT} json)
string(JSON count ERROR_VARIABLE err LENGTH "${json}" modes)
if(err)
  message(FATAL_ERROR "${INPUT}: ${err}")
endif()
set(location "https://${HOST}/v1/mods/")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON url ERROR_VARIABLE err GET "${json}" modes ${i} clientMod url)
  if(NOT err)
    string(FIND "${url}" "${location}" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "${INPUT}: client mod ${url} is not under ${location}")
    endif()
  endif()
endforeach()

file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from manifest/modes.json; do not edit.
#include <string_view>

namespace corv::modes {
namespace {
constexpr unsigned char kBuiltinManifest[] = {
    ${bytes}
};
}  // namespace

std::string_view builtin_manifest_bytes() {
    return {reinterpret_cast<const char*>(kBuiltinManifest), sizeof kBuiltinManifest};
}

}  // namespace corv::modes
")
