// The Xbox Live, XSTS, game login and profile steps of the Microsoft sign-in
// against loopback fakes: the refusals and bad answers of each step, and the
// profile ids and token lifetimes the chain accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/microsoft_rig.hpp"

namespace {

using namespace corv::test::signin;

// Each row puts one faulty answer into an otherwise working chain, so the steps before it succeed
// and the failure can be tied to one step. Refusals by a service carry the code "account",
// successful statuses with an unreadable body "network", and a malformed profile id
// "invalid_data".
TEST(XboxChain, RefusalsAndBadAnswersMapToTheirTexts) {
    struct Case {
        const char* what;
        std::string target;
        Reply reply;
        std::string code;
        std::string text;  // empty: only the code is checked
    };
    const std::string domain(xbox_web_domain());
    // The general text, used when an XSTS refusal has no number that can be read from its body.
    const std::string plain = "Xbox Live a refusé la connexion.";
    // For XSTS refusals the body decides the text and the status does not: an empty 401 and a 500
    // with HTML both end in the general text.
    auto xsts = [](int status, std::string body) { return Reply::status_code(status, std::move(body)); };
    // XErr has to be a JSON number. 2148916233 selects the text about the missing Xbox profile,
    // while the same digits in quotes give the general one. These numbers lie above 2147483647, so
    // a signed 32-bit integer could not hold them. A number without a text of its own, such as 5,
    // is quoted in the message.
    std::vector<Case> cases = {
        {"Xbox Live 403", "/user/authenticate", Reply::status_code(403, "{}"), "account",
         "Xbox Live request failed (403 Forbidden)"},
        {"Xbox Live status without a phrase", "/user/authenticate", Reply::status_code(599), "account",
         "Xbox Live request failed (599 <unknown status code>)"},
        {"Xbox Live unreadable 2xx", "/user/authenticate", Reply::ok("<html/>"), "network", ""},
        {"Xbox Live answer without DisplayClaims", "/user/authenticate", Reply::ok(R"({"Token":"t"})"), "network", ""},
        {"banned", "/xsts/authorize", xsts(401, R"({"XErr":2148916227})"), "account", "Ce compte a été banni de Xbox Live."},
        {"no Xbox profile", "/xsts/authorize", xsts(401, R"({"Identity":"0","XErr":2148916233,"Message":""})"), "account",
         "Ce compte Microsoft n'a pas de profil Xbox. Crée-en un sur " + domain + " puis réessaie."},
        {"country", "/xsts/authorize", xsts(401, R"({"XErr":2148916235})"), "account",
         "Xbox Live n'est pas disponible dans le pays de ce compte."},
        {"age check 36", "/xsts/authorize", xsts(401, R"({"XErr":2148916236})"), "account",
         "Ce compte doit d'abord passer la vérification d'âge sur " + domain + "."},
        {"age check 37", "/xsts/authorize", xsts(401, R"({"XErr":2148916237})"), "account",
         "Ce compte doit d'abord passer la vérification d'âge sur " + domain + "."},
        {"child", "/xsts/authorize", xsts(401, R"({"XErr":2148916238})"), "account",
         "Ce compte est un compte enfant : il doit être ajouté à une famille Microsoft par un adulte."},
        {"other number", "/xsts/authorize", xsts(401, R"({"XErr":5})"), "account", "Xbox Live a refusé la connexion (code 5)."},
        {"empty body", "/xsts/authorize", xsts(401, ""), "account", plain},
        {"HTML body", "/xsts/authorize", xsts(500, "<html>oops</html>"), "account", plain},
        {"XErr null", "/xsts/authorize", xsts(401, R"({"XErr":null})"), "account", plain},
        {"XErr as a string", "/xsts/authorize", xsts(401, R"({"XErr":"2148916233"})"), "account", plain},
        {"no XErr", "/xsts/authorize", xsts(403, R"({"Message":"no"})"), "account", plain},
        {"empty xui", "/xsts/authorize", Reply::ok(R"({"Token":"t","DisplayClaims":{"xui":[]}})"), "account",
         "XSTS response without user hash"},
        {"game login 429", "/authentication/login_with_xbox", Reply::status_code(429), "account",
         "Minecraft services request failed (429 Too Many Requests)"},
        {"game login negative expiry", "/authentication/login_with_xbox",
         Reply::ok(R"({"access_token":"a","expires_in":-5})"), "network", ""},
        {"game login fractional expiry", "/authentication/login_with_xbox",
         Reply::ok(R"({"access_token":"a","expires_in":1.5})"), "network", ""},
        {"no game profile", "/minecraft/profile", Reply::status_code(404, R"({"error":"NOT_FOUND"})"), "account",
         "Aucun profil Minecraft Java sur ce compte Microsoft."},
        {"profile 500", "/minecraft/profile", Reply::status_code(500), "account",
         "Minecraft profile request failed (500 Internal Server Error)"},
        {"profile id of 31 digits", "/minecraft/profile", Reply::ok(R"({"id":"2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1","name":"A"})"),
         "invalid_data", "profile uuid: invalid length: expected 32 or 36 characters, found 31"},
        {"profile id in braces", "/minecraft/profile",
         Reply::ok(R"({"id":"{2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c}","name":"A"})"), "invalid_data", ""},
        {"profile without a name", "/minecraft/profile", Reply::ok(R"({"id":"2a9b6c1e4f3d4e8a9b7c6d5e4f3a2b1c"})"), "network",
         ""},
    };
    Secrets s;
    for (auto& c : cases) {
        // A fresh rig for each row keeps the request list free of earlier rows, which the last
        // check relies on.
        Rig rig(true);
        rig.serve_chain(s);
        // Registered after serve_chain, so that it takes the place of the good answer for the same
        // target. The profile is the one step fetched with GET.
        rig.server.on(c.target == "/minecraft/profile" ? "GET" : "POST", c.target, c.reply);
        auto result = rig.runtime.block_on(sign_in_with_xbox(*rig.client, MsaToken{"access", "refresh"}));
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error().code(), c.code) << c.what << ": " << result.error().message();
        if (!c.text.empty()) {
            // text() is the bare sentence; message() also carries a prefix such as "account error:
            // ".
            EXPECT_EQ(result.error().text(), c.text) << c.what;
        }
        // The chain stops at its first failure.
        EXPECT_EQ(rig.server.requests().back().target, c.target) << c.what;
    }
}

