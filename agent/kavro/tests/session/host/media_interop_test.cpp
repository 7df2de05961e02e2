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
#include "testing/setup/setup.h"
// Last (it includes Xlib, whose macros the other headers would trip on).
#include "live_session.h"
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using common::json::Value;
using live_session::env;

std::string str(const Value& v, std::string_view key) {
  const Value* m = v.get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// A child's JSON lines, read as they come and all kept.
struct Lines {
  rtc_interop::Child& child;
  std::vector<Value> lines;

  // The first line from index `from` on that `match` accepts, waiting for more up to
  // `limit`; nullptr on time-out or when the child's output ended.
  const Value* wait(const std::function<bool(const Value&)>& match, std::chrono::milliseconds limit,
                    std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i])) return &lines[i];
      from = lines.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || child.eof()) return nullptr;
      pollfd p{child.out_fd(), POLLIN, 0};
      if (::poll(&p, 1, int(std::min<long>(left.count(), 100))) <= 0) continue;
      for (auto& l : child.read_lines())
        if (auto v = common::json::parse(l)) lines.push_back(std::move(*v));
    }
  }
  const Value* type(std::string_view t, std::chrono::milliseconds limit, std::size_t from = 0) {
    return wait([&](const Value& v) { return str(v, "type") == t; }, limit, from);
  }
  std::string transcript() const {
    std::string out;
    for (const auto& v : lines) out += common::json::write(v) + "\n";
    return out;
  }
};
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

// Waits until the machine's clipboard offers `want` as `target` (read with xclip), at most
// the general minute.
bool pasted(const std::string& target, const Bytes& want) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms))
    if (output_of("xclip -selection clipboard -t " + target + " -o") == want) return true;
  return false;
}

// Another application on the machine (xclip) copies `content` as `target`.
bool copy_on_machine(const std::string& dir, const Bytes& content, const std::string& target) {
  const std::string file = dir + "/copied";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  }
  return std::system(("xclip -selection clipboard -t " + target + " -i " + file + " >/dev/null 2>&1").c_str()) == 0;
}

// What each channel of a tone heard by a viewer has to be: 440 Hz at half scale on the
// left and 1000 Hz at a quarter on the right (the tone of pulse::write_tone).
void expect_the_tone(const Value& heard, double hz_within) {
  const std::string text = common::json::write(heard);
  for (const auto& [side, hz, peak] : {std::tuple{"left", 440.0, 0.5}, std::tuple{"right", 1000.0, 0.25}}) {
    const Value* c = heard.get(side);
    ASSERT_TRUE(c && c->is_object()) << text;
    EXPECT_NEAR(*c->get("hz")->as_f64(), hz, hz_within) << side << ": " << text;
    const double rms = peak / std::sqrt(2.0) * 32767;
    EXPECT_NEAR(*c->get("rms")->as_f64(), rms, 0.15 * rms) << side << ": " << text;
  }
}

// A picture of 73 KB to the machine and one of 90 KB from it: both over the 64 KiB that
// the clipboard reports to the management service, and several chunks long.
const Bytes kToHostPng = noise_png(140, 130, 1);
const Bytes kToViewerPng = noise_png(150, 150, 2);
const std::string kToHostText = "from the viewer \xe2\x9c\x93";
const std::string kToViewerText = "copied on the machine \xc3\xa9";

class MediaSession : public live_session::LiveSession {
 protected:
  // Sends an order to the aiortc viewer and waits for its "done" (the general minute, as every
  // wait here for what a busy machine delivers late).
  bool order(rtc_interop::Child& v, Lines& out, Value o) {
    const std::string op = str(o, "op");
    const std::size_t from = out.lines.size();
    v.write_line(common::json::write(o));
    return out.wait([&](const Value& l) { return str(l, "type") == "done" && str(l, "op") == op; }, 60s, from);
  }
  // Both large clipboards were reported to the management service.
  static void expect_audits(Lines& events) {
    for (const char* reason : {"clipboard_to_host", "clipboard_to_viewer"})
      EXPECT_NE(events.wait([&](const Value& l) { return str(l, "kind") == "clipboard_audit" && str(l, "reason") == reason; },
                            60s),
                nullptr)
          << reason << "\n" << events.transcript();
  }
};

