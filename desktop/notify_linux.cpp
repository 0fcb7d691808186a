#include <gio/gio.h>

#include <map>
#include <mutex>

#include "desktop/notify.h"

namespace vintrel::desktop {

namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;
// Click handlers remember this many notifications.
constexpr size_t kRemembered = 100;

base::Error gerror(GError* e) {
  base::Error out(e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return out;
}

class SessionNotifier final : public Notifier {
 public:
  ~SessionNotifier() override {
    if (bus_) {
      if (sub_) g_dbus_connection_signal_unsubscribe(bus_, sub_);
      g_object_unref(bus_);
    }
  }

  base::Status init() override {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return base::fail(gerror(err));
    // The service must be there (or startable) and answer.
    GVariant* info = g_dbus_connection_call_sync(bus, kName, kPath, kName, "GetServerInformation", nullptr,
                                                 G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                 nullptr, &err);
    if (!info) {
      g_object_unref(bus);
      return base::fail(gerror(err));
    }
    g_variant_unref(info);
    std::lock_guard l(mu_);
    bus_ = bus;
    sub_ = g_dbus_connection_signal_subscribe(bus_, kName, kName, "ActionInvoked", kPath, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &SessionNotifier::onAction, this, nullptr);
    return {};
  }

  base::Status send(const std::string& id, const std::string& title, const std::string& body,
                    const base::json::Value& data) override {
    GDBusConnection* bus;
    {
      std::lock_guard l(mu_);
      if (!bus_) return base::fail(base::Error("notifications are not set up"));
      bus = G_DBUS_CONNECTION(g_object_ref(bus_));
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("velmora"));
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        bus, kName, kPath, kName, "Notify",
        g_variant_new("(susssasa{sv}i)", "Velmora", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    g_object_unref(bus);
    if (!r) return base::fail(gerror(err));
    guint32 serverId = 0;
    g_variant_get(r, "(u)", &serverId);
    g_variant_unref(r);
    std::lock_guard l(mu_);
    if (sent_.size() >= kRemembered) sent_.clear();
    sent_[serverId] = {id, data};
    return {};
  }

 private:
  static void onAction(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                       gpointer self) {
    auto* n = static_cast<SessionNotifier*>(self);
    guint32 serverId = 0;
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &serverId, &action);
    std::pair<std::string, base::json::Value> hit;
    {
      std::lock_guard l(n->mu_);
      auto it = n->sent_.find(serverId);
      if (it == n->sent_.end()) return;
      hit = it->second;
    }
    if (n->onClick) n->onClick(hit.first, hit.second);
  }

  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  guint sub_ = 0;
  std::map<guint32, std::pair<std::string, base::json::Value>> sent_;
};

}  // namespace

std::shared_ptr<Notifier> sessionNotifier() { return std::make_shared<SessionNotifier>(); }

}  // namespace vintrel::desktop