// The whole chain is served and would succeed, so the empty request list proves that the refresh
// token is checked before anything is sent. An access token alone would give a session that could
// not be renewed.
TEST(XboxChain, NoRefreshTokenSendsNothing) {
    Rig rig(true);
    Secrets s;
    rig.serve_chain(s);
    auto result = rig.runtime.block_on(sign_in_with_xbox(*rig.client, MsaToken{"access", std::nullopt}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "account error: Microsoft did not return a refresh token");
    EXPECT_TRUE(rig.server.requests().empty());
}

// Upper or lower case, with or without dashes, the id has to come out as the same profile. The
// lifetime in seconds becomes an absolute time in milliseconds and stops at the largest 64-bit
// value when it does not fit.
TEST(XboxChain, ProfileIdFormsAndExpiry) {
    Secrets s;
    struct Case {
        std::string id;
        std::uint64_t expires_in;
        std::uint64_t expected_expiry;  // 0: now + expires_in seconds
    };
    // UINT64_MAX / 1000 + 1 is 18446744073709552, the smallest number of seconds whose
    // milliseconds no longer fit. Times 1000 it passes the limit by 385 and would wrap round to
    // 384, a moment long gone, so the expected expiry is UINT64_MAX.
    for (const auto& c : std::vector<Case>{{kProfileHex, 86400, 0},
                                           {"2A9B6C1E-4F3D-4E8A-9B7C-6D5E4F3A2B1C", 0, 0},
                                           {"2a9b6c1e-4f3d-4e8a-9b7c-6d5e4f3a2b1c", UINT64_MAX, UINT64_MAX},
                                           {kProfileHex, UINT64_MAX / 1000 + 1, UINT64_MAX}}) {
        Rig rig(true);
        rig.serve_chain(s, c.id, c.expires_in);
        auto result = rig.runtime.block_on(sign_in_with_xbox(*rig.client, MsaToken{"access", "refresh"}));
        ASSERT_TRUE(result.ok()) << c.id << ": " << result.error().message();
        EXPECT_EQ(result->profile_id, kProfile);
        EXPECT_EQ(result->profile_name, "Alex");
        EXPECT_EQ(result->refresh_token, "refresh");
        EXPECT_EQ(result->mc_access_token, s.mc_access);
        // With 86400 the expiry is 86400000 ms from now, and with 0 it is now itself. The sum
        // holds because no step of the chain sleeps, so the clock reads the same here as when the
        // expiry was computed.
        EXPECT_EQ(result->mc_expires_at_ms, c.expected_expiry ? c.expected_expiry : rig.clock->now_ms() + c.expires_in * 1000);
    }
}

}  // namespace
