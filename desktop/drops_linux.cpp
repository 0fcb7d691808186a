// Showing a received file in the user's file manager: ShowItems of
// org.freedesktop.FileManager1 on the session bus, which opens the folder
// with the file selected; where no file manager offers that, the folder
// opens with the user's default handler for it.
#include <gio/gio.h>

#include <filesystem>

#include "desktop/drops.h"
#include "desktop/shell.h"

namespace vintrel::desktop {

namespace {
constexpr int kShowTimeoutMs = 5000;
constexpr char kFileManager[] = "org.freedesktop.FileManager1";
}  // namespace

namespace {

std::string takeError(GError* err, const char* otherwise) {
  std::string why = err ? err->message : otherwise;
  if (err) g_error_free(err);
  return why;
}

// ShowItems of the file manager; why it failed, empty when it didn't.
std::string showItem(const std::string& uri) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return takeError(err, "no session bus");
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GVariant* r = g_dbus_connection_call_sync(bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager,
                                            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kShowTimeoutMs, nullptr, &err);
  g_object_unref(bus);
  if (!r) return takeError(err, "no answer");
  g_variant_unref(r);
  return "";
}

base::Status openWithDefault(const std::string& folder) {
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return base::failf("not a folder's path: {}", folder);
  GError* err = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) return base::fail(base::Error(takeError(err, "no program opens folders")));
  return {};
}

}  // namespace

base::Status DropsFeature::revealFile(const std::string& path) {
  if (app_.options().reveal) return app_.options().reveal(path);
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return base::failf("not a file's path: {}", path);
  std::string fileURI = uri;
  g_free(uri);
  std::string why = showItem(fileURI);
  if (why.empty()) return {};
  // No file manager that selects files: the folder alone, as the desktop
  // opens folders.
  std::string folder = std::filesystem::path(path).parent_path().string();
  auto opened = app_.options().openFolder ? app_.options().openFolder(folder) : openWithDefault(folder);
  if (opened) {
    app_.logf()("show file: no file manager selects it ({}): opened {}", why, folder);
    return {};
  }
  return base::failf("can't show {}: no file manager here answers {} ({}), and the folder didn't open ({}); "
                     "open {} in your file manager",
                     std::filesystem::path(path).filename().string(), kFileManager, why, opened.error().message(),
                     folder);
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
