// The native file picker of "plugin:dialog|open": a file (or folder) chosen
// by the player, answered as a path, a list of paths, or null when cancelled.
#include <cctype>

#include "app/shell/gtk_internal.hpp"
#include "core/json/json.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace corv::app {

namespace {

struct DialogState {
    Reply reply;
    bool multiple;
};

// GTK 3 patterns are case-sensitive; "[jJ][aA][rR]" takes "mod.JAR" as well.
// An extension holding glob characters is not a plain extension and is dropped.
std::optional<std::string> extension_pattern(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    if (ext.empty()) return std::nullopt;
    if (ext == "*") return std::string("*");
    std::string pattern = "*.";
    for (char c : ext) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '/') return std::nullopt;
        auto u = static_cast<unsigned char>(c);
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

bool flag(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* state = static_cast<DialogState*>(data);
    json::Writer out;
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f != nullptr; f = f->next) {
            // Only files of the local file system: the commands take paths.
            if (gchar* path = g_file_get_path(G_FILE(f->data))) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_slist_free_full(files, g_object_unref);
    }
    if (paths.empty()) {
        out.null();
    } else if (state->multiple) {
        out.begin_array();
        for (const std::string& p : paths) out.string(p);
        out.end_array();
    } else {
        out.string(paths.front());
    }
    state->reply(true, out.take());
    delete state;
    g_object_unref(dialog);
}

}  // namespace

void GtkShell::Impl::open_dialog(ShellWindow& w, const std::string& args, Reply reply) {
    json::Value options = json::Value::object();
    if (!args.empty()) {
        auto parsed = json::parse(args);
        if (std::holds_alternative<json::Value>(parsed)) {
            if (const json::Value* o = std::get<json::Value>(parsed).find("options"); o != nullptr && o->is_object())
                options = *o;
        }
    }
    bool directory = flag(options.find("directory"));
    bool multiple = flag(options.find("multiple"));
    const json::Value* title = options.find("title");

    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title != nullptr && title->is_string() ? title->as_string().c_str() : nullptr, w.window,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);

    if (const json::Value* filters = options.find("filters"); filters != nullptr && filters->is_array() && !directory) {
        for (const json::Value& f : filters->as_array()) {
            const json::Value* name = f.find("name");
            const json::Value* exts = f.find("extensions");
            if (exts == nullptr || !exts->is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (name != nullptr && name->is_string()) gtk_file_filter_set_name(filter, name->as_string().c_str());
            bool any = false;
            for (const json::Value& e : exts->as_array()) {
                if (!e.is_string()) continue;
                if (auto pattern = extension_pattern(e.as_string())) {
                    gtk_file_filter_add_pattern(filter, pattern->c_str());
                    any = true;
                }
            }
            g_object_ref_sink(filter);
            if (any) gtk_file_chooser_add_filter(chooser, filter);
            g_object_unref(filter);
        }
    }

    if (const json::Value* start = options.find("defaultPath"); start != nullptr && start->is_string()) {
        const std::string& path = start->as_string();
        if (g_path_is_absolute(path.c_str())) {
            if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, path.c_str());
            else
                gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }

    auto* state = new DialogState{std::move(reply), multiple};
    g_signal_connect(native, "response", G_CALLBACK(on_response), state);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace corv::app
