#include "platform/linux/x11_clipboard.h"

#include <poll.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/x11_connection.h"
#include "common/log.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace platform::x11 {

constexpr std::string_view kLog = "vellmar_kavro::media";
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr auto kReadTimeout = std::chrono::seconds(2);
constexpr auto kTransferTimeout = std::chrono::seconds(30);
constexpr size_t kMaxTransfers = 16;

const char* const kTextTargets[] = {"UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"};

struct Atoms {
  explicit Atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        incr(XInternAtom(d, "INCR", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        png(XInternAtom(d, "image/png", False)),
        tiff(XInternAtom(d, "image/tiff", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)),
        prop(XInternAtom(d, "VELLMAR_CLIP", False)) {
    for (const char* t : kTextTargets) text.push_back(XInternAtom(d, t, False));
  }
  Atom clipboard, targets, incr, utf8, png, tiff, uri_list, prop;
  std::vector<Atom> text;
};

// Waits up to `until` for the connection to have an event; false on time-out or loss.
bool wait_event(Connection& c, Clock::time_point until) {
  Display* d = c.dpy();
  while (!c.lost() && XPending(d) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left, 100))) < 0) return false;
    if (p.revents & POLLIN) XEventsQueued(d, QueuedAfterReading);
  }
  return !c.lost();
}

