#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "tray/icons.h"
#include "tray/menu_open.h"
#include "tray/sni.h"

namespace vintrel::tray {

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kItemId[] = "vintrel-tray";
constexpr char kTitle[] = "Velmora";
constexpr uint32_t kMenuVersion = 3;
constexpr int kWatcherCallMs = 5000;
// When the promotion passes look for the icon in the host's list.
constexpr unsigned kFirstPassSeconds = 3;
constexpr unsigned kSecondPassSeconds = 20;

constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// D-Bus takes only UTF-8 text; a text that isn't is repaired, not dropped.
GVariant* text(const std::string& s) { return g_variant_new_string(base::toValidUTF8(s).c_str()); }

GVariant* pixmaps(bool colour) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kIconSizes) {
    Picture p = crossPicture(size);
    if (!colour) p = greyPicture(p);
    std::vector<uint8_t> data = argb32(p);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// An item's properties as the menu protocol names them; all of them when
// names is empty.
GVariant* itemProperties(const Item* item, const std::set<std::string>& names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  auto want = [&](const char* n) { return names.empty() || names.count(n); };
  if (!item) {
    if (want("children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  if (item->kind == ItemKind::Separator) {
    if (want("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  if (want("label")) g_variant_builder_add(&b, "{sv}", "label", text(menuLabel(item->title)));
  if (want("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
  if (want("visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(true));
  // The protocol has no tooltips; the description is where hosts look.
  if (!item->tooltip.empty() && want("accessible-desc"))
    g_variant_builder_add(&b, "{sv}", "accessible-desc", text(item->tooltip));
  if (item->kind == ItemKind::Check) {
    if (want("toggle-type")) g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    if (want("toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(item->checked));
  }
  if (!item->children.empty() && want("children-display"))
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

GVariant* layout(int32_t id, const Item* item, const std::vector<Item>& children, int depth,
                 const std::set<std::string>& names) {
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (const Item& c : children)
      g_variant_builder_add(&kids, "v", layout(c.id, &c, c.children, depth < 0 ? -1 : depth - 1, names));
  return g_variant_new("(i@a{sv}av)", id, itemProperties(item, names), &kids);
}

std::set<std::string> nameSet(GVariant* as) {
  std::set<std::string> out;
  GVariantIter it;
  const char* s;
  g_variant_iter_init(&it, as);
  while (g_variant_iter_next(&it, "&s", &s)) out.insert(s);
  return out;
}

}  // namespace

struct StatusNotifier::Impl {
  Options o;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint itemReg = 0, menuReg = 0, watch = 0;
  std::string busName;
  GVariant* colourIcon = pixmaps(true);
  GVariant* greyIcon = pixmaps(false);

  Menu menu;  // shown now
  uint32_t revision = 1;
  // Menus and submenus the host says are open.
  openMenus open;
  bool watcherUp = false;

  ~Impl() {
    if (bus) {
      if (watch) g_bus_unwatch_name(watch);
      if (itemReg) g_dbus_connection_unregister_object(bus, itemReg);
      if (menuReg) g_dbus_connection_unregister_object(bus, menuReg);
      g_object_unref(bus);
    }
    if (info) g_dbus_node_info_unref(info);
    g_variant_unref(colourIcon);
    g_variant_unref(greyIcon);
    g_main_loop_unref(loop);
  }

  void log(const std::string& line) const {
    if (o.logf) o.logf(line);
  }

  void emit(const char* path, const char* iface, const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, params, nullptr);
  }

  const Item* find(int32_t id) const { return id == 0 ? nullptr : findItem(menu.items, id); }
  bool known(int32_t id) const { return id == 0 || find(id) != nullptr; }

  void registerWithHost() {
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherCallMs,
                           nullptr, &Impl::onRegistered, this);
  }

  static void onRegistered(GObject* src, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (r) {
      g_variant_unref(r);
      return;
    }
    static_cast<Impl*>(self)->log(fmt::format("vintrel-tray: the notification area refused the icon: {}",
                                              err ? err->message : "unknown error"));
    if (err) g_error_free(err);
  }

  static void onWatcherUp(GDBusConnection*, const char*, const char*, gpointer self) {
    auto* s = static_cast<Impl*>(self);
    s->watcherUp = true;
    s->registerWithHost();
  }

  static void onWatcherGone(GDBusConnection*, const char*, gpointer self) {
    auto* s = static_cast<Impl*>(self);
    if (s->watcherUp) s->log("vintrel-tray: the notification area went away; waiting for it to come back");
    s->watcherUp = false;
    // A host that went away can't be showing our menu.
    s->open.clear();
  }

  // One promotion pass: true when the host lists this icon, or when there
  // is no host to ask (it registers us when it comes).
  void promote(std::function<void(bool found)> done) {
    if (!watcherUp) return done(true);
    auto* cb = new std::function<void(bool)>(std::move(done));
    auto* pair = new std::pair<Impl*, std::function<void(bool)>*>(this, cb);
    g_dbus_connection_call(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kWatcherCallMs, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<std::pair<Impl*, std::function<void(bool)>*>*>(data);
          Impl* s = p->first;
          bool found = false;
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          if (r) {
            GVariant* v = nullptr;
            g_variant_get(r, "(v)", &v);
            if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("as"))) {
              const char* unique = g_dbus_connection_get_unique_name(s->bus);
              GVariantIter it;
              const char* entry;
              g_variant_iter_init(&it, v);
              while (g_variant_iter_next(&it, "&s", &entry)) {
                std::string_view e(entry);
                if (e.starts_with(s->busName) || (unique && e.starts_with(unique))) found = true;
              }
            }
            if (v) g_variant_unref(v);
            g_variant_unref(r);
          }
          // Not listed: ask again, as a host that started late expects.
          if (!found && s->watcherUp) s->registerWithHost();
          (*p->second)(found);
          delete p->second;
          delete p;
        },
        pair);
  }

  // --- org.kde.StatusNotifierItem -------------------------------------------------

  GVariant* itemProperty(const char* name) {
    std::string n = name;
    if (n == "Category") return g_variant_new_string("SystemServices");
    if (n == "Id") return g_variant_new_string(kItemId);
    if (n == "Title") return g_variant_new_string(kTitle);
    // Active, never Passive: hosts keep passive icons in the overflow.
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
      return g_variant_new_string("");
    if (n == "IconName") return text(menu.icon.name);
    if (n == "IconPixmap") return g_variant_ref(menu.icon.colour ? colourIcon : greyIcon);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return emptyPixmaps();
    if (n == "ToolTip")
      return g_variant_new("(s@a(iiay)@s@s)", menu.icon.name.c_str(), emptyPixmaps(), text(menu.tooltip),
                           g_variant_new_string(""));
    if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // --- com.canonical.dbusmenu --------------------------------------------------------

  GVariant* menuProperty(const char* name) {
    std::string n = name;
    if (n == "Version") return g_variant_new_uint32(kMenuVersion);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  void event(int32_t id, const std::string& what) {
    open.event(id, what, std::chrono::steady_clock::now());
    if (what == "clicked" && o.onClick) o.onClick(id);
  }

  void menuCall(const char* method, GVariant* params, GDBusMethodInvocation* inv) {
    std::string m = method;
    if (m == "GetLayout") {
      int32_t parent, depth;
      GVariant* names;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      std::set<std::string> ns = nameSet(names);
      g_variant_unref(names);
      const Item* item = find(parent);
      if (parent != 0 && !item) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.UnknownId", "no such item");
        return;
      }
      GVariant* l = layout(parent, item, item ? item->children : menu.items, depth, ns);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision, l));
    } else if (m == "GetGroupProperties") {
      GVariant *ids, *names;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      std::set<std::string> ns = nameSet(names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = 0;
      const int32_t* list = static_cast<const int32_t*>(g_variant_get_fixed_array(ids, &n, sizeof(int32_t)));
      for (gsize i = 0; i < n; ++i)
        if (known(list[i])) g_variant_builder_add(&b, "(i@a{sv})", list[i], itemProperties(find(list[i]), ns));
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      int32_t id;
      const char* name;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = known(id) ? g_variant_ref_sink(itemProperties(find(id), {name})) : nullptr;
      GVariant* v = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (props) g_variant_unref(props);
      if (!v) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.UnknownProperty", name);
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
      g_variant_unref(v);
    } else if (m == "Event") {
      int32_t id;
      const char* what;
      GVariant* data;
      guint32 ts;
      g_variant_get(params, "(i&s@vu)", &id, &what, &data, &ts);
      g_variant_unref(data);
      // Reply first: the click may quit the loop.
      g_dbus_method_invocation_return_value(inv, nullptr);
      event(id, what);
    } else if (m == "EventGroup") {
      GVariantIter* it;
      g_variant_get(params, "(a(isvu))", &it);
      std::vector<std::pair<int32_t, std::string>> events;
      GVariantBuilder errs;
      g_variant_builder_init(&errs, G_VARIANT_TYPE("ai"));
      int32_t id;
      const char* what;
      GVariant* data;
      guint32 ts;
      while (g_variant_iter_next(it, "(i&svu)", &id, &what, &data, &ts)) {
        if (known(id)) {
          events.emplace_back(id, what);
        } else {
          g_variant_builder_add(&errs, "i", id);
        }
        g_variant_unref(data);
      }
      g_variant_iter_free(it);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errs));
      for (auto& [eid, ewhat] : events) event(eid, ewhat);
    } else if (m == "AboutToShow") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariant* ids;
      g_variant_get(params, "(@ai)", &ids);
      GVariantBuilder none, errs;
      g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errs, G_VARIANT_TYPE("ai"));
      gsize n = 0;
      const int32_t* list = static_cast<const int32_t*>(g_variant_get_fixed_array(ids, &n, sizeof(int32_t)));
      for (gsize i = 0; i < n; ++i)
        if (!known(list[i])) g_variant_builder_add(&errs, "i", list[i]);
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", &none, &errs));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  static void onMethod(GDBusConnection*, const char*, const char*, const char* iface, const char* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<Impl*>(self);
    if (std::string_view(iface) == kMenuInterface) return s->menuCall(method, params, inv);
    // Clicks on the icon itself: the menu is the icon's only face.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* onProperty(GDBusConnection*, const char*, const char*, const char* iface, const char* name,
                              GError** err, gpointer self) {
    auto* s = static_cast<Impl*>(self);
    GVariant* v = std::string_view(iface) == kMenuInterface ? s->menuProperty(name) : s->itemProperty(name);
    if (!v) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return v;
  }
};

StatusNotifier::StatusNotifier(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->o = std::move(o);
  impl_->menu.icon = {false, "network-vpn-disconnected"};
  impl_->menu.tooltip = kDefaultTooltip;
}

StatusNotifier::~StatusNotifier() = default;

base::Status StatusNotifier::start() {
  Impl& s = *impl_;
  GError* err = nullptr;
  s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!s.bus) {
    base::Error e(fmt::format("no desktop session bus: {}", err ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return base::fail(std::move(e));
  }
  s.info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::onMethod, &Impl::onProperty, nullptr, {}};
  s.itemReg = g_dbus_connection_register_object(s.bus, kItemPath, s.info->interfaces[0], &vtable, &s, nullptr, &err);
  if (s.itemReg)
    s.menuReg = g_dbus_connection_register_object(s.bus, kMenuPath, s.info->interfaces[1], &vtable, &s, nullptr, &err);
  if (!s.itemReg || !s.menuReg) {
    base::Error e(fmt::format("publish the tray icon: {}", err ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return base::fail(std::move(e));
  }
  s.busName = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  GVariant* r = g_dbus_connection_call_sync(s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", s.busName.c_str(), 0u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, kWatcherCallMs, nullptr, &err);
  if (!r) {
    base::Error e(fmt::format("take the name {}: {}", s.busName, err ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return base::fail(std::move(e));
  }
  g_variant_unref(r);
  s.watch = g_bus_watch_name_on_connection(s.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::onWatcherUp,
                                           &Impl::onWatcherGone, &s, nullptr);
  auto quitOnSignal = [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quitOnSignal, s.loop);
  g_unix_signal_add(SIGINT, quitOnSignal, s.loop);
  return {};
}

void StatusNotifier::run() {
  g_main_loop_run(impl_->loop);
  // Replies are written by GDBus's own thread: send the last one (the Exit
  // click's) before the process ends, or the caller sees no reply.
  if (impl_->bus) g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

void StatusNotifier::post(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void StatusNotifier::showIcon() {
  Impl* s = impl_.get();
  struct Pass {
    static gboolean first(gpointer data) {
      auto* s = static_cast<Impl*>(data);
      s->promote([s](bool found) {
        if (!found) g_timeout_add_seconds(kSecondPassSeconds, &Pass::second, s);
      });
      return G_SOURCE_REMOVE;
    }
    static gboolean second(gpointer data) {
      static_cast<Impl*>(data)->promote([](bool) {});
      return G_SOURCE_REMOVE;
    }
  };
  g_timeout_add_seconds(kFirstPassSeconds, &Pass::first, s);
}

void StatusNotifier::show(const Menu& m) {
  Impl& s = *impl_;
  bool iconChanged = m.icon.colour != s.menu.icon.colour || m.icon.name != s.menu.icon.name;
  bool tipChanged = m.tooltip != s.menu.tooltip;
  s.menu = m;
  ++s.revision;
  if (!s.bus) return;
  s.emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", s.revision, 0));
  if (iconChanged) s.emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  if (tipChanged) s.emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
}

bool StatusNotifier::menuOpen() const { return impl_->open.isOpen(std::chrono::steady_clock::now()); }

void StatusNotifier::copyText(const std::string& t) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) {
    impl_->log("vintrel-tray: no display to copy to");
    return;
  }
  GtkClipboard* c = gtk_clipboard_get_for_display(d, GDK_SELECTION_CLIPBOARD);
  // The tray lives on and serves the copy itself.
  gtk_clipboard_set_text(c, t.data(), gint(t.size()));
}

void StatusNotifier::quit() { g_main_loop_quit(impl_->loop); }

}  // namespace vintrel::tray
