/*
 * Builds a small Java runtime with jlink, keeps it in memory and serves it in the shape of a
 * runtime download service. Each layer vouches for the next: the index gives the manifest's SHA-1,
 * size and address, and the manifest gives the same for each file. The constructor routes the
 * files, while the manifest and the index are routed by `publish`. Between the two a test may
 * alter the entries, and the manifest's hash is taken from the altered text.
 */
#include "tests/support/java_runtime_service.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corv::test {

namespace fs = std::filesystem;

const JvmImage& jvm_image() {
    // Made by the first caller while others wait. If it throws, nothing is kept and the next call
    // tries again.
    static const JvmImage made = [] {
        JvmImage out;
        TempDir tmp("corv-jlink");
        auto dir = tmp.path() / "image";
        ChildOptions quiet;
        quiet.output = ChildOutput::null;
        Child jlink = Child::start("jlink", {"--add-modules", "java.base", "--strip-debug", "--no-header-files",
                                             "--no-man-pages", "--output", dir.string()},
                                   quiet);
        if (jlink.wait(std::chrono::seconds(240)).code != 0) throw std::runtime_error("jlink failed");
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            auto rel = fs::relative(e.path(), dir).generic_string();
            // Asked before `is_directory`, which follows links and would take a link to a folder
            // for a folder.
            if (e.is_symlink()) throw std::runtime_error("unexpected link in the image: " + rel);
            if (e.is_directory()) {
                out.folders.push_back(rel);
                continue;
            }
            auto bytes = read_file(e.path());
            bool exec = (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
            out.files.push_back(ImageFile{rel, bytes, sha1_hex(bytes), exec});
        }
        return out;
    }();
    return made;
}

bool java_runs(const fs::path& exe) {
    ChildOptions quiet;
    quiet.output = ChildOutput::null;
    return Child::start(exe.string(), {"-version"}, quiet).wait(std::chrono::seconds(120)).code == 0;
}

std::string download_info(const std::string& sha1, std::size_t size, const std::string& url) {
    // Doubled braces print as single ones. The values go in without JSON escaping, so they must
    // hold no quotes or backslashes.
    return fmt::format(R"({{"sha1":"{}","size":{},"url":"{}"}})", sha1, size, url);
}

std::string link_entry(const std::string& target) { return fmt::format(R"({{"type":"link","target":"{}"}})", target); }

JavaRuntimeService::JavaRuntimeService() {
    for (const auto& f : jvm_image().files) server.on("GET", "/files/" + f.path, Reply::ok(f.bytes));
}

std::string JavaRuntimeService::file_entry(const ImageFile& f, std::optional<std::string> sha1,
                                           std::optional<std::string> url) const {
    // The size is that of the real bytes even when `sha1` is replaced, so a test can publish a
    // wrong hash with a right size.
    return fmt::format(R"({{"type":"file","executable":{},"downloads":{{"lzma":{{}},"raw":{}}}}})",
                       f.executable ? "true" : "false",
                       download_info(sha1.value_or(f.sha1), f.bytes.size(), url.value_or(server.url("/files/" + f.path))));
}

RuntimeEntries JavaRuntimeService::image_entries() const {
    RuntimeEntries e;
    for (const auto& d : jvm_image().folders) e[d] = R"({"type":"directory"})";
    for (const auto& f : jvm_image().files) e[f.path] = file_entry(f);
    // The target is relative to the link's own folder: "java" here means bin/java.
    e["bin/java-alias"] = link_entry("java");
    return e;
}

void JavaRuntimeService::publish(const RuntimeEntries& entries, const std::string& version, std::string component,
                                 std::optional<std::string> manifest_url) {
    std::string files;
    // The comma goes before each entry but the first: two entries give "a":{...},"b":{...}.
    for (const auto& [path, entry] : entries) files += fmt::format("{}\"{}\":{}", files.empty() ? "" : ",", path, entry);
    auto manifest = fmt::format(R"({{"files":{{{}}}}})", files);
    auto target = "/manifest-" + version + ".json";
    server.on("GET", target, Reply::ok(manifest));
    // `manifest_url` changes only the address in the index; hash and size still describe the
    // manifest built here.
    auto index = fmt::format(
        R"({{"gamecore":{{}},"linux":{{"{}":[{{"availability":{{"group":1}},"manifest":{},"version":{{"name":"{}","released":"2024"}}}}]}}}})",
        component, download_info(sha1_hex(manifest), manifest.size(), manifest_url.value_or(server.url(target))),
        version);
    server.on("GET", "/index.json", Reply::ok(index));
}

}  // namespace corv::test
