#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/notify.h"
#include "desktop/tool/fake_desktop.h"

#if defined(__SANITIZE_THREAD__)
// GLib and GIO are not built for ThreadSanitizer: the handover between the
// bus's worker thread and ours goes through locks it can't see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n";
}
#endif

namespace vintrel::desktop {
namespace {

using namespace std::chrono_literals;

// A notification service on a private session bus, answering on a thread
// of its own.
class FakeServer {
 public:
  explicit FakeServer(const char* address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this, addr = std::string(address)] {
      g_main_context_push_thread_default(ctx_);
      GError* err = nullptr;
      conn_ = g_dbus_connection_new_for_address_sync(
          addr.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (conn_) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(testing::kFakeDesktopInterfaces, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeServer::onCall, nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
      ready_ = true;
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    while (!ready_) std::this_thread::sleep_for(1ms);
  }
  ~FakeServer() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  void click(guint32 id) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

  std::mutex mu;
  std::string app, summary, body;
  std::vector<std::string> actions;

 private:
  static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<FakeServer*>(self);
    if (std::string_view(method) == "GetServerInformation") {
      testing::answerServerInformation(inv);
      return;
    }
    if (std::string_view(method) != "Notify") {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", method);
      return;
    }
    const char *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 timeout;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    {
      std::lock_guard l(s->mu);
      s->app = app;
      s->summary = summary;
      s->body = body;
      const char* a;
      while (g_variant_iter_next(actions, "&s", &a)) s->actions.emplace_back(a);
    }
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::atomic<bool> ready_{false};
};

TEST(Notifications, ThroughTheSessionBus) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    // Nobody serves notifications yet: they can't be set up.
    auto none = sessionNotifier();
    auto r = none->init();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("org.freedesktop.Notifications"), std::string::npos) << r.error().message();

    FakeServer server(g_test_dbus_get_bus_address(bus));
    auto n = sessionNotifier();
    std::mutex mu;
    std::string clickedId, clickedPath;
    n->onClick = [&](const std::string& id, const base::json::Value& data) {
      std::lock_guard l(mu);
      clickedId = id;
      clickedPath = base::json::stringOr(data, "path");
    };
    ASSERT_TRUE(n->init());
    base::json::Value data = base::json::Value::object();
    data["path"] = "/home/u/Downloads/a.txt";
    auto sent = n->send("drop-1", "a.txt from nas", "Saved in Downloads", data);
    ASSERT_TRUE(sent) << sent.error().message();
    {
      std::lock_guard l(server.mu);
      EXPECT_EQ(server.app, "Velmora");
      EXPECT_EQ(server.summary, "a.txt from nas");
      EXPECT_EQ(server.body, "Saved in Downloads");
      EXPECT_EQ(server.actions, (std::vector<std::string>{"default", "Open"}));
    }
    // The click comes back under the app's own name for the notification.
    server.click(7);
    for (int i = 0; i < 400; i++) {
      g_main_context_iteration(nullptr, FALSE);
      std::lock_guard l(mu);
      if (!clickedId.empty()) break;
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard l(mu);
    EXPECT_EQ(clickedId, "drop-1");
    EXPECT_EQ(clickedPath, "/home/u/Downloads/a.txt");
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace vintrel::desktop
