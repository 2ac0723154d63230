/*
 * Turns the JSON a resource pack and a game client jar carry about pack formats into comparable
 * versions, and judges whether the two fit. Numbers pass through one strict reader, so a value of
 * the wrong type reads as not stated instead of failing. A pack's description is first flattened
 * from the game's nested text form, then cleaned code point by code point into one line. For the
 * jar, an unreadable archive or broken JSON is an error, while a missing statement is an empty
 * result; the comparison turns what is missing on either side into "unknown".
 */
#include "core/packs/pack_meta.hpp"

#include <charconv>

#include <fcntl.h>
#include <zip.h>

#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/packs/zip_entry.hpp"

namespace corv::packs {
namespace {

// No sign, fraction or exponent, at most 2^64 - 1; the low 32 bits count.
std::optional<std::uint32_t> format_number(const json::Value& v) {
    if (!v.is_number()) return std::nullopt;
    auto n = v.as_u64();
    if (!n) return std::nullopt;
    // The cast keeps the low 32 bits: 2^32 + 1 reads as 1.
    return static_cast<std::uint32_t>(*n);
}

// A missing key and a value that is not a valid format number give the same empty result, so
// callers need not tell them apart.
std::optional<std::uint32_t> member_number(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v ? format_number(*v) : std::nullopt;
}

// Appends the code points of UTF-8 text one by one, for the cleaning below.
std::u32string decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's top bits give the length: 110 means two bytes, 1110 three, and what
        // remains is taken as four. The text is expected to be valid UTF-8, since continuation
        // bytes are not checked.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // Each continuation byte adds six bits. For C2 A7 the lead leaves 2, and 2 * 64 + 0x27 is
        // 0xA7, the section sign. The size check keeps a cut-off last sequence from reading past
        // the end.
        for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// The reverse of decode. 0x20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C
// give E2 82 AC.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Unicode white space (the White_Space property).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Colour and style codes (a section sign and the character after it) out,
// line breaks as spaces, white space runs collapsed to one space.
std::string clean_description(std::string_view flat) {
    // Decoded first so that the character after a section sign is dropped whole, even when it
    // takes several bytes in UTF-8.
    std::u32string text = decode(flat);
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == U'\u00A7') {
            // With the sign as the last character the index moves past the end, and the loop
            // condition then stops.
            ++i;  // its code goes with it
            continue;
        }
        if (is_space(c)) {
            // The space is written only once another visible character follows, so none appears at
            // either end. A style code between two blanks does not split the run: "a", blank,
            // code, blank, "b" gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        encode(c, out);
    }
    return out;
}

// The range of formats a pack says it supports, from "min_format" and "max_format" or else from
// "supported_formats". None means the comparison falls back to "pack_format".
std::optional<std::pair<FormatVersion, FormatVersion>> supported_range(const json::Value& pack) {
    constexpr FormatVersion kNoUpperBound{0xFFFFFFFFu, 0};
    // Once "min_format" is present it decides alone: if it cannot be read, "supported_formats" is
    // not tried.
    if (const json::Value* min = pack.find("min_format")) {
        auto low = read_format_version(*min);
        if (!low) return std::nullopt;
        const json::Value* max = pack.find("max_format");
        auto high = max ? read_format_version(*max) : std::nullopt;
        // A missing or unreadable maximum leaves the range open, using the largest major number as
        // its end.
        return std::pair{*low, high.value_or(kNoUpperBound)};
    }
    const json::Value* formats = pack.find("supported_formats");
    if (!formats) return std::nullopt;
    // A single number is a range of one: 15 gives (15, 0) to (15, 0).
    if (auto n = format_number(*formats)) return std::pair{FormatVersion{*n, 0}, FormatVersion{*n, 0}};
    if (formats->is_array()) {
        const auto& items = formats->as_array();
        if (items.empty()) return std::nullopt;
        auto a = format_number(items[0]);
        if (!a) return std::nullopt;
        // [15, 18] gives (15, 0) to (18, 0). Without a readable second number the first one serves
        // as both ends, so [15] equals 15.
        auto b = items.size() > 1 ? format_number(items[1]) : std::nullopt;
        return std::pair{FormatVersion{*a, 0}, FormatVersion{b.value_or(*a), 0}};
    }
    if (formats->is_object()) {
        auto a = member_number(*formats, "min_inclusive");
        if (!a) return std::nullopt;
        auto b = member_number(*formats, "max_inclusive");
        return std::pair{FormatVersion{*a, 0}, FormatVersion{b.value_or(*a), 0}};
    }
    return std::nullopt;
}

// The client jar's "version.json" is a few hundred bytes; far past that it is
// not one, and it is never read whole into memory.
constexpr std::uint64_t kMaxGameVersionBytes = 1u << 20;

struct ZipClose {
    // The archives are opened for reading, so discarding is enough: it frees the handle without
    // trying to write anything back.
    void operator()(zip_t* z) const {
        if (z) zip_discard(z);
    }
};
}  // namespace

std::string_view pack_compat_text(PackCompat compat) { return json::Codec<PackCompat>::tag(compat); }

