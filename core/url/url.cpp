/*
 * Parses text into a Url and writes a Url back out as text. Both parse functions clean the input
 * and hand it to a Parser, whose run() goes through the bytes from the scheme to the fragment as a
 * state machine, filling in the Url it owns and stepping back only to read a stretch again under
 * another state. With a base, the parts that a relative reference leaves out are copied from it,
 * and its path is shortened before new segments are added. The Url methods join the stored parts,
 * which were encoded during parsing, and encode nothing themselves.
 */
#include "core/url/url.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/url/host.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace corv::url {

using detail::append_encoded;
using detail::EncodeSet;

namespace {

struct SpecialScheme {
    std::string_view name;
    // Empty for "file", whose states never read a port.
    std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
}};

const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.name == scheme) return &s;
    return nullptr;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }

// Only `a` is lower-cased, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == y; });
}

// "C:" or "C|": a drive letter as old file URLs wrote it.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
    // The letter must be a whole segment: "C:/x" and "C|" count, "C:x" does not.
    return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

// Path segments keep their escapes, so an escaped dot has to be recognised in its "%2e" form, in
// either case.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Input as the parser reads it: well-formed UTF-8, without leading or
// trailing C0 controls and spaces, and without any tab or newline (which
// editors and mail programs scatter through long URLs).
std::string clean_input(std::string_view raw) {
    std::string s = utf8_scrub(raw);
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t b = 0, e = s.size();
    while (b < e && is_c0_or_space(s[b])) ++b;
    while (e > b && is_c0_or_space(s[e - 1])) --e;
    std::string out;
    out.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out += s[i];
    return out;
}

}  // namespace

// The basic URL parser as a state machine over the input bytes. Bytes of
// non-ASCII characters are always percent-encoded one by one, which is the
// same as encoding the character's UTF-8 form.
class Parser {
public:
    // `base` is kept as a pointer and not owned; it must outlive the parser and may be null.
    Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

