#include "platform/linux/x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <string_view>

namespace platform::x11 {
namespace {

bool panel_name(std::string_view name) {
  return name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
}

void add_details(Display* dpy, XRRScreenResources* res, const XRRMonitorInfo& info, Monitor& m) {
  for (int o = 0; o < info.noutput; ++o) {
    XRROutputInfo* out = XRRGetOutputInfo(dpy, res, info.outputs[o]);
    if (!out) continue;
    if (panel_name(std::string_view(out->name, static_cast<size_t>(out->nameLen)))) m.builtin = true;
    if (out->crtc != 0 && m.refresh_hz == 0) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc)) {
        for (int i = 0; i < res->nmode; ++i) {
          const XRRModeInfo& mode = res->modes[i];
          if (mode.id == crtc->mode && mode.hTotal != 0 && mode.vTotal != 0) {
            m.refresh_hz = double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
          }
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(out);
  }
}

}  // namespace

std::vector<Monitor> read_monitors(Display* dpy, bool details) {
  std::vector<Monitor> list;
  Window root = DefaultRootWindow(dpy);
  int ev = 0, er = 0;
  if (XRRQueryExtension(dpy, &ev, &er)) {
    int n = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(dpy, root, True, &n);
    XRRScreenResources* res = (details && infos && n > 0) ? XRRGetScreenResourcesCurrent(dpy, root) : nullptr;
    for (int i = 0; infos && i < n; ++i) {
      const XRRMonitorInfo& info = infos[i];
      if (info.width <= 0 || info.height <= 0) continue;
      Monitor m;
      m.id = static_cast<uint32_t>(info.name);
      m.x = info.x;
      m.y = info.y;
      m.width = static_cast<uint32_t>(info.width);
      m.height = static_cast<uint32_t>(info.height);
      m.primary = info.primary != 0;
      if (res) add_details(dpy, res, info, m);
      list.push_back(m);
    }
    if (res) XRRFreeScreenResources(res);
    if (infos) XRRFreeMonitors(infos);
  }
  if (list.empty()) {
    Screen* s = DefaultScreenOfDisplay(dpy);
    Monitor m;
    m.id = static_cast<uint32_t>(XInternAtom(dpy, "screen", False));
    m.width = static_cast<uint32_t>(WidthOfScreen(s));
    m.height = static_cast<uint32_t>(HeightOfScreen(s));
    m.primary = true;
    if (m.id != 0 && m.width > 0 && m.height > 0) list.push_back(m);
  }
  return list;
}

std::optional<uint32_t> main_monitor(const std::vector<Monitor>& list) {
  for (const auto& m : list)
    if (m.primary) return m.id;
  // Servers without a marked primary output (Xvfb, many single-head setups).
  for (const auto& m : list)
    if (m.x == 0 && m.y == 0) return m.id;
  if (!list.empty()) return list.front().id;
  return std::nullopt;
}

std::optional<SystemCursor> read_cursor(Display* dpy) {
  int ev = 0, er = 0;
  if (!XFixesQueryExtension(dpy, &ev, &er)) return std::nullopt;
  XFixesCursorImage* img = XFixesGetCursorImage(dpy);
  if (!img) return std::nullopt;
  SystemCursor c;
  c.px_width = img->width;
  c.px_height = img->height;
  c.width_pt = img->width;
  c.height_pt = img->height;
  c.hot_x_pt = img->xhot;
  c.hot_y_pt = img->yhot;
  const size_t n = size_t{img->width} * img->height;
  c.bgra.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    // Each pixel is premultiplied ARGB in the low 32 bits of an unsigned long.
    const uint32_t argb = static_cast<uint32_t>(img->pixels[i] & 0xffffffffUL);
    c.bgra[i * 4 + 0] = static_cast<uint8_t>(argb);
    c.bgra[i * 4 + 1] = static_cast<uint8_t>(argb >> 8);
    c.bgra[i * 4 + 2] = static_cast<uint8_t>(argb >> 16);
    c.bgra[i * 4 + 3] = static_cast<uint8_t>(argb >> 24);
  }
  XFree(img);
  if (c.px_width == 0 || c.px_height == 0) return std::nullopt;
  return c;
}

}  // namespace platform::x11
