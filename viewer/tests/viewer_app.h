// The viewer as a whole for its tests, on a private X server with openbox and a private
// session bus: the fixture starts vellmar-kavro-viewer in a network namespace of the test's
// own, where an HTTPS server of the test answers for the service (service_sandbox.h) with one
// page for every address, and reads what the viewer did from its log, the X window list and
// the screen. Pictures go to <build>/artifacts.
#pragma once

#include <gtest/gtest.h>
// Xlib's macros (None, Bool) after gtest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "service_sandbox.h"
#include "viewer/tools/png.h"
#include "testing/child/child.h"
#include "testing/child/descendants.h"
#include "testing/x11/gui_session.h"
#include "testing/x11/wm_state.h"

namespace viewer_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
inline const std::string P = "https://kavro.vellmar.app";

// Started with the test's output and error; ends with the test, also when that is killed.
inline pid_t spawn(const std::vector<std::string>& args, int err = STDERR_FILENO) {
  try {
    return vellmar::testing::child::spawn(args, {.out = STDOUT_FILENO, .err = err});
  } catch (const std::exception&) {
    return -1;
  }
}

// The exit status, or none when it has not ended within `limit` (with no limit: now).
inline std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// The general bound: what a busy machine may take to deliver what a quiet one gives at once
// (a sanitized web engine's start, a window manager's answer). It only costs time when the
// condition never comes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

struct Viewer : ::testing::Test {
  std::unique_ptr<vellmar::testing::x11::GuiSession> session;
  std::unique_ptr<viewer_test::ServiceSandbox> service;
  fs::path dir;
  pid_t viewer = -1;
  bool serve_pages = true;     // off: the service's hosts answer nothing
  bool window_manager = true;  // off: no window manager runs

