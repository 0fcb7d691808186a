#include "desktop/window_gtk.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "desktop/app.h"
#include "desktop/app_window.h"
#include "desktop/assets.h"
#include "desktop/bindings.h"
#include "desktop/bridge.h"
#include "desktop/shell.h"

namespace vintrel::desktop {

namespace json = base::json;

namespace {

constexpr char kStartURI[] = "velmora://app/index.html";
// The page's message handler: window.webkit.messageHandlers.velmora.
constexpr char kHandler[] = "velmora";
// How long a worker waits between looks at whether the app is ending while
// it waits for the main thread.
constexpr auto kMainPoll = std::chrono::milliseconds(50);
constexpr auto kClipboardAnswer = std::chrono::seconds(5);
constexpr char kPNGTarget[] = "image/png";
// A password manager's copy carries this target: nothing is shared then.
constexpr char kPasswordHint[] = "x-kde-passwordManagerHint";

// The viewer's page, and the mark it is shown again with after its web
// process ended under it.
constexpr char kViewerPath[] = "/viewer.html";
constexpr char kLostMark[] = "lost=1";
// A web process that ends this soon after the last one ended again.
constexpr auto kGoneAgain = std::chrono::seconds(10);

// What the window shows after the page's web process ended: the same page;
// a viewer marked, so it says why its session is gone and offers to
// reconnect instead of connecting on its own.
std::string pageAfterCrash(std::string_view uri) {
  auto path = assetPath(uri);
  if (!path) return kStartURI;
  std::string next(uri.substr(0, uri.find('#')));
  if (*path == kViewerPath && next.find(kLostMark) == std::string::npos)
    next += (next.find('?') == std::string::npos ? "?" : "&") + std::string(kLostMark);
  return next;
}

const char* terminationWhy(WebKitWebProcessTerminationReason r) {
  switch (r) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it used too much memory";
    default:
      return "it was ended";
  }
}

// The extension strings of the machine's EGL devices; none where EGL can't
// list them. Asks no display: the devices are the machine's.
std::vector<std::string> eglDeviceExtensions() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  std::string_view have = client ? client : "";
  if (have.find("EGL_EXT_device_enumeration") == std::string_view::npos ||
      have.find("EGL_EXT_device_query") == std::string_view::npos)
    return {};
  auto devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto text = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint n = 0;
  if (!devices || !text || !devices(0, nullptr, &n) || n <= 0) return {};
  std::vector<EGLDeviceEXT> list(static_cast<size_t>(n));
  if (!devices(n, list.data(), &n)) return {};
  std::vector<std::string> out;
  for (EGLint i = 0; i < n; i++) {
    const char* e = text(list[size_t(i)], EGL_EXTENSIONS);
    out.emplace_back(e ? e : "");
  }
  return out;
}

// The last button press on the page, for a drag the page asks for after it.
struct Press {
  bool valid = false;
  guint button = 0;
  double xRoot = 0, yRoot = 0;
  guint32 time = 0;
};

class GtkShell final : public Shell {
 public:
  GtkShell(App& app, GtkApplication* gapp, WindowOptions opts)
      : app_(app), gapp_(gapp), opts_(std::move(opts)), mainThread_(std::this_thread::get_id()) {
    const Asset* index = findAsset("/index.html");
    csp_ = contentSecurityPolicy(index ? index->data : "");
  }

  // On the main thread, once: the web context, the view and the window.
  void build();
  bool built() const { return window_ != nullptr; }

