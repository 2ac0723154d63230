// A desktop panel's tray host, as far as an application indicator sees it:
// the StatusNotifierWatcher on the session bus, taking every item that
// registers and answering that a host is there. With it, the indicator
// library shows the tray as it does on a desktop with a panel, instead of
// falling back to an X11 status icon. Runs until the session ends.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

std::vector<std::string> items;

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* item = nullptr;
        g_variant_get(parameters, "(&s)", &item);
        // An item names its object path, or its bus name; either way it is the sender's.
        items.push_back(item != nullptr && item[0] == '/' ? std::string(sender) + item : std::string(item ? item : ""));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**, gpointer) {
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
    return g_variant_builder_end(&list);
}

const GDBusInterfaceVTable kVTable{on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* node = static_cast<GDBusNodeInfo*>(data);
    GError* error = nullptr;
    if (g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, nullptr,
                                          nullptr, &error) == 0) {
        std::fprintf(stderr, "tray watcher: %s\n", error->message);
        std::exit(1);
    }
}

void on_lost(GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "tray watcher: cannot own %s\n", name);
    std::exit(1);
}

}  // namespace

int main() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
    if (node == nullptr) {
        std::fprintf(stderr, "tray watcher: %s\n", error->message);
        return 1;
    }
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, nullptr,
                   on_lost, node, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