// STRING is Latin-1: characters beyond it become '?'.
Bytes utf8_to_latin1(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
      const unsigned cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu);
      out.push_back(cp <= 0xff ? uint8_t(cp) : uint8_t('?'));
      i += 2;
    } else {
      out.push_back('?');
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

std::string latin1_to_utf8(const Bytes& b) {
  std::string out;
  for (uint8_t c : b) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace

// Owns and serves the selection on its own thread.
class ClipboardServer {
 public:
  ClipboardServer() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardServer() {
    {
      std::lock_guard l(m_);
      quit_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
  }

  int64_t change_count() const { return count_.load(); }

  bool owns() const {
    std::lock_guard l(m_);
    return owned_;
  }

  // Our content for a target, while we own the selection.
  std::optional<Bytes> own_content(const std::string& target) {
    std::lock_guard l(m_);
    if (!owned_) return std::nullopt;
    auto it = content_.find(target);
    if (it == content_.end()) return std::nullopt;
    return *it->second;
  }
  std::vector<std::string> own_targets() {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    if (owned_)
      for (const auto& [name, _] : content_) out.push_back(name);
    return out;
  }

  // Empties our content and takes the selection over; the new change count.
  int64_t clear_and_own() {
    std::unique_lock l(m_);
    content_.clear();
    const uint64_t ticket = ++own_requested_;
    wake();
    cv_.wait_for(l, kReadTimeout, [&] { return own_done_ >= ticket || quit_; });
    return ++count_;
  }

  // Returns once the thread is connected to the current display (or gave up trying),
  // so that no owner change made after this call goes uncounted.
  void sync() {
    std::unique_lock l(m_);
    const uint64_t ticket = ++sync_requested_;
    wake();
    cv_.wait_for(l, kReadTimeout, [&] { return sync_done_ >= ticket || quit_; });
  }

  bool put(const std::vector<std::string>& targets, Bytes bytes) {
    std::lock_guard l(m_);
    if (!owned_) return false;
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    for (const auto& t : targets) content_[t] = shared;
    return true;
  }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const Bytes> data;
    size_t offset = 0;
    Clock::time_point started;
  };

  void wake() {
    if (wake_[1] >= 0) {
      const char c = 1;
      [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "kavro-x11-clip");
    try {
      loop();
    } catch (...) {
      common::log::error(kLog, "kavro: the x11 clipboard thread ended");
    }
    // Closed here, not by the destructor after the join: once a display meets an I/O
    // error, Xlib keeps it locked to the thread that met it, and a close from any
    // other thread waits for that lock forever.
    transfers_.clear();
    atoms_.reset();
    c_.reset();
    std::lock_guard l(m_);
    owned_ = false;
    quit_ = true;
    cv_.notify_all();
  }

  // (Re)connects; false when the display cannot be opened.
  bool connect() {
    if (c_ && !c_->stale()) return true;
    transfers_.clear();
    {
      std::lock_guard l(m_);
      owned_ = false;
      content_.clear();
    }
    atom_cache_.clear();
    c_ = Connection::open();
    if (!c_) return false;
    Display* d = c_->dpy();
    atoms_ = std::make_unique<Atoms>(d);
    window_ = XCreateSimpleWindow(d, c_->root(), 0, 0, 1, 1, 0, 0, 0);
    int ev = 0, er = 0;
    if (XFixesQueryExtension(d, &ev, &er)) {
      fixes_event_ = ev;
      XFixesSelectSelectionInput(d, window_, atoms_->clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XSync(d, False);
    return !c_->lost();
  }

  void loop() {
    for (;;) {
      {
        std::unique_lock l(m_);
        if (quit_) return;
      }
      const bool up = connect();
      serve_commands(up);
      if (!up) {
        pollfd p{wake_[0], POLLIN, 0};
        poll(&p, 1, 500);
        drain_wake();
        continue;
      }
      Display* d = c_->dpy();
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      prune();
      XFlush(d);
      // Round trips above may have queued events already: no waiting for those.
      if (XEventsQueued(d, QueuedAlready) > 0) continue;
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(p, 2, 250);
      drain_wake();
      if (p[0].revents & POLLIN) XEventsQueued(d, QueuedAfterReading);
    }
  }

  void drain_wake() {
    char buf[64];
    while (wake_[0] >= 0 && read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  void serve_commands(bool up) {
    std::unique_lock l(m_);
    if (sync_done_ < sync_requested_) {
      sync_done_ = sync_requested_;
      cv_.notify_all();
    }
    if (own_done_ >= own_requested_) return;
    const uint64_t ticket = own_requested_;
    if (up) {
      Display* d = c_->dpy();
      XSetSelectionOwner(d, atoms_->clipboard, window_, CurrentTime);
      owned_ = XGetSelectionOwner(d, atoms_->clipboard) == window_;
    }
    own_done_ = ticket;
    cv_.notify_all();
  }

  void handle(XEvent& e) {
    Display* d = c_->dpy();
    if (fixes_event_ >= 0 && e.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
      // Our own takeover was counted when it was asked for.
      if (n.owner != window_) count_.fetch_add(1);
      return;
    }
    switch (e.type) {
      case SelectionClear: {
        std::lock_guard l(m_);
        owned_ = false;
        content_.clear();
        return;
      }
      case SelectionRequest: return answer(e.xselectionrequest);
      case PropertyNotify:
        if (e.xproperty.state == PropertyDelete) continue_transfer(e.xproperty.window, e.xproperty.atom);
        return;
      default: (void)d; return;
    }
  }

  // The largest property we write at once; bigger content goes in INCR steps.
  size_t chunk_limit() const {
    const long units = XExtendedMaxRequestSize(c_->dpy()) ? XExtendedMaxRequestSize(c_->dpy()) : XMaxRequestSize(c_->dpy());
    return std::min<size_t>(size_t(units) * 4 / 2, 256 * 1024);
  }

  void answer(const XSelectionRequestEvent& r) {
    Display* d = c_->dpy();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    const Atom property = r.property != None ? r.property : r.target;
    reply.property = None;
    std::shared_ptr<const Bytes> data;
    std::vector<Atom> offered;
    {
      std::lock_guard l(m_);
      if (owned_ && r.selection == atoms_->clipboard) {
        for (const auto& [name, bytes] : content_) {
          const Atom a = atom(name);
          offered.push_back(a);
          if (a == r.target) data = bytes;
        }
      }
    }
    if (!offered.empty() && r.target == atoms_->targets) {
      offered.push_back(atoms_->targets);
      std::vector<long> list(offered.begin(), offered.end());
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
      reply.property = property;
    } else if (data && data->size() <= chunk_limit()) {
      XChangeProperty(d, r.requestor, property, reply_type(r.target), 8, PropModeReplace, data->data(),
                      int(data->size()));
      reply.property = property;
    } else if (data) {
      if (transfers_.size() >= kMaxTransfers) transfers_.erase(transfers_.begin());
      XSelectInput(d, r.requestor, PropertyChangeMask);
      const long size = long(data->size());
      XChangeProperty(d, r.requestor, property, atoms_->incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers_.push_back(Transfer{r.requestor, property, reply_type(r.target), data, 0, Clock::now()});
      reply.property = property;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  // The requestor took the last step: the next one, or the empty end.
  void continue_transfer(Window w, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == w && t.property == property; });
    if (it == transfers_.end()) return;
    Display* d = c_->dpy();
    const size_t n = std::min(chunk_limit(), it->data->size() - it->offset);
    XChangeProperty(d, w, property, it->type, 8, PropModeReplace, it->data->data() + it->offset, int(n));
    it->offset += n;
    if (n == 0) {
      XSelectInput(d, w, NoEventMask);
      transfers_.erase(it);
    }
  }

  // TEXT asks for whatever text form the owner likes: ours is UTF8_STRING.
  Atom reply_type(Atom target) { return target == atom("TEXT") ? atoms_->utf8 : target; }

  Atom atom(const std::string& name) {
    auto it = atom_cache_.find(name);
    if (it != atom_cache_.end()) return it->second;
    const Atom a = XInternAtom(c_->dpy(), name.c_str(), False);
    atom_cache_.emplace(name, a);
    return a;
  }

  // Requestors that went away mid-transfer.
  void prune() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.started > kTransferTimeout; });
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool owned_ = false;
  uint64_t own_requested_ = 0, own_done_ = 0;
  uint64_t sync_requested_ = 0, sync_done_ = 0;
  std::map<std::string, std::shared_ptr<const Bytes>> content_;  // by target name
  std::atomic<int64_t> count_{0};
  int wake_[2] = {-1, -1};
  // Thread-owned.
  std::unique_ptr<Connection> c_;
  std::unique_ptr<Atoms> atoms_;
  Window window_ = 0;
  int fixes_event_ = -1;
  std::vector<Transfer> transfers_;
  std::map<std::string, Atom> atom_cache_;
  std::thread thread_;
};

namespace {

class X11Pasteboard final : public Pasteboard {
 public:
  X11Pasteboard(std::shared_ptr<ClipboardServer> server, std::unique_ptr<Connection> c)
      : server_(std::move(server)), c_(std::move(c)), atoms_(c_->dpy()) {
    XSetWindowAttributes a{};
    a.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(c_->dpy(), c_->root(), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &a);
    XSync(c_->dpy(), False);
  }

  std::optional<int64_t> access_behavior() override { return std::nullopt; }
  int64_t change_count() override { return server_->change_count(); }

  std::vector<std::string> types() override {
    std::vector<std::string> targets;
    if (server_->owns()) {
      targets = server_->own_targets();
    } else if (auto list = convert(atoms_.targets)) {
      for (size_t i = 0; i + sizeof(long) <= list->size(); i += sizeof(long)) {
        long a;
        std::memcpy(&a, list->data() + i, sizeof a);
        if (char* name = XGetAtomName(c_->dpy(), Atom(a))) {
          targets.push_back(name);
          XFree(name);
        }
      }
    }
    std::vector<std::string> out;
    auto add = [&](const char* t) {
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    };
    for (const auto& t : targets) {
      if (t == "text/uri-list") add(kPasteboardFileUrl);
      else if (t == "image/png") add(kPasteboardPng);
      else if (t == "image/tiff") add(kPasteboardTiff);
      else if (std::find(std::begin(kTextTargets), std::end(kTextTargets), t) != std::end(kTextTargets)) add(kPasteboardString);
    }
    return out;
  }

  std::optional<std::vector<uint8_t>> data_for_type(const std::string& type) override {
    if (type == kPasteboardPng) return read("image/png", atoms_.png);
    if (type == kPasteboardTiff) return read("image/tiff", atoms_.tiff);
    if (type == kPasteboardFileUrl) return read("text/uri-list", atoms_.uri_list);
    if (type == kPasteboardString) return read("UTF8_STRING", atoms_.utf8);
    return std::nullopt;
  }

  std::optional<std::string> string_for_type(const std::string& type) override {
    if (type != kPasteboardString) return std::nullopt;
    if (auto bytes = read("UTF8_STRING", atoms_.utf8)) return std::string(bytes->begin(), bytes->end());
    // Owners that offer only Latin-1.
    if (auto latin1 = read("STRING", XA_STRING)) return latin1_to_utf8(*latin1);
    return std::nullopt;
  }

  int64_t clear_contents() override { return server_->clear_and_own(); }

  bool set_string(const std::string& text, const std::string& type) override {
    if (type != kPasteboardString) return false;
    std::vector<std::string> utf8_targets;
    for (const char* t : kTextTargets)
      if (std::string_view(t) != "STRING") utf8_targets.push_back(t);
    return server_->put({"STRING"}, utf8_to_latin1(text)) && server_->put(utf8_targets, Bytes(text.begin(), text.end()));
  }

  bool set_data(const std::vector<uint8_t>& data, const std::string& type) override {
    // No TIFF copy here: X clients take PNG.
    if (type != kPasteboardPng) return false;
    return server_->put({"image/png"}, data);
  }

  std::optional<std::vector<uint8_t>> image_as_png(const std::vector<uint8_t>&, uint64_t) override { return std::nullopt; }
  std::optional<std::vector<uint8_t>> image_as_tiff(const std::vector<uint8_t>&, uint64_t) override { return std::nullopt; }

 private:
  std::optional<Bytes> read(const std::string& target_name, Atom target) {
    if (server_->owns()) return server_->own_content(target_name);
    return convert(target);
  }

  // Asks the owner for `target` and reads the answer (INCR included); nothing on
  // refusal, time-out or content over the read cap.
  std::optional<Bytes> convert(Atom target) {
    Display* d = c_->dpy();
    if (c_->lost()) return std::nullopt;
    XDeleteProperty(d, window_, atoms_.prop);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.prop, window_, CurrentTime);
    XFlush(d);
    const auto until = Clock::now() + kReadTimeout;
    XEvent e;
    for (;;) {
      if (!wait_event(*c_, until)) return std::nullopt;
      XNextEvent(d, &e);
      if (e.type == SelectionNotify && e.xselection.requestor == window_) break;
    }
    if (e.xselection.property == None) return std::nullopt;
    Atom type = None;
    auto first = take_property(type);
    if (!first) return std::nullopt;
    if (type != atoms_.incr) return first;
    // INCR: every deletion of the property asks for the next piece; an empty one ends.
    Bytes all;
    for (;;) {
      auto step_until = Clock::now() + kReadTimeout;
      bool got = false;
      while (!got) {
        if (!wait_event(*c_, step_until)) return std::nullopt;
        XNextEvent(d, &e);
        got = e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.prop &&
              e.xproperty.state == PropertyNewValue;
      }
      auto piece = take_property(type);
      if (!piece) return std::nullopt;
      if (piece->empty()) return all;
      if (all.size() + piece->size() > kPasteboardReadCap) {
        // Let the owner finish without us: drop the rest as it comes.
        return std::nullopt;
      }
      all.insert(all.end(), piece->begin(), piece->end());
    }
  }

  // Reads and deletes our property; format-32 items come as longs.
  std::optional<Bytes> take_property(Atom& type) {
    Display* d = c_->dpy();
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window_, atoms_.prop, 0, long(kPasteboardReadCap / 4 + 1), True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success)
      return std::nullopt;
    Bytes out;
    if (data) {
      const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      out.assign(data, data + items * unit);
      XFree(data);
    }
    if (after > 0) return std::nullopt;  // over the read cap
    return out;
  }

  std::shared_ptr<ClipboardServer> server_;
  std::unique_ptr<Connection> c_;
  Atoms atoms_;
  Window window_ = 0;
};

}  // namespace

std::shared_ptr<ClipboardServer> clipboard_server() {
  static std::mutex m;
  static std::shared_ptr<ClipboardServer> server;
  std::lock_guard l(m);
  if (!server) server = std::make_shared<ClipboardServer>();
  return server;
}

std::unique_ptr<Pasteboard> make_pasteboard() {
  auto c = Connection::open();
  if (!c) return nullptr;
  auto server = clipboard_server();
  server->sync();
  return std::make_unique<X11Pasteboard>(std::move(server), std::move(c));
}

}  // namespace platform::x11
