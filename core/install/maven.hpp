// Maven-style library coordinates (group:artifact:version[:classifier]) and
// where their jars go below the libraries folder. The coordinates come from
// downloaded documents, so every part is checked before it becomes a folder
// or file name: a jar's path can never leave the libraries folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corv::install {

// The part, owned, when it can stand as a path component; a part that is
// missing, empty or "..", or holds "/", a backslash or a control character,
// is `InvalidData` "invalid maven coordinate: <coordinate>" ("." is taken).
Result<std::string> check_maven_part(std::optional<std::string_view> part, std::string_view coordinate);

// "group/folders/artifact": what identifies a library whatever its version.
// Only the first two parts are read.
Result<std::string> maven_key(std::string_view coordinate);

// "group/folders/artifact/version/artifact-version[-classifier].jar",
// relative to the libraries folder. A fifth and later parts are ignored.
Result<std::string> maven_path(std::string_view coordinate);

// `base` ending with "/" (repository addresses are joined by appending).
std::string ensure_trailing_slash(std::string_view base);

}  // namespace corv::install
