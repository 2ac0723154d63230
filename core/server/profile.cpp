#include "core/server/profile.hpp"

namespace corv::server {

std::string corvath_account_json(const CorvathAccount& account) {
    json::Writer w;
    w.begin_object();
    w.key("state");
    switch (account.state) {
        case CorvathAccount::State::Offline: w.string("offline"); break;
        case CorvathAccount::State::NotMember: w.string("notMember"); break;
        case CorvathAccount::State::Member:
            w.string("member");
            w.key("profile");
            json::Codec<CorvathProfile>::write(w, *account.profile);
            break;
    }
    w.end_object();
    return w.take();
}

}  // namespace corv::server
