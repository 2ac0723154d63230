#include "tests/support/play_servers.hpp"

#include "tests/support/fake_game.hpp"
#include "tests/support/jobs_app.hpp"

namespace corv::test {

PlayServers::PlayServers(const std::string& minecraft) {
    const auto& game = fake_game();
    version.listed_id = minecraft;
    version.component = std::string(kTestJavaComponent);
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
    auto endpoints = endpoints_at(server.url(""));
    endpoints.game = GameEndpoints(server.url(kMirrorManifest), server.url(kMirrorObjects), java.index_url());
    endpoints.modrinth_base = server.url(kPackModrinthApi);
    endpoints.fabric_meta_base = server.url(kPackFabricMeta);
    return endpoints;
}

std::size_t PlayServers::requests() const { return server.requests().size() + java.server.requests().size(); }

}  // namespace corv::test