TEST_F(MediaSession, TypingClicksSoundAndClipboardReachTheOtherSide) {
  vellmar::testing::pulse::Server sound;  // the streamer inherits PULSE_SERVER
  x11::Xvfb display(320, 240);
  display.export_display();  // for xclip
  Recorder recorder(display);
  auto host = streamer(display);
  Lines events{*host, {}};
  ASSERT_NE(events.type("ready", 60s), nullptr) << events.transcript() << log();
  auto v = media_viewer("v1");
  Lines said{*v, {}};
  ASSERT_NE(said.type("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();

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
  EXPECT_TRUE(recorder.wait([&] { return recorder.typed.size() >= 3 && recorder.clicks.size() >= 2; }, 60s))
      << log();
  EXPECT_EQ(recorder.typed, "hi!");
  EXPECT_EQ(recorder.clicks, want_clicks);

  // The viewer's text and picture on the machine's clipboard, then copies made on the
  // machine reach the viewer whole.
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "clip").set("fmt", "text").set("seq", 1).set(
                                  "data", b64(Bytes(kToHostText.begin(), kToHostText.end())))));
  EXPECT_TRUE(pasted("UTF8_STRING", Bytes(kToHostText.begin(), kToHostText.end()))) << log();
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "clip").set("fmt", "png").set("seq", 2).set("data", b64(kToHostPng))));
  EXPECT_TRUE(pasted("image/png", kToHostPng)) << log();
  ASSERT_TRUE(copy_on_machine(sound.dir(), Bytes(kToViewerText.begin(), kToViewerText.end()), "UTF8_STRING"));
  const Value* clip = said.wait([](const Value& l) { return str(l, "type") == "clip" && str(l, "fmt") == "text"; }, 60s);
  ASSERT_NE(clip, nullptr) << said.transcript() << log();
  const Bytes got_text = unb64(str(*clip, "data"));
  EXPECT_EQ(std::string(got_text.begin(), got_text.end()), kToViewerText);
  ASSERT_TRUE(copy_on_machine(sound.dir(), kToViewerPng, "image/png"));
  clip = said.wait([](const Value& l) { return str(l, "type") == "clip" && str(l, "fmt") == "png"; }, 60s);
  ASSERT_NE(clip, nullptr) << said.transcript() << log();
  EXPECT_TRUE(unb64(str(*clip, "data")) == kToViewerPng);
  expect_audits(events);

  // A tone played on the machine, decoded by the viewer: its pitch and level per channel.
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "listen")));
  const std::string tone = sound.dir() + "/tone.raw";
  vellmar::testing::pulse::write_tone(tone, 3);
  const pid_t player = sound.play(tone);
  int status = 0;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       ::waitpid(player, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  const std::size_t from = said.lines.size();
  v->write_line(R"({"op":"analyse"})");
  const Value* heard = said.type("audio", 60s, from);
  ASSERT_NE(heard, nullptr) << said.transcript();
  for (const char* side : {"left", "right"})
    EXPECT_GE(*heard->get(side)->get("ms")->as_u64(), 500u) << common::json::write(*heard);
  expect_the_tone(*heard, 5);

  v->write_line(R"({"op":"bye"})");
  const Value* report = said.type("report", 60s);
  ASSERT_NE(report, nullptr) << said.transcript();
  EXPECT_TRUE(report->get("error")->is_null()) << common::json::write(*report);
  EXPECT_GT(*report->get("videoFrames")->as_u64(), 0u) << common::json::write(*report);
  ASSERT_NE(events.type("viewer_left", 60s), nullptr) << events.transcript() << log();
  host->write_line(R"({"type":"kill"})");
  const Value* exiting = events.type("exiting", 60s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
}

// The "to-host" chunks of one clipboard transfer, as a viewer page writes them.
std::vector<Value> clip_records(const char* fmt, uint64_t seq, const Bytes& data) {
  const std::size_t chunks = std::max<std::size_t>(1, (data.size() + 16383) / 16384);
  std::vector<Value> out;
  for (std::size_t i = 0; i < chunks; ++i) {
    const Bytes part(data.begin() + std::ptrdiff_t(i * 16384),
                     data.begin() + std::ptrdiff_t(std::min(data.size(), (i + 1) * 16384)));
    out.push_back(Value::object()
                      .set("t", "clip").set("dir", "to-host").set("fmt", fmt).set("seq", seq)
                      .set("chunk", uint64_t(i)).set("chunks", uint64_t(chunks))
                      .set("totalBytes", uint64_t(data.size())).set("data", b64(part)));
  }
  return out;
}

// In the page: the sound element's track through a channel splitter into two analysers,
// read every 100 ms until each channel has `want` readings within 10 % of its loudest and
// at least `floor` loud (a loaded machine makes the browser stretch or conceal some of the
// sound, which smears a few windows; the sound may also arrive late, and the page's timers
// fire less often), or `bound_ms` has passed: a busy machine makes the measurement slower,
// not shorter. Per channel, over the loud readings, the medians of the level (as 16-bit
// samples), of the strongest frequency (bins of 1.5 Hz) and of how far 1000 Hz lies below
// 440 Hz (dB).
std::string analyse_sound_js(int want, double floor, int bound_ms) {
  return R"((async () => {
    const stream = document.getElementById('sound').srcObject;
    if (!stream) return { error: 'no sound track' };
    const ctx = new AudioContext({ sampleRate: 48000 });
    await ctx.resume();
    const source = ctx.createMediaStreamSource(stream);
    const split = ctx.createChannelSplitter(2);
    source.connect(split);
    const sides = [0, 1].map((i) => {
      const a = ctx.createAnalyser();
      a.fftSize = 32768;
      a.smoothingTimeConstant = 0;
      split.connect(a, i);
      return a;
    });
    const readings = [[], []];
    const loud = (rs) => {
      const loudest = Math.max(...rs.map((r) => r.rms));
      return rs.filter((r) => r.rms >= 0.9 * loudest);
    };
    const want = )" + std::to_string(want) + R"(, floor = )" + std::to_string(floor) + R"(;
    const heard = (rs) => rs.length && Math.max(...rs.map((r) => r.rms)) >= floor && loud(rs).length >= want;
    const end = performance.now() + )" + std::to_string(bound_ms) + R"(;
    while (performance.now() < end && !readings.every(heard)) {
      await new Promise((r) => setTimeout(r, 100));
      sides.forEach((a, i) => {
        const t = new Float32Array(a.fftSize);
        a.getFloatTimeDomainData(t);
        let sum = 0;
        for (const v of t) sum += v * v;
        const f = new Float32Array(a.frequencyBinCount);
        a.getFloatFrequencyData(f);
        let k = 1;
        for (let j = 1; j < f.length; ++j) if (f[j] > f[k]) k = j;
        const near = (hz) => {
          const c = Math.round(hz * a.fftSize / ctx.sampleRate);
          return Math.max(...f.slice(c - 2, c + 3));
        };
        readings[i].push({ rms: Math.sqrt(sum / t.length) * 32767, hz: k * ctx.sampleRate / a.fftSize,
                           below: near(440) - near(1000) });
      });
    }
    await ctx.close();
    const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];
    const summary = (rs) => {
      const l = loud(rs);
      return { rms: median(l.map((r) => r.rms)), hz: median(l.map((r) => r.hz)),
               below: median(l.map((r) => r.below)), readings: l.length };
    };
    return { left: summary(readings[0]), right: summary(readings[1]) };
  })())";
}

