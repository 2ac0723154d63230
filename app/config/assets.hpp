#pragma once

// The front-end embedded in the program: every built file Brotli-compressed,
// the script hashes the content security policy admits, and the policy itself.
// The table is generated at build time from the front-end build (ui/).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corv::app {

struct EmbeddedAsset {
    std::string_view path;          // key: the file's path in the built folder with a leading "/"
    std::string_view mime;          // Content-Type to send with the file
    std::string_view brotli_bytes;  // the complete Brotli stream
    std::size_t raw_size;           // size of the decoded file
};

struct PolicyDirective {
    std::string_view name;
    std::string_view sources;
};

// Every embedded file, ordered by path.
std::span<const EmbeddedAsset> embedded_assets();

// "'sha256-<base64>'" of each front-end script, for every page: the console
// script, the main-window script, the shared chunk, then the chunks loaded on demand.
std::span<const std::string_view> script_hashes();

// Hashes of a page's own inline scripts (none in our pages); empty for an unknown page.
std::span<const std::string_view> page_hashes(std::string_view page);

// The file under `path`; a path without a leading "/" is given one. Null when absent.
const EmbeddedAsset* find_asset(std::string_view path);

// The decoded bytes of an asset; nullopt when its stream does not decode to raw_size bytes.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);

// find_asset followed by decode_asset.
std::optional<std::string> read_asset(std::string_view path);

// The configured directives, in the order they are written into the header.
std::span<const PolicyDirective> content_security_policy();

// The Content-Security-Policy header value for an HTML page: the directives,
// with script-src extended by script_hashes() and then page_hashes(page).
std::string content_security_policy_header(std::string_view page);

struct ServedAsset {
    const EmbeddedAsset* asset;  // the file answered
    std::string body;            // its decoded bytes
    std::string policy;          // the header value for an HTML page, else empty
};

// Answers a request of the application's own scheme by its URL path: one
// trailing "/" dropped, percent-decoded, "" meaning index.html; then the first
// of path, path + ".html", path + "/index.html" and "index.html" that decodes.
// nullopt when none does.
std::optional<ServedAsset> serve_asset(std::string_view url_path);

}  // namespace corv::app
