#include "core/modes/mode.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corv::json {

void F32Codec::write(Writer& w, float f) {
    // fmt prints a float in the shortest form that reads back as the same
    // 32-bit value; printing it widened to double would add false digits.
    if (std::isfinite(f)) w.raw_number(fmt::format("{}", f));
    else w.null();
}

void Codec<modes::Backdrop>::write(Writer& w, const modes::Backdrop& b) {
    w.begin_object();
    if (const auto* image = b.image()) {
        w.key("kind");
        w.string("image");
        w.key("src");
        w.string(image->src);
        w.key("focus");
        w.string(image->focus);
        if (image->zoom) {
            w.key("zoom");
            F32Codec::write(w, *image->zoom);
        }
    } else if (const auto* aurora = b.aurora()) {
        w.key("kind");
        w.string("aurora");
        w.key("base");
        w.string(aurora->base);
        w.key("blobs");
        Codec<std::vector<std::string>>::write(w, aurora->blobs);
    }
    w.end_object();
}

}  // namespace corv::json

namespace corv::modes {

bool GameMode::accepts(AccountKind kind) const {
    return std::find(accounts.begin(), accounts.end(), kind) != accounts.end();
}

std::vector<std::string_view> mode_art_urls(const GameMode& mode) {
    std::vector<std::string_view> out;
    out.push_back(mode.art.icon);
    if (mode.art.logo) out.push_back(*mode.art.logo);
    if (const auto* image = mode.art.backdrop.image()) out.push_back(image->src);
    return out;
}

std::vector<std::string*> mode_art_refs(GameMode& mode) {
    std::vector<std::string*> out;
    out.push_back(&mode.art.icon);
    if (mode.art.logo) out.push_back(&*mode.art.logo);
    if (auto* image = mode.art.backdrop.image()) out.push_back(&image->src);
    return out;
}

void write_mode_for_frontend(json::Writer& w, const GameMode& m) {
    w.begin_object();
    w.key("id");
    w.string(m.id);
    w.key("name");
    w.string(m.name);
    w.key("tagline");
    w.string(m.tagline);
    w.key("minecraft");
    w.string(m.minecraft);
    w.key("server");
    json::Codec<ServerAddress>::write(w, m.server);
    w.key("accounts");
    json::Codec<std::vector<AccountKind>>::write(w, m.accounts);
    w.key("accent");
    w.string(m.accent);
    w.key("recommendedRamMb");
    w.number(static_cast<std::uint64_t>(m.recommendedRamMb));
    w.key("available");
    w.boolean(m.available);
    w.key("art");
    // The art record's writer leaves absent optional keys out, as the
    // front-end expects.
    json::Codec<ModeArt>::write(w, m.art);
    w.end_object();
}

std::string modes_for_frontend(const std::vector<GameMode>& modes) {
    json::Writer w(false);
    w.begin_array();
    for (const auto& m : modes) write_mode_for_frontend(w, m);
    w.end_array();
    return w.take();
}

}  // namespace corv::modes