// The same road from headless Chromium: the viewer page of testing/viewer-page, driven by
// testing/browser/session_viewer.js with real mouse clicks and key presses; the tone is
// measured with WebAudio on the page's sound element, the clipboard goes over the page's
// control channel.
TEST_F(MediaSession, TheViewerPageClicksTypesHearsAndShares) {
  namespace setup = vellmar::testing::setup;
  if (auto missing = setup::missing(setup::kBrowserDriver); !missing.empty()) GTEST_FAIL() << missing;
  const std::string src = env("VELLMAR_SOURCE_DIR");
  ns_->default_route(link_.a.address());  // Chromium offers host candidates only on that interface
  vellmar::testing::pulse::Server sound;
  x11::Xvfb display(320, 240);
  display.export_display();
  Recorder recorder(display);
  auto host = streamer(display);
  Lines events{*host, {}};
  ASSERT_NE(events.type("ready", 60s), nullptr) << events.transcript() << log();

  // The page server holds the viewer-side secrets: the fixture's session key and signer seed.
  rtc_interop::Child pages(ns_->wrap({env("VELLMAR_PYTHON"), src + "/testing/viewer-page/serve.py"}));
  pages.write_line(common::json::write(Value::object()
                                           .set("room", room_->url(room_path()))
                                           .set("sid", "sess-1").set("site", "site_a").set("machine", "mac-01")
                                           .set("sessionKey", fixture::kSessionKey)
                                           .set("seed", live_session::seed_hex()).set("now", clock_now())
                                           .set("ctl", true).set("iceServers", Value::array())
                                           .set("timecode", Value())));
  Lines served{pages, {}};
  const Value* at = served.wait([](const Value& v) { return v.get("url") != nullptr; }, 60s);
  ASSERT_NE(at, nullptr) << served.transcript();
  rtc_interop::Child driver(ns_->wrap({"/usr/bin/node", src + "/testing/browser/session_viewer.js",
                                       str(*at, "url"), "--viewer", "v1"}));
  Lines page{driver, {}};
  int next_id = 1;
  // A driver command, answered within `limit`; its answer.
  auto command = [&](Value c, std::chrono::milliseconds limit = 60s) -> const Value* {
    const uint64_t id = uint64_t(next_id++);
    driver.write_line(common::json::write(c.set("id", id)));
    const Value* a = page.wait([&](const Value& l) { return l.get("id") && l.get("id")->as_u64() == id; }, limit);
    if (a && str(*a, "type") == "error") {
      ADD_FAILURE() << common::json::write(*a);
      return nullptr;
    }
    return a;
  };
  ASSERT_NE(command(Value::object().set("type", "wait").set("state", "live").set("ms", 90000), 100s), nullptr)
      << page.transcript() << events.transcript() << log();
  ASSERT_NE(command(Value::object().set("type", "wait").set("frames", 5).set("ms", 60000), 70s), nullptr);

  // Real clicks on the picture and real key presses, "hi" then Shift+1.
  for (const char* b : {"left", "right"})
    ASSERT_NE(command(Value::object().set("type", "click").set("x", 0.25).set("y", 0.5).set("button", b)), nullptr);
  ASSERT_NE(command(Value::object().set("type", "type").set("text", "hi")), nullptr);
  ASSERT_NE(command(Value::object().set("type", "press").set("key", "Shift+Digit1")), nullptr);
  EXPECT_TRUE(recorder.wait([&] { return recorder.typed.size() >= 3 && recorder.clicks.size() >= 2; }, 60s)) << log();
  EXPECT_EQ(recorder.typed, "hi!");
  ASSERT_EQ(recorder.clicks.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(recorder.clicks[i].button, i == 0 ? 1u : 3u);
    EXPECT_NEAR(recorder.clicks[i].x, 80, 1);
    EXPECT_NEAR(recorder.clicks[i].y, 120, 1);
  }

  // Clipboards both ways over the page's control channel.
  uint64_t seq = 0;
  for (const auto& [fmt, target, bytes] : {std::tuple{"text", "UTF8_STRING", Bytes(kToHostText.begin(), kToHostText.end())},
                                          std::tuple{"png", "image/png", kToHostPng}}) {
    ++seq;
    for (auto& rec : clip_records(fmt, seq, bytes))
      ASSERT_NE(command(Value::object().set("type", "send").set("label", "kavro-control").set("record", rec)), nullptr);
    EXPECT_TRUE(pasted(target, bytes)) << fmt << "\n" << log();
  }
  for (const auto& [fmt, target, bytes] : {std::tuple{"text", "UTF8_STRING", Bytes(kToViewerText.begin(), kToViewerText.end())},
                                          std::tuple{"png", "image/png", kToViewerPng}}) {
    const std::size_t from = page.lines.size();
    ASSERT_TRUE(copy_on_machine(sound.dir(), bytes, target));
    const Value* clip =
        page.wait([&](const Value& l) { return str(l, "type") == "clip" && str(l, "fmt") == fmt; }, 60s, from);
    ASSERT_NE(clip, nullptr) << page.transcript() << log();
    EXPECT_TRUE(unb64(str(*clip, "data")) == bytes) << fmt;
  }
  expect_audits(events);

  // The tone, heard through WebAudio while it plays: it lasts well past the page's bound
  // for its readings, however late it starts, and stops once the page has them.
  const std::string tone = sound.dir() + "/tone.raw";
  vellmar::testing::pulse::write_tone(tone, 90);
  const pid_t player = sound.play(tone);
  // Chromium's offer does not ask for stereo Opus, so it plays the tone mixed to mono: in
  // both channels (L + R) / 2, 440 Hz strongest and 1000 Hz 6 dB below it.
  const double mixed = std::sqrt((0.25 * 0.25 + 0.125 * 0.125) / 2) * 32767;
  const Value* heard =
      command(Value::object().set("type", "eval").set("js", analyse_sound_js(20, mixed / 2, 60000)), 70s);
  ::kill(player, SIGKILL);
  ::waitpid(player, nullptr, 0);
  ASSERT_NE(heard, nullptr) << page.transcript();
  const Value* value = heard->get("value");
  ASSERT_TRUE(value && value->is_object() && value->get("left") && value->get("right")) << common::json::write(*heard);
  const std::string text = common::json::write(*value);
  for (const char* side : {"left", "right"}) {
    const Value& c = *value->get(side);
    EXPECT_NEAR(*c.get("hz")->as_f64(), 440, 4) << side << ": " << text;
    EXPECT_NEAR(*c.get("rms")->as_f64(), mixed, 0.15 * mixed) << side << ": " << text;
    EXPECT_NEAR(*c.get("below")->as_f64(), 6.0, 2.5) << side << ": " << text;
    EXPECT_GE(*c.get("readings")->as_u64(), 5u) << side << ": " << text;
  }

  ASSERT_NE(command(Value::object().set("type", "bye")), nullptr);
  ASSERT_NE(events.type("viewer_left", 60s), nullptr) << events.transcript() << log();
  driver.write_line(R"({"type":"finish"})");
  host->write_line(R"({"type":"kill"})");
  const Value* exiting = events.type("exiting", 60s);
  ASSERT_NE(exiting, nullptr) << events.transcript() << log();
  EXPECT_EQ(exiting->get("code")->as_u64(), 0u);
}

