// Showing a received file in the user's file manager: ShowItems of
// org.freedesktop.FileManager1 on the session bus, which opens the folder
// with the file selected.
#include <gio/gio.h>

#include "desktop/app.h"
#include "desktop/shell.h"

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

std::vector<std::string> droppedFiles(std::string_view uriList) {
  std::vector<std::string> out;
  while (!uriList.empty()) {
    size_t end = uriList.find('\n');
    std::string_view line = uriList.substr(0, end);
    uriList.remove_prefix(end == std::string_view::npos ? uriList.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Only file: URIs of this machine; a remote host's file is no path here.
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(std::string(line).c_str(), &host, nullptr);
    bool local = path && (!host || std::string_view(host) == "localhost");
    if (local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

base::json::Value filesDropped(double x, double y, const std::vector<std::string>& paths) {
  base::json::Value v = base::json::Value::object();
  v["x"] = x;
  v["y"] = y;
  v["paths"] = paths;
  return v;
}

}  // namespace vintrel::desktop