  void emit(std::string_view event, const json::Value& payload) override {
    onMain([this, name = std::string(event), text = json::compact(payload)] {
      if (!view_) return;
      const char* uri = webkit_web_view_get_uri(view_);
      if (!uri || !isAppURI(uri)) return;
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert(&args, "name", "s", name.c_str());
      g_variant_dict_insert(&args, "payload", "s", text.c_str());
      webkit_web_view_call_async_javascript_function(
          view_, "if (window.__velmora) window.__velmora.emit(name, JSON.parse(payload));", -1,
          g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void show() override {
    onMain([this] {
      if (!window_) return;
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }

  void minimise() override {
    onMain([this] {
      if (window_) gtk_window_iconify(window_);
    });
  }

  void quit() override {
    onMain([this] { g_application_quit(G_APPLICATION(gapp_)); });
  }

  void setSize(int width, int height) override {
    onMain([this, width, height] {
      if (!window_) {
        size_ = {width, height};
        return;
      }
      // Never larger than the screen's work area holds.
      GdkRectangle work{0, 0, 0, 0};
      if (GdkMonitor* m = windowMonitor()) gdk_monitor_get_workarea(m, &work);
      size_ = fitWorkArea(work.width, work.height, width, height, min_.first, min_.second);
      resize();
    });
  }

  void setMinSize(int width, int height) override {
    onMain([this, width, height] {
      min_ = {width, height};
      if (!window_) return;
      GdkGeometry g{};
      g.min_width = width;
      g.min_height = height;
      gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
      // A size asked for under the old minimum is given now.
      resize();
    });
  }

  void centre() override {
    onMain([this] {
      if (GdkMonitor* m = windowMonitor()) moveToCentre(m);
    });
  }

  bool centreOnPointer() override {
    return onMainWait<bool>(
        [this] {
          if (!window_) return false;
          GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
          GdkSeat* seat = gdk_display_get_default_seat(d);
          GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
          if (!pointer) return false;
          int x = 0, y = 0;
          gdk_device_get_position(pointer, nullptr, &x, &y);
          GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
          if (!m) return false;
          moveToCentre(m);
          return true;
        },
        false);
  }

  void setFullscreen(bool on) override {
    onMain([this, on] {
      if (!window_) return;
      if (on) {
        gtk_window_fullscreen(window_);
      } else {
        gtk_window_unfullscreen(window_);
      }
    });
  }

  bool fullscreenOrMaximised() override {
    return onMainWait<bool>([this] { return fullscreen_ || maximised_; }, false);
  }

  void setKeepAbove(bool on) override {
    onMain([this, on] {
      if (window_) gtk_window_set_keep_above(window_, on);
    });
  }

  std::vector<Screen> screens() override {
    return onMainWait<std::vector<Screen>>(
        [this] {
          std::vector<Screen> out;
          if (!window_) return out;
          GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
          GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
          GdkMonitor* current = w ? gdk_display_get_monitor_at_window(d, w) : nullptr;
          for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; i++) {
            GdkMonitor* m = gdk_display_get_monitor(d, i);
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            out.push_back({r.width, r.height, m == current, bool(gdk_monitor_is_primary(m))});
          }
          return out;
        },
        {});
  }

  base::Status setClipboardText(const std::string& text) override { return ownClipboard(text, false); }
  base::Status setClipboardImage(const std::string& png) override { return ownClipboard(png, true); }

  base::Result<std::string> clipboardText() override {
    if (std::this_thread::get_id() == mainThread_) {
      gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string out = t ? t : "";
      g_free(t);
      return out;
    }
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    onMain([done] {
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer p) {
            auto* d = static_cast<std::shared_ptr<std::promise<std::string>>*>(p);
            (*d)->set_value(text ? text : "");
            delete d;
          },
          new std::shared_ptr<std::promise<std::string>>(done));
    });
    // An owner that never answers leaves the text unknown, not the caller stuck.
    auto end = std::chrono::steady_clock::now() + kClipboardAnswer;
    while (result.wait_for(kMainPoll) != std::future_status::ready) {
      if (app_.ctx().done() || !alive_) return base::failf("the window is gone");
      if (std::chrono::steady_clock::now() > end) return base::failf("the clipboard's owner didn't answer");
    }
    return result.get();
  }

  void watchClipboard(std::function<void(ClipContent)> copied) override {
    onMain([this, copied = std::move(copied)] {
      clipCopied_ = copied;
      g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(onOwnerChange), this);
      readClipboard(true);
    });
  }

  base::Result<std::vector<std::string>> pickFiles(const std::string& title) override {
    using R = base::Result<std::vector<std::string>>;
    return onMainWait<R>(
        [this, title]() -> R {
          // The portal's chooser where there is one, else GTK's own.
          GtkFileChooserNative* d = gtk_file_chooser_native_new(title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                                nullptr, nullptr);
          gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
          std::vector<std::string> out;
          if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* f = files; f; f = f->next) {
              out.emplace_back(static_cast<char*>(f->data));
              g_free(f->data);
            }
            g_slist_free(files);
          }
          g_object_unref(d);
          return out;
        },
        base::failf("the window is gone"));
  }

