// The platform the game runs on, as the version metadata's rules and the Java
// runtime service name it. The core context holds the build's own.
#pragma once

#include <string>

namespace corv {

enum class OsKind { Windows, Mac, Linux };

struct HostPlatform {
    OsKind os = OsKind::Linux;
    std::string arch = "x86_64";
};

}  // namespace corv
