#include "shell/app.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "shell/builtin.h"
#include "shell/chrome.h"
#include "shell/drag_drop.h"
#include "shell/lost_page.h"
#include "shell/main_thread.h"
#include "shell/revival.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

namespace shell {

// In a file of its own: Xlib's macros (Bool, Status) clash with ours.
std::uint64_t x11_id(GdkWindow* window);
bool x11_suspend_screen_saver(bool suspend);
bool x11_reset_screen_saver();
bool x11_may_minimize(GdkWindow* window);
bool x11_managed(GdkWindow* window);
bool x11_iconic(GdkWindow* window);
std::optional<std::set<std::uint16_t>> x11_keys_down();

namespace {

constexpr const char* kHandler = "vellmar";
constexpr const char* kViewGone = "vellmar-view-gone";
constexpr const char* kInvokePrefix = "/ipc/";
constexpr std::size_t kMaxBody = 32u << 20;
// How often the bar under a page that came back asks what the page still has back.
constexpr guint kFollowKeptMs = 1000;
// The page's number of a call, which its answer carries back.
constexpr std::size_t kMaxCallId = 64;

// The page's face of the bridge, in every frame before any of the page's own scripts: in
// the top frame a call travels as its number, a line break and the call's JSON text, so that
// a call whose text cannot be read is still answered under its number; its answer comes back
// as a call of the bridge's answer function, whenever it comes (the result, or a rejection
// with the error value); frames inside the page are refused. An answer is never a reply to
// the message: a reply's value belongs to the engine's turn that gave the message, and an
// answer that came later, made then, was freed by an engine that had dropped what it was made
// in. The document's own mark keeps another document's answers out of this one's calls.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.vellmar;
  if (!handler) return;
  const proto = Object.getPrototypeOf(handler);
  const post = proto.postMessage;
  if (window !== window.top) {
    proto.postMessage = function () { return Promise.reject("not allowed"); };
    return;
  }
  const parse = JSON.parse, stringify = JSON.stringify;
  const mark = Math.random().toString(36).slice(2, 10) + ":";
  const waiting = new Map();
  let last = 0;
  Object.defineProperty(window, "__vellmarAnswer", { value: (text) => {
    const r = parse(text);
    const w = waiting.get(r.id);
    if (!w) return;
    waiting.delete(r.id);
    if ("error" in r) w.reject(r.error);
    else w.resolve(r.ok);
  } });
  proto.postMessage = function (message) {
    const id = mark + ++last;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      try {
        const sent = post.call(this, id + "\n" + stringify(message === undefined ? null : message));
        if (sent && typeof sent.then === "function") sent.then(undefined, () => {});
      } catch (e) {
        waiting.delete(id);
        reject(String(e));
      }
    });
  };
})();)JS";

// An answer reaches the bridge's function (see above).
constexpr const char* kAnswerBody = "const f = window.__vellmarAnswer; if (typeof f === 'function') f(text);";

// Events reach the page's own handler, when it has one.
constexpr const char* kEmitBody =
    "const f = window.__vellmarEvent; if (typeof f === 'function') f(name, JSON.parse(payload));";
// The same, answering whether a handler of the page took the event.
constexpr const char* kEmitAskingBody =
    "const f = window.__vellmarEvent; return typeof f === 'function' && f(name, JSON.parse(payload)) === true;";

std::string to_std(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// A window no larger than the work area of the screen it opens on (and no smaller than its
// minimum): on a small screen a larger one would leave its far side and its title bar out of
// reach, and nothing here (no window manager, or one that does not constrain) would fit it.
std::pair<int, int> fit_to_screen(int width, int height, int min_width, int min_height) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return {width, height};
  GdkRectangle area{};
  gdk_monitor_get_workarea(m, &area);
  if (area.width > 0) width = std::max(std::min(width, area.width), min_width);
  if (area.height > 0) height = std::max(std::min(height, area.height), min_height);
  return {width, height};
}

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(uri.substr(0, colon));
}

}  // namespace

// ---------------------------------------------------------------- Reply

Reply::Reply(Deliver deliver, DeliverPaced paced)
    : deliver_(std::make_unique<Deliver>(std::move(deliver))),
      paced_(paced ? std::make_unique<DeliverPaced>(std::move(paced)) : nullptr) {}

Reply::~Reply() {
  if (deliver_) error("the command gave no answer");
}

void Reply::ok(std::string json) {
  if (!deliver_) return;
  auto d = std::move(deliver_);
  (*d)(true, std::move(json));
}

void Reply::error(std::string_view text) {
  std::string j;
  common::json::write_string(j, text);
  error_json(std::move(j));
}

void Reply::error_json(std::string json) {
  if (!deliver_) return;
  auto d = std::move(deliver_);
  (*d)(false, std::move(json));
}

void Reply::paced(bool success, std::string json, std::shared_ptr<void> held) {
  if (!deliver_) return;
  if (!paced_) return success ? ok(std::move(json)) : error_json(std::move(json));
  deliver_.reset();
  auto p = std::move(paced_);
  (*p)(success, std::move(json), std::move(held));
}

