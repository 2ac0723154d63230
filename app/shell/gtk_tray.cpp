// The tray icon, through the desktop's app-indicator library loaded at run
// time: the program starts and runs without it, only without a tray.
#include <dlfcn.h>

#include <array>

#include <glib/gstdio.h>

#include <fmt/format.h>

#include "app/shell/gtk_internal.hpp"
#include "core/log.hpp"

namespace corv::app {

namespace {

// In the order they are tried: the maintained fork first.
constexpr std::array<const char*, 2> kIndicatorLibraries{"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

constexpr const char* kTrayId = "corv-tray";

// The few entry points used, with the library's C signatures. The indicator is
// a GObject; its enums are passed as their numeric values.
using IndicatorNew = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject* indicator, int status);
using IndicatorSetMenu = void (*)(GObject* indicator, GtkMenu* menu);
using IndicatorSetTitle = void (*)(GObject* indicator, const gchar* title);
using IndicatorSetIconThemePath = void (*)(GObject* indicator, const gchar* path);
using IndicatorSetIconFull = void (*)(GObject* indicator, const gchar* icon_name, const gchar* description);
using IndicatorSetSecondaryTarget = void (*)(GObject* indicator, GtkWidget* item);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

void on_open(GtkMenuItem*, gpointer data);
void on_quit(GtkMenuItem*, gpointer data);

}  // namespace

struct GtkShell::Impl::Tray {
    void* library = nullptr;  // stays loaded: the library registered GObject types
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;
    TrayActions actions;
    std::string icon_file;
};

void destroy_tray(GtkShell::Impl::Tray* tray) {
    if (tray == nullptr) return;
    if (tray->indicator != nullptr) g_object_unref(tray->indicator);
    if (tray->menu != nullptr) {
        gtk_widget_destroy(tray->menu);
        g_object_unref(tray->menu);
    }
    if (!tray->icon_file.empty()) g_remove(tray->icon_file.c_str());
    delete tray;
}

namespace {

void on_open(GtkMenuItem*, gpointer data) {
    auto* tray = static_cast<GtkShell::Impl::Tray*>(data);
    if (tray->actions.open) tray->actions.open();
}

void on_quit(GtkMenuItem*, gpointer data) {
    auto* tray = static_cast<GtkShell::Impl::Tray*>(data);
    if (tray->actions.quit) tray->actions.quit();
}

template <class Fn>
Fn symbol(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

bool GtkShell::tray_supported() {
    for (const char* name : kIndicatorLibraries) {
        if (void* handle = dlopen(name, RTLD_LAZY)) {
            dlclose(handle);
            return true;
        }
    }
    return false;
}

Result<void, std::string> GtkShell::build_tray(TrayActions actions) {
    Impl& impl = *impl_;
    if (impl.tray) return "the tray already exists";
    if (impl.icon == nullptr) return "the shell is not running";
    // The icon is offered to the desktop's panel over the session bus; without
    // a bus there is no tray (the library would fall back to an old-style
    // status icon at once, see below).
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (bus == nullptr) {
        std::string text = fmt::format("no session bus: {}", bus_error != nullptr ? bus_error->message : "unknown");
        g_clear_error(&bus_error);
        return text;
    }
    g_object_unref(bus);

    void* library = nullptr;
    for (const char* name : kIndicatorLibraries)
        if ((library = dlopen(name, RTLD_LAZY)) != nullptr) break;
    if (library == nullptr) return "no app-indicator library can be loaded";

    auto indicator_new = symbol<IndicatorNew>(library, "app_indicator_new");
    auto set_status = symbol<IndicatorSetStatus>(library, "app_indicator_set_status");
    auto set_menu = symbol<IndicatorSetMenu>(library, "app_indicator_set_menu");
    auto set_title = symbol<IndicatorSetTitle>(library, "app_indicator_set_title");
    auto set_theme_path = symbol<IndicatorSetIconThemePath>(library, "app_indicator_set_icon_theme_path");
    auto set_icon_full = symbol<IndicatorSetIconFull>(library, "app_indicator_set_icon_full");
    auto set_secondary = symbol<IndicatorSetSecondaryTarget>(library, "app_indicator_set_secondary_activate_target");
    if (indicator_new == nullptr || set_status == nullptr || set_menu == nullptr || set_theme_path == nullptr) {
        dlclose(library);
        return "the app-indicator library lacks the functions the tray needs";
    }

    std::unique_ptr<Impl::Tray, void (*)(Impl::Tray*)> tray(new Impl::Tray, destroy_tray);
    tray->library = library;
    tray->actions = std::move(actions);

    // The indicator takes its picture by name from a folder: the default window
    // icon is written there, in the user's private runtime folder.
    std::string dir = std::string(g_get_user_runtime_dir()) + "/" + impl.application_id;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fmt::format("cannot create {}", dir);
    tray->icon_file = dir + "/" + kTrayId + ".png";
    GError* error = nullptr;
    if (!gdk_pixbuf_save(impl.icon, tray->icon_file.c_str(), "png", &error, nullptr)) {
        std::string text = fmt::format("cannot write the tray icon: {}", error != nullptr ? error->message : "?");
        g_clear_error(&error);
        tray->icon_file.clear();
        return text;
    }

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Ouvrir Corvath");
    GtkWidget* separator = gtk_separator_menu_item_new();
    GtkWidget* quit = gtk_menu_item_new_with_label("Quitter");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    g_signal_connect(open, "activate", G_CALLBACK(on_open), tray.get());
    g_signal_connect(quit, "activate", G_CALLBACK(on_quit), tray.get());
    gtk_widget_show_all(menu);
    tray->menu = GTK_WIDGET(g_object_ref_sink(menu));

    // When no panel answers on the bus (none runs, or it answers too late) the
    // library falls back to an old-style status icon, whose set-up looks for
    // the indicator's icon folder in the icon theme's search path and, when
    // the folder is not there, reads on past the end of that list until it
    // crashes the program. The folder is put there first.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
    tray->indicator = indicator_new(kTrayId, kTrayId, kCategoryApplicationStatus);
    if (tray->indicator == nullptr) return "the app-indicator library made no tray icon";
    set_theme_path(tray->indicator, dir.c_str());
    std::string product_name(impl.config.identity.product_name);
    if (set_icon_full != nullptr) set_icon_full(tray->indicator, kTrayId, product_name.c_str());
    if (set_title != nullptr) set_title(tray->indicator, product_name.c_str());
    set_menu(tray->indicator, GTK_MENU(tray->menu));
    // The indicator's own activation (a middle click on most desktops) opens
    // the launcher, as the menu's first item does.
    if (set_secondary != nullptr) set_secondary(tray->indicator, open);
    set_status(tray->indicator, kStatusActive);

    impl.tray = std::move(tray);
    log::info("corv_launcher_lib::shell", "tray icon ready");
    return {};
}

}  // namespace corv::app
