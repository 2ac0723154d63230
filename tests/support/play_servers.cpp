/*
 * Ties the game, Java and pack mirrors together into one set of servers that a launcher can play
 * from. The constructor only fills in the documents' fields; `publish` turns them into routes, so
 * changes to the fields must come before it. The Java runtime has a server of its own, which is
 * why counting, stopping and starting each handle two servers.
 */
#include "tests/support/play_servers.hpp"

#include "tests/support/fake_game.hpp"

namespace corv::test {

LauncherEndpoints endpoints_at(const std::string& origin) {
    LauncherEndpoints e;
    e.game = GameEndpoints(origin + "/mc/game/version_manifest_v2.json", origin + "/assets",
                           origin + "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json");
    e.modrinth_base = origin + "/v2";
    e.fabric_meta_base = origin + "/fabric";
    e.document_urls.loopback_http = true;
    return e;
}

PlayServers::PlayServers(const std::string& minecraft) {
    const auto& game = fake_game();
    version.listed_id = minecraft;
    version.component = std::string(kTestJavaComponent);
    // The client jar is the fake game itself, and the mirror's default libraries are dropped from
    // the version.
    version.client = blob(read_file(game.jar));
    version.libraries.clear();
    pack.minecraft = minecraft;
    pack.main_class = game.main_class;
}

void PlayServers::publish() {
    publish_version(server, version);
    java.publish(java.image_entries(), "17.0.15");
    publish_pack(server, scratch.path(), pack);
}

LauncherEndpoints PlayServers::endpoints() const {
    // This keeps the loopback HTTP setting; the addresses are then replaced, since the mirrors use
    // other paths, such as "/manifest.json" for the version manifest.
    auto endpoints = endpoints_at(server.url(""));
    endpoints.game = GameEndpoints(server.url(kMirrorManifest), server.url(kMirrorObjects), java.index_url());
    endpoints.modrinth_base = server.url(kPackModrinthApi);
    endpoints.fabric_meta_base = server.url(kPackFabricMeta);
    return endpoints;
}

std::size_t PlayServers::requests() const { return server.requests().size() + java.server.requests().size(); }

void PlayServers::stop() {
    server.stop();
    java.server.stop();
}

void PlayServers::start() {
    server.start();
    java.server.start();
}

}  // namespace corv::test
