// The native file picker of "plugin:dialog|open": a file (or folder) chosen
// by the player, answered as its path, or null when cancelled.
#include <cctype>

#include "app/shell/gtk_internal.hpp"

namespace corv::app {

namespace {

// Shows GTK's native chooser for a file or folder and answers a bridge call with the selected
// path. open_dialog sets the chooser up, turns the requested extensions into glob patterns and
// returns once the dialog is shown. The answer comes later, from on_response. A heap-allocated
// DialogState carries the reply across that gap, and on_response releases both it and the chooser.
struct DialogState {
    Reply reply;
};

// GTK 3 patterns are case-sensitive; "[jJ][aA][rR]" takes "mod.JAR" as well.
// An extension holding glob characters is not a plain extension and is dropped.
std::optional<std::string> extension_pattern(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    // Leading dots are gone by now, so ".jar" and "jar" give the same pattern, and "..." gives
    // none.
    if (ext.empty()) return std::nullopt;
    if (ext == "*") return std::string("*");
    std::string pattern = "*.";
    for (char c : ext) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '/') return std::nullopt;
        auto u = static_cast<unsigned char>(c);
        // Letters become a two-character class and the rest is copied: "mp3" gives "*.[mM][pP]3".
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<DialogState*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        // Only a file of the local file system: the commands take paths.
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
        }
    }
    // A cancelled dialog still counts as a successful call; `chosen` is then simply empty.
    state->reply(true, shell_commands::kDialogOpen.answer(chosen));
    delete state;
    g_object_unref(dialog);
}

}  // namespace

void GtkShell::Impl::open_dialog(ShellWindow& w, const OpenDialogOptions& options, Reply reply) {
    const bool directory = options.directory.value_or(false);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title ? options.title->c_str() : nullptr, w.window,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);

    if (options.filters && !directory) {
        for (const DialogFilter& f : *options.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            bool any = false;
            for (const std::string& e : f.extensions) {
                if (auto pattern = extension_pattern(e)) {
                    gtk_file_filter_add_pattern(filter, pattern->c_str());
                    any = true;
                }
            }
            // The new filter has a floating reference. Sinking it makes this code an owner, so the
            // unref below frees a filter that was not added, while an added one lives on with the
            // chooser. A filter without patterns would match no file, hence `any`.
            g_object_ref_sink(filter);
            if (any) gtk_file_chooser_add_filter(chooser, filter);
            g_object_unref(filter);
        }
    }

    // A relative path is ignored, as its meaning would depend on the working directory.
    if (options.defaultPath && g_path_is_absolute(options.defaultPath->c_str())) {
        const std::string& path = *options.defaultPath;
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        else
            gtk_file_chooser_set_filename(chooser, path.c_str());
    }

    auto* state = new DialogState{std::move(reply)};
    g_signal_connect(native, "response", G_CALLBACK(on_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace corv::app
