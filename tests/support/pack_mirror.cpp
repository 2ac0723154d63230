/*
 * Builds the JSON documents and the archive through which a FakeServer offers a modpack or a
 * single mod. Publishing a pack works from the inside out: file contents are served and hashed
 * first, their digests go into the index, the index goes into the archive, and the archive's own
 * digest and size go into the version list. A single mod follows the same path with one jar and
 * adds a project lookup. Field values enter the JSON unescaped, so a quote or backslash in one
 * would break the document.
 */
#include "tests/support/pack_mirror.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/digest/digest.hpp"
#include "core/mods/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corv::test {

void publish_pack(FakeServer& server, const std::filesystem::path& scratch, const PackMirror& m) {
    std::string files;
    for (const auto& [path, content] : m.files) {
        const std::string target = "/cdn/" + path;
        server.on("GET", target, Reply::ok(content));
        StreamDigest sha512(StreamDigest::Kind::Sha512);
        sha512.update(content);
        // The comma depends on what has been gathered so far, so the first entry gets none. With
        // the default pack, "mods/a.jar" is served at "/cdn/mods/a.jar" and listed with fileSize
        // 8, the length of "pack mod".
        files += fmt::format(R"({}{{"path":"{}","hashes":{{"sha1":"{}","sha512":"{}"}},"downloads":["{}"],"fileSize":{}}})",
                             files.empty() ? "" : ",", path, sha1_hex(content), sha512.finish_hex(), server.url(target),
                             content.size());
    }
    const std::string index = fmt::format(
        R"({{"formatVersion":1,"game":"minecraft","name":"Corvath Pack","versionId":"{}",)"
        R"("dependencies":{{"minecraft":"{}","fabric-loader":"{}"}},"files":[{}]}})",
        m.version_id, m.minecraft, m.loader, files);
    const std::filesystem::path archive = scratch / "pack.mrpack";
    std::vector<ZipEntry> entries{{"modrinth.index.json", index}};
    for (const auto& [name, content] : m.overrides) entries.push_back({"overrides/" + name, content});
    write_zip(archive, entries);
    // Read back from disk because the version list below must state the digest and size of the
    // very bytes served.
    const std::string pack = read_file(archive);
    server.on("GET", "/cdn/pack.mrpack", Reply::ok(pack));
    // The query is percent-encoded JSON: `%5B%22fabric%22%5D` stands for ["fabric"]. The game
    // version is part of the target, so packs for two versions get two separate routes.
    server.on("GET",
              fmt::format("{}/project/{}/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%22{}%22%5D",
                          kPackModrinthApi, mods::pack_project_id(), m.minecraft),
              Reply::ok(fmt::format(
                  R"([{{"id":"{}","project_id":"{}","name":"n","version_number":"1.0","version_type":"release",)"
                  R"("date_published":"2026-09-01T00:00:00Z","files":[{{"url":"{}","filename":"pack.mrpack",)"
                  R"("hashes":{{"sha1":"{}","sha512":"x"}},"size":{},"primary":true}}]}}])",
                  m.version_id, mods::pack_project_id(), server.url("/cdn/pack.mrpack"), sha1_hex(pack),
                  pack.size())));
    // The defaults give the id "fabric-loader-0.16.9-1.21.1", inheriting from "1.21.1". The
    // profile brings a main class but no arguments or libraries of its own.
    server.on("GET", fmt::format("{}/v2/versions/loader/{}/{}/profile/json", kPackFabricMeta, m.minecraft, m.loader),
              Reply::ok(fmt::format(R"({{"id":"fabric-loader-{}-{}","inheritsFrom":"{}","type":"release",)"
                                    R"("mainClass":"{}","arguments":{{"game":[],"jvm":[]}},"libraries":[]}})",
                                    m.loader, m.minecraft, m.minecraft, m.main_class)));
}

// `m.version` serves as the version's id, its number and a part of the jar's path, so two versions
// of one project have different jar targets.
void publish_mod(FakeServer& server, const std::string& minecraft, const ModMirror& m) {
    const std::string jar = fmt::format("/cdn/data/{}/versions/{}/{}", m.project, m.version, m.jar);
    server.on("GET", jar, Reply::ok(m.content));
    StreamDigest sha512(StreamDigest::Kind::Sha512);
    sha512.update(m.content);
    server.on("GET",
              fmt::format("{}/project/{}/version?loaders=%5B%22fabric%22%5D&game_versions=%5B%22{}%22%5D",
                          kPackModrinthApi, m.project, minecraft),
              Reply::ok(fmt::format(
                  R"([{{"id":"{}","project_id":"{}","name":"{} {}","version_number":"{}","version_type":"release",)"
                  R"("date_published":"2026-10-01T00:00:00Z","dependencies":[],"files":[{{"url":"{}","filename":"{}",)"
                  R"("hashes":{{"sha1":"{}","sha512":"{}"}},"size":{},"primary":true}}]}}])",
                  m.version, m.project, m.title, m.version, m.version, server.url(jar), m.jar, sha1_hex(m.content),
                  sha512.finish_hex(), m.content.size())));
    // The target spells out a list holding just this one project id.
    server.on("GET", fmt::format("{}/projects?ids=%5B%22{}%22%5D", kPackModrinthApi, m.project),
              Reply::ok(fmt::format(R"([{{"id":"{}","slug":"{}","title":"{}","description":"","icon_url":null}}])",
                                    m.project, m.slug, m.title)));
}

}  // namespace corv::test
