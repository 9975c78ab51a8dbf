// Test helper for the tray icon on the session bus.
//
//   sni_tool watcher        owns org.kde.StatusNotifierWatcher (a minimal tray
//                           host) until killed; prints "ready" once it has the name
//   sni_tool items          prints the registered items, one per line
//   sni_tool menu           prints the first item's menu: "ID<TAB>LABEL" per
//                           entry, "ID<TAB>-" for a separator
//   sni_tool click LABEL    sends "clicked" to the menu entry with this label
//   sni_tool prop NAME      prints a property of the first item (text)
//   sni_tool secondary      a middle click on the first item (SecondaryActivate)
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Introspection data for the watcher object; run_watcher registers its first interface.
// method_call acts only on RegisterStatusNotifierItem, and other methods get an empty reply.
const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Item names registered with this watcher process, in registration order, each as a bus name plus
// an object path. They are read back through the RegisteredStatusNotifierItems property.
std::vector<std::string> g_items;

void method_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // A service starting with '/' is an object path, so the caller's unique bus name is put in
    // front: ":1.7" and "/Tray" give ":1.7/Tray". Otherwise the service is a bus name and the
    // default path is added.
    std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service) + "/StatusNotifierItem";
    bool known = false;
    // A duplicate is not stored twice, but the signal and the printed line still follow each
    // registration.
    for (const auto& i : g_items) known = known || i == item;
    if (!known) g_items.push_back(item);
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    std::printf("registered %s\n", item.c_str());
    std::fflush(stdout);
  }
  // Every call, including host registration, gets an empty reply.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : g_items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  // The host is always reported present. Any other property, including ProtocolVersion, reads as
  // 0.
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

int run_watcher() {
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!conn) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  // Only method calls and property reads are served; there is no property setter.
  static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
  g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr, &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Owning the name is asynchronous. "ready" is printed once the bus grants the name, and losing
  // it or failing to get it quits the loop, so the process ends with 0.
  g_bus_own_name_on_connection(
      conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); }, loop, nullptr);
  // Runs until the name is lost or the process is killed.
  g_main_loop_run(loop);
  return 0;
}

GVariant* call(GDBusConnection* conn, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // A null reply type skips the check of the reply's signature. Each call waits up to 5000 ms.
  GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), path.c_str(), iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            5000, nullptr, &error);
  // Failures are printed to stderr and returned as null, which each caller turns into exit code 1
  // or an empty result.
  if (!r) {
    std::fprintf(stderr, "%s.%s: %s\n", iface, method, error->message);
    g_error_free(error);
  }
  return r;
}

GVariant* get_prop(GDBusConnection* conn, const std::string& dest, const std::string& path, const char* iface,
                   const char* name) {
  // Properties.Get wraps the value in a variant, so the reply is a tuple holding one variant. That
  // variant is unpacked and returned on its own.
  GVariant* r = call(conn, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
  if (!r) return nullptr;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

std::vector<std::string> registered_items(GDBusConnection* conn) {
  std::vector<std::string> out;
  GVariant* v = get_prop(conn, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisteredStatusNotifierItems");
  if (!v) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  g_variant_unref(v);
  return out;
}

struct Entry {
  int id;
  std::string label;
  bool separator;
};

// The first item's bus name, its menu path and the menu's top-level entries.
bool item_menu(GDBusConnection* conn, std::string& dest, std::string& menu_path, std::vector<Entry>& entries) {
  auto items = registered_items(conn);
  if (items.empty()) {
    std::fprintf(stderr, "no registered item\n");
    return false;
  }
  // The first registered item is split at its first '/': the bus name is what comes before it, and
  // the object path runs from it on.
  auto slash = items[0].find('/');
  dest = items[0].substr(0, slash);
  std::string path = items[0].substr(slash);
  GVariant* m = get_prop(conn, dest, path, "org.kde.StatusNotifierItem", "Menu");
  if (!m) return false;
  // The item's Menu property holds the object path of its dbusmenu object.
  menu_path = g_variant_get_string(m, nullptr);
  g_variant_unref(m);
  const gchar* props[] = {"label", "type", nullptr};
  // GetLayout from parent 0 with depth -1 asks for the whole tree, limited to the label and type
  // properties. Only the top level is read below.
  GVariant* r = call(conn, dest, menu_path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, props),
                     "(u(ia{sv}av))");
  if (!r) return false;
  // The reply is (revision, layout). The layout is (id, properties, children), and each child is a
  // variant boxing the same triple.
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* p = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    p = g_variant_get_child_value(child, 1);
    Entry e{id, "", false};
    const gchar* s = nullptr;
    // An entry without a label keeps an empty one, and an entry without a type counts as not a
    // separator.
    if (g_variant_lookup(p, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(p, "type", "&s", &s)) e.separator = std::strcmp(s, "separator") == 0;
    entries.push_back(e);
    g_variant_unref(p);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes: 2 for usage or an unknown command, 1 when the bus or a call fails, 0 on success.
  if (argc < 2) {
    std::fprintf(stderr, "usage: sni_tool watcher|items|menu|click LABEL|prop NAME\n");
    return 2;
  }
  std::string cmd = argv[1];
  // The watcher makes its own connection, so it is dispatched before the shared one below.
  if (cmd == "watcher") return run_watcher();
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!conn) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  if (cmd == "items") {
    for (const auto& i : registered_items(conn)) std::printf("%s\n", i.c_str());
    return 0;
  }
  std::string dest, menu_path;
  std::vector<Entry> entries;
  // prop and click need exactly one argument. With any other count they fall through to the menu
  // lookup and end with 2.
  if (cmd == "prop" && argc == 3) {
    auto items = registered_items(conn);
    if (items.empty()) return 1;
    auto slash = items[0].find('/');
    GVariant* v = get_prop(conn, items[0].substr(0, slash), items[0].substr(slash), "org.kde.StatusNotifierItem", argv[2]);
    if (!v) return 1;
    // Strings print bare; any other type prints in GVariant text form without type annotations.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) std::printf("%s\n", g_variant_get_string(v, nullptr));
    else {
      gchar* t = g_variant_print(v, FALSE);
      std::printf("%s\n", t);
      g_free(t);
    }
    return 0;
  }
  if (cmd == "secondary") {
    auto items = registered_items(conn);
    if (items.empty()) return 1;
    auto slash = items[0].find('/');
    // SecondaryActivate takes a position; (0, 0) is passed.
    GVariant* r = call(conn, items[0].substr(0, slash), items[0].substr(slash), "org.kde.StatusNotifierItem",
                       "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
    if (!r) return 1;
    g_variant_unref(r);
    return 0;
  }
  if (!item_menu(conn, dest, menu_path, entries)) return 1;
  if (cmd == "menu") {
    for (const auto& e : entries) std::printf("%d\t%s\n", e.id, e.separator ? "-" : e.label.c_str());
    return 0;
  }
  if (cmd == "click" && argc == 3) {
    for (const auto& e : entries) {
      if (e.separator || e.label != argv[2]) continue;
      // Only the first non-separator entry whose label matches exactly is clicked. The event
      // carries "clicked", an int 0 payload and timestamp 0.
      GVariant* r = call(conn, dest, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      if (!r) return 1;
      g_variant_unref(r);
      return 0;
    }
    std::fprintf(stderr, "no entry labelled %s\n", argv[2]);
    return 1;
  }
  return 2;
}
