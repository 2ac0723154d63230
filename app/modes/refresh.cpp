/*
 * Brings the mode list and its pictures up to date by fetching the manifest, announcing a change,
 * then downloading art and pruning what the list no longer names. The timed loop and the
 * window-show hook both lead to the same refresh coroutine, which takes a claim in the shared
 * state so that overlapping runs collapse into one. The end instant it stores there is what the
 * staleness check later compares with the clock.
 */
#include "app/modes/refresh.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/commands/events.hpp"
#include "core/launcher/launcher.hpp"
#include "core/log.hpp"
#include "core/modes/art.hpp"
#include "core/modes/remote.hpp"
#include "core/runtime/blocking.hpp"

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib::modes";

}  // namespace

void spawn_modes_task(const std::shared_ptr<App>& app, RefreshClock clock) {
    app->spawn(modes_refresh_loop(app, std::move(clock)), "modes refresh loop");
}

Task<void> modes_refresh_loop(std::weak_ptr<App> weak, RefreshClock clock) {
    for (;;) {
        {
            // The strong reference moves into the refresh and is gone before the sleep, so waiting
            // does not keep the application alive.
            auto app = weak.lock();
            if (!app) co_return;
            co_await refresh_modes(std::move(app), clock);
        }
        co_await clock.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(modes::kModesRefreshInterval));
    }
}

bool refresh_modes_if_stale(const std::shared_ptr<App>& app, RefreshClock clock) {
    auto state = app->state();
    if (!state) return false;
    const Instant now = clock.now();
    bool due = state->last_modes_refresh.with(
        [&](const std::optional<Instant>& last) { return modes::modes_refresh_due(last, now); });
    if (due) app->spawn(refresh_modes(app, std::move(clock)), "modes refresh");
    return due;
}

void install_modes_show_hook(const std::shared_ptr<App>& app, RefreshClock clock) {
    // Weak: the hooks live inside the application they would otherwise keep alive.
    std::weak_ptr<App> weak = app;
    // The hooks are taken out, one is replaced and the set goes back whole, which keeps the other
    // hook.
    ShowHooks hooks = app->show_hooks();
    hooks.refresh_modes_if_stale = [weak, clock = std::move(clock)] {
        if (auto app = weak.lock()) refresh_modes_if_stale(app, clock);
    };
    app->set_show_hooks(std::move(hooks));
}

void mark_modes_refreshed(AppState& state, Instant now) { state.last_modes_refresh.replace(now); }

Task<void> refresh_modes(std::shared_ptr<App> app, RefreshClock clock) {
    auto state = app->state();
    if (!state) co_return;
    // Given back when this task ends, however it ends.
    auto claim = modes::RefreshClaim::try_claim(state->modes_refreshing);
    if (!claim) co_return;
    HttpClient client = state->launcher.http.client;

    auto updated = co_await modes::update_modes_manifest(client, state->modes);
    if (!updated) {
        log::info(kTarget, fmt::format("modes manifest not refreshed: {}", updated.error().message()));
    } else if (*updated) {
        log::info(kTarget, "modes manifest changed");
        (void)emit<events::ModesChanged>(app->shell(), nullptr);
    }

    // After a failed update this is the list in hand, whose art may still be missing.
    auto listed = state->list_modes();
    co_await modes::prefetch_mode_art(state->art, client, listed);

    if (updated) {
        const modes::ArtCache& art = state->art;
        // The lambda may borrow `art` and `listed` because this coroutine's frame holds them until
        // the blocking work has ended.
        co_await run_blocking(
            [&art, &listed] {
                modes::prune_art_cache(art, listed);
                return Unit{};
            },
            [](const std::string&) { return Unit{}; });
    }

    // Reached after a failed update too, so showing the window does not retry before the full
    // interval has passed.
    mark_modes_refreshed(*state, clock.now());
}

}  // namespace corv::app
