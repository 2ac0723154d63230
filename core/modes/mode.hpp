// One game mode of the network's catalogue: which game version to install,
// which server to join, which client mod to add, who may play, and how the
// front-end draws it. Read from the modes manifest, never edited afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/accounts/account_kind.hpp"
#include "core/json/json.hpp"
#include "core/json/tagged.hpp"

namespace corv::modes {

struct ServerAddress {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

struct ClientMod {
    std::string url;   // absolute; checked to lie under the launcher site's /v1/mods/
    std::string sha1;  // as written, either case
    std::uint64_t size = 0;
    friend bool operator==(const ClientMod&, const ClientMod&) = default;
};

// The background of a mode's main panel: a picture, or an aurora of colours.
// In JSON one object whose `kind` ("image" or "aurora") names the kind, that
// kind's fields beside it; the other kind's fields keep their defaults.
struct Backdrop {
    enum class Kind { Image, Aurora };
    Kind kind = Kind::Image;
    // Image
    std::string src;  // art reference
    std::string focus = "50% 50%";
    std::optional<float> zoom;
    // Aurora
    std::string base;
    std::vector<std::string> blobs;
    friend bool operator==(const Backdrop&, const Backdrop&) = default;
};

struct ModeArt {
    std::string icon;                 // art reference
    std::optional<std::string> logo;  // art reference
    std::uint32_t logoHeight = 0;
    Backdrop backdrop;
    std::pair<std::string, std::string> tint;
    std::optional<std::string> badge;
    std::optional<std::string> trailer;
    friend bool operator==(const ModeArt&, const ModeArt&) = default;
};

struct GameMode {
    std::string id;
    std::string name;
    std::string tagline;
    std::string minecraft;
    ServerAddress server;
    std::vector<AccountKind> accounts{AccountKind::Microsoft, AccountKind::Offline};
    std::string accent;
    std::uint32_t recommendedRamMb = 4096;
    bool available = true;
    std::optional<std::string> playersKey;
    std::optional<std::string> newsTag;
    std::optional<ClientMod> clientMod;
    ModeArt art;

