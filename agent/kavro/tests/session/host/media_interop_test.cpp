// The machine's side of a live session as a viewer sees it, end to end: `vellmar-kavro run`
// under Xvfb with a private PulseAudio server, the loopback room and an aiortc viewer in a
// network namespace of its own. Typing and clicks reach an X client, a tone played on the
// machine is heard by the viewer, and text and a picture cross the clipboard both ways
// (xclip is the independent owner and reader on the machine's side).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "audio/pulse_server.h"
#include "common/base64.h"
#include "cursor/tracker.h"
#include "media_session.h"
// Last: Xlib defines macros (Status, Bool, None) that the other headers would trip on.
#include "testing/x11/xvfb.h"
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using common::json::Value;
using media_session::Lines;
using media_session::str;
namespace x11 = vellmar::testing::x11;
using Bytes = std::vector<uint8_t>;

// A window over the whole screen that holds the focus and keeps what it is sent: the
// text its key presses type and where each button went down.
class Recorder {
 public:
  struct Click {
    unsigned button;
    int x, y;
    bool operator==(const Click&) const = default;
  };

  explicit Recorder(x11::Xvfb& server) : d_(server.connect()) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | ButtonPressMask;
    w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, server.width(), server.height(), 0, CopyFromParent,
                       InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d_, w_);
    XSync(d_, False);  // no window manager: mapped (and so focusable) once the server has it
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }

  // Takes the events until `done` holds or `limit` passes.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == KeyPress) {
          char buf[16];
          KeySym sym;
          const int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
          typed.append(buf, std::size_t(std::max(n, 0)));
        } else if (e.type == ButtonPress) {
          clicks.push_back({e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root});
        }
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  std::string typed;
  std::vector<Click> clicks;

 private:
  Display* d_;
  Window w_;
};

// A command's standard output (its input and errors on /dev/null), through `timeout`.
Bytes output_of(const std::string& command) {
  Bytes out;
  FILE* f = ::popen(("timeout 10 " + command + " 2>/dev/null </dev/null").c_str(), "r");
  if (!f) return out;
  uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  ::pclose(f);
  return out;
}

// A picture of noise (so that it does not shrink) as a PNG file.
Bytes noise_png(uint32_t w, uint32_t h, unsigned seed) {
  cursor::CursorImage img;
  img.width = w;
  img.height = h;
  std::mt19937 g(seed);
  img.pixels.resize(std::size_t(w) * h * 4);
  for (auto& p : img.pixels) p = uint8_t(g());
  return cursor::encode_png(img);
}

std::string b64(const Bytes& b) { return common::base64::encode_std(std::string(b.begin(), b.end())); }
Bytes unb64(const std::string& s) {
  auto d = common::base64::decode_std(s);
  return d ? Bytes(d->begin(), d->end()) : Bytes();
}

Value key(const char* code, bool down) { return Value::object().set("t", "k").set("code", code).set("down", down); }
Value button(uint64_t b, bool down) { return Value::object().set("t", "b").set("button", b).set("down", down); }

class MediaSession : public media_session::Fixture {
 protected:
  // Sends an order to the viewer and waits for its "done".
  bool order(rtc_interop::Child& v, Lines& out, Value o) {
    const std::string op = str(o, "op");
    const std::size_t from = out.lines.size();
    v.write_line(common::json::write(o));
    return out.wait([&](const Value& l) { return str(l, "type") == "done" && str(l, "op") == op; }, 30s, from);
  }
};