  void SetUp() override {
    std::string why;
    if (!viewer_test::ServiceSandbox::available(&why)) GTEST_SKIP() << "no network namespaces here: " << why;
    // Room for a whole run of the cascade.
    session = std::make_unique<vellmar::testing::x11::GuiSession>(
        vellmar::testing::x11::GuiSessionOptions{.width = 2400, .height = 1800, .window_manager = window_manager});
    dir = session->dir();
    // The page every address of the service shows: it reports what reaches it by navigating
    // to foreign addresses, which the navigation filter refuses and the log names. Under
    // /kavro/mute/ it refuses to be told that its window closes.
    std::ofstream(dir / "page.html") << R"HTML(<!doctype html><html><body style="margin:0;background:rgb(40,160,90)">
<a id="l" target="_blank" href="https://example.com/foreign?q=1#f"
   style="position:fixed;left:0;top:0;width:100%;height:100%;display:block;color:transparent">link</a>
<script>
if (location.pathname.startsWith('/kavro/mute/'))
  window.dispatchEvent = () => { throw new Error('the page refused the event'); };
// Under /kavro/min/ a click anywhere asks the shell to minimise the window.
if (location.pathname.startsWith('/kavro/min/'))
  addEventListener('click', (e) => {
    e.preventDefault();
    window.webkit.messageHandlers.vellmar.postMessage({cmd: 'shell:window.minimize', args: {}}).catch(() => {});
  }, true);
// Under /kavro/top/ a row of buttons along the top edge, 40 px each from x 0, at y 28 to 46,
// a shade darker than the page: a click on one reports its number. Below them a drag region,
// x 160 to 560 at y 60 to 100, moves the window as a page's header does: a press starts a
// move, a double press maximises or restores. A pressed button or region turns yellow.
if (location.pathname.startsWith('/kavro/top/')) {
  const style = document.createElement('style');
  style.textContent = 'button:active, #r:active { background: rgb(230,200,60) !important; }';
  document.head.appendChild(style);
  for (let i = 0; i < 60; ++i) {
    const b = document.createElement('button');
    b.id = 't' + i;
    b.style.cssText = 'position:fixed;top:28px;width:40px;height:18px;margin:0;padding:0;border:0;z-index:1;' +
                      'background:rgb(30,120,70);border-right:1px solid rgb(40,160,90);left:' + (40 * i) + 'px';
    b.onclick = () => { location.href = 'https://example.com/top/' + i; };
    document.body.appendChild(b);
  }
  const r = document.createElement('div');
  r.id = 'r';
  r.textContent = 'drag region';
  r.style.cssText = 'position:fixed;left:160px;top:60px;width:400px;height:40px;z-index:1;-webkit-user-select:none;' +
                    'background:rgb(20,80,140);color:white;font:16px sans-serif;line-height:40px;text-align:center';
  r.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const cmd = e.detail === 2 ? 'shell:window.internal_toggle_maximize' : 'shell:window.start_dragging';
    window.webkit.messageHandlers.vellmar.postMessage({cmd, args: {}}).catch(() => {});
  });
  document.body.appendChild(r);
  // The server hears of every press, release, click and double click of the page's, and of
  // every move with a button held, at once: /beacon/<type>/<target>/<x>/<y>/<buttons>.
  for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'mousemove'])
    addEventListener(type, (e) => {
      if (type === 'mousemove' && !e.buttons) return;
      const beacon = new XMLHttpRequest();
      const path = ['/beacon', type, e.target.id || e.target.tagName, e.clientX, e.clientY, e.buttons];
      beacon.open('GET', path.join('/'), false);
      try { beacon.send(); } catch (e) {}
    }, true);
}
addEventListener('load', () => {
  // What the page may call of the shell rides on the ready report.
  const bridge = window.webkit.messageHandlers.vellmar;
  Promise.all(['shell:window.is_maximized', 'shell:window.set_title', 'own_command'].map((cmd) =>
    bridge.postMessage({cmd, args: {}}).then((r) => cmd + '=' + r, () => cmd + '=refused')))
    .then((parts) => {
      location.href = 'https://example.com/ready/' + parts.join('&');
      // Under /kavro/frozen/ the page then freezes for good in a script that never returns, and
      // says so first.
      if (location.pathname.startsWith('/kavro/frozen/'))
        setTimeout(() => {
          const r = new XMLHttpRequest();
          r.open('GET', '/beacon/frozen' + location.pathname, false);
          try { r.send(); } catch (e) {}
          for (;;) {}
        }, 300);
    });
});
// Under /kavro/slowkeys/ every key press keeps the page busy for 300 ms: a key pressed with it
// or soon after comes to the page before it has given the first back.
if (location.pathname.startsWith('/kavro/slowkeys/'))
  document.addEventListener('keydown', () => { for (const end = Date.now() + 300; Date.now() < end;) {} });
addEventListener('vellmar:close', () => {
  // The server records a request at once: the page had the event, whatever then becomes of its
  // window. Under /kavro/busy/ the listener runs on for 400 ms and then records its end; under
  // /kavro/hung/ it never returns: it records after three seconds that it would have let go by
  // then, and spins on.
  const beacon = (kind) => {
    const r = new XMLHttpRequest();
    r.open('GET', '/beacon/' + kind + location.pathname, false);
    try { r.send(); } catch (e) {}
  };
  beacon('close');
  if (location.pathname.startsWith('/kavro/busy/')) {
    for (const end = Date.now() + 400; Date.now() < end;) {}
    beacon('closed');
  }
  if (location.pathname.startsWith('/kavro/hung/')) {
    for (const end = Date.now() + 3000; Date.now() < end;) {}
    beacon('closed');
    for (;;) {}
  }
  location.href = 'https://example.com/closing';
});
// Under /kavro/keep/ the page takes Control with Q, W and M itself, and says so.
if (location.pathname.startsWith('/kavro/keep/'))
  document.addEventListener('keydown', (e) => {
    if (!e.ctrlKey || !['KeyQ', 'KeyW', 'KeyM'].includes(e.code)) return;
    e.preventDefault();
    const r = new XMLHttpRequest();
    r.open('GET', '/beacon/kept/' + e.code, false);
    try { r.send(); } catch (e) {}
  });
