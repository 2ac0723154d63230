/*
 * Generates a chain of JSON documents in which each one quotes the digest and size of the next,
 * and serves them with the files they name. The chain is built from its end: libraries and
 * objects, then the asset index, then the version file, then the manifest that lists the versions.
 * Each version's own documents sit under its prefix, while objects, the manifest and the Java
 * runtime have fixed routes shared by all versions on the server.
 */
#include "tests/support/version_mirror.hpp"

#include <fmt/format.h>

#include "core/digest/digest.hpp"

namespace corv::test {
namespace {

// A given `sha1` replaces only the digest the document claims; the size still comes from the real
// bytes. That lets a test announce a digest the served file does not match.
std::string info(const Blob& b, const std::string& url, std::optional<std::string> sha1 = {}) {
    return fmt::format(R"({{"sha1":"{}","size":{},"url":"{}"}})", sha1.value_or(b.sha1), b.bytes.size(), url);
}

}  // namespace

// The digest must be taken before `bytes` is moved away.
Blob blob(std::string bytes) {
    auto digest = sha1_hex(bytes);
    return Blob{std::move(bytes), std::move(digest)};
}

namespace {

// Serves the documents of `m` but the manifest; gives its manifest entry.
std::string serve_documents(FakeServer& server, const VersionMirror& m) {
    const std::string& p = m.prefix;
    std::string libs;
    for (std::size_t i = 0; i < m.libraries.size(); ++i) {
        const MirrorLibrary& lib = m.libraries[i];
        // Numbered by position, not by path, so a library listed twice gets two routes: the
        // defaults serve the core jar at both "/lib/0" and "/lib/2", though both entries name the
        // same path.
        auto target = fmt::format("{}/lib/{}", p, i);
        server.on("GET", target, Reply::ok(lib.jar.bytes));
        libs += fmt::format(R"({}{{"name":"{}","rules":{},"downloads":{{"artifact":{{"path":"{}","sha1":"{}","size":{},"url":"{}"}}}}}})",
                            i ? "," : "", lib.name, lib.rules, lib.path, lib.jar.sha1, lib.jar.bytes.size(),
                            server.url(target));
    }
    std::string objects;
    bool first = true;
    for (const auto& [name, b] : m.objects) {
        // The map is sorted by name, so with the defaults the first object is "icons/icon.png".
        // Only its index entry gets the bad hash; the route below keeps the true digest.
        auto hash = first && m.bad_object_hash ? *m.bad_object_hash : b.sha1;
        objects += fmt::format(R"({}"{}":{{"hash":"{}","size":{}}})", first ? "" : ",", name, hash, b.bytes.size());
        first = false;
        // Objects are addressed by content, under the first two digits of the digest. Names with
        // equal content register the same route with the same bytes.
        server.on("GET", fmt::format("{}/{}/{}", kMirrorObjects, b.sha1.substr(0, 2), b.sha1), Reply::ok(b.bytes));
    }
    const Blob index = blob(fmt::format(R"({{"objects":{{{}}}}})", objects));
    server.on("GET", p + "/asset-index.json", Reply::ok(index.bytes));
    server.on("GET", p + "/client.jar", Reply::ok(m.client.bytes));
    server.on("GET", p + "/log-config.xml", Reply::ok(m.log_config.bytes));

    // Doubled braces come out single, so `${{classpath}}` is served as the placeholder
    // `${classpath}`. The client's URL and digest may be overridden here, while the jar stays
    // served at its usual route.
    const Blob version = blob(fmt::format(
        R"({{"id":"{}","type":"release","mainClass":"net.minecraft.client.main.Main","arguments":{{"game":["--version","${{version_name}}"],"jvm":["-cp","${{classpath}}"]}},)"
        R"("assetIndex":{{"id":"{}","sha1":"{}","size":{},"totalSize":10000,"url":"{}"}},"assets":"{}",)"
        R"("downloads":{{"client":{}}},"javaVersion":{{"component":"{}","majorVersion":21}},"libraries":[{}],)"
        R"("logging":{{"client":{{"argument":"-Dlog4j.configurationFile=${{path}}","file":{{"id":"{}","sha1":"{}","size":{},"url":"{}"}},"type":"log4j2-xml"}}}}}})",
        m.listed_id, m.index_id, index.sha1, index.bytes.size(), server.url(p + "/asset-index.json"), m.index_id,
        info(m.client, m.client_url.value_or(server.url(p + "/client.jar")), m.client_sha1), m.component, libs,
        m.log_id, m.log_config.sha1, m.log_config.bytes.size(), server.url(p + "/log-config.xml")));
    server.on("GET", p + "/version.json", Reply::ok(version.bytes));
    return fmt::format(
        R"({{"id":"{}","type":"release","url":"{}","sha1":"{}","releaseTime":"2024-08-08T12:24:45+00:00"}})",
        m.listed_id, server.url(p + "/version.json"), version.sha1);
}

}  // namespace

void publish_version(FakeServer& server, const VersionMirror& m) { publish_versions(server, {m}); }

// `versions` must not be empty. Its first element is announced as the latest release and snapshot,
// and it alone supplies the runtime's executable and component name.
void publish_versions(FakeServer& server, const std::vector<VersionMirror>& versions) {
    std::string entries;
    for (const auto& m : versions) entries += (entries.empty() ? "" : ",") + serve_documents(server, m);
    const VersionMirror& m = versions.front();
    server.on("GET", kMirrorManifest,
              Reply::ok(fmt::format(R"({{"latest":{{"release":"{0}","snapshot":"{0}"}},"versions":[{1}]}})",
                                    m.listed_id, entries)));

    server.on("GET", "/java/bin/java", Reply::ok(m.java_exe.bytes));
    // The runtime's manifest must exist before the index, which quotes its digest and size.
    const Blob runtime = blob(fmt::format(
        R"({{"files":{{"bin":{{"type":"directory"}},"bin/java":{{"type":"file","executable":true,"downloads":{{"raw":{}}}}}}}}})",
        info(m.java_exe, server.url("/java/bin/java"))));
    server.on("GET", "/java/manifest.json", Reply::ok(runtime.bytes));
    server.on("GET", kMirrorJavaIndex,
              Reply::ok(fmt::format(R"({{"linux":{{"{}":[{{"manifest":{},"version":{{"name":"21.0.3"}}}}]}}}})",
                                    m.component, info(runtime, server.url("/java/manifest.json")))));
}

}  // namespace corv::test