// ---------------------------------------------------------------- Window

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(App::Impl& app, const WindowConfig& config);
  ~WindowImpl() override;

  const std::string& label() const override { return config_.label; }
  void show() override {
    end_minimize_wait();
    // The toolkit places a window it shows again as it placed it first (centred); a hidden
    // window comes back where it was, as a minimised one does.
    if (hidden_at_ && !gtk_widget_get_visible(window_)) gtk_window_move(GTK_WINDOW(window_), hidden_at_->x, hidden_at_->y);
    hidden_at_.reset();
    gtk_widget_show_all(window_);
    sync_chrome();
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override {
    end_minimize_wait();
    hide_in_place();
  }
  void hide_in_place() {
    if (!gtk_widget_get_visible(window_)) return;
    Position at;
    gtk_window_get_position(GTK_WINDOW(window_), &at.x, &at.y);
    hidden_at_ = at;
    gtk_widget_hide(window_);
  }
  bool visible() const override { return gtk_widget_get_visible(window_); }
  bool maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
  bool minimized() const override {
    GdkWindow* w = gtk_widget_get_window(window_);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
  }
  double scale_factor() const override { return gtk_widget_get_scale_factor(window_); }
  Size inner_size() const override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return {static_cast<double>(w), static_cast<double>(h)};
  }
  void set_inner_size(Size s) override {
    auto [w, h] = fit_to_screen(std::max(1, static_cast<int>(s.width)), std::max(1, static_cast<int>(s.height)),
                                config_.min_width, config_.min_height);
    gtk_window_resize(GTK_WINDOW(window_), w, h);
  }
  void center() override { gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER); }
  void maximize() override { gtk_window_maximize(GTK_WINDOW(window_)); }
  common::Status<std::string> set_background(Rgba c) override;
  std::string uri() const override {
    const char* u = webkit_web_view_get_uri(view_);
    return u ? u : "";
  }
  void load(std::string_view uri) override {
    given();
    webkit_web_view_load_uri(view_, std::string(uri).c_str());
  }
  // In place of a load that failed: part of that load.
  void load_alternate_html(std::string_view html, std::string_view uri) override {
    std::string u(uri);
    webkit_web_view_load_alternate_html(view_, std::string(html).c_str(), u.c_str(), u.c_str());
  }
  common::Status<std::string> emit(std::string_view event, std::string_view payload_json) override;
  // Sends the event and hears whether the page took it (false when it could not be asked).
  void emit_asking(std::string_view event, std::string_view payload_json, std::function<void(bool)> taken);
  void run_script(std::string_view body, std::string_view args_json,
                  std::function<void(common::Result<std::string, std::string>)> done) override;
  std::uint64_t native_id() const override { return x11_id(gtk_widget_get_window(window_)); }
  void end_web_process() override {
    process_ended_ = true;
    // The window goes with it: a script's answer lost with the process is one lost with the
    // window.
    g_object_set_data(G_OBJECT(view_), kViewGone, GINT_TO_POINTER(1));
    webkit_web_view_terminate_web_process(view_);
  }
  bool page_given_up() const override {
    return gone_.root && gtk_stack_get_visible_child(GTK_STACK(stack_)) == gone_.root;
  }
  void ask(const Question& q, std::function<void(bool)> answer) override {
    if (question_) {
      gtk_window_present(GTK_WINDOW(question_));
      return;
    }
    question_ = lost_page::question(GTK_WINDOW(window_), q.title, q.words, q.yes, q.no,
                                    [this, answer = std::move(answer)](bool yes) {
                                      question_ = nullptr;
                                      if (answer) answer(yes);
                                    });
  }
  Position outer_position() const override {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    int scale = gtk_widget_get_scale_factor(window_);
    return {x * scale, y * scale};
  }
  void unminimize() override {
    if (minimized()) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void minimize_or_hide(std::chrono::milliseconds within, std::function<void()> hidden) override;
  void show_minimized_or_hide(std::chrono::milliseconds within, std::function<void()> hidden,
                              std::function<void()> kept) override;
  // The window manager minimised the window: nothing to wait for.
  void end_minimize_request_wait() {
    if (minimize_wait_) g_source_remove(minimize_wait_);
    minimize_wait_ = 0;
    minimize_refused_ = nullptr;
  }
  // The window was shown or hidden: neither wait goes on.
  void end_minimize_wait() {
    end_minimize_request_wait();
    if (start_wait_) g_source_remove(start_wait_);
    start_wait_ = 0;
    start_refused_ = nullptr;
    start_kept_ = nullptr;
  }
  bool fullscreen() const override {
    GdkWindow* w = gtk_widget_get_window(window_);
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
  }
  void set_fullscreen(bool on) override {
    if (on) gtk_window_fullscreen(GTK_WINDOW(window_));
    else gtk_window_unfullscreen(GTK_WINDOW(window_));
  }

  bool ours(std::string_view uri) const;
  bool may_call() const { return config_.bridge && ours(uri()); }
  // Pages from the network reach the built-in commands only, and only under a permit.
  bool may_call_builtin() const;
  // The frame of our own follows the window's state: no bar in fullscreen, and edges only
  // where they can resize.
  void sync_chrome();
  builtin::WindowView view_of() { return {config_.label, GTK_WINDOW(window_), view_, this, page_}; }
  // A new document replaced the page, or none shows any more (its web process ended).
  void new_page();
  // The window was given a page to load: the web view shows, in place of the panel of a page
  // that could not come back.
  void given();
  // The page's web process ended: the page is loaded again, or the window gives up on it.
  void page_died(WebKitWebProcessTerminationReason reason);
  // A load finished: a page loaded again after its process ended is back, and the window
  // says so.
  void page_finished();
  void end_follow_kept();
  // The page's address changed, within its document or to another.
  void page_moved();
  // A load of the web view began, began to show its page, or ended.
  void load_changed(WebKitLoadEvent event);
  // A load begins: the sign shows it, and the limit counts from now.
  void begin_load(std::string uri);
  // The load ran past config_.load_limit without showing its page.
  void load_timed_out();
  void end_load_limit() {
    if (load_limit_) g_source_remove(load_limit_);
    load_limit_ = 0;
  }
  void add_loading_sign(GtkOverlay* overlay);
  void sync_loading_sign();
  void set_menu_bar(GtkWidget* bar) {
    if (menu_bar_) gtk_container_remove(GTK_CONTAINER(box_), menu_bar_);
    menu_bar_ = bar;
    if (bar) gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  }
  WebKitWebView* view() const { return view_; }
  // The web view's colour before the page draws: the theme's window colour.
  void follow_theme_background();
  // Hands the page its answer to the call it numbered `id`. `number`: the number of a paced
  // answer, which the page took once the bridge's function returned (0: not paced).
  void answer(const std::string& id, bool ok, const std::string& json, std::uint64_t number = 0);
  // A paced answer (see Reply::paced) to a call of the page shown now.
  struct PacedAnswer {
    std::string id;
    bool ok = false;
    std::string json;
  };
  void hand_paced(PacedAnswer a, std::shared_ptr<void> held);
  // The page took the paced answers up to `number`.
  void taken(std::uint64_t number);
  // Hands the page what the pacing lets go.
  void send_paced(Pacing<PacedAnswer>::Handing handing);
  // The page went: what waits for it is dropped, and every share of the bound goes back.
  void end_paced();

  App::Impl& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;       // a menu bar the page set, above the web view
  GtkWidget* buttons_ = nullptr;   // Frame::Overlay: the bar with the window buttons
  chrome::Edges edges_;            // a window without decorations: its resize edges
  bool theme_background_ = false;  // no colour was given: the theme's
  GtkWidget* menu_bar_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  int last_width_ = 0;
  int last_height_ = 0;
  // Key presses handed to the page and not given back yet, oldest first, each with its order
  // number and whether it was an auto-repeat: the web view hands a press its page did not take
  // back to the window as a copy of the event, which is no second press. Presses come back in
  // the order they went, so those before one that comes back were the page's. A page that
  // takes every key gives none back: the oldest go beyond kPendingPresses.
  struct Press {
    std::uint64_t number = 0;
    guint32 time = 0;
    std::uint16_t keycode = 0;
    bool repeat = true;
    bool is(const GdkEventKey* e) const { return time == e->time && keycode == e->hardware_keycode; }
  };
  static constexpr std::size_t kPendingPresses = 64;
  std::deque<Press> pending_presses_;
  std::optional<Press> on_its_way_;  // the press going through the window now, to on_key_left
  guint minimize_wait_ = 0;  // a minimise asked for and not seen yet: the time-out that hides
  std::function<void()> minimize_refused_;
  // A window brought up minimised, and no window manager has taken it in yet: the time-out
  // that hides it. Kept apart from the wait above: the toolkit reports such a window
  // minimised before any manager has seen it.
  guint start_wait_ = 0;
  std::function<void()> start_refused_;
  std::function<void()> start_kept_;
  builtin::PageId page_ = 0;  // the document shown now; what it makes is its own
  std::optional<Position> hidden_at_;  // where the window was when it was hidden
  // Paced answers: those the page was handed and has not taken, and those waiting for room.
  Pacing<PacedAnswer> pacing_;
  // The page's web process's deaths, and what the window says of them: the bar under a page
  // that came back, and the panel in the place of one that could not (made when first needed).
  Revival revival_;
  GtkWidget* stack_ = nullptr;  // the web view, or the panel
  lost_page::Notice notice_;
  lost_page::Panel gone_;
  // The page is being loaded again after its process ended so: said once it is back.
  std::optional<WebKitWebProcessTerminationReason> reviving_;
  // What its program kept for the page that ended, as it ended (Window::page_keeps).
  std::vector<PageKept> kept_;
  // While the bar names what the page has back: why the page had ended, and the time-out
  // that asks again what is still kept.
  WebKitWebProcessTerminationReason told_reason_{};
  guint follow_kept_ = 0;
  // Where the page was when the bar was told: a page that goes elsewhere (in its document
  // too) leaves what the bar says of it behind. None while the bar is down.
  std::optional<std::string> told_at_;
  GtkWidget* question_ = nullptr;  // the question standing over the window (ask)
  std::string first_uri_;  // the page the window was made with
  bool process_ended_ = false;  // end_web_process(): the page is not loaded again
  // The load that runs (loading_sign, load_limit): its address, whether its page began to
  // show, whether any page has shown yet, and the time-out that gives it up.
  bool loading_ = false;
  bool committed_ = false;
  bool shown_page_ = false;
  bool first_load_ = false;  // the window's first load, begun with the window, has not started
  std::string loading_uri_;
  guint load_limit_ = 0;
  GtkWidget* band_ = nullptr;     // loading_sign: moves the window until a page has shown
  GtkWidget* spinner_ = nullptr;  // loading_sign: a load runs
  std::string lost_uri_;   // the page the panel's reload loads
};

// ---------------------------------------------------------------- App::Impl