window.__vellmarNativeKey = (code, flag) => { location.href = 'https://example.com/key/' + code + '/' + flag; };
document.addEventListener('keydown', (e) => {
  // Letters only: a report for the modifier itself would cut the key's report short.
  if (e.code.startsWith('Key')) location.href = 'https://example.com/keydown/' + e.code;
});
</script></body></html>)HTML";
    service = std::make_unique<viewer_test::ServiceSandbox>(dir / "service");
    if (serve_pages) service->serve(dir / "page.html");
    // A recording link opener in the desktop's place: the system's is never reached.
    session->tool("opener", "#!/bin/sh\necho \"$*\" >> '" + (dir / "opened").string() + "'\n");
    display_ = session->x().connect();
  }

  void TearDown() override {
    if (viewer > 0 && !wait_for(viewer, 0ms)) {
      kill(viewer, SIGTERM);
      if (!wait_for(viewer, 60s)) {
        kill(viewer, SIGKILL);
        wait_for(viewer, 60s);
      }
    }
    service.reset();
    session.reset();
  }

  static std::string binary() {
    const char* bin = std::getenv("VELLMAR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/vellmar-kavro-viewer";
  }
  // The viewer, inside the service's namespace, where the recording opener is laid over the
  // desktop's opener, and the X server's own socket folder over /tmp/.X11-unix: out of the
  // test's network namespace the server's abstract socket is out of reach, and the shared
  // file there may be another test's server by now. The namespace's mounts are its own, so
  // the machine's opener and sockets stay.
  std::vector<std::string> inside(std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c",
                               "/bin/mount --bind \"$0\" /usr/bin/xdg-open && /bin/mount --bind \"$1\" /tmp/.X11-unix && "
                               "shift && exec \"$@\"",
                               (session->bin() / "opener").native(), session->x().socket_dir().native()});
    return service->wrap(args);
  }
  // The viewer's test settings ("NAME=value"), for the starts from then on.
  std::vector<std::string> settings;
  pid_t start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), binary());
    if (!settings.empty()) {
      args.insert(args.begin(), settings.begin(), settings.end());
      args.insert(args.begin(), "/usr/bin/env");
    }
    return spawn(inside(args));
  }
  std::string log() {
    std::ifstream in(session->data_home() / "app.vellmar.kavro.viewer" / "logs" / "vellmar-kavro-viewer.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  // The page has loaded and runs its script.
  bool page_ready() { return eventually([&] { return logged("to https://example.com/ready"); }); }
  std::size_t count(const std::string& text) {
    std::string l = log();
    std::size_t n = 0;
    for (auto p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }

  // The program's mapped windows, bottom to top, as the X server has them (no window manager
  // need keep a list).
  std::vector<Window> shown() {
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });  // a window may go meanwhile
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, kids[i], &name) && name && std::string(name) == "vellmar kavro" && viewable(kids[i]))
        out.push_back(kids[i]);
      if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return out;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }
  // Managed client windows, oldest first.
  std::vector<Window> clients() {
    Atom a = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(display_, DefaultRootWindow(display_), a, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after,
                       &data);
    std::vector<Window> out;
    for (unsigned long i = 0; i < n; ++i) out.push_back(reinterpret_cast<unsigned long*>(data)[i]);
    if (data) XFree(data);
    return out;
  }
  std::pair<int, int> position(Window w) {
    int x0 = 0, y0 = 0;
    Window child;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x0, &y0, &child);
    return {x0, y0};
  }
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
  }
  int dbus_open(const std::string& link) {
    pid_t p = spawn({"gdbus", "call", "--session", "--dest", "app.vellmar.kavro.viewer", "--object-path",
                     "/app/vellmar/kavro/viewer", "--method", "org.freedesktop.Application.Open", "['" + link + "']",
                     "{}"});
    return wait_for(p, 60s).value_or(-1);
  }

  // Asks the window manager to add (or remove) one or two states of the window's, as a pager
  // would.
  void wm_state(Window w, bool on, const char* state, const char* also = nullptr) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // add or remove
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, state, False));
    e.xclient.data.l[2] = also ? static_cast<long>(XInternAtom(display_, also, False)) : 0;
    e.xclient.data.l[3] = 1;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
  }
  // Asks the window manager to give the window the keyboard, as a click on it would (without
  // the click), and waits until it has.
  bool activate(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(display_);
    return eventually([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(display_, &focus, &revert);
      for (Window f = focus; f && f != DefaultRootWindow(display_);) {
        if (f == w) return true;
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, f, &root, &parent, &kids, &n)) return false;
        if (kids) XFree(kids);
        f = parent;
      }
      return false;
    });
  }
  void fullscreen(Window w, bool on = true) { wm_state(w, on, "_NET_WM_STATE_FULLSCREEN"); }
  // The viewer's own process (the one that runs `binary()`) under the started one, which may
  // be the namespace's launcher; -1 when there is none.
  pid_t program_pid() const {
    using vellmar::testing::child::parent_of;
    std::error_code ec;
    const auto program = fs::canonical(binary(), ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code exe_ec;
      if (fs::read_symlink(e.path() / "exe", exe_ec) != program) continue;
      for (pid_t p = std::stoi(name); p > 1; p = parent_of(p))
        if (p == viewer) return std::stoi(name);
    }
    return -1;
  }
  void keys(std::initializer_list<KeySym> held_then_pressed) {
    std::vector<KeyCode> codes;
    for (KeySym k : held_then_pressed) codes.push_back(XKeysymToKeycode(display_, k));
    for (KeyCode c : codes) XTestFakeKeyEvent(display_, c, True, 0);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, 0);
    XFlush(display_);
  }
  void click(int x0, int y0) {
    XTestFakeMotionEvent(display_, -1, x0, y0, 0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }
  // A press at (x0, y0) carried to (x1, y1) in steps with the button held, then let go once
  // `reached` holds (or after the general minute). The window manager may take up a move or resize only
  // after some of the steps on a loaded machine: the pointer goes on stirring at the end, so
  // the last of its positions is what counts. `at_once`: the press and a third of the way
  // reach the server together, as from a quick hand, before a page could answer the press.
  void drag(int x0, int y0, int x1, int y1, const std::function<bool()>& reached, bool at_once = false) {
    auto to = [&](int x, int y) {
      XTestFakeMotionEvent(display_, -1, x, y, 0);
      XFlush(display_);
    };
    to(x0, y0);
    XTestFakeButtonEvent(display_, 1, True, 0);
    if (at_once) XTestFakeMotionEvent(display_, -1, x0 + (x1 - x0) / 3, y0 + (y1 - y0) / 3, 0);
    XFlush(display_);
    std::this_thread::sleep_for(150ms);
    for (int i = at_once ? 4 : 1; i <= 10; ++i) {
      to(x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
      std::this_thread::sleep_for(30ms);
    }
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!reached() && std::chrono::steady_clock::now() < end) {
      to(x1 - 1, y1 - 1);
      to(x1, y1);
      std::this_thread::sleep_for(100ms);
    }
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
  }
  // Both clicks reach the server together: the toolkit counts a second press as a double
  // one only while its own timer from the first runs, and on a loaded machine a pause
  // between the two may outlast it.
  void double_click(int x0, int y0) {
    XTestFakeMotionEvent(display_, -1, x0, y0, 0);
    for (int i = 0; i < 2; ++i) {
      XTestFakeButtonEvent(display_, 1, True, 0);
      XTestFakeButtonEvent(display_, 1, False, 0);
    }
    XFlush(display_);
  }
  // Double presses until the window is maximised (`want`) or restored. A loaded machine may let
  // one double click go by as two clicks, so it gets a second try; a region that swallows the
  // second press or toggles twice fails every try.
  bool double_click_to(Window w, int x0, int y0, bool want) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      double_click(x0, y0);
      if (eventually([&] { return in_state(w, "_NET_WM_STATE_MAXIMIZED_VERT") == want; })) return true;
    }
    return false;
  }
  // The window's place and inner size on the screen.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Box& b) {
      return out << b.x << "," << b.y << " " << b.width << "x" << b.height;
    }
  };
  Box box(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    auto [x0, y0] = position(w);
    return {x0, y0, a.width, a.height};
  }
  // Asks the window manager for an inner size, and waits until the window has it (a failed
  // check when it never does).
  Box resize(Window w, int width, int height) {
    XResizeWindow(display_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
    EXPECT_TRUE(eventually([&] { Box b = box(w); return b.width == width && b.height == height; }))
        << "the window never got " << width << "x" << height << ": " << box(w);
    return settled(w);
  }
  // The box once it has held still for half a second (the last one after the general minute).
  Box settled(Window w) {
    Box last = box(w);
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(500ms);
      Box now = box(w);
      if (now == last) return now;
      last = now;
    }
    return last;
  }
  // Whether the window buttons are drawn: the close button's rim, left of its centre, is not
  // the page's colour.
  bool buttons_drawn(Window w, unsigned long page) {
    auto [x0, y0] = position(w);
    auto px = pixels(x0 + 17 + 1, y0 + 26 + 12, 1, 1);
    return !px.empty() && px[0] != page;
  }
  // The requests whose path starts with `prefix`, in order.
  std::vector<std::string> requested(const std::string& prefix) {
    std::ifstream in(dir / "service" / "requests");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  std::size_t requests(const std::string& path) {
    std::ifstream in(dir / "service" / "requests");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == path;
    return n;
  }
  std::string opened() {
    std::ifstream in(dir / "opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<long> cardinals(Window w, const char* name) {
    return vellmar::testing::x11::cardinals(display_, w, name);
  }
  bool in_state(Window w, const char* state) { return vellmar::testing::x11::in_state(display_, w, state); }
  // The pixels of a box of the screen, 0xRRGGBB row by row.
  std::vector<unsigned long> pixels(int x0, int y0, int width, int height) {
    std::vector<unsigned long> out;
    XImage* img = XGetImage(display_, DefaultRootWindow(display_), x0, y0, width, height, AllPlanes, ZPixmap);
    if (!img) return out;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(XGetPixel(img, x, y) & 0xffffff);
    XDestroyImage(img);
    return out;
  }
  // The window as a picture in <build>/artifacts.
  void shot(Window w, const std::string& name) { shot(box(w), name); }
  // A box of the screen as a picture in <build>/artifacts.
  void shot(const Box& b, const std::string& name) {
    auto px = pixels(b.x, b.y, b.width, b.height);
    std::vector<std::uint8_t> rgba;
    for (auto p : px) rgba.insert(rgba.end(), {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), 255});
    const fs::path out = fs::path(binary()).parent_path().parent_path() / "artifacts";
    fs::create_directories(out);
    if (!px.empty()) std::ofstream(out / name, std::ios::binary) << png::encode(b.width, b.height, rgba);
  }

  Display* display_ = nullptr;
};

// Nothing answers for the service.
struct ViewerOffline : Viewer {
  void SetUp() override {
    serve_pages = false;
    Viewer::SetUp();
  }
};

// No window manager runs: the windows are the program's alone to place and show.
struct ViewerBare : Viewer {
  void SetUp() override {
    window_manager = false;
    Viewer::SetUp();
  }
};

}  // namespace viewer_test
