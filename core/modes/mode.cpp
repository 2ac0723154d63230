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

}  // namespace corv::json

namespace corv::modes {

bool GameMode::accepts(AccountKind kind) const {
    return std::find(accounts.begin(), accounts.end(), kind) != accounts.end();
}

std::vector<std::string_view> mode_art_urls(const GameMode& mode) {
    std::vector<std::string_view> out;
    out.push_back(mode.art.icon);
    if (mode.art.logo) out.push_back(*mode.art.logo);
    if (mode.art.backdrop.kind == Backdrop::Kind::Image) out.push_back(mode.art.backdrop.src);
    return out;
}

std::vector<std::string*> mode_art_refs(GameMode& mode) {
    std::vector<std::string*> out;
    out.push_back(&mode.art.icon);
    if (mode.art.logo) out.push_back(&*mode.art.logo);
    if (mode.art.backdrop.kind == Backdrop::Kind::Image) out.push_back(&mode.art.backdrop.src);
    return out;
}

}  // namespace corv::modes