struct App::Impl {
  App& self;
  AppConfig config;
  GtkApplication* gtk = nullptr;
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;
  std::atomic<int> exit_code{0};
  bool setup_done = false;
  bool setup_failed = false;
  // A signal asked the program to end, and the program is finishing what it must first.
  bool stop_asked = false;
  std::atomic<long> displays{-1};
  GDBusProxy* portal = nullptr;
  std::optional<bool> system_dark;
  std::optional<bool> forced_dark;
  bool notify_ready = false;
  // Idle holds by our cookie: the session's own cookie (0: refused) and whether the X
  // screen saver was suspended for it.
  struct Hold {
    unsigned session = 0;
    bool x = false;
  };
  std::map<unsigned, Hold> holds;
  unsigned last_hold = 0;
  mutable std::mutex links_mu;
  std::optional<std::vector<std::string>> links;
  builtin::Resources resources;
  std::unique_ptr<builtin::Host> builtin_host;
  builtin::PageId last_page = 0;
  // The keys down, for the whole program: a press of a key that is down already (its
  // auto-repeat, or one held while the keyboard moved from one of our windows to another, the
  // one it was pressed in gone) asks nothing, whichever window has it. Event loop only.
  std::set<std::uint16_t> keys_down;
  std::uint64_t last_press = 0;  // key presses are numbered in the order they come
  // The event the display delivers now: any other that reaches a window is one handed on again
  // (a key press its web view gives back).
  const GdkEvent* from_display = nullptr;

  Impl(App& s, AppConfig c) : self(s), config(std::move(c)) {}

  builtin::Host& builtins() {
    if (!builtin_host) {
      builtin_host.reset(
          new builtin::Host{self, resources, config.permissions.fs_scope, {}, {}, {}, 1, {}, {}, {}, {}, {}, 0});
      builtin_host->windows = [this] {
        std::vector<builtin::WindowView> out;
        for (auto& [_, w] : windows) out.push_back(w->view_of());
        return out;
      };
      builtin_host->set_menu_bar = [this](const std::string& label, GtkWidget* bar) {
        if (auto it = windows.find(label); it != windows.end()) it->second->set_menu_bar(bar);
      };
    }
    return *builtin_host;
  }

  // What a window's page made goes with it.
  void end_page(const std::string& label, builtin::PageId page) {
    if (builtin_host && page) builtin::end_page(*builtin_host, label, page);
  }

  WindowImpl* by_view(WebKitWebView* v) {
    for (auto& [_, w] : windows)
      if (w->view() == v) return w.get();
    return nullptr;
  }

  void count_displays() {
    GdkDisplay* d = gdk_display_get_default();
    displays.store(d ? gdk_display_get_n_monitors(d) : -1);
  }

  void apply_theme() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return;
    bool dark = forced_dark ? *forced_dark : system_dark.value_or(false);
    g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }

  static void on_startup(GApplication*, gpointer data);
  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data);
  static void on_shutdown(GApplication*, gpointer data);
  void stop_signal(const char* name);
  static void on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data);
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data);
  static void on_portal_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer data);
  void start_portal();
  void serve(WebKitURISchemeRequest* request);
  void invoke_bytes(WebKitURISchemeRequest* request, WindowImpl& w, std::string name);
};

namespace {

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body) {
  auto* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* request, int status, std::string_view text) {
  std::string j;
  common::json::write_string(j, text);
  finish_request(request, status, "application/json", std::move(j));
}


bool granted(const Permissions& p, std::string_view window, std::string_view command) {
  bool w = false, c = false;
  for (const auto& l : p.windows) w = w || l == window;
  for (const auto& n : p.commands) c = c || n == command;
  return w && c;
}

// The one gate in front of every built-in command: granted to this window by the table, or
// refused before anything runs.
void builtin(WindowImpl& w, const std::string& command, const common::json::Value& args, Reply reply) {
  const auto& permit = w.app_.config.permit;
  std::string page = w.uri();
  if (permit ? !permit(CallSite{w.label(), command, page, w.ours(page)})
             : !granted(w.app_.config.permissions, w.label(), command))
    return reply.error(builtin::not_allowed(command));
  builtin::Handler run = builtin::find(command);
  if (!run) return reply.error(builtin::not_found(command));
  builtin::Ctx ctx{w.app_.builtins(), w.view_of(), command};
  builtin::Args a(args, command);
  run(ctx, a, std::move(reply));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  auto* app = &w->app_;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // not the bridge's: no number to answer to
  // Whole, NUL bytes and all: a number cut short would answer another call.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* at = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(at ? at : "", at ? size : 0);
  g_bytes_unref(bytes);
  // The number comes before any reading of the call, so that a call that cannot be read is
  // still answered.
  const auto line = text.find('\n');
  if (line == std::string::npos || line == 0 || line > kMaxCallId) return;  // not the bridge's: no number
  const std::string id = text.substr(0, line);
  auto parsed = common::json::parse(std::string_view(text).substr(line + 1));
  text = std::string();
  std::weak_ptr<WindowImpl> weak = w->weak_from_this();
  const builtin::PageId page = w->page_;
  // A page that went has nobody to take its answers.
  auto finish = [weak, page, id](bool ok, const std::string& json) {
    auto win = weak.lock();
    if (win && win->page_ == page) win->answer(id, ok, json);
  };
  Reply r(
      [finish](bool ok, std::string json) {
        auto deliver = [finish, ok, json = std::move(json)] { finish(ok, json); };
        if (on_main_thread()) deliver();
        else post_to_main(std::move(deliver));  // refused: the loop is gone, and so is WebKit
      },
      [weak, page, id](bool ok, std::string json, std::shared_ptr<void> held) {
        auto deliver = [weak, page, id, ok, json = std::move(json), held = std::move(held)]() mutable {
          auto win = weak.lock();
          // A page that went takes nothing: its share goes at once.
          if (win && win->page_ == page) win->hand_paced({id, ok, std::move(json)}, std::move(held));
        };
        if (on_main_thread()) deliver();
        else post_to_main(std::move(deliver));
      });
  // Only the top frame of one of our own pages, in a window that may call, gets through.
  if (!w->may_call_builtin()) return r.error("not allowed");
  if (!parsed) return r.error("malformed call: " + parsed.error().message);
  const common::json::Value* call = &*parsed;
  const common::json::Value* cmd = call->get("cmd");
  if (!cmd || !cmd->is_string()) return r.error("malformed call");
  const common::json::Value* args = call->get("args");
  if (cmd->as_string().rfind(builtin::kPrefix, 0) == 0) {
    builtin(*w, cmd->as_string().substr(builtin::kPrefix.size()), args ? *args : common::json::Value::object(),
            std::move(r));
    return;
  }
  if (!w->may_call()) return r.error("not allowed");
  if (!app->self.on_command) return r.error("no command handler");
  app->self.on_command(Call{w->label(), cmd->as_string(), args ? common::json::write(*args) : "{}", std::move(r)});
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (w->on_close_requested) w->on_close_requested(*w);
  return TRUE;  // never destroyed by a close
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (e->width != w->last_width_ || e->height != w->last_height_) {
    w->last_width_ = e->width;
    w->last_height_ = e->height;
    (void)w->emit("shell:window.resized", "null");
  }
  if (w->on_resized) {
    int scale = gtk_widget_get_scale_factor(widget);
    w->on_resized(*w, e->width * scale, e->height * scale);
  }
  return FALSE;
}

// The key's Latin letter: the one it types, else the one its level without Shift bears in the
// first group that has one.
std::string latin_letter(const GdkEventKey* e) {
  auto letter = [](guint keyval) -> char {
    guint lower = gdk_keyval_to_lower(keyval);
    return lower >= 'a' && lower <= 'z' ? static_cast<char>(lower) : 0;
  };
  if (char c = letter(e->keyval)) return std::string(1, c);
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keycode(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          e->hardware_keycode, &keys, &keyvals, &n))
    return {};
  char found = 0;
  gint group = 0;
  for (gint i = 0; i < n; ++i) {
    char c = keys[i].level == 0 ? letter(keyvals[i]) : 0;
    if (c && (!found || keys[i].group < group)) {
      found = c;
      group = keys[i].group;
    }
  }
  g_free(keys);
  g_free(keyvals);
  return found ? std::string(1, found) : std::string();
}

