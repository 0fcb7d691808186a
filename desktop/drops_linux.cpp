// Showing a received file in the user's file manager: ShowItems of
// org.freedesktop.FileManager1 on the session bus, which opens the folder
// with the file selected.
#include <gio/gio.h>

#include "desktop/app.h"

namespace vintrel::desktop {

namespace {
constexpr int kShowTimeoutMs = 5000;
}  // namespace

base::Status App::revealFile(const std::string& path) {
  if (opts_.reveal) return opts_.reveal(path);
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string why = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return base::failf("no file manager to show it: {}", why);
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return base::failf("not a file's path: {}", path);
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kShowTimeoutMs, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    std::string why = err ? err->message : "no answer";
    if (err) g_error_free(err);
    return base::failf("no file manager to show it: {}", why);
  }
  g_variant_unref(r);
  return {};
}

}  // namespace vintrel::desktop
