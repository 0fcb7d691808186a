#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/notify.h"
#include "desktop/tool/fake_desktop.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace vintrel::desktop {
namespace {

using namespace std::chrono_literals;

// GLib's D-Bus worker, the one thread every connection of the process
// shares, hands messages to ours through GLib's own locks, which
// ThreadSanitizer can't see (GLib isn't built for it): each report of this
// test had that thread on one side, in GLib's frames alone. Only that
// thread is left out, from before the code under test connects (and this
// one while it starts it); races between all other threads, in GLib's
// calls and callbacks too, are still reported.
class QuietWorker {
 public:
  explicit QuietWorker(const char* address) {
#if defined(__SANITIZE_THREAD__)
    __tsan_ignore_thread_begin();
    conn_ = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
        nullptr, nullptr, nullptr);
    if (conn_) {
      g_dbus_connection_add_filter(conn_, &QuietWorker::onWorker, nullptr, nullptr);
      g_dbus_connection_start_message_processing(conn_);
      // The bus's greeting, sent and answered through the worker.
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "Hello", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    __tsan_ignore_thread_end();
#else
    (void)address;
#endif
  }
  ~QuietWorker() {
    if (conn_) g_object_unref(conn_);
  }
  // Whether the worker is left out (always, without the sanitizer).
  static bool quiet() {
#if defined(__SANITIZE_THREAD__)
    return quiet_;
#else
    return true;
#endif
  }

 private:
#if defined(__SANITIZE_THREAD__)
  static GDBusMessage* onWorker(GDBusConnection*, GDBusMessage* m, gboolean, gpointer) {
    if (!quiet_.exchange(true)) __tsan_ignore_thread_begin();
    return m;
  }
  static inline std::atomic<bool> quiet_{false};
#endif
  GDBusConnection* conn_ = nullptr;
};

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
    QuietWorker worker(g_test_dbus_get_bus_address(bus));
    ASSERT_TRUE(worker.quiet());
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