Keystroke keystroke(const GdkEventKey* e, const WindowImpl::Press& press) {
  Keystroke k;
  k.keyval = e->keyval;
  k.keycode = e->hardware_keycode;
  k.press = press.number;
  k.repeat = press.repeat;
  if (gunichar c = gdk_keyval_to_unicode(e->keyval)) {
    char buf[8];
    k.text.assign(buf, static_cast<std::size_t>(g_unichar_to_utf8(c, buf)));
  }
  k.latin = latin_letter(e);
  if (e->state & GDK_SHIFT_MASK) k.modifiers |= 1;
  if (e->state & GDK_CONTROL_MASK) k.modifiers |= 2;
  if (e->state & GDK_MOD1_MASK) k.modifiers |= 4;
  if (e->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) k.modifiers |= 8;
  return k;
}

bool from_display(const WindowImpl& w, const GdkEventKey* e) {
  return w.app_.from_display == reinterpret_cast<const GdkEvent*>(e);
}

gboolean on_key_press(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  auto& pending = w->pending_presses_;
  w->on_its_way_.reset();
  if (!from_display(*w, e)) {
    // A press the page's web view gives back: seen once already, and on_key let it through then.
    // Of presses alike in time and key, the oldest.
    auto back = std::find_if(pending.begin(), pending.end(), [&](const WindowImpl::Press& p) { return p.is(e); });
    if (back == pending.end()) return FALSE;
    w->on_its_way_ = *back;
    pending.erase(pending.begin(), back + 1);
    return FALSE;
  }
  // With detectable auto-repeat a held key sends presses without releases between them.
  const WindowImpl::Press press{++w->app_.last_press, e->time, e->hardware_keycode,
                                !w->app_.keys_down.insert(e->hardware_keycode).second};
  if (w->on_key && w->on_key(*w, keystroke(e, press))) return TRUE;
  pending.push_back(press);
  if (pending.size() > WindowImpl::kPendingPresses) pending.pop_front();
  w->on_its_way_ = press;
  return FALSE;
}

// After the window's own handling: the page and the focused widget had the press and left it.
gboolean on_key_left(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // One this window never saw arrive is taken for a repeat: nothing acts on it.
  WindowImpl::Press press;
  if (w->on_its_way_ && w->on_its_way_->is(e)) {
    press = *w->on_its_way_;
    // A press that went to no page (the focus was elsewhere) comes here at once.
    std::erase_if(w->pending_presses_, [&](const WindowImpl::Press& p) { return p.number == press.number; });
  }
  w->on_its_way_.reset();
  if (!w->on_key_unclaimed) return FALSE;
  return w->on_key_unclaimed(*w, keystroke(e, press)) ? TRUE : FALSE;
}

gboolean on_key_release(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // A release the web view gives back may come after the key was pressed again.
  if (from_display(*w, e)) w->app_.keys_down.erase(e->hardware_keycode);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  // Keys let go while another program had the keyboard are up; keys pressed there and still
  // down are down: the server knows.
  if (auto down = x11_keys_down()) static_cast<WindowImpl*>(data)->app_.keys_down = std::move(*down);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  w->sync_chrome();
  if (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) w->end_minimize_request_wait();
  if ((e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && w->on_fullscreen)
    w->on_fullscreen(*w, (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  static_cast<WindowImpl*>(data)->load_changed(event);
}

// The band of a window that has shown no page yet: a press moves the window.
gboolean on_band_press(GtkWidget* band, GdkEventButton* e, gpointer) {
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return TRUE;
  GtkWidget* top = gtk_widget_get_toplevel(band);
  if (GTK_IS_WINDOW(top))
    gtk_window_begin_move_drag(GTK_WINDOW(top), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  return TRUE;
}

void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer data) { static_cast<WindowImpl*>(data)->page_moved(); }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<WindowImpl*>(data)->page_died(reason);
}

gboolean on_view_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  // A load the user or the navigation filter stopped, or one replaced by the next, failed
  // nowhere.
  if (error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
    return FALSE;
  std::string why = error && error->message ? error->message : "unknown error";
  return w->on_load_failed && uri && w->on_load_failed(*w, uri, why) ? TRUE : FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (w->on_new_window && uri) w->on_new_window(*w, uri);
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = req && webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (w->on_new_window) w->on_new_window(*w, uri);
    return TRUE;
  }
  bool allowed = w->allow_navigation ? w->allow_navigation(*w, uri) : w->ours(uri);
  if (!allowed) {
    // Never the query or the fragment: they may carry a token.
    auto url = common::url::parse(uri);
    std::string shown = url ? common::url::redacted(*url) : uri.substr(0, uri.find_first_of("?#"));
    common::log::warn("shell", "refused to navigate {} to {}", w->label(), common::escape_control(shown));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

WindowImpl::WindowImpl(App::Impl& app, const WindowConfig& config)
    : app_(app), config_(config), pacing_(builtin::kPageDiskBytes) {
  window_ = gtk_application_window_new(app.gtk);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  bool undecorated = false;
  if (config.frame != Frame::System) {
    if (gdk_screen_is_composited(gtk_widget_get_screen(window_))) {
      // A title bar of our own that is never shown: the window manager then draws no frame,
      // while GTK keeps the resizing edges in the shadow it draws.
      GtkWidget* empty = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
      gtk_widget_set_no_show_all(empty, TRUE);
      gtk_window_set_titlebar(GTK_WINDOW(window_), empty);
    } else {
      // Without a compositor GTK would draw a solid frame in place of the shadow, larger than
      // the inner size: no frame at all, and the page reaches the edge.
      gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
      undecorated = true;
    }
  }
  auto [width, height] = fit_to_screen(config.width, config.height, config.min_width, config.min_height);
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  if (config.position) gtk_window_move(GTK_WINDOW(window_), config.position->x, config.position->y);
  else gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry g{};
    g.min_width = config.min_width;
    g.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (config.bridge) {
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
    g_signal_connect(ucm, (std::string("script-message-received::") + kHandler).c_str(),
                     G_CALLBACK(on_script_message), this);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A page kept for going back would come back with its calls still waiting, and their answers
  // went with the page it was: back and forward load the page again.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!config.user_agent.empty()) webkit_settings_set_user_agent(settings, config.user_agent.c_str());
  chrome::watch_presses(GTK_WIDGET(view_));  // the page's drag regions move the window from the press
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The page, and under it the bar that says when it came back.
  stack_ = gtk_stack_new();
  gtk_stack_set_homogeneous(GTK_STACK(stack_), FALSE);  // the panel never sizes the page
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(stack_), GTK_WIDGET(view_));
  notice_ = lost_page::notice();
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(page), stack_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(page), notice_.bar, FALSE, FALSE, 0);
  gtk_box_pack_end(GTK_BOX(box_), page, TRUE, TRUE, 0);
  if (config.frame == Frame::Overlay || undecorated) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), box_);
    if (config.frame == Frame::Overlay) {
      if (config.loading_sign) add_loading_sign(GTK_OVERLAY(overlay));
      buttons_ = chrome::button_bar(config.buttons, *this);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons_);
      // Presses pass through the bar to the page, but for those on its buttons.
      gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), buttons_, TRUE);
      gtk_widget_show_all(buttons_);
      gtk_widget_set_no_show_all(buttons_, TRUE);
    }
    if (undecorated) edges_ = chrome::add_resize_edges(GTK_WINDOW(window_), GTK_OVERLAY(overlay));
    gtk_container_add(GTK_CONTAINER(window_), overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window_), box_);
  }
  if (config.background) {
    (void)set_background(*config.background);
  } else {
    theme_background_ = true;
    follow_theme_background();
    g_signal_connect_swapped(window_, "style-updated", G_CALLBACK(+[](WindowImpl* w) { w->follow_theme_background(); }),
                             this);
  }
  if (config.bridge) {
    watch_file_drops(GTK_WIDGET(view_), [this](const std::string& payload, std::function<void(bool)> taken) {
      if (taken) emit_asking("shell:drag-drop", payload, std::move(taken));
      else (void)emit("shell:drag-drop", payload);
    });
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect_after(window_, "key-press-event", G_CALLBACK(on_key_left), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(on_key_release), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_view_load_failed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);

  first_uri_ = config.page;
  if (first_uri_.find("://") == std::string::npos) first_uri_ = app.config.scheme + "://app/" + first_uri_;
  // The load runs from here, for the sign and the limit: the engine may take seconds to say
  // that it began (its processes start first), and a load it never begins still ends.
  begin_load(first_uri_);
  first_load_ = true;
  sync_loading_sign();
  load(first_uri_);
}

