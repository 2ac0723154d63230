/*
 * Compares the embedded page assets with the Content-Security-Policy headers served alongside
 * them. The script hashes are recomputed here from the decoded bytes, so a header built from other
 * bytes fails. parse_policy and scripts_of turn a header and a page into lists that the first
 * tests match against the asset table; the later tests cover decoding, lookup by key, damaged
 * streams and the fallback to the main page. The tests share no state, so they can run in any
 * order.
 */
#include "app/config/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corv::app::EmbeddedAsset;

// Builds the quoted source expression that a policy holds for a script. A SHA-256 digest has 32
// bytes, so the buffer is 4 * ((32 + 2) / 3) + 1 = 45 characters: 44 of base64 and the NUL that
// EVP_EncodeBlock adds. Its return value, 44, does not count the NUL, so the resize drops it.
std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr), 1);
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

// "name a b; name2 c" -> {name: [a, b], name2: [c]}
std::map<std::string, std::vector<std::string>> parse_policy(const std::string& header) {
    std::map<std::string, std::vector<std::string>> out;
    std::stringstream directives(header);
    std::string directive;
    while (std::getline(directives, directive, ';')) {
        std::stringstream words(directive);
        std::string name, word;
        // Reading with >> skips the blank after a semicolon. A header that ended in "; " would add
        // an entry with an empty name, which the directive count in
        // PolicyKeepsEveryConfiguredDirectiveAndNoInlineScript would show.
        words >> name;
        EXPECT_FALSE(out.contains(name)) << "directive given twice: " << name;
        // The entry is created even when no source follows, so a directive without values still
        // counts.
        auto& sources = out[name];
        while (words >> word) sources.push_back(word);
    }
    return out;
}

// The scripts a page loads or preloads, as keys of the table.
std::vector<std::string> scripts_of(const std::string& html) {
    std::vector<std::string> keys;
    // Group 1 is the path alone. Only double-quoted paths under /assets/ that end in .js match,
    // which leaves out stylesheets and inline scripts.
    static const std::regex ref(R"re((?:src|href)="(/assets/[^"]+\.js)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
        keys.push_back((*it)[1].str());
    }
    return keys;
}

bool is_script(std::string_view key) { return key.ends_with(".js"); }

TEST(UiAssets, EachPageDecodesAndThePolicyHoldsTheHashOfEveryScriptItLoads) {
    for (const char* page : {"/index.html", "/console.html"}) {
        SCOPED_TRACE(page);
        auto html = corv::app::read_asset(page);
        ASSERT_TRUE(html.has_value());
        EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
        EXPECT_NE(html->find("lang=\"fr\""), std::string::npos);

        auto policy = parse_policy(corv::app::content_security_policy_header(page));
        // A missing script-src gives an empty list here, so the lookups below fail with the
        // script's key in the message.
        const auto& script_src = policy["script-src"];
        auto scripts = scripts_of(*html);
        // The page's own module script and the preloaded shared chunk.
        ASSERT_GE(scripts.size(), 2u);
        for (const auto& key : scripts) {
            auto body = corv::app::read_asset(key);
            ASSERT_TRUE(body.has_value()) << key;
            EXPECT_NE(std::find(script_src.begin(), script_src.end(), sha256_source(*body)), script_src.end())
                << "no hash for " << key;
        }
    }
}

TEST(UiAssets, ScriptSrcIsSelfFollowedByExactlyTheHashesOfAllScripts) {
    // The order matters: the header must give 'self' first and then the hashes in the order of
    // script_hashes().
    std::vector<std::string> expected{"'self'"};
    std::set<std::string> of_files;
    for (const EmbeddedAsset& asset : corv::app::embedded_assets()) {
        if (!is_script(asset.path)) continue;
        auto body = corv::app::decode_asset(asset);
        ASSERT_TRUE(body.has_value()) << asset.path;
        of_files.insert(sha256_source(*body));
    }
    for (std::string_view h : corv::app::script_hashes()) expected.emplace_back(h);
    // Sets ignore order and repeats, so the next line compares the counts as well: hashes A, B, B
    // would equal the files' set {A, B}, but 3 is not 2.
    EXPECT_EQ(std::set<std::string>(expected.begin() + 1, expected.end()), of_files);
    EXPECT_EQ(expected.size() - 1, of_files.size()) << "a script is hashed twice";

    for (const char* page : {"/index.html", "/console.html"}) {
        auto policy = parse_policy(corv::app::content_security_policy_header(page));
        EXPECT_EQ(policy["script-src"], expected) << page;
        EXPECT_TRUE(corv::app::page_hashes(page).empty()) << page;
    }
    // No inline script in either page: both get the same header.
    EXPECT_EQ(corv::app::content_security_policy_header("/index.html"),
              corv::app::content_security_policy_header("/console.html"));
}

TEST(UiAssets, PolicyKeepsEveryConfiguredDirectiveAndNoInlineScript) {
    auto policy = parse_policy(corv::app::content_security_policy_header("/index.html"));
    for (const auto& d : corv::app::content_security_policy()) {
        ASSERT_TRUE(policy.contains(std::string(d.name))) << d.name;
    }
    // With every configured name found above, an equal count rules out additional directives.
    EXPECT_EQ(policy.size(), corv::app::content_security_policy().size());
    const auto& script_src = policy["script-src"];
    EXPECT_EQ(std::count(script_src.begin(), script_src.end(), "'unsafe-inline'"), 0);
    EXPECT_EQ(std::count(script_src.begin(), script_src.end(), "'unsafe-eval'"), 0);
    EXPECT_EQ(policy["connect-src"], (std::vector<std::string>{"'self'", "ipc:", "http://ipc.localhost"}));
}

TEST(UiAssets, EveryEntryDecodesToItsRecordedSizeAndIsFoundByItsKey) {
    auto table = corv::app::embedded_assets();
    ASSERT_FALSE(table.empty());
    // Equal neighbours would still pass as sorted. A repeated key fails in the loop instead, since
    // find_asset returns one address for both entries.
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.path < b.path; }));
    std::set<std::string_view> kinds;
    for (const EmbeddedAsset& asset : table) {
        SCOPED_TRACE(std::string(asset.path));
        ASSERT_TRUE(asset.path.starts_with("/"));
        auto body = corv::app::decode_asset(asset);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(body->size(), asset.raw_size);
        EXPECT_EQ(corv::app::find_asset(asset.path), &asset);
        EXPECT_EQ(corv::app::find_asset(asset.path.substr(1)), &asset);
        // The extension runs from the last dot. For a key without a dot, rfind gives npos and
        // substr throws, which fails the test.
        kinds.insert(asset.path.substr(asset.path.rfind('.')));
    }
    // Both pages, their scripts, the stylesheet and the self-hosted fonts.
    for (const char* ext : {".html", ".js", ".css", ".woff2"}) EXPECT_TRUE(kinds.contains(ext)) << ext;
    EXPECT_EQ(corv::app::find_asset("/nothing.here"), nullptr);
    EXPECT_EQ(corv::app::find_asset(""), nullptr);
    // This is a real key without its last letter: a lookup by prefix would wrongly find the page.
    EXPECT_FALSE(corv::app::read_asset("/index.htm").has_value());
}