 private:
  // Runs fn on the main thread: now when called there, else queued for the
  // main loop (never on the calling thread, even between iterations).
  void onMain(std::function<void()> fn) {
    if (std::this_thread::get_id() == mainThread_) {
      fn();
      return;
    }
    auto* f = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // The same, waiting for fn's result; fallback when the app ends first.
  template <class T>
  T onMainWait(std::function<T()> fn, T fallback) {
    if (std::this_thread::get_id() == mainThread_) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    onMain([done, fn = std::move(fn)] { done->set_value(fn()); });
    while (result.wait_for(kMainPoll) != std::future_status::ready)
      if (app_.ctx().done() || !alive_) return fallback;
    return result.get();
  }

  // The monitor that holds the window, else the primary one, else the first.
  GdkMonitor* windowMonitor() {
    if (!window_) return nullptr;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkMonitor* m = w ? gdk_display_get_monitor_at_window(d, w) : gdk_display_get_primary_monitor(d);
    return m ? m : gdk_display_get_monitor(d, 0);
  }

  // GTK resizes in a later pass of the main loop: until that pass, the
  // window's own size is the old one, and centring by it would put the
  // grown window past the work area's edge. So a resize is kept as
  // pending, and centring uses the size it will have.
  void resize() {
    gtk_window_resize(window_, size_.first, size_.second);
    sizePending_ = true;
  }

  void moveToCentre(GdkMonitor* m) {
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    int w = 0, h = 0;
    if (sizePending_) {
      w = std::max(size_.first, min_.first);
      h = std::max(size_.second, min_.second);
      sizePending_ = false;
    } else {
      gtk_window_get_size(window_, &w, &h);
    }
    auto [x, y] = centreOn(work.x, work.y, work.width, work.height, w, h);
    gtk_window_move(window_, x, y);
  }

  void beginDrag() {
    if (!window_ || !press_.valid || press_.button != 1) return;
    press_.valid = false;
    gtk_window_begin_move_drag(window_, gint(press_.button), gint(press_.xRoot), gint(press_.yRoot), press_.time);
  }

  // -- the clipboard ----------------------------------------------------------

  // Owns the CLIPBOARD with a text (every text target) or a PNG picture.
  base::Status ownClipboard(const std::string& data, bool png) {
    bool ok = onMainWait<bool>(
        [data, png] {
          GtkTargetList* list = gtk_target_list_new(nullptr, 0);
          if (png) {
            gtk_target_list_add(list, gdk_atom_intern_static_string(kPNGTarget), 0, 0);
          } else {
            gtk_target_list_add_text_targets(list, 0);
          }
          gint n = 0;
          GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
          auto* held = new std::string(data);
          auto get = png ? +[](GtkClipboard*, GtkSelectionData* sel, guint, gpointer p) {
            auto* b = static_cast<std::string*>(p);
            gtk_selection_data_set(sel, gdk_atom_intern_static_string(kPNGTarget), 8,
                                   reinterpret_cast<const guchar*>(b->data()), gint(b->size()));
          }
                         : +[](GtkClipboard*, GtkSelectionData* sel, guint, gpointer p) {
                             auto* b = static_cast<std::string*>(p);
                             gtk_selection_data_set_text(sel, b->data(), gint(b->size()));
                           };
          gboolean set = gtk_clipboard_set_with_data(
              gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, guint(n), get,
              [](GtkClipboard*, gpointer p) { delete static_cast<std::string*>(p); }, held);
          if (!set) delete held;
          gtk_target_table_free(targets, n);
          gtk_target_list_unref(list);
          return bool(set);
        },
        false);
    if (!ok) return base::failf("the clipboard can't be taken");
    return {};
  }

  static void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->readClipboard(false);
  }