WindowImpl::~WindowImpl() {
  end_minimize_wait();
  end_follow_kept();
  end_load_limit();
  end_paced();
  // A script's answer still on its way finds the view gone (see run_script).
  g_object_set_data(G_OBJECT(view_), kViewGone, GINT_TO_POINTER(1));
  unwatch_file_drops(GTK_WIDGET(view_));
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(css_);
}

void WindowImpl::minimize_or_hide(std::chrono::milliseconds within, std::function<void()> hidden) {
  end_minimize_wait();
  if (!gtk_widget_get_visible(window_) || minimized()) return;
  // Without a window manager that minimises, a window left up would only look as if the
  // request went unheard.
  if (!x11_may_minimize(gtk_widget_get_window(window_))) {
    hide_in_place();
    if (hidden) hidden();
    return;
  }
  gtk_window_iconify(GTK_WINDOW(window_));
  minimize_refused_ = std::move(hidden);
  auto expired = +[](gpointer data) -> gboolean {
    auto* w = static_cast<WindowImpl*>(data);
    w->minimize_wait_ = 0;
    auto hidden = std::move(w->minimize_refused_);
    w->minimize_refused_ = nullptr;
    // The manager's answer may have reached the server and not yet the loop: the server has it.
    if (!w->minimized() && !x11_iconic(gtk_widget_get_window(w->window_))) {
      w->hide_in_place();
      if (hidden) hidden();
    }
    return G_SOURCE_REMOVE;
  };
  minimize_wait_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, within.count())), expired, this);
}

void WindowImpl::show_minimized_or_hide(std::chrono::milliseconds within, std::function<void()> hidden,
                                        std::function<void()> kept) {
  if (gtk_widget_get_visible(window_)) return minimize_or_hide(within, std::move(hidden));
  end_minimize_wait();
  gtk_widget_realize(window_);
  if (!x11_may_minimize(gtk_widget_get_window(window_))) {
    if (hidden) hidden();
    return;
  }
  // Asked for before the map, the window maps minimised; it is neither raised nor focused.
  gtk_window_iconify(GTK_WINDOW(window_));
  gtk_widget_show_all(window_);
  sync_chrome();
  start_refused_ = std::move(hidden);
  start_kept_ = std::move(kept);
  auto expired = +[](gpointer data) -> gboolean {
    auto* w = static_cast<WindowImpl*>(data);
    w->start_wait_ = 0;
    auto hidden = std::move(w->start_refused_);
    auto kept = std::move(w->start_kept_);
    w->start_refused_ = nullptr;
    w->start_kept_ = nullptr;
    // A manager that took the window in answered (minimised, or up where it ignores the
    // request); with none, the window is up on the screen as if nothing had been asked.
    if (!x11_managed(gtk_widget_get_window(w->window_))) {
      w->hide_in_place();
      if (hidden) hidden();
    } else if (kept) {
      kept();
    }
    return G_SOURCE_REMOVE;
  };
  start_wait_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, within.count())), expired, this);
}

void WindowImpl::new_page() {
  // The bar speaks of the document that came back: another one has replaced it.
  told_at_.reset();
  lost_page::dismiss(notice_);
  end_follow_kept();
  builtin::PageId ended = page_;
  page_ = ++app_.last_page;
  // The page's line goes before the shares of its answers come back: a share given back
  // starts the next call of a line still there.
  app_.end_page(config_.label, ended);
  end_paced();
  if (on_page_gone) on_page_gone(*this);
}

void WindowImpl::given() {
  revival_.given();
  reviving_.reset();
  told_at_.reset();
  lost_page::dismiss(notice_);
  end_follow_kept();
  gtk_stack_set_visible_child(GTK_STACK(stack_), GTK_WIDGET(view_));
}

void WindowImpl::page_died(WebKitWebProcessTerminationReason reason) {
  if (process_ended_) return;
  new_page();
  std::string uri = this->uri();
  if (uri.empty()) uri = first_uri_;
  const std::string cause = lost_page::cause(reason);
  kept_ = page_keeps ? page_keeps(*this) : std::vector<PageKept>();
  // Never the page's address: it may carry a token.
  if (revival_.died(common::clock::monotonic_now())) {
    common::log::warn("shell", "loading the page of {} again: {}", config_.label, cause);
    load(uri);
    reviving_ = reason;
    return;
  }
  const std::size_t deaths = revival_.deaths();
  common::log::warn("shell",
                    "not loading the page of {} again until asked: it stopped in {} of its last {} loads, the last "
                    "time because {}",
                    config_.label, deaths, revival_.loads(), cause);
  lost_uri_ = std::move(uri);
  if (!gone_.root) {
    gone_ = lost_page::panel(
        GTK_WINDOW(window_),
        [this] {
          common::log::info("shell", "loading the page of {} again as asked", config_.label);
          revival_.restart();
          load(lost_uri_);
        },
        [this] {
          common::log::info("shell", "Quit chosen in the window of {}, whose page could not be loaded again",
                            config_.label);
          if (on_quit) on_quit(*this);
          else app_.self.exit(0);
        });
    gtk_container_add(GTK_CONTAINER(stack_), gone_.root);
  }
  gtk_label_set_text(GTK_LABEL(gone_.text),
                     lost_page::gone_words(deaths, revival_.loads(), reason, lost_page::joined(kept_)).c_str());
  // The panel speaks alone: a bar left from an earlier death would say the page is back.
  told_at_.reset();
  lost_page::dismiss(notice_);
  gtk_stack_set_visible_child(GTK_STACK(stack_), gone_.root);
  gtk_widget_grab_focus(gone_.reload);
}