    // Good for one call only: the result is moved out of `url_`, and nothing resets it for a
    // second parse.
    ParseResult run() {
        State state = State::SchemeStart;
        std::string buffer;
        bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
        const auto n = static_cast<std::ptrdiff_t>(in_.size());
        const Url* base = base_;

        // The loop moves on by one after each state, so a state that wants the next one to see the
        // same character does --p_ first. The end of input is a round of its own, with p_ == n,
        // which lets states finish what they hold.
        for (p_ = 0;; ++p_) {
            // Taken as an unsigned byte in an int, so that byte 0xFF stays distinct from kEof,
            // which is -1.
            const int c = p_ < n ? static_cast<unsigned char>(in_[p_]) : kEof;
            // Reflects the scheme as it was when this round began. A state that sets the scheme
            // must call is_special() again.
            const bool special = url_.is_special();
            switch (state) {
                case State::SchemeStart:
                    if (is_alpha(c)) {
                        buffer += lower(c);
                        state = State::Scheme;
                    } else {
                        state = State::NoScheme;
                        --p_;
                    }
                    break;

                case State::Scheme:
                    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                        buffer += lower(c);
                    } else if (c == ':') {
                        url_.scheme_ = std::exchange(buffer, {});
                        if (url_.scheme_ == "file") {
                            state = State::File;
                        } else if (url_.is_special() && base && base->scheme_ == url_.scheme_) {
                            state = State::SpecialRelativeOrAuthority;
                        } else if (url_.is_special()) {
                            state = State::SpecialAuthoritySlashes;
                        } else if (remaining().starts_with('/')) {
                            state = State::PathOrAuthority;
                            ++p_;
                        } else {
                            // An opaque path is held as a single element, which the OpaquePath
                            // state appends to and pathname() returns without a leading '/'.
                            url_.path_ = {""};
                            url_.opaque_path_ = true;
                            state = State::OpaquePath;
                        }
                    } else {
                        // Not a scheme after all: read the input again as a reference.
                        buffer.clear();
                        state = State::NoScheme;
                        // The loop's ++p_ brings this to 0, the first character.
                        p_ = -1;
                    }
                    break;

                case State::NoScheme:
                    if (!base) return ParseResult::failure("relative URL without a base");
                    if (base->opaque_path_ && c != '#')
                        return ParseResult::failure("relative URL with a cannot-be-a-base base");
                    // Only "#..." gets this far. p_ stays on the '#', so the fragment starts with
                    // the character after it.
                    if (base->opaque_path_) {
                        url_.scheme_ = base->scheme_;
                        url_.path_ = base->path_;
                        url_.opaque_path_ = true;
                        url_.query_ = base->query_;
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else {
                        state = base->scheme_ == "file" ? State::File : State::Relative;
                        --p_;
                    }
                    break;

                case State::SpecialRelativeOrAuthority:
                    if (c == '/' && remaining().starts_with('/')) {
                        state = State::SpecialAuthorityIgnoreSlashes;
                        ++p_;
                    } else {
                        state = State::Relative;
                        --p_;
                    }
                    break;

                case State::PathOrAuthority:
                    if (c == '/') {
                        state = State::Authority;
                    } else {
                        state = State::Path;
                        --p_;
                    }
                    break;

                case State::Relative:
                    // Reached only once a base is known to exist, so it is used here and in
                    // RelativeSlash without a null check.
                    url_.scheme_ = base->scheme_;
                    if (c == '/' || (url_.is_special() && c == '\\')) {
                        state = State::RelativeSlash;
                    } else {
                        copy_authority(*base);
                        url_.path_ = base->path_;
                        url_.query_ = base->query_;
                        if (!open_query_or_fragment(c, state) && c != kEof) {
                            // A new path drops the base's query and last segment: "c" against
                            // "/a/b?q" gives "/a/c". An empty reference keeps both, and the base's
                            // fragment is never copied.
                            url_.query_.reset();
                            shorten_path();
                            state = State::Path;
                            --p_;
                        }
                    }
                    break;

                case State::RelativeSlash:
                    // "//host" or its backslash forms replace the authority, while a single slash
                    // keeps the base's authority and starts the path afresh.
                    if (special && (c == '/' || c == '\\')) {
                        state = State::SpecialAuthorityIgnoreSlashes;
                    } else if (c == '/') {
                        state = State::Authority;
                    } else {
                        copy_authority(*base);
                        state = State::Path;
                        --p_;
                    }
                    break;

                case State::SpecialAuthoritySlashes:
                    state = State::SpecialAuthorityIgnoreSlashes;
                    if (c == '/' && remaining().starts_with('/')) ++p_;
                    else --p_;
                    break;

                case State::SpecialAuthorityIgnoreSlashes:
                    if (c != '/' && c != '\\') {
                        state = State::Authority;
                        --p_;
                    }
                    break;

                case State::Authority:
                    if (c == '@') {
                        // Only the last '@' ends the user information; earlier
                        // ones belong to it.
                        if (at_sign_seen) buffer.insert(0, "%40");
                        at_sign_seen = true;
                        // The first ':' splits name from password and is dropped; later ones
                        // belong to the password and are encoded. The flag outlives the buffer, so
                        // in "u:p@q@h" the second round adds "%40q" to the password.
                        for (char b : buffer) {
                            if (b == ':' && !password_token_seen) {
                                password_token_seen = true;
                                continue;
                            }
                            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                                           static_cast<unsigned char>(b), EncodeSet::Userinfo);
                        }
                        buffer.clear();
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                        if (at_sign_seen && buffer.empty()) return ParseResult::failure("missing host");
                        // What was buffered since the last '@' is the host and port, so go back to
                        // its first byte. For "ab/" p_ is at the '/', moves back 3, and the loop's
                        // step lands on 'a'.
                        p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                        buffer.clear();
                        state = State::Host;
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::Host:
                    // Inside "[...]" a ':' belongs to the IPv6 address and does not start a port.
                    if (c == ':' && !inside_brackets) {
                        if (buffer.empty()) return ParseResult::failure("empty host");
                        if (const char* e = set_host(buffer, special)) return ParseResult::failure(e);
                        buffer.clear();
                        state = State::Port;
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                        --p_;
                        if (special && buffer.empty()) return ParseResult::failure("empty host");
                        if (const char* e = set_host(buffer, special)) return ParseResult::failure(e);
                        buffer.clear();
                        state = State::PathStart;
                    } else {
                        if (c == '[') inside_brackets = true;
                        if (c == ']') inside_brackets = false;
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::Port:
                    if (is_digit(c)) {
                        buffer += static_cast<char>(c);
                    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                        if (!buffer.empty()) {
                            std::uint32_t port = 0;
                            for (char d : buffer) {
                                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                                // Checked after each digit, so a long run of digits cannot
                                // overflow the number.
                                if (port > 65535) return ParseResult::failure("invalid port number");
                            }
                            const SpecialScheme* s = find_special(url_.scheme_);
                            if (s && s->default_port == port) url_.port_.reset();
                            else url_.port_ = static_cast<std::uint16_t>(port);
                            buffer.clear();
                        }
                        state = State::PathStart;
                        --p_;
                    } else {
                        return ParseResult::failure("invalid port number");
                    }
                    break;

                case State::File:
                    url_.scheme_ = "file";
                    url_.host_ = "";
                    if (c == '/' || c == '\\') {
                        state = State::FileSlash;
                    } else if (base && base->scheme_ == "file") {
                        // The base is used only when it is a file URL too; otherwise its host and
                        // path have no bearing here.
                        url_.host_ = base->host_;
                        url_.path_ = base->path_;
                        url_.query_ = base->query_;
                        if (!open_query_or_fragment(c, state) && c != kEof) {
                            url_.query_.reset();
                            // A drive letter starts a new path rather than one
                            // relative to the base's.
                            if (!starts_with_drive_letter(from_here())) shorten_path();
                            else url_.path_.clear();
                            state = State::Path;
                            --p_;
                        }
                    } else {
                        state = State::Path;
                        --p_;
                    }
                    break;

                case State::FileSlash:
                    if (c == '/' || c == '\\') {
                        state = State::FileHost;
                    } else {
                        if (base && base->scheme_ == "file") {
                            url_.host_ = base->host_;
                            if (!starts_with_drive_letter(from_here()) && !base->path_.empty() &&
                                is_normalized_drive_letter(base->path_[0]))
                                url_.path_.push_back(base->path_[0]);
                        }
                        state = State::Path;
                        --p_;
                    }
                    break;

                case State::FileHost:
                    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                        --p_;
                        if (is_drive_letter(buffer)) {
                            // "file://C:/": the drive letter is the path's start, kept in the buffer.
                            state = State::Path;
                        } else if (buffer.empty()) {
                            url_.host_ = "";
                            state = State::PathStart;
                        } else {
                            if (const char* e = set_host(buffer, true)) return ParseResult::failure(e);
                            if (url_.host_ == "localhost") url_.host_ = "";
                            buffer.clear();
                            state = State::PathStart;
                        }
                    } else {
                        buffer += static_cast<char>(c);
                    }
                    break;

                case State::PathStart:
                    if (special) {
                        state = State::Path;
                        if (c != '/' && c != '\\') --p_;
                    } else if (!open_query_or_fragment(c, state) && c != kEof) {
                        state = State::Path;
                        if (c != '/') --p_;
                    }
                    break;

                case State::Path:
                    if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                        const bool slash = c == '/' || (special && c == '\\');
                        // "/a/b/.." drops "b" and, as no slash follows, adds an empty segment to
                        // give "/a/". With a slash after the dots, the next segment supplies the
                        // ending instead.
                        if (is_double_dot(buffer)) {
                            shorten_path();
                            if (!slash) url_.path_.push_back("");
                        } else if (is_single_dot(buffer) && !slash) {
                            url_.path_.push_back("");
                        } else if (!is_single_dot(buffer)) {
                            if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer))
                                buffer[1] = ':';
                            // Empty segments are kept, so "/a//b" has three segments.
                            url_.path_.push_back(buffer);
                        }
                        buffer.clear();
                        open_query_or_fragment(c, state);
                    } else {
                        // '%' is not in the set, so escapes already in the input stay as they are
                        // and are not encoded twice.
                        append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                    }
                    break;