// The major number decides whether there is a version at all; a missing or unreadable minor counts
// as 0. So [88, 1] gives (88, 1), while [88] and [88, "x"] both give (88, 0).
std::optional<FormatVersion> read_format_version(const json::Value& v) {
    if (auto n = format_number(v)) return FormatVersion{*n, 0};
    if (v.is_array()) {
        const auto& items = v.as_array();
        if (items.empty()) return std::nullopt;
        auto major = format_number(items[0]);
        if (!major) return std::nullopt;
        auto minor = items.size() > 1 ? format_number(items[1]) : std::nullopt;
        return FormatVersion{*major, minor.value_or(0)};
    }
    if (v.is_object()) {
        auto major = member_number(v, "major");
        if (!major) return std::nullopt;
        return FormatVersion{*major, member_number(v, "minor").value_or(0)};
    }
    return std::nullopt;
}

// "text" wins over "translate", and "extra" follows either of them. {"text": "A", "extra": ["B",
// {"translate": "c.d"}]} appends "ABc.d". Numbers, booleans and null add nothing.
void flatten_description(const json::Value& v, std::string& out) {
    if (v.is_string()) {
        out += v.as_string();
    } else if (v.is_array()) {
        for (const auto& item : v.as_array()) flatten_description(item, out);
    } else if (v.is_object()) {
        if (const json::Value* text = v.find("text")) flatten_description(*text, out);
        else if (const json::Value* key = v.find("translate")) flatten_description(*key, out);
        if (const json::Value* extra = v.find("extra")) flatten_description(*extra, out);
    }
}

std::optional<PackMeta> parse_pack_mcmeta(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    auto parsed = json::parse(text);
    const json::Value* root = std::get_if<json::Value>(&parsed);
    if (!root || !root->is_object()) return std::nullopt;
    const json::Value* pack = root->find("pack");
    if (!pack) return std::nullopt;
    PackMeta meta;
    // A "pack" that is not an object still yields an empty PackMeta rather than none, so the
    // listing shows such a pack, with its compatibility unknown.
    if (!pack->is_object()) return meta;
    meta.pack_format = member_number(*pack, "pack_format");
    meta.supported = supported_range(*pack);
    if (const json::Value* description = pack->find("description")) {
        std::string flat;
        flatten_description(*description, flat);
        meta.description = clean_description(flat);
    }
    return meta;
}

Result<std::optional<FormatVersion>> read_game_pack_format(const std::filesystem::path& jar) {
    int fd = ::open(jar.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_error_at_errno(jar, errno);
    int code = 0;
    // On success the archive takes over the descriptor and closes it when discarded; on failure it
    // remains ours, hence the close in the branch below.
    std::unique_ptr<zip_t, ZipClose> archive(zip_fdopen(fd, ZIP_RDONLY, &code));
    if (!archive) {
        ::close(fd);
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        // The message belongs to the error object, so it is copied into a string before
        // zip_error_fini frees it.
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        return CoreError::invalid_data(fmt::format("{}: {}", path_text(jar), text));
    }
    auto text = read_zip_entry(archive.get(), "version.json", kMaxGameVersionBytes, jar);
    if (!text) return std::move(text).error();
    // The outer Result tells whether reading worked, the inner optional whether the entry exists.
    // A jar without "version.json" is therefore no error.
    if (!*text) return std::optional<FormatVersion>{};
    auto parsed = json::parse(**text);
    if (auto* error = std::get_if<json::Error>(&parsed))
        return CoreError::invalid_data(fmt::format("version.json in {} does not parse ({})", path_text(jar), error->text()));
    const json::Value& root = std::get<json::Value>(parsed);
    const json::Value* version = root.is_object() ? root.find("pack_version") : nullptr;
    if (!version) return std::optional<FormatVersion>{};
    // "pack_version" comes in several shapes: a plain number, an object with "resource", or an
    // object with "resource_major" and "resource_minor". They are tried in this order.
    if (auto n = format_number(*version)) return std::optional<FormatVersion>{FormatVersion{*n, 0}};
    if (!version->is_object()) return std::optional<FormatVersion>{};
    // When "resource" is present its reading is final, even if it yields none.
    if (const json::Value* resource = version->find("resource")) return read_format_version(*resource);
    if (auto major = member_number(*version, "resource_major"))
        return std::optional<FormatVersion>{FormatVersion{*major, member_number(*version, "resource_minor").value_or(0)}};
    return std::optional<FormatVersion>{};
}

// The verdict describes the pack, not the game. With a supported range of 15 to 18, a game at 12
// makes the pack Newer, one at 20 makes it Older, and (18, 5) is Compatible. The lower bound does
// count the minor: a minimum of (88, 1) is Newer for a game at (88, 0).
PackCompat compare_pack_format(const std::optional<PackMeta>& meta, const std::optional<FormatVersion>& game) {
    if (!meta || !game) return PackCompat::Unknown;
    if (meta->supported) {
        const auto& [min, max] = *meta->supported;
        if (*game < min) return PackCompat::Newer;
        if (game->major > max.major) return PackCompat::Older;  // the upper bound by its major number alone
        return PackCompat::Compatible;
    }
    // Used when the pack states no readable range; "pack_format" then has to equal the game's
    // major number exactly to be compatible.
    if (meta->pack_format) {
        if (*meta->pack_format == game->major) return PackCompat::Compatible;
        return *meta->pack_format < game->major ? PackCompat::Older : PackCompat::Newer;
    }
    return PackCompat::Unknown;
}

}  // namespace corv::packs