void WindowImpl::page_finished() {
  revival_.finished(common::clock::monotonic_now());
  if (!reviving_) return;
  // Named as the page comes back, not as it went: what the program kept may have ended between
  // the two (a restart answered, a pairing approved).
  if (page_keeps) kept_ = page_keeps(*this);
  lost_page::tell(notice_, lost_page::back_words(*reviving_, lost_page::joined(kept_)));
  told_at_ = uri();
  told_reason_ = *reviving_;
  reviving_.reset();
  end_follow_kept();
  if (kept_.empty()) return;
  // What the bar names is followed while it stands: a report sent, a schedule saved or a
  // pairing called off since is named no more, and the bar goes once it names nothing.
  auto again = +[](gpointer data) -> gboolean {
    auto* w = static_cast<WindowImpl*>(data);
    if (!w->told_at_ || !gtk_widget_get_visible(w->notice_.bar) || !w->page_keeps) {
      w->follow_kept_ = 0;
      return G_SOURCE_REMOVE;
    }
    // Named as told while it is kept, whatever it has become since (a report being written
    // that is now held).
    const std::vector<PageKept> still = w->page_keeps(*w);
    std::vector<PageKept> now;
    for (const auto& told : w->kept_)
      if (std::any_of(still.begin(), still.end(), [&](const PageKept& k) { return k.key == told.key; })) now.push_back(told);
    if (now.empty()) {
      w->told_at_.reset();
      lost_page::dismiss(w->notice_);
      w->follow_kept_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (now.size() != w->kept_.size()) {
      w->kept_ = std::move(now);
      lost_page::tell(w->notice_, lost_page::back_words(w->told_reason_, lost_page::joined(w->kept_)));
    }
    return G_SOURCE_CONTINUE;
  };
  follow_kept_ = g_timeout_add(kFollowKeptMs, again, this);
}

void WindowImpl::end_follow_kept() {
  if (follow_kept_) g_source_remove(follow_kept_);
  follow_kept_ = 0;
}

constexpr int kBandHeight = 52;   // the page's header, under the window buttons
constexpr int kButtonPitch = 32;  // from one window button to the next

void WindowImpl::add_loading_sign(GtkOverlay* overlay) {
  band_ = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(band_), FALSE);
  gtk_widget_set_size_request(band_, -1, kBandHeight);
  gtk_widget_set_valign(band_, GTK_ALIGN_START);
  gtk_widget_add_events(band_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(band_, "button-press-event", G_CALLBACK(on_band_press), nullptr);
  gtk_overlay_add_overlay(overlay, band_);
  gtk_widget_set_no_show_all(band_, TRUE);
  gtk_widget_show(band_);
  // On a disc of the theme's colour, as the window buttons are, so that it shows on any page.
  spinner_ = gtk_spinner_new();
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "spinner { background-color: @theme_bg_color; border-radius: 50%; }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(spinner_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_overlay_add_overlay(overlay, spinner_);
  gtk_overlay_set_overlay_pass_through(overlay, spinner_, TRUE);
  gtk_widget_set_no_show_all(spinner_, TRUE);
  sync_loading_sign();
}

void WindowImpl::sync_loading_sign() {
  if (!spinner_) return;
  gtk_widget_set_visible(band_, !shown_page_);
  if (!loading_) {
    gtk_spinner_stop(GTK_SPINNER(spinner_));
    gtk_widget_hide(spinner_);
    return;
  }
  if (!shown_page_) {
    // Nothing else in the window yet: in its middle.
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(spinner_, 0);
    gtk_widget_set_margin_top(spinner_, 0);
    gtk_widget_set_size_request(spinner_, 40, 40);
  } else {
    // Over the page that stays until the next one shows: beside the window buttons.
    gtk_widget_set_halign(spinner_, GTK_ALIGN_START);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_START);
    gtk_widget_set_margin_start(spinner_, config_.buttons.x + 3 * kButtonPitch);
    gtk_widget_set_margin_top(spinner_, config_.buttons.y);
    gtk_widget_set_size_request(spinner_, 24, 24);
  }
  gtk_spinner_start(GTK_SPINNER(spinner_));
  gtk_widget_show(spinner_);
}

void WindowImpl::load_changed(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // The window's first load has run, and counted, since the window began.
      if (std::exchange(first_load_, false)) {
        committed_ = false;
        loading_uri_ = uri();
      } else {
        begin_load(uri());
      }
      break;
    case WEBKIT_LOAD_REDIRECTED:
      loading_uri_ = uri();
      break;
    case WEBKIT_LOAD_COMMITTED:
      committed_ = true;
      end_load_limit();
      new_page();
      break;
    case WEBKIT_LOAD_FINISHED:
      loading_ = false;
      end_load_limit();
      // A load that failed before its page began to show leaves the window as it was.
      if (committed_) shown_page_ = true;
      page_finished();
      break;
  }
  sync_loading_sign();
}

void WindowImpl::begin_load(std::string uri) {
  loading_ = true;
  committed_ = false;
  loading_uri_ = std::move(uri);
  end_load_limit();
  if (config_.load_limit.count() > 0)
    load_limit_ = g_timeout_add(static_cast<guint>(config_.load_limit.count()),
                                +[](gpointer data) -> gboolean {
                                  auto* w = static_cast<WindowImpl*>(data);
                                  w->load_limit_ = 0;
                                  w->load_timed_out();
                                  return G_SOURCE_REMOVE;
                                },
                                this);
}

void WindowImpl::load_timed_out() {
  const std::string failed = loading_uri_;
  const auto seconds = std::max<std::int64_t>(1, (config_.load_limit.count() + 500) / 1000);
  // A stopped load is a cancelled one, which fails nowhere: the failure is the time-out's.
  webkit_web_view_stop_loading(view_);
  if (on_load_failed && !failed.empty())
    (void)on_load_failed(*this, failed, common::format("it did not answer within {} seconds", seconds));
}

void WindowImpl::page_moved() {
  if (!told_at_ || uri() == *told_at_) return;
  told_at_.reset();
  lost_page::dismiss(notice_);
}

void WindowImpl::hand_paced(PacedAnswer a, std::shared_ptr<void> held) {
  const std::size_t bytes = a.json.size();
  send_paced(pacing_.add(std::move(a), bytes, std::move(held)));
}

void WindowImpl::taken(std::uint64_t number) { send_paced(pacing_.taken(number)); }

void WindowImpl::send_paced(Pacing<PacedAnswer>::Handing handing) {
  for (auto& [a, number] : handing) answer(a.id, a.ok, a.json, number);
}

void WindowImpl::end_paced() { (void)pacing_.end(); }

void WindowImpl::sync_chrome() {
  GdkWindow* w = gtk_widget_get_window(window_);
  int state = w ? gdk_window_get_state(w) : 0;
  bool full = state & GDK_WINDOW_STATE_FULLSCREEN;
  if (buttons_) gtk_widget_set_visible(buttons_, !full);
  chrome::show_edges(edges_, !full && !(state & GDK_WINDOW_STATE_MAXIMIZED));
}

bool WindowImpl::ours(std::string_view uri) const { return scheme_of(uri) == app_.config.scheme; }

bool WindowImpl::may_call_builtin() const { return config_.bridge && (app_.config.permit || ours(uri())); }

common::Status<std::string> WindowImpl::set_background(Rgba c) {
  std::string css = common::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
  GError* err = nullptr;
  if (!gtk_css_provider_load_from_data(css_, css.c_str(), -1, &err)) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return common::err(m);
  }
  GdkRGBA rgba = to_gdk(c);
  webkit_web_view_set_background_color(view_, &rgba);
  theme_background_ = false;
  return common::ok;
}

void WindowImpl::follow_theme_background() {
  if (!theme_background_) return;
  GdkRGBA c{1, 1, 1, 1};
  if (!gtk_style_context_lookup_color(gtk_widget_get_style_context(window_), "theme_bg_color", &c)) c = {1, 1, 1, 1};
  c.alpha = 1;
  webkit_web_view_set_background_color(view_, &c);
}

namespace {

// A GVariant string of `text`, which must be UTF-8 without NUL: an invalid piece becomes U+FFFD.
GVariant* utf8_variant(std::string_view text) {
  const auto n = static_cast<gssize>(text.size());
  return g_variant_new_take_string(g_utf8_validate(text.data(), n, nullptr) ? g_strndup(text.data(), text.size())
                                                                            : g_utf8_make_valid(text.data(), n));
}

// The one way text reaches the page: a call of the function `body` with the named texts as its
// arguments. The engine only reads the arguments (it takes no reference of its own, and leaves
// a floating one floating), so what is made for it is owned here and freed once it was handed.
void call_page(WebKitWebView* view, const char* body,
               std::initializer_list<std::pair<const char*, std::string_view>> texts,
               GAsyncReadyCallback done = nullptr, gpointer data = nullptr) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  for (const auto& [name, text] : texts) g_variant_dict_insert_value(&dict, name, utf8_variant(text));
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(view, body, -1, args, nullptr, nullptr, nullptr, done, data);
  g_variant_unref(args);
}

// A paced answer's word that the page took it: its function returned.
struct TakenWatch {
  std::weak_ptr<WindowImpl> window;
  builtin::PageId page;
  std::uint64_t number;
};

}  // namespace