TEST(UiAssets, DamagedStreamsDoNotDecode) {
    const EmbeddedAsset* index = corv::app::find_asset("/index.html");
    ASSERT_NE(index, nullptr);
    // The damaged assets below hold views, so the strings they point into have to stay alive until
    // decode_asset returns.
    std::string bytes(index->brotli_bytes);

    EmbeddedAsset truncated = *index;
    truncated.brotli_bytes = std::string_view(bytes).substr(0, bytes.size() / 2);
    EXPECT_FALSE(corv::app::decode_asset(truncated).has_value());

    std::string flipped = bytes;
    // Changes bytes 0, 7, 14 and so on, so the very start of the stream is damaged too.
    for (std::size_t i = 0; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    EmbeddedAsset garbled = *index;
    garbled.brotli_bytes = flipped;
    EXPECT_FALSE(corv::app::decode_asset(garbled).has_value());

    // The stream is intact here; the recorded size alone is one byte short.
    EmbeddedAsset wrong_size = *index;
    wrong_size.raw_size = index->raw_size - 1;
    EXPECT_FALSE(corv::app::decode_asset(wrong_size).has_value());

    // The stream is complete, so a decoder that stops at its end without looking for leftover
    // input would accept this.
    std::string trailing = bytes + "x";
    EmbeddedAsset extra = *index;
    extra.brotli_bytes = trailing;
    EXPECT_FALSE(corv::app::decode_asset(extra).has_value());
}

TEST(UiAssets, RequestsFallBackToTheMainPageWithItsPolicy) {
    // The key is taken from the table, so the test does not depend on the stylesheet's file name.
    std::string stylesheet;
    for (const EmbeddedAsset& asset : corv::app::embedded_assets()) {
        if (asset.path.ends_with(".css")) stylesheet = std::string(asset.path);
    }
    ASSERT_FALSE(stylesheet.empty());

    struct Case {
        std::string request;
        std::string served;
        bool policy;
    };
    // Covers a missing extension, a closing slash, an escaped dot (%2E), a query, an unknown
    // route, a missing script and an invalid escape (%zz). What matches no asset gets the main
    // page instead of an error.
    const std::vector<Case> cases{
        {"", "/index.html", true},
        {"/", "/index.html", true},
        {"/index.html", "/index.html", true},
        {"/console.html", "/console.html", true},
        {"/console", "/console.html", true},
        {"/console/", "/console.html", true},
        {"/console%2Ehtml", "/console.html", true},
        {"/console.html?x=1", "/console.html", true},
        {"/modes/survie", "/index.html", true},
        {"/assets/missing-0000.js", "/index.html", true},
        {"/%zz", "/index.html", true},
        {stylesheet, stylesheet, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = corv::app::serve_asset(c.request);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->asset->path, c.served);
        EXPECT_EQ(served->body.size(), served->asset->raw_size);
        if (c.policy) {
            // The policy belongs to the page that is served, not to the path that was requested.
            EXPECT_EQ(served->policy, corv::app::content_security_policy_header(c.served));
        } else {
            EXPECT_TRUE(served->policy.empty());
        }
    }
}

}  // namespace
