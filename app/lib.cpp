#include "app/lib.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/commands/dispatcher.hpp"
#include "app/config/app_config.hpp"
#include "app/desktop/autostart.hpp"
#include "app/desktop/visibility.hpp"
#include "app/logs/game_session.hpp"
#include "app/modes/art_scheme.hpp"
#include "app/modes/refresh.hpp"
#include "app/modes/update_pass.hpp"
#include "app/shell/gtk_shell.hpp"
#include "app/shell/shell_logging.hpp"
#include "app/state/app.hpp"
#include "app/state/app_state.hpp"
#include "app/state/game_slot.hpp"
#include "app/state/open_state.hpp"
#include "app/update/updater_plugin.hpp"
#include "core/fs/identity_file.hpp"
#include "core/launcher/launcher.hpp"
#include "core/log.hpp"
#include "core/modes/manifest.hpp"
#include "core/paths.hpp"
#include "core/presence/task.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/system.hpp"

#ifdef CORV_TEST_HOOKS
#include "app/tooling/overrides.hpp"
#endif

namespace corv::app {
namespace {

constexpr std::string_view kTarget = "corv_launcher_lib";

// The application configuration is built on a thread of its own with an
// 8 MiB stack; the shell is handed what it built.
Result<AppConfig, std::string> generate_context_on_large_stack() {
    constexpr std::string_view kNoThread = "unable to create thread with 8MiB stack";
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::string(kNoThread);
    pthread_attr_setstacksize(&attr, 8u << 20);
    std::optional<AppConfig> built;
    auto body = [](void* out) -> void* {
        static_cast<std::optional<AppConfig>*>(out)->emplace(generate_context());
        return nullptr;
    };
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, body, &built);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::string(kNoThread);
    pthread_join(thread, nullptr);
    return std::move(*built);
}

// What a start is given beyond the data folder.
struct StartOptions {
    bool minimized_switch = false;
    LauncherEndpoints endpoints;
    // Modes fixed for the whole run (no refresh); test builds only.
    std::optional<modes::ModesState> fixed_modes;
};

Result<void, std::string> setup_app(const std::shared_ptr<App>& app, GtkShell& shell, StartOptions start) {
    auto root = data_dir();
    if (!root) return "cannot resolve the user data directory";
    if (auto made = create_data_folder(*root); !made) return made.error().message();
    log::info(kTarget, fmt::format("data dir: {}", path_text(*root)));

    // The presence task receives its end of the channel directly and never
    // reads the application state, so it starts before that state exists.
    auto service = presence::new_presence(fmt::format("https://{}", modes::launcher_site_host()));
    auto presence = service.sender;
    app->spawn(presence::run_presence(std::move(service.application_id), std::move(service.launcher_page),
                                      service.retry_interval, std::move(service.receiver),
                                      std::move(service.connector)),
               "discord presence");
    const bool fixed_modes = start.fixed_modes.has_value();
    auto state = open_app_state(*root, presence, std::move(start.endpoints), std::move(start.fixed_modes));
    if (!state) return state.error().message();
    app->manage(*state);

    take_over_running_game(app);

    bool tray = false;
    if (GtkShell::tray_supported()) {
        std::weak_ptr<App> weak = app;
        auto built = shell.build_tray(TrayActions{
            [weak] { if (auto a = weak.lock()) show_main_window(*a); },
            [weak] { if (auto a = weak.lock()) quit_app(*a); },
        });
        if (built) tray = true;
        else log::warn(kTarget, fmt::format("no tray icon: {}", built.error()));
    }
    app->set_tray_available(tray);

    bool launch_at_login = (*state)->settings.with([](const SettingsStore& s) { return s.settings.launchAtLogin; });
    sync_launch_at_login(*app, launch_at_login);

    // Without a tray the launcher never starts hidden.
    bool minimized = tray && start.minimized_switch;
    log::info(kTarget, fmt::format("start: minimized={}", minimized));
    if (!fixed_modes) install_modes_show_hook(app);
    // The loop's show hook goes in before the first show, which then starts
    // the first pass at once.
    if (!fixed_modes) start_update_loop(app);
    if (!minimized) show_main_window(*app);
    if (!fixed_modes) spawn_modes_task(app);
    return {};
}

}  // namespace

