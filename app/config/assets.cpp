#include "app/config/assets.hpp"
#include "core/url/percent.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include <brotli/decode.h>

namespace corv::app {

namespace {

// The policy of every page of the application. The page opens no connection
// but to itself and the shell's command channel; images come only from its own
// files, the corv-art scheme (both forms the web view may use) and the avatar,
// Modrinth, Discord and video thumbnail hosts; the only frame is a trailer.
constexpr std::array<PolicyDirective, 12> kPolicy{{
    {"base-uri", "'self'"},
    {"connect-src", "'self' ipc: http://ipc.localhost"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"form-action", "'none'"},
    {"frame-src", "https://www.youtube-nocookie.com"},
    {"img-src",
     "'self' data: blob: corv-art: http://corv-art.localhost https://mc-heads.net https://minotar.net "
     "https://cdn.modrinth.com https://cdn.discordapp.com https://media.discordapp.net https://*.discordapp.net "
     "https://i.ytimg.com"},
    {"media-src", "'none'"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"worker-src", "'none'"},
}};

constexpr std::size_t kWindow = 4096;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};


bool is_html(std::string_view path) {
    return path.size() >= 5 && path.substr(path.size() - 5) == ".html";
}

}  // namespace

const EmbeddedAsset* find_asset(std::string_view path) {
    std::string key;
    if (path.empty() || path.front() != '/') {
        key.reserve(path.size() + 1);
        key.push_back('/');
    }
    key.append(path);
    auto table = embedded_assets();
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
    if (it == table.end() || it->path != key) return nullptr;
    return &*it;
}

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::nullopt;

    std::string out;
    out.reserve(asset.raw_size);
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(asset.brotli_bytes.data());
    std::size_t remaining = asset.brotli_bytes.size();
    std::array<std::uint8_t, kWindow> window{};

    for (;;) {
        // Feed at most one window of input at a time.
        std::size_t avail_in = std::min(remaining, kWindow);
        const std::uint8_t* in = next_in;
        std::size_t avail_out = window.size();
        std::uint8_t* next_out = window.data();
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &in, &avail_out, &next_out, nullptr);
        std::size_t consumed = static_cast<std::size_t>(in - next_in);
        next_in = in;
        remaining -= consumed;
        out.append(reinterpret_cast<const char*>(window.data()), window.size() - avail_out);
        // The table records each file's size: anything longer is not the file.
        if (out.size() > asset.raw_size) return std::nullopt;

        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (remaining != 0 || out.size() != asset.raw_size) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                if (remaining == 0) return std::nullopt;  // truncated stream
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::optional<std::string> read_asset(std::string_view path) {
    const EmbeddedAsset* asset = find_asset(path);
    if (asset == nullptr) return std::nullopt;
    return decode_asset(*asset);
}

std::span<const PolicyDirective> content_security_policy() { return kPolicy; }

std::string content_security_policy_header(std::string_view page) {
    std::string header;
    for (const PolicyDirective& d : kPolicy) {
        if (!header.empty()) header.append("; ");
        header.append(d.name);
        header.push_back(' ');
        header.append(d.sources);
        if (d.name == "script-src") {
            for (std::string_view h : script_hashes()) {
                header.push_back(' ');
                header.append(h);
            }
            for (std::string_view h : page_hashes(page)) {
                header.push_back(' ');
                header.append(h);
            }
        }
    }
    return header;
}

std::optional<ServedAsset> serve_asset(std::string_view url_path) {
    url_path = url_path.substr(0, url_path.find_first_of("?#"));
    if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
    std::string path = url::percent_decode(url_path);
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    // A route of the page has no file of its own: the main page answers it.
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html", "index.html"};
    for (const std::string& candidate : candidates) {
        const EmbeddedAsset* asset = find_asset(candidate);
        if (asset == nullptr) continue;
        std::optional<std::string> body = decode_asset(*asset);
        if (!body) continue;  // a damaged stream counts as a missing file
        ServedAsset served{asset, std::move(*body), {}};
        if (is_html(asset->path)) served.policy = content_security_policy_header(asset->path);
        return served;
    }
    return std::nullopt;
}

}  // namespace corv::app
