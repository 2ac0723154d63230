// A loopback Java runtime service (index, manifests, files) that serves a
// real JVM image, made once per test program with the JDK's jlink (java.base
// only), so an installed `bin/java -version` runs.
//
//   JavaRuntimeService service;                       // serves the image's files
//   service.publish(service.image_entries(), "17.0.15");  // manifest + index
//   install from service.index_url()
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_server.hpp"

namespace corv::test {

inline constexpr std::string_view kTestJavaComponent = "java-runtime-gamma";

struct ImageFile {
    std::string path;  // inside the image, "/"-separated
    std::string bytes;
    std::string sha1;
    bool executable = false;
};

// The jlink image: made once, read into memory.
struct JvmImage {
    std::vector<std::string> folders;
    std::vector<ImageFile> files;
};
const JvmImage& jvm_image();

// A runtime manifest under construction: path → entry JSON.
using RuntimeEntries = std::map<std::string, std::string>;

// Whether `<exe> -version` runs and exits 0.
bool java_runs(const std::filesystem::path& exe);

std::string download_info(const std::string& sha1, std::size_t size, const std::string& url);
std::string link_entry(const std::string& target);

class JavaRuntimeService {
public:
    // Serves every file of the image as /files/<path>.
    JavaRuntimeService();

    // A file's manifest entry, its hash and address replaceable.
    std::string file_entry(const ImageFile& f, std::optional<std::string> sha1 = {},
                           std::optional<std::string> url = {}) const;

    // The image as a manifest, with one link of our own beside the executable
    // ("bin/java-alias" → "java").
    RuntimeEntries image_entries() const;

    // Serves the manifest as /manifest-<version>.json and an index naming it
    // for Linux on x86-64.
    void publish(const RuntimeEntries& entries, const std::string& version,
                 std::string component = std::string(kTestJavaComponent),
                 std::optional<std::string> manifest_url = {});

    std::string index_url() const { return server.url("/index.json"); }

    FakeServer server;
};

}  // namespace corv::test
