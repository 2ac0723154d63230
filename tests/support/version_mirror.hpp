// A loopback mirror of the game's metadata and file servers for one version:
// manifest, version file, client jar, libraries, logging configuration, asset
// index and objects, and a runtime service whose one-file runtime stands in
// for a JVM (the real image is the Java runtime test's business). The
// documents are fields a test can change before `publish_version`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_server.hpp"

namespace corv::test {

struct Blob {
    std::string bytes;
    std::string sha1;
};
Blob blob(std::string bytes);

struct MirrorLibrary {
    std::string name;
    std::string path;  // as the version file gives it
    Blob jar;
    std::string rules = "[]";
};

struct VersionMirror {
    std::string listed_id = "1.21.1";  // the id the manifest lists
    // Put before the routes of its own documents (version file, client jar,
    // libraries, logging configuration, asset index), so that two versions
    // share one server; objects and the runtime are served by content.
    std::string prefix;
    std::string component = "java-runtime-delta";
    Blob client = blob(std::string(3000, 'c'));
    std::optional<std::string> client_url, client_sha1;
    std::vector<MirrorLibrary> libraries = {
        {"com.example:core:1.0", "com/example/core/1.0/core-1.0.jar", blob("core jar")},
        {"org.lwjgl:lwjgl:3.3.3", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar", blob("lwjgl jar")},
        // Listed twice, as real versions do: one download, two classpath entries.
        {"com.example:core:1.0", "com/example/core/1.0/core-1.0.jar", blob("core jar")},
        {"org.lwjgl:lwjgl-mac:3.3.3", "org/lwjgl/lwjgl-mac/3.3.3/lwjgl-mac-3.3.3.jar", blob("mac only"),
         R"([{"action":"allow","os":{"name":"osx"}}])"},
    };
    std::string log_id = "client-1.21.2.xml";
    Blob log_config = blob("<Configuration/>");
    std::string index_id = "17";
    // Object name → content; two names share one content, so one hash.
    std::map<std::string, Blob> objects = {
        {"minecraft/lang/en_us.json", blob("{\"a\":\"b\"}")},
        {"minecraft/sounds/click.ogg", blob(std::string(5000, 's'))},
        {"minecraft/sounds/click-copy.ogg", blob(std::string(5000, 's'))},
        {"icons/icon.png", blob("png")},
    };
    std::optional<std::string> bad_object_hash;  // replaces the first object's hash
    Blob java_exe = blob("#!/bin/sh\necho fake java\n");
};

// Where `publish_version` serves the three documents the endpoints name.
inline constexpr const char* kMirrorManifest = "/manifest.json";
inline constexpr const char* kMirrorObjects = "/objects";
inline constexpr const char* kMirrorJavaIndex = "/java/index.json";

// Serves every document of `m` under its own routes on `server`.
void publish_version(FakeServer& server, const VersionMirror& m);

// The same for several versions (each with a prefix of its own), one
// manifest listing them all; the runtime is the first one's.
void publish_versions(FakeServer& server, const std::vector<VersionMirror>& versions);

}  // namespace corv::test
