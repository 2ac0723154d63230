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

// The two kinds of backdrop; declared outside `Backdrop` so that their
// default member values are complete where the variant needs them.
struct BackdropImage {
    std::string src;  // art reference
    std::string focus = "50% 50%";
    std::optional<float> zoom;
    friend bool operator==(const BackdropImage&, const BackdropImage&) = default;
};

struct BackdropAurora {
    std::string base;
    std::vector<std::string> blobs;
    friend bool operator==(const BackdropAurora&, const BackdropAurora&) = default;
};

// The background of a mode's main panel. In JSON one object whose `kind`
// ("image" or "aurora") names the variant, the variant's fields beside it.
struct Backdrop {
    using Image = BackdropImage;
    using Aurora = BackdropAurora;

    std::variant<Image, Aurora> value;

    const Image* image() const { return std::get_if<Image>(&value); }
    Image* image() { return std::get_if<Image>(&value); }
    const Aurora* aurora() const { return std::get_if<Aurora>(&value); }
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

// The reduced form `get_modes` sends to the front-end, compact. The client
// mod, players key and news tag stay in the backend.
void write_mode_for_frontend(json::Writer& w, const GameMode& mode);
std::string modes_for_frontend(const std::vector<GameMode>& modes);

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
struct Record<modes::Backdrop::Image> {
    static constexpr std::string_view name = "Image";
    static constexpr auto fields = std::make_tuple(required("src", &modes::Backdrop::Image::src),
                                                   defaulted("focus", &modes::Backdrop::Image::focus),
                                                   optional_omit<F32Codec>("zoom", &modes::Backdrop::Image::zoom));
};

template <>
struct Record<modes::Backdrop::Aurora> {
    static constexpr std::string_view name = "Aurora";
    static constexpr auto fields = std::make_tuple(required("base", &modes::Backdrop::Aurora::base),
                                                   required("blobs", &modes::Backdrop::Aurora::blobs));
};

template <>
struct Codec<modes::Backdrop> {
    static constexpr std::string_view expected = "internally tagged enum Backdrop";
    // The tag decides which variant reads the object, so the object is
    // buffered first and read again as that variant (its `kind` member is an
    // unknown key there and skipped).
    template <class Src>
    static bool read(Src& s, modes::Backdrop& out) {
        if (s.peek() != Kind::Object) return s.fail_invalid_type(expected), false;
        Value buffered;
        if (!Codec<Value>::read(s, buffered)) return false;
        const Value* kind = buffered.find("kind");
        if (!kind) return s.fail("missing field `kind`"), false;
        if (!kind->is_string()) {
            s.fail(fmt::format("invalid type: {}, expected variant identifier", describe_value(*kind)));
            return false;
        }
        std::optional<Error> err;
        if (kind->as_string() == "image") {
            modes::Backdrop::Image image;
            err = read_value(buffered, image);
            if (!err) out.value = std::move(image);
        } else if (kind->as_string() == "aurora") {
            modes::Backdrop::Aurora aurora;
            err = read_value(buffered, aurora);
            if (!err) out.value = std::move(aurora);
        } else {
            s.fail(fmt::format("unknown variant `{}`, expected `image` or `aurora`", kind->as_string()));
            return false;
        }
        if (err) return s.fail(err->message), false;
        return true;
    }
    static void write(Writer& w, const modes::Backdrop& b);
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

}  // namespace corv::json