  // Asks the clipboard's owner what it holds, then for its text or else its
  // PNG picture; the answer goes to clipCopied_.
  void readClipboard(bool initial) {
    struct ask {
      GtkShell* s;
      ClipContent c;
    };
    auto* a = new ask{this, {}};
    a->c.initial = initial;
    gtk_clipboard_request_targets(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard* cb, GdkAtom* targets, gint n, gpointer p) {
          auto* a = static_cast<ask*>(p);
          bool png = false;
          for (gint i = 0; i < n; i++) {
            gchar* name = gdk_atom_name(targets[i]);
            std::string_view t(name ? name : "");
            if (t == kPasswordHint) a->c.secret = true;
            if (t == kPNGTarget) png = true;
            g_free(name);
          }
          if (n > 0 && gtk_targets_include_text(targets, n)) {
            gtk_clipboard_request_text(
                cb,
                [](GtkClipboard*, const gchar* text, gpointer p) {
                  auto* a = static_cast<ask*>(p);
                  if (text) a->c.text = text;
                  a->s->delivered(a);
                },
                a);
          } else if (png) {
            gtk_clipboard_request_contents(
                cb, gdk_atom_intern_static_string(kPNGTarget),
                [](GtkClipboard*, GtkSelectionData* sel, gpointer p) {
                  auto* a = static_cast<ask*>(p);
                  gint len = 0;
                  const guchar* d = sel ? gtk_selection_data_get_data_with_length(sel, &len) : nullptr;
                  if (d && len > 0) a->c.png.assign(reinterpret_cast<const char*>(d), size_t(len));
                  a->s->delivered(a);
                },
                a);
          } else {
            a->s->delivered(a);
          }
        },
        a);
  }

  template <class A>
  void delivered(A* a) {
    ClipContent c = std::move(a->c);
    delete a;
    if (clipCopied_) clipCopied_(std::move(c));
  }

  // -- signal handlers ------------------------------------------------------

  // The app's own URI scheme: embedded files only, by exact path.
  static void onScheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    auto path = assetPath(webkit_uri_scheme_request_get_uri(req));
    const Asset* a = path ? findAsset(*path) : nullptr;
    if (!a) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    GInputStream* in = g_memory_input_stream_new_from_data(a->data.data(), gssize(a->data.size()), nullptr);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(in, gint64(a->data.size()));
    webkit_uri_scheme_response_set_status(res, 200, "OK");
    std::string type(mimeType(a->path));
    webkit_uri_scheme_response_set_content_type(res, type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own, the answer's type is the header's.
    soup_message_headers_append(h, "Content-Type", type.c_str());
    soup_message_headers_append(h, "Content-Security-Policy", s->csp_.c_str());
    soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(h, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(res, h);
    webkit_uri_scheme_request_finish_with_response(req, res);
    g_object_unref(res);
    g_object_unref(in);
  }

  // The window shows only the app's own pages; links elsewhere go nowhere
  // (the page opens web links in the browser through App).
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    std::string_view u = uri ? uri : "";
    if (isAppURI(u) || u == "about:blank") {
      webkit_policy_decision_use(d);
    } else {
      webkit_policy_decision_ignore(d);
    }
    return TRUE;
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    // Only the app's own page reaches App.
    const char* uri = s->view_ ? webkit_web_view_get_uri(s->view_) : nullptr;
    if (!uri || !isAppURI(uri) || !jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "forbidden");
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto msg = parsePageMessage(text);
    g_free(text);
    if (!msg) {
      webkit_script_message_reply_return_error_message(reply, msg.error().message().c_str());
      return TRUE;
    }
    JSCContext* jsc = jsc_value_get_context(value);
    if (msg->kind == PageMessage::Kind::drag) {
      s->beginDrag();
      JSCValue* none = jsc_value_new_null(jsc);
      webkit_script_message_reply_return_value(reply, none);
      g_object_unref(none);
      return TRUE;
    }
    // The call runs on a task of its own; its answer goes back on the main thread.
    g_object_ref(jsc);
    webkit_script_message_reply_ref(reply);
    bool started = s->app_.runTask([s, jsc, reply, m = std::move(*msg)] {
      auto r = callBound(s->app_, m.method, m.args);
      bool ok = r.has_value();
      std::string text = ok ? json::compact(*r) : r.error().message();
      s->onMain([jsc, reply, ok, text] {
        if (ok) {
          JSCValue* v = jsc_value_new_string(jsc, text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsc);
      });
    });
    if (!started) {
      webkit_script_message_reply_return_error_message(
          reply, s->app_.closing() ? "the app is closing" : "the app is busy with other work; try again in a moment");
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    }
    return TRUE;
  }

  // Files dropped on the window reach the page with their paths and the
  // drop point; WebKit's own drop would hand the page files without paths.
  static gboolean onDragDrop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer self) {
    GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
    GList* offered = gdk_drag_context_list_targets(ctx);
    if (!g_list_find(offered, GDK_ATOM_TO_POINTER(uris))) return FALSE;
    static_cast<GtkShell*>(self)->drop_ = {true, x, y};
    gtk_drag_get_data(w, ctx, uris, time);
    return TRUE;
  }

  static void onDragData(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                         gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (!s->drop_.pending || gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list"))
      return;
    s->drop_.pending = false;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(data);
    gint n = gtk_selection_data_get_length(data);
    auto paths = bytes && n > 0 ? droppedFiles(std::string_view(reinterpret_cast<const char*>(bytes), size_t(n)))
                                : std::vector<std::string>{};
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    if (!paths.empty()) s->emit(kFilesDroppedEvent, filesDropped(s->drop_.x, s->drop_.y, paths));
  }

  // Without a web process the window keeps its last picture and answers
  // nothing (not even Disconnect or Close): the page is shown again.
  // A page that takes its process down again at once goes back to the
  // main page, and then the window stops trying.
  static void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    auto now = std::chrono::steady_clock::now();
    bool again = s->lastGone_ && now - *s->lastGone_ < kGoneAgain;
    s->lastGone_ = now;
    s->goneAgain_ = again ? s->goneAgain_ + 1 : 0;
    if (s->goneAgain_ >= 2) {
      s->app_.logf()("window: the page's web process ended again ({}); not showing it again", terminationWhy(reason));
      return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    std::string next = again ? std::string(kStartURI) : pageAfterCrash(uri ? uri : "");
    s->app_.logf()("window: the page's web process ended ({}); showing {} again", terminationWhy(reason),
                   assetPath(next).value_or(next));
    // The page comes back out of full screen.
    if (s->window_ && s->fullscreen_) gtk_window_unfullscreen(s->window_);
    webkit_web_view_load_uri(view, next.c_str());
  }

  static void onAutomation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kTitle);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(s->opts_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the window's own view.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK((+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkShell*>(self)->view_;
                     })),
                     s);
  }

  App& app_;
  GtkApplication* gapp_;
  WindowOptions opts_;
  std::thread::id mainThread_;
  std::string csp_;
  // Until the window is destroyed (read from any thread).
  std::atomic<bool> alive_{true};
  std::function<void(ClipContent)> clipCopied_;  // main thread only
  // Main thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Press press_;
  struct {
    bool pending = false;
    int x = 0, y = 0;
  } drop_;
  bool fullscreen_ = false, maximised_ = false;
  // When the page's web process last ended, and how often since in a row.
  std::optional<std::chrono::steady_clock::time_point> lastGone_;
  int goneAgain_ = 0;
  // The size last asked for and the minimum, on the main thread.
  std::pair<int, int> size_{kAppWidth, kAppHeight};
  std::pair<int, int> min_{kAppMinWidth, kAppMinHeight};
  bool sizePending_ = false;
};

