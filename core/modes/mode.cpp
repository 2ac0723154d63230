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
    json::write_member(w, "id", m.id);
    json::write_member(w, "name", m.name);
    json::write_member(w, "tagline", m.tagline);
    json::write_member(w, "minecraft", m.minecraft);
    json::write_member(w, "server", m.server);
    json::write_member(w, "accounts", m.accounts);
    json::write_member(w, "accent", m.accent);
    json::write_member(w, "recommendedRamMb", m.recommendedRamMb);
    json::write_member(w, "available", m.available);
    // The art record's writer leaves absent optional keys out, as the
    // front-end expects.
    json::write_member(w, "art", m.art);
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