bool has_minimized_switch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--minimized") == 0) return true;
    return false;
}

namespace {

// A start that fails: standard error for whoever started the program, the
// log file for whoever looks later (a start with the session has no terminal).
int report_start_failure(std::string_view reason, int code) {
    std::string text = fmt::format("error while running Corvath: {}", reason);
    log::error(kTarget, text);
    spdlog::default_logger_raw()->flush();
    std::fprintf(stderr, "%s\n", text.c_str());
    return code != 0 ? code : 1;
}

}  // namespace

int run(int argc, char** argv) {
    raise_open_files_limit();
    GtkShell::prepare_web_processes();
    if (auto logging = init_logging(); !logging)
        std::fprintf(stderr, "log folder unavailable: %s\n", logging.error().c_str());
    StartOptions start{has_minimized_switch(argc, argv)};
#ifdef CORV_TEST_HOOKS
    // Test builds only: the loopback fakes' endpoints and a fixed modes list.
    {
        std::vector<std::string> args(argv + 1, argv + argc);
        auto switches = scan_tool_switches(args);
        if (!switches) return report_start_failure(switches.error(), 1);
        auto overrides = load_tool_overrides(*switches);
        if (!overrides) return report_start_failure(overrides.error().message(), 1);
        start.endpoints = std::move(overrides->endpoints);
        start.fixed_modes = std::move(overrides->modes);
    }
#endif
    auto config = generate_context_on_large_stack();
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 1;
    }
    Runtime runtime;
    GtkShellOptions options;
#ifdef CORV_TEST_HOOKS
    // Test builds only: WebKitWebDriver drives the real program's pages.
    options.allow_automation = true;
#endif
    DesktopEnv desktop = default_desktop_env(config->identity.identifier);
    const UpdaterConfig config_updater = config->updater;
    GtkShell shell(std::move(*config), options);
    auto app = std::make_shared<App>(shell, runtime, std::move(desktop));

    shell.set_second_instance_handler([app](std::vector<std::string>, std::string) { show_main_window(*app); });
    shell.set_setup([app, &shell, start = std::move(start)]() mutable { return setup_app(app, shell, std::move(start)); });
    shell.register_uri_scheme(std::string(kArtScheme), [app](const SchemeRequest& request, SchemeResponder respond) {
        serve_art_request(app, request.uri, [respond = std::move(respond)](ArtResponse art) {
            respond(SchemeResponse{art.status, std::move(art.mime), std::move(art.headers), std::move(art.body)});
        });
    });
    shell.set_close_handler([app] { return on_main_window_event(*app, "main", WindowEvent::CloseRequested); });
    shell.set_terminate_handler([app] {
        log::info(kTarget, "terminated: quitting");
        quit_app(*app);
    });
    // The updater answers its plugin commands; everything else is the dispatcher's.
    auto updater = std::make_shared<UpdaterPlugin>(
        updater_settings(config_updater.endpoints, config_updater.pubkey), [app]() -> std::optional<HttpClient> {
            auto state = app->state();
            if (!state) return std::nullopt;
            return state->launcher.http.client;
        },
        [app] { return app->names_outside(); });
    shell.set_invoke_handler([app, updater, &runtime](Call& call) {
        return updater->handle(call, runtime) || invoke_handler(app, call);
    });

    int code = shell.run(argc, argv);
    // The HTTP client's transfers end while the runtime still takes their
    // tasks back: a task parked on one may hold the client, which would then
    // outlive the runtime and resume that task into it.
    if (auto state = app->state()) state->launcher.http.client.shut_down();
    runtime.shutdown();
    // Every orderly end (a quit, a purge, a TERM) comes through here.
    spdlog::default_logger_raw()->flush();
    if (auto failure = shell.failure()) return report_start_failure(*failure, code);
    return code;
}

}  // namespace corv::app