    bool accepts(AccountKind kind) const;
    friend bool operator==(const GameMode&, const GameMode&) = default;
};

// The mode's art references, in the order the manifest check and the art
// cache walk them: the icon, the logo when present, the image backdrop's src.
std::vector<std::string_view> mode_art_urls(const GameMode& mode);
// The same references, writable (the manifest check replaces them in place).
std::vector<std::string*> mode_art_refs(GameMode& mode);

}  // namespace corv::modes

namespace corv::json {

// A JSON number read as 32-bit floating point (any number, narrowed); a value
// that is not finite is written as null.
struct F32Codec {
    static constexpr std::string_view expected = "f32";
    template <class Src>
    static bool read(Src& s, float& out) {
        double d = 0;
        if (!Codec<double>::read(s, d)) return false;
        out = static_cast<float>(d);
        return true;
    }
    static void write(Writer& w, float f);
};

// An array of exactly two texts.
struct TextPairCodec {
    static constexpr std::string_view expected = "a tuple of size 2";
    template <class Src>
    static bool read(Src& s, std::pair<std::string, std::string>& out) {
        if (s.peek() != Kind::Array) return s.fail_invalid_type(expected), false;
        if (!s.begin_array()) return false;
        std::string* slots[2] = {&out.first, &out.second};
        for (std::size_t i = 0;; ++i) {
            Step st = s.next_element();
            if (st == Step::Error) return false;
            if (st == Step::End) {
                if (i == 2) return true;
                s.fail(fmt::format("invalid length {}, expected {}", i, expected));
                return false;
            }
            if (i == 2) {
                s.fail(fmt::format("invalid length {}, expected {}", i + 1, expected));
                return false;
            }
            if (!Codec<std::string>::read(s, *slots[i])) return false;
        }
    }
    static void write(Writer& w, const std::pair<std::string, std::string>& p) {
        w.begin_array();
        w.string(p.first);
        w.string(p.second);
        w.end_array();
    }
};

template <>
struct Record<modes::ServerAddress> {
    static constexpr std::string_view name = "ServerAddress";
    static constexpr auto fields = std::make_tuple(required("host", &modes::ServerAddress::host),
                                                   required("port", &modes::ServerAddress::port));
};

template <>
struct Record<modes::ClientMod> {
    static constexpr std::string_view name = "ClientMod";
    static constexpr auto fields = std::make_tuple(required("url", &modes::ClientMod::url),
                                                   required("sha1", &modes::ClientMod::sha1),
                                                   required("size", &modes::ClientMod::size));
};

template <>
struct EnumTags<modes::Backdrop::Kind> {
    static constexpr std::array<std::pair<std::string_view, modes::Backdrop::Kind>, 2> tags{{
        {"image", modes::Backdrop::Kind::Image},
        {"aurora", modes::Backdrop::Kind::Aurora},
    }};
};

template <>
struct Tagged<modes::Backdrop> {
    using T = modes::Backdrop;
    static constexpr std::string_view name = "Backdrop";
    static constexpr std::string_view tag_key = "kind";
    static constexpr auto tag = &T::kind;
    static constexpr auto cases = std::make_tuple(
        tagged_case(T::Kind::Image, required("src", &T::src), defaulted("focus", &T::focus),
                    optional_omit<F32Codec>("zoom", &T::zoom)),
        tagged_case(T::Kind::Aurora, required("base", &T::base), required("blobs", &T::blobs)));
};

template <>
struct Record<modes::ModeArt> {
    static constexpr std::string_view name = "ModeArt";
    static constexpr auto fields = std::make_tuple(
        required("icon", &modes::ModeArt::icon), optional_omit("logo", &modes::ModeArt::logo),
        defaulted("logoHeight", &modes::ModeArt::logoHeight), required("backdrop", &modes::ModeArt::backdrop),
        required<TextPairCodec>("tint", &modes::ModeArt::tint), optional_omit("badge", &modes::ModeArt::badge),
        optional_omit("trailer", &modes::ModeArt::trailer));
};

template <>
struct Record<modes::GameMode> {
    static constexpr std::string_view name = "GameMode";
    static constexpr auto fields = std::make_tuple(
        required("id", &modes::GameMode::id), required("name", &modes::GameMode::name),
        required("tagline", &modes::GameMode::tagline), required("minecraft", &modes::GameMode::minecraft),
        required("server", &modes::GameMode::server),
        defaulted<LenientEnumList<AccountKind>>("accounts", &modes::GameMode::accounts),
        required("accent", &modes::GameMode::accent),
        defaulted("recommendedRamMb", &modes::GameMode::recommendedRamMb),
        defaulted("available", &modes::GameMode::available),
        optional_omit("playersKey", &modes::GameMode::playersKey),
        optional_omit("newsTag", &modes::GameMode::newsTag),
        optional_omit("clientMod", &modes::GameMode::clientMod), required("art", &modes::GameMode::art));
};

// A mode as the front-end gets it: the manifest's fields without the client
// mod, the players key and the news tag.
struct FrontendModeFields {
    using T = modes::GameMode;
    static constexpr std::string_view name = "GameMode";
    static constexpr auto fields = std::make_tuple(
        required("id", &T::id), required("name", &T::name), required("tagline", &T::tagline),
        required("minecraft", &T::minecraft), required("server", &T::server), required("accounts", &T::accounts),
        required("accent", &T::accent), required("recommendedRamMb", &T::recommendedRamMb),
        required("available", &T::available), required("art", &T::art));
};
using FrontendModes = ListCodec<modes::GameMode, RecordCodec<modes::GameMode, FrontendModeFields>>;

}  // namespace corv::json

namespace corv::modes {

// The modes in the reduced form `get_modes` sends to the front-end: the
// client mod, players key and news tag stay in the backend.
using FrontendModeList = json::WrittenWith<std::vector<GameMode>, json::FrontendModes>;

}  // namespace corv::modes
