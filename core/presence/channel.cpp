/*
 * Changes one part of the shared presence state at a time; the three setters differ only in the
 * accessor they pass to `store`.
 */
#include "core/presence/channel.hpp"

namespace corv::presence {

template <class Get, class V>
bool PresenceChannel::store(Get field, V value) {
    std::lock_guard guard(writers_);
    PresenceState held = watch_.get();
    if (field(held) == value) return false;
    // `field` returns a reference, so only the chosen part is assigned and the other two stay as
    // they are.
    watch_.modify([&](PresenceState& s) { field(s) = std::move(value); });
    return true;
}

bool PresenceChannel::set_presence_enabled(bool enabled) {
    return store([](auto& s) -> auto& { return s.enabled; }, enabled);
}

bool PresenceChannel::set_window_visible(bool visible) {
    return store([](auto& s) -> auto& { return s.visible; }, visible);
}

bool PresenceChannel::set_game_activity(GameActivity activity) {
    return store([](auto& s) -> auto& { return s.activity; }, std::move(activity));
}

}  // namespace corv::presence