void GtkShell::build() {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, kScheme, &GtkShell::onScheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(&GtkShell::onAutomation), this);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::velmora", G_CALLBACK(&GtkShell::onMessage), this);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "javascript-can-open-windows-automatically", FALSE, "enable-developer-extras", FALSE,
      "enable-write-console-messages-to-stdout", gboolean(opts_.automation), nullptr);
  if (opts_.cpuPainting) {
    // Its 2D canvases too: a canvas drawn on the GPU shares the web
    // process's Skia GPU context, whose resource cache broke under the
    // viewer's decoded frames on the rasterizer, ending the page.
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    app_.logf()(
        "window: this machine has no GPU for the page (only a software rasterizer); it paints and draws its canvases "
        "on the CPU");
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                       "settings", settings, "is-controlled-by-automation",
                                       gboolean(opts_.automation), nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  GdkRGBA bg{17 / 255.0, 17 / 255.0, 19 / 255.0, 1};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::onPolicy), this);
  g_signal_connect(view_, "close", G_CALLBACK((+[](WebKitWebView*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (s->window_) gtk_widget_destroy(GTK_WIDGET(s->window_));
                   })),
                   this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::onWebProcessGone), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&GtkShell::onDragDrop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&GtkShell::onDragData), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK((+[](GtkWidget*, GdkEventButton* e, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     if (e->type == GDK_BUTTON_PRESS) s->press_ = {true, e->button, e->x_root, e->y_root, e->time};
                     return FALSE;
                   })),
                   this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK((+[](GtkWidget*, GdkEventButton*, gpointer self) {
                     static_cast<GtkShell*>(self)->press_.valid = false;
                     return FALSE;
                   })),
                   this);

  window_ = GTK_WINDOW(gtk_application_window_new(gapp_));
  gtk_window_set_title(window_, kTitle);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, kAppWidth, kAppHeight);
  GdkGeometry g{};
  g.min_width = kAppMinWidth;
  g.min_height = kAppMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "window-state-event", G_CALLBACK((+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     s->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                     s->maximised_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     s->alive_ = false;
                     s->window_ = nullptr;
                     s->view_ = nullptr;
                   })),
                   this);
  webkit_web_view_load_uri(view_, kStartURI);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