                case State::OpaquePath:
                    if (open_query_or_fragment(c, state)) break;
                    if (c == ' ') {
                        // A space just before the query or fragment would be
                        // lost when the path is trimmed; encode that one.
                        auto rest = remaining();
                        url_.path_[0] += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
                    } else if (c != kEof) {
                        append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
                    }
                    break;

                case State::Query:
                    // Only '#' ends the query; a further '?' is part of it.
                    if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // Special schemes also encode the apostrophe.
                        append_encoded(*url_.query_, static_cast<unsigned char>(c),
                                       special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    }
                    break;

                case State::Fragment:
                    if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                    break;
            }
            // Tested after the state has run, so the end-of-input round is handled too. A state
            // that stepped back from the end has p_ < n here and gets its further round.
            if (p_ >= n) break;
        }
        return std::move(url_);
    }

private:
    static constexpr int kEof = -1;

    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
        SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
        FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    // '?' starts the query and '#' the fragment, from any state that ends
    // at them; false for any other character.
    bool open_query_or_fragment(int c, State& state) {
        // Sets the part to an empty string, which records that the delimiter was there and gives
        // the next state something to append to.
        if (c == '?') {
            url_.query_ = "";
            state = State::Query;
        } else if (c == '#') {
            url_.fragment_ = "";
            state = State::Fragment;
        } else {
            return false;
        }
        return true;
    }

    // The input after the current character, and from it on.
    std::string_view remaining() const {
        // The bound check also keeps substr from being given a position past the end, where it
        // would throw.
        return p_ + 1 < static_cast<std::ptrdiff_t>(in_.size()) ? std::string_view(in_).substr(p_ + 1) : std::string_view();
    }
    std::string_view from_here() const {
        return p_ < static_cast<std::ptrdiff_t>(in_.size()) ? std::string_view(in_).substr(p_) : std::string_view();
    }

    void copy_authority(const Url& from) {
        url_.username_ = from.username_;
        url_.password_ = from.password_;
        url_.host_ = from.host_;
        url_.port_ = from.port_;
    }

    // `url_.host_` is left as it was when the text is refused. The error is a message to pass on
    // to ParseResult::failure.
    const char* set_host(std::string_view text, bool special) {
        std::string host;
        if (const char* e = detail::parse_host(text, special, host)) return e;
        url_.host_ = std::move(host);
        return nullptr;
    }

    void shorten_path() {
        // A file URL's drive letter stays: "file:///C:/.." is still on C:.
        if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_normalized_drive_letter(url_.path_[0])) return;
        // At the root there is nothing to remove, so surplus ".." segments have no effect.
        if (!url_.path_.empty()) url_.path_.pop_back();
    }

    std::string in_;
    const Url* base_;
    Url url_;
    std::ptrdiff_t p_ = 0;
};