// A controller that stops dead while it holds Shift, Control, Q and the main button (frozen:
// its connections stay open, so neither the room nor the link says it left): the machine's
// keyboard and pointer are free again within seconds, not after its link's minute of hold.
TEST_F(MediaSession, AFrozenControllersKeysAndButtonComeUpOnTheMachine) {
  x11::Xvfb display(320, 240);
  auto host = streamer(display);
  Lines events{*host, {}};
  ASSERT_NE(events.type("ready", 60s), nullptr) << events.transcript() << log();
  auto v = media_viewer("v1");
  Lines said{*v, {}};
  ASSERT_NE(said.type("ready", 120s), nullptr) << said.transcript() << events.transcript() << log();

  Display* d = display.connect();
  const KeyCode held_keys[] = {XKeysymToKeycode(d, XK_Shift_L), XKeysymToKeycode(d, XK_Control_L),
                               XKeysymToKeycode(d, XK_q)};
  auto down = [&] { return live_session::down(d, held_keys); };
  auto until = [&](int want) { return live_session::until_down(d, held_keys, want); };

  Value records = Value::array();
  records.push(Value::object().set("t", "m").set("x", 0.5).set("y", 0.5));
  for (const char* k : {"ShiftLeft", "ControlLeft", "KeyQ"}) records.push(key(k, true));
  records.push(button(0, true));
  ASSERT_TRUE(order(*v, said, Value::object().set("op", "input").set("records", std::move(records))));
  ASSERT_TRUE(until(4)) << down() << " of 4 down\n" << log();

  // Released by the streamer (its silence or its lost link) while the room and the link still
  // hold the viewer: the order, not how soon, which is the machine's business. Held for the
  // link's minute instead, they would come up only as it ends, after our minute.
  ::kill(-v->pid(), SIGSTOP);
  EXPECT_TRUE(until(0)) << down() << " still down\n" << log();
  const std::string text = log();
  EXPECT_TRUE(text.find("kavro: viewer v1 lost its link, releasing the keys") != std::string::npos ||
              text.find("kavro: viewer v1 silent for 5 s, releasing the keys") != std::string::npos)
      << text;
  EXPECT_EQ(events.type("viewer_left", 100ms), nullptr) << "the room and the link still hold it";

  host->write_line(R"({"type":"kill"})");
  ASSERT_NE(events.type("exiting", 60s), nullptr) << events.transcript() << log();
}

}  // namespace