void WindowImpl::answer(const std::string& id, bool ok, const std::string& json, std::uint64_t number) {
  // The number goes back as the page gave it, inside the text: a GVariant string would end
  // it at a NUL.
  std::string envelope = "{\"id\":";
  common::json::write_string(envelope, id);
  envelope += ok ? ",\"ok\":" : ",\"error\":";
  envelope.reserve(envelope.size() + json.size() + 1);
  envelope += json;
  envelope += '}';
  GAsyncReadyCallback done = nullptr;
  TakenWatch* watch = nullptr;
  if (number) {
    watch = new TakenWatch{weak_from_this(), page_, number};
    done = [](GObject* source, GAsyncResult* res, gpointer data) {
      std::unique_ptr<TakenWatch> w(static_cast<TakenWatch*>(data));
      GError* err = nullptr;
      // Whatever the function did with it (it may have thrown), the page's process has the
      // answer and let go of it.
      if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err))
        g_object_unref(v);
      if (err) g_error_free(err);
      auto win = w->window.lock();
      if (win && win->page_ == w->page) win->taken(w->number);
    };
  }
  call_page(view_, kAnswerBody, {{"text", envelope}}, done, watch);
}

common::Status<std::string> WindowImpl::emit(std::string_view event, std::string_view payload_json) {
  if (!config_.bridge || !ours(uri())) return common::err(std::string("the page of ") + config_.label + " is not ours");
  call_page(view_, kEmitBody, {{"name", event}, {"payload", payload_json}});
  return common::ok;
}

void WindowImpl::emit_asking(std::string_view event, std::string_view payload_json, std::function<void(bool)> taken) {
  if (!config_.bridge || !ours(uri())) return taken(false);
  auto* holder = new std::function<void(bool)>(std::move(taken));
  call_page(
      view_, kEmitAskingBody, {{"name", event}, {"payload", payload_json}},
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> cb(static_cast<std::function<void(bool)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        bool yes = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        (*cb)(yes);
      },
      holder);
}

void WindowImpl::run_script(std::string_view body, std::string_view args_json,
                            std::function<void(common::Result<std::string, std::string>)> done) {
  // Named arguments arrive as one JSON text the body parses itself.
  std::string wrapped = "const args = JSON.parse(__args);\n" + std::string(body);
  wrapped = "return JSON.stringify(await (async () => {" + wrapped + "})());";
  auto* holder = new std::function<void(common::Result<std::string, std::string>)>(std::move(done));
  call_page(
      view_, wrapped.c_str(), {{"__args", args_json}},
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(common::Result<std::string, std::string>)>> cb(
            static_cast<std::function<void(common::Result<std::string, std::string>)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          std::string m = err ? err->message : "script failed";
          // Unless the script itself failed, an answer that finds its view gone says nothing
          // of the page: it had the script, and only its answer was lost.
          if (g_object_get_data(source, kViewGone) &&
              !(err && g_error_matches(err, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED)))
            m = std::string(kScriptWindowGone);
          if (err) g_error_free(err);
          (*cb)(common::err(m));
          return;
        }
        std::string out = jsc_value_is_string(v) ? to_std(jsc_value_to_string(v)) : "null";
        g_object_unref(v);
        (*cb)(std::move(out));
      },
      holder);
}

// ---------------------------------------------------------------- scheme

void App::Impl::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<App::Impl*>(data)->serve(request);
}

void App::Impl::serve(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (method && std::strcmp(method, "POST") == 0 && path.rfind(kInvokePrefix, 0) == 0) {
    WindowImpl* w = by_view(webkit_uri_scheme_request_get_web_view(request));
    if (!w || !w->may_call()) return fail_request(request, 403, "not allowed");
    return invoke_bytes(request, *w, path.substr(std::strlen(kInvokePrefix)));
  }
  auto served = serve_path(config.assets, path);
  if (!served) return fail_request(request, 404, "not found");
  finish_request(request, 200, served->content_type, std::move(served->bytes));
}

void App::Impl::invoke_bytes(WebKitURISchemeRequest* request, WindowImpl& w, std::string name) {
  std::string body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
      if (body.size() > kMaxBody) {
        g_object_unref(in);
        return fail_request(request, 413, "the request body is too large");
      }
    }
    g_object_unref(in);
  }
  if (!self.on_command) return fail_request(request, 500, "no command handler");
  g_object_ref(request);
  Reply r([request](bool ok, std::string json) {
    auto deliver = [request, ok, json = std::move(json)]() mutable {
      if (ok) {
        finish_request(request, 200, "application/json", std::move(json));
      } else {
        // A failure's body is the error's text itself.
        auto v = common::json::parse(json);
        finish_request(request, 400, "text/plain; charset=utf-8", v && v->is_string() ? v->as_string() : json);
      }
      g_object_unref(request);
    };
    if (on_main_thread()) deliver();
    else post_to_main(std::move(deliver));
  });
  self.on_command(Call{w.label(), std::move(name), Bytes{std::move(body)}, std::move(r)});
}

// ---------------------------------------------------------------- portal (appearance)

void App::Impl::on_portal_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  if (std::strcmp(signal, "SettingChanged") != 0) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (ns && key && std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0 &&
      value) {
    GVariant* inner = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value) : g_variant_ref(value);
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
      guint32 v = g_variant_get_uint32(inner);
      self->system_dark = v == 1 ? std::optional<bool>(true) : v == 2 ? std::optional<bool>(false) : std::nullopt;
      self->apply_theme();
      if (self->self.on_system_theme) self->self.on_system_theme(self->self, self->system_dark.value_or(false));
    }
    g_variant_unref(inner);
  }
  if (value) g_variant_unref(value);
}

void App::Impl::start_portal() {
  GError* err = nullptr;
  portal = g_dbus_proxy_new_for_bus_sync(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                                         "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                         "org.freedesktop.portal.Settings", nullptr, &err);
  if (!portal) {
    if (err) g_error_free(err);
    return;
  }
  g_signal_connect(portal, "g-signal", G_CALLBACK(on_portal_signal), this);
  GVariant* r = g_dbus_proxy_call_sync(portal, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
  if (!r) {
    if (err) g_error_free(err);
    return;
  }
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    guint32 n = g_variant_get_uint32(v);
    system_dark = n == 1 ? std::optional<bool>(true) : n == 2 ? std::optional<bool>(false) : std::nullopt;
  }
  if (v) g_variant_unref(v);
  g_variant_unref(r);
}

// ---------------------------------------------------------------- lifecycle

void App::Impl::on_startup(GApplication*, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  detail::open_main_queue();
  gdk_event_handler_set(
      +[](GdkEvent* e, gpointer data) {
        auto* self = static_cast<App::Impl*>(data);
        const GdkEvent* outer = std::exchange(self->from_display, e);
        gtk_main_do_event(e);
        self->from_display = outer;
      },
      self, nullptr);
  if (self->config.stay_without_windows) g_application_hold(G_APPLICATION(self->gtk));  // the exit is explicit
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, self->config.scheme.c_str(), on_scheme, self, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, self->config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, self->config.scheme.c_str());

  self->count_displays();
  if (GdkDisplay* d = gdk_display_get_default()) {
    auto recount = +[](GdkDisplay*, GdkMonitor*, gpointer p) { static_cast<App::Impl*>(p)->count_displays(); };
    g_signal_connect(d, "monitor-added", G_CALLBACK(recount), self);
    g_signal_connect(d, "monitor-removed", G_CALLBACK(recount), self);
  }
  self->start_portal();
  self->apply_theme();
  const auto& icon = self->config.icon_rgba;
  int side = self->config.icon_size;
  if (side > 0 && icon.size() == static_cast<std::size_t>(side) * side * 4) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pb);  // the pixels stay in the config, which outlives the loop
    g_object_unref(pb);
  }
  for (const auto& wc : self->config.windows) self->windows[wc.label] = std::make_shared<WindowImpl>(*self, wc);
  for (const auto& wc : self->config.windows)
    if (wc.visible) self->windows[wc.label]->show();
  g_unix_signal_add(SIGTERM, +[](gpointer p) -> gboolean {
    static_cast<App::Impl*>(p)->stop_signal("SIGTERM");
    return G_SOURCE_CONTINUE;
  }, self);
  g_unix_signal_add(SIGINT, +[](gpointer p) -> gboolean {
    static_cast<App::Impl*>(p)->stop_signal("SIGINT");
    return G_SOURCE_CONTINUE;
  }, self);
}

// The program ends on the first signal as it ends from its own menu, finishing what it must
// first; a second one ends it at once.
void App::Impl::stop_signal(const char* name) {
  if (setup_done && !setup_failed && self.on_stop_signal && !std::exchange(stop_asked, true))
    self.on_stop_signal(self, name);
  else
    self.exit(0);
}