TEST_F(MediaSession, TypingClicksSoundAndClipboardReachTheOtherSide) {
  vellmar::testing::pulse::Server sound;  // the streamer inherits PULSE_SERVER
  x11::Xvfb display(320, 240);
  display.export_display();  // for xclip
  Recorder recorder(display);
  auto host = streamer(display.display());
  Lines events{*host, {}};
  ASSERT_NE(events.type("ready", 60s), nullptr) << events.transcript() << log();
  auto v = viewer("media_viewer.py", "v1");
  Lines said{*v, {}};
  ASSERT_NE(said.type("ready", 90s), nullptr) << said.transcript() << events.transcript() << log();

  // Typing and clicking: "hi!" with a held Shift, a main and a secondary click at
  // (0.25, 0.5) of 320×240.
  Value records = Value::array();
  records.push(Value::object().set("t", "m").set("x", 0.25).set("y", 0.5));
  for (uint64_t b : {0, 2}) records.push(button(b, true)).push(button(b, false));
  for (const char* k : {"KeyH", "KeyI"}) records.push(key(k, true)).push(key(k, false));
  records.push(key("ShiftLeft", true)).push(key("Digit1", true)).push(key("Digit1", false));
  records.push(key("ShiftLeft", false));
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "input").set("records", std::move(records))));
  const std::vector<Recorder::Click> want_clicks = {{1, 80, 120}, {3, 80, 120}};
  EXPECT_TRUE(recorder.wait([&] { return recorder.typed.size() >= 3 && recorder.clicks.size() >= 2; }, 30s))
      << log();
  EXPECT_EQ(recorder.typed, "hi!");
  EXPECT_EQ(recorder.clicks, want_clicks);

  // The viewer's text, then a picture large enough to be reported, on the machine's clipboard.
  const std::string text = "from the viewer \xe2\x9c\x93";
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "clip").set("fmt", "text").set("seq", 1).set(
                                  "data", b64(Bytes(text.begin(), text.end())))));
  Bytes pasted;
  for (int i = 0; i < 100 && std::string(pasted.begin(), pasted.end()) != text; ++i, std::this_thread::sleep_for(200ms))
    pasted = output_of("xclip -selection clipboard -t UTF8_STRING -o");
  EXPECT_EQ(std::string(pasted.begin(), pasted.end()), text) << log();
  const Bytes to_host = noise_png(140, 130, 1);
  ASSERT_GT(to_host.size(), 65'536u);
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "clip").set("fmt", "png").set("seq", 2).set("data", b64(to_host))));
  for (int i = 0; i < 100 && pasted != to_host; ++i, std::this_thread::sleep_for(200ms))
    pasted = output_of("xclip -selection clipboard -t image/png -o");
  EXPECT_EQ(pasted.size(), to_host.size());
  EXPECT_TRUE(pasted == to_host) << log();

  // Copies made on the machine reach the viewer whole.
  const std::string file = sound.dir() + "/copied";
  const std::string copied = "copied on the machine \xc3\xa9";
  std::ofstream(file, std::ios::binary) << copied;
  ASSERT_EQ(std::system(("xclip -selection clipboard -t UTF8_STRING -i " + file + " >/dev/null 2>&1").c_str()), 0);
  const Value* clip = said.wait([](const Value& l) { return str(l, "type") == "clip" && str(l, "fmt") == "text"; }, 30s);
  ASSERT_NE(clip, nullptr) << said.transcript() << log();
  const Bytes got_text = unb64(str(*clip, "data"));
  EXPECT_EQ(std::string(got_text.begin(), got_text.end()), copied);
  const Bytes to_viewer = noise_png(150, 150, 2);
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(to_viewer.data()), std::streamsize(to_viewer.size()));
  }
  ASSERT_EQ(std::system(("xclip -selection clipboard -t image/png -i " + file + " >/dev/null 2>&1").c_str()), 0);
  clip = said.wait([](const Value& l) { return str(l, "type") == "clip" && str(l, "fmt") == "png"; }, 30s);
  ASSERT_NE(clip, nullptr) << said.transcript() << log();
  EXPECT_TRUE(unb64(str(*clip, "data")) == to_viewer);
  for (const char* reason : {"clipboard_to_host", "clipboard_to_viewer"})
    EXPECT_NE(events.wait([&](const Value& l) { return str(l, "kind") == "clipboard_audit" && str(l, "reason") == reason; },
                          10s),
              nullptr)
        << reason << "\n" << events.transcript();

  // A tone played on the machine, decoded by the viewer: its pitch and level per channel.
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "listen")));
  const std::string tone = sound.dir() + "/tone.raw";
  vellmar::testing::pulse::write_tone(tone, 3);
  const pid_t player = sound.play(tone);
  int status = 0;
  for (int i = 0; i < 300 && ::waitpid(player, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
  const std::size_t from = said.lines.size();
  v->write_line(R"({"op":"analyse"})");
  const Value* heard = said.type("audio", 30s, from);
  ASSERT_NE(heard, nullptr) << said.transcript();
  const std::string heard_text = common::json::write(*heard);
  for (const auto& [side, hz, peak] : {std::tuple{"left", 440.0, 0.5}, std::tuple{"right", 1000.0, 0.25}}) {
    const Value* c = heard->get(side);
    ASSERT_NE(c, nullptr) << heard_text;
    EXPECT_GE(*c->get("ms")->as_u64(), 500u) << heard_text;
    EXPECT_NEAR(*c->get("hz")->as_f64(), hz, 5) << heard_text;
    const double rms = peak / std::sqrt(2.0) * 32767;
    EXPECT_NEAR(*c->get("rms")->as_f64(), rms, 0.15 * rms) << heard_text;
  }

  v->write_line(R"({"op":"bye"})");
  const Value* report = said.type("report", 30s);
  ASSERT_NE(report, nullptr) << said.transcript();
  EXPECT_TRUE(report->get("error")->is_null()) << common::json::write(*report);
  EXPECT_GT(*report->get("videoFrames")->as_u64(), 0u) << common::json::write(*report);
  ASSERT_NE(events.type("viewer_left", 30s), nullptr) << events.transcript() << log();
  host->write_line(R"({"type":"kill"})");
  const Value* exiting = events.type("exiting", 30s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
}

}  // namespace