struct Run {
  App& app;
  GtkShell shell;
};

}  // namespace

bool paintOnTheCPUWhereGLIsSoftware() {
  if (!softwareGLOnly(eglDeviceExtensions())) return false;
  // Not the hardware acceleration policy "never": without compositing the
  // page's animation frames and WebDriver's screenshots stall. A value the
  // user set stays.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  const char* v = ::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  return v && std::string_view(v) == "1";
}

int runWindow(App& app, const WindowOptions& opts, const char* argv0) {
  g_set_prgname(kTitle);
  g_set_application_name(kTitle);
  GtkApplication* gapp = gtk_application_new(kAppID, G_APPLICATION_DEFAULT_FLAGS);
  Run run{app, GtkShell(app, gapp, opts)};
  // The first instance builds the window; a later launch only activates it.
  g_signal_connect(gapp, "startup", G_CALLBACK((+[](GApplication*, gpointer p) {
                     auto* r = static_cast<Run*>(p);
                     r->shell.build();
                     r->app.startup(&r->shell);
                   })),
                   &run);
  g_signal_connect(gapp, "activate", G_CALLBACK((+[](GApplication*, gpointer p) {
                     auto* r = static_cast<Run*>(p);
                     if (r->shell.built()) r->app.show();
                   })),
                   &run);
  char* argv[] = {const_cast<char*>(argv0), nullptr};
  int status = g_application_run(G_APPLICATION(gapp), 1, argv);
  app.shutdown();
  g_object_unref(gapp);
  return status;
}

}  // namespace vintrel::desktop