int App::Impl::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  Launch launch;
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  for (gint i = 0; i < argc; ++i) launch.argv.emplace_back(argv[i]);
  g_strfreev(argv);
  if (const gchar* cwd = g_application_command_line_get_cwd(cl)) launch.cwd = cwd;
  if (g_application_command_line_get_is_remote(cl)) {
    if (self->self.on_second_instance) self->self.on_second_instance(self->self, launch);
    return 0;
  }
  if (self->setup_done) return 0;
  self->setup_done = true;
  auto fail = [self](const char* prefix, const std::string& error) {
    std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
    self->setup_failed = true;
    self->exit_code = 1;
    g_application_quit(G_APPLICATION(self->gtk));
    return 1;
  };
  if (self->self.on_init) {
    auto r = self->self.on_init(self->self);
    if (!r) return fail(("error while running " + self->config.name + ": ").c_str(), r.error());
  }
  if (self->self.on_setup) {
    auto r = self->self.on_setup(self->self, launch);
    if (!r) return fail("Failed to setup app: ", r.error());
  }
  return 0;
}

void App::Impl::on_open(GApplication*, GFile** files, gint n, gchar*, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  std::vector<std::string> uris;
  for (gint i = 0; i < n; ++i) uris.push_back(to_std(g_file_get_uri(files[i])));
  {
    std::lock_guard lock(self->links_mu);
    self->links = uris;
  }
  // Before the setup step the list is all there is: the setup step reads it.
  if (self->setup_done && self->self.on_open) self->self.on_open(self->self, uris);
}

void App::Impl::on_shutdown(GApplication*, gpointer data) {
  auto* self = static_cast<App::Impl*>(data);
  if (self->setup_done && !self->setup_failed && self->self.on_exit) self->self.on_exit(self->self);
  // What the pages made goes while GTK is still up.
  if (self->builtin_host) {
    self->builtin_host->window_menus.clear();
    self->builtin_host->trays.clear();
    // Disk calls not started yet never run, and their pages hear so while they are still up.
    std::vector<builtin::PageId> pages;
    for (const auto& [page, _] : self->builtin_host->disk_lines) pages.push_back(page);
    for (auto page : pages) builtin::drop_disk_calls(*self->builtin_host, page, "the application is shutting down");
  }
  self->resources = builtin::Resources();
  self->windows.clear();
  if (self->portal) g_object_unref(self->portal);
  self->portal = nullptr;
  if (self->notify_ready) notify_uninit();
}

App::App(AppConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}
App::~App() = default;

int App::run(int argc, char** argv) {
  // Children never see our display connection or sockets; GLib's own fds are close-on-exec.
  impl_->gtk = gtk_application_new(impl_->config.id.c_str(),
                                   static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN));
  g_signal_connect(impl_->gtk, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->gtk, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
  g_signal_connect(impl_->gtk, "shutdown", G_CALLBACK(Impl::on_shutdown), impl_.get());
  g_signal_connect(impl_->gtk, "open", G_CALLBACK(Impl::on_open), impl_.get());
  int status = g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
  detail::close_main_queue();
  g_object_unref(impl_->gtk);
  impl_->gtk = nullptr;
  if (status != 0) return status;
  return impl_->exit_code.load();
}

void App::exit(int code) {
  Impl* impl = impl_.get();
  post_to_main([impl, code] {
    impl->exit_code = code;
    if (impl->gtk) g_application_quit(G_APPLICATION(impl->gtk));
  });
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

common::Result<std::shared_ptr<Window>, std::string> App::open_window(const WindowConfig& config) {
  if (impl_->windows.count(config.label)) return common::err("a window " + config.label + " exists already");
  auto w = std::make_shared<WindowImpl>(*impl_, config);
  impl_->windows[config.label] = w;
  w->show();
  return std::shared_ptr<Window>(w);
}

void App::close_window(const Window& window) {
  auto it = impl_->windows.find(window.label());
  if (it == impl_->windows.end() || it->second.get() != &window) return;
  std::string label = it->first;
  auto keep = it->second;  // destroyed after the hook, outside the registry
  impl_->windows.erase(it);
  impl_->end_page(label, keep->page_);
  if (on_window_destroyed) on_window_destroyed(*this, label);
}

std::shared_ptr<void> App::hold() {
  GApplication* app = G_APPLICATION(impl_->gtk);
  auto take = [app] { g_application_hold(app); };
  if (on_main_thread()) take();
  else post_to_main(take);
  return std::shared_ptr<void>(nullptr, [app](void*) {
    auto release = [app] { g_application_release(app); };
    if (on_main_thread()) release();
    else post_to_main(release);
  });
}

std::optional<std::vector<std::string>> App::opened_links() const {
  std::lock_guard lock(impl_->links_mu);
  return impl_->links;
}

void App::emit(std::string_view event, std::string_view payload_json) {
  for (auto& [_, w] : impl_->windows) (void)w->emit(event, payload_json);
}

common::Status<std::string> App::notify(std::string_view title, std::string_view body) {
  if (!impl_->notify_ready) {
    if (!notify_init(impl_->config.name.c_str())) return common::err(std::string("the notification service is unavailable"));
    impl_->notify_ready = true;
  }
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* err = nullptr;
  bool shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string m = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return common::err(m);
  }
  return common::ok;
}

void App::set_forced_theme(std::optional<bool> dark) {
  impl_->forced_dark = dark;
  impl_->apply_theme();
}

unsigned App::inhibit_idle(std::string_view reason) {
  if (!impl_->gtk) return 0;
  // Without a session manager or portal (a bare X session) the session's hold is refused
  // (0); the X server's own screen saver is held off all the same.
  unsigned session = gtk_application_inhibit(impl_->gtk, nullptr, GTK_APPLICATION_INHIBIT_IDLE, std::string(reason).c_str());
  bool x = x11_suspend_screen_saver(true);
  if (!session && !x) return 0;
  unsigned cookie = ++impl_->last_hold;
  impl_->holds[cookie] = Impl::Hold{session, x};
  return cookie;
}

void App::uninhibit(unsigned cookie) {
  auto it = impl_->holds.find(cookie);
  if (it == impl_->holds.end()) return;
  if (impl_->gtk && it->second.session) gtk_application_uninhibit(impl_->gtk, it->second.session);
  if (it->second.x) x11_suspend_screen_saver(false);
  impl_->holds.erase(it);
}

bool App::declare_activity() { return x11_reset_screen_saver(); }

App::PageHoldings App::page_holdings() const {
  PageHoldings h;
  h.objects = impl_->resources.size();
  h.bytes = impl_->resources.bytes();
  if (const auto& host = impl_->builtin_host) {
    h.objects += host->listeners.size();
    h.answer_bytes = builtin::untaken_bytes(*host);
    for (const auto& [_, line] : host->disk_lines) h.disk_running += line.running;
  }
  return h;
}

std::uint64_t App::disk_tasks_run() const {
  const auto& host = impl_->builtin_host;
  return host && host->disk ? host->disk->ran() : 0;
}

std::optional<bool> App::forced_theme() const { return impl_->forced_dark; }
bool App::draws_dark() const { return impl_->forced_dark ? *impl_->forced_dark : impl_->system_dark.value_or(false); }
std::optional<bool> App::system_prefers_dark() const { return impl_->system_dark; }

const AppConfig& App::config() const { return impl_->config; }

std::optional<std::size_t> App::display_count() const {
  long n = impl_->displays.load();
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<std::filesystem::path> App::data_dir() const {
  const char* home = g_get_home_dir();
  const char* data = g_get_user_data_dir();
  if (!data || !*data || !home || !*home) return std::nullopt;
  return std::filesystem::path(data) / impl_->config.id;
}

std::filesystem::path App::log_dir() const {
  auto d = data_dir();
  return d ? *d / "logs" : std::filesystem::temp_directory_path() / impl_->config.id / "logs";
}

}  // namespace shell
