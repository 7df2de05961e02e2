// A drag source of a test's own over the XDND protocol (version 5), on the test's X server: it
// offers a file list, serves the selection whenever the target asks for it, and hears what the
// target says of the drop.
#pragma once

#include <poll.h>
#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>

namespace vellmar::testing::x11 {

class XdndSource {
 public:
  using milliseconds = std::chrono::milliseconds;
  XdndSource(const std::string& display, std::string uri_list) : list_(std::move(uri_list)) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) throw std::runtime_error("no display");
    src_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    for (auto& [name, atom] : atoms_) atom = XInternAtom(d_, name.c_str(), False);
    XSetSelectionOwner(d_, at("XdndSelection"), src_, CurrentTime);
    XFlush(d_);
  }
  ~XdndSource() {
    XDestroyWindow(d_, src_);
    XCloseDisplay(d_);
  }

  void enter(Window target) {
    target_ = target;
    send("XdndEnter", 5L << 24, static_cast<long>(at("text/uri-list")), 0, 0);
  }
  // Root coordinates; true once the target accepted.
  bool move(int x, int y) {
    send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(at("XdndActionCopy")));
    XClientMessageEvent status{};
    return pump("XdndStatus", &status) && (status.data.l[1] & 1);
  }
  // What the target said of the drop: "taken", "not taken", or "no answer".
  std::string drop() {
    send("XdndDrop", 0, CurrentTime, 0, 0);
    XClientMessageEvent finished{};
    if (!pump("XdndFinished", &finished)) return "no answer";
    return finished.data.l[1] & 1 ? "taken" : "not taken";
  }
  void leave() { send("XdndLeave", 0, 0, 0, 0); }
  // Serves selection requests for a while (the target may ask after its answer).
  void serve(milliseconds span) { pump("", nullptr, span); }

 private:
  Atom at(const std::string& name) { return atoms_.at(name); }

  void send(const char* type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = at(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(src_);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d_, target_, False, NoEventMask, &e);
    XFlush(d_);
  }

  // Waits for `want` as long as a loaded machine may need (the general minute).
  bool pump(const std::string& want, XClientMessageEvent* out, milliseconds span = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
        if (e.type == ClientMessage && !want.empty() && e.xclient.message_type == at(want)) {
          if (out) *out = e.xclient;
          return true;
        }
      }
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
    }
    return want.empty();
  }

  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    if (r.target == at("text/uri-list")) {
      XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list_.data()), static_cast<int>(list_.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  Display* d_ = nullptr;
  Window src_ = 0;
  Window target_ = 0;
  std::string list_;
  std::map<std::string, Atom> atoms_ = {{"XdndSelection", 0}, {"XdndEnter", 0},    {"XdndPosition", 0},
                                        {"XdndStatus", 0},    {"XdndDrop", 0},     {"XdndFinished", 0},
                                        {"XdndLeave", 0},     {"XdndActionCopy", 0}, {"text/uri-list", 0}};
};

}  // namespace vellmar::testing::x11