ParseResult parse(std::string_view input) { return Parser(clean_input(input), nullptr).run(); }

ParseResult parse(std::string_view input, const Url& base) { return Parser(clean_input(input), &base).run(); }

bool Url::is_special() const { return find_special(scheme_) != nullptr; }

std::string Url::pathname() const {
    if (opaque_path_) return path_.empty() ? std::string() : path_[0];
    std::string out;
    for (const auto& segment : path_) out += '/' + segment;
    return out;
}

std::string Url::search() const { return query_ && !query_->empty() ? '?' + *query_ : std::string(); }

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string(); }

std::string Url::href() const {
    std::string out = scheme_ + ':';
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ':' + password_;
            out += '@';
        }
        out += *host_;
        if (port_) out += ':' + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without "/." a path starting with an empty segment would read back
        // as a host.
        out += "/.";
    }
    // For a URL without a host and the segments "" and "b", pathname() gives "//b"; after the "/."
    // added above, the whole reads "foo:/.//b".
    out += pathname();
    if (query_) out += '?' + *query_;
    if (fragment_) out += '#' + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob URL carries its creator's origin in its path.
        auto inner = parse(pathname());
        // The inner URL must be http or https, so the recursion goes one level deep at most.
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    // "null" is the serialised form of an opaque origin, so two URLs that both give it must not be
    // taken as having the same origin.
    if (!is_special() || scheme_ == "file") return "null";
    std::string out = scheme_ + "://" + host();
    if (port_) out += ':' + std::to_string(*port_);
    return out;
}

}  // namespace corv::url
