// Test tooling: the desktop's notification service and file manager on the
// session bus (DBUS_SESSION_BUS_ADDRESS), writing each call they get as a
// line on standard output:
//   Notify <app> | <title> | <body>
//   ShowItems <uri> ...
// "ready" follows once both names are owned.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "fake_desktop.h"

namespace {

guint32 lastId = 0;

void line(const std::string& s) {
  std::fputs((s + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
            GDBusMethodInvocation* call, gpointer) {
  std::string m = method;
  if (m == "GetServerInformation") {
    vintrel::desktop::testing::answerServerInformation(call);
  } else if (m == "GetCapabilities") {
    const char* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (m == "Notify") {
    const char *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body, nullptr, nullptr, nullptr);
    line(std::string("Notify ") + app + " | " + title + " | " + body);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", ++lastId));
  } else if (m == "CloseNotification") {
    g_dbus_method_invocation_return_value(call, nullptr);
  } else {
    GVariantIter* items = nullptr;
    const char* startup = nullptr;
    g_variant_get(params, "(as&s)", &items, &startup);
    std::string out = m;
    const char* uri = nullptr;
    while (g_variant_iter_next(items, "&s", &uri)) out += std::string(" ") + uri;
    g_variant_iter_free(items);
    line(out);
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

bool own(GDBusConnection* bus, const char* name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!r) {
    std::fprintf(stderr, "own %s: %s\n", name, err->message);
    g_error_free(err);
    return false;
  }
  guint32 got = 0;
  g_variant_get(r, "(u)", &got);
  g_variant_unref(r);
  if (got != 1) std::fprintf(stderr, "own %s: answer %u\n", name, got);
  return got == 1;
}

}  // namespace

int main() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(vintrel::desktop::testing::kFakeDesktopInterfaces, nullptr);
  static const GDBusInterfaceVTable vtable = {&onCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[1], &vtable, nullptr,
                                    nullptr, nullptr);
  if (!own(bus, "org.freedesktop.Notifications") || !own(bus, "org.freedesktop.FileManager1")) return 1;
  line("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
