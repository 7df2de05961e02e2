// Images the page makes for menus and tray icons: from RGBA pixels, from encoded bytes, or
// from a file inside the file-system scope (read through the same walk as the disk
// questions, with a size cap).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"
#include "shell/builtin.h"
#include "shell/main_thread.h"

namespace shell::builtin {

namespace {

using common::json::Value;

constexpr std::size_t kMaxFile = 32u << 20;
constexpr int kMaxSide = 8192;
constexpr std::string_view kPageGone = "the page that asked is gone";

void add(Ctx& c, Reply& r, std::shared_ptr<Image> img) {
  r.ok(json_text(Value(c.host.resources.add(c.caller.page, std::move(img)))));
}

void create(Ctx& c, Args& a, Reply r) {
  auto rgba = a.bytes("rgba");
  auto w = a.number("width");
  auto h = a.number("height");
  if (a.failed()) return r.error(a.error());
  if (*w < 1 || *h < 1 || *w > kMaxSide || *h > kMaxSide || *w != static_cast<int>(*w) || *h != static_cast<int>(*h))
    return r.error("the image size is out of range");
  auto img = std::make_shared<Image>();
  img->width = static_cast<int>(*w);
  img->height = static_cast<int>(*h);
  if (rgba->size() != static_cast<std::size_t>(img->width) * img->height * 4)
    return r.error(common::format("expected {} bytes of RGBA pixels, got {}",
                                  static_cast<std::size_t>(img->width) * img->height * 4, rgba->size()));
  img->rgba = std::move(*rgba);
  add(c, r, std::move(img));
}

void from_bytes(Ctx& c, Args& a, Reply r) {
  auto bytes = a.bytes("bytes");
  if (a.failed()) return r.error(a.error());
  auto img = decode_image(*bytes);
  if (!img) return r.error(img.error());
  add(c, r, std::move(*img));
}

common::Result<std::string, std::string> read_capped(const fs_scope::Scope& scope, const std::string& path) {
  auto at = fs_scope::resolve(scope, path);
  if (!at) return common::err(at.error());
  auto fail = [&](int e) { return common::err(common::format("{}: {}", common::escape_control(path), std::strerror(e))); };
  if (at->missing) return fail(ENOENT);
  fs_scope::Fd fd(::openat(at->parent.get(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFile) return fail(EFBIG);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFile) return fail(EFBIG);
  }
  return out;
}

void from_path(Ctx& c, Args& a, Reply r) {
  const std::string* path = a.path("path");
  if (a.failed()) return r.error(a.error());
  Host* host = &c.host;
  PageId page = c.caller.page;
  auto answers = disk_answers(c.host);
  off_loop(c, std::move(r), [scope = c.host.fs_scope, path = *path, host, page, answers](Reply& r) {
    auto bytes = read_capped(scope, path);
    if (!bytes) return r.error(bytes.error());
    auto img = decode_image(*bytes);
    if (!img) return r.error(img.error());
    // The table lives on the loop; the pixels count as an answer on its way there. The reply
    // stays ours until the post is done: a closure the loop refused gives its pixels back
    // before the reply, unanswered, hands on its own answer (which waits for room).
    auto shared = std::make_shared<Reply>(std::move(r));
    auto made = std::move(*img);
    auto held = answers->hold(made->rgba.size() + kDiskAnswerCost);
    post_to_main([host, page, shared, made = std::move(made), held = std::move(held)]() mutable {
      // A page that went while the file was read never sees the image: its pixels and
      // their room among the answers go now.
      if (!page_live(*host, page)) {
        made.reset();
        held.reset();
        return shared->error(kPageGone);
      }
      shared->ok(json_text(Value(host->resources.add(page, std::move(made)))));
    });
  });
}

void rgba(Ctx& c, Args& a, Reply r) {
  auto rid = a.rid("rid");
  if (a.failed()) return r.error(a.error());
  auto img = c.host.resources.get<Image>(c.caller.page, *rid);
  if (!img) return r.error("no such image");
  Value list = Value::array();
  for (unsigned char b : img->rgba) list.push(Value(static_cast<unsigned>(b)));
  r.ok(json_text(list));
}

void size(Ctx& c, Args& a, Reply r) {
  auto rid = a.rid("rid");
  if (a.failed()) return r.error(a.error());
  auto img = c.host.resources.get<Image>(c.caller.page, *rid);
  if (!img) return r.error("no such image");
  r.ok(json_text(Value::object().set("width", img->width).set("height", img->height)));
}

constexpr Entry kEntries[] = {
    {"image.new", create},
    {"image.from_bytes", from_bytes},
    {"image.from_path", from_path},
    {"image.rgba", rgba},
    {"image.size", size},
};

}  // namespace

GdkPixbuf* Image::pixbuf() const {
  GBytes* b = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(b);
  return p;
}

common::Result<std::shared_ptr<Image>, std::string> decode_image(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // A huge declared size is refused before its pixels are allocated.
  bool too_large = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer flag) {
                     if (w > kMaxSide || h > kMaxSide) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &too_large);
  GError* err = nullptr;
  bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &err);
  bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
  GdkPixbuf* p = wrote && closed && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!p) {
    std::string m = too_large ? "the image is too large" : err ? err->message : "not an image";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return common::err("could not read the image: " + m);
  }
  GdkPixbuf* full = gdk_pixbuf_get_has_alpha(p) ? GDK_PIXBUF(g_object_ref(p)) : gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
  auto img = std::make_shared<Image>();
  img->width = gdk_pixbuf_get_width(full);
  img->height = gdk_pixbuf_get_height(full);
  int stride = gdk_pixbuf_get_rowstride(full);
  const guchar* px = gdk_pixbuf_read_pixels(full);
  img->rgba.reserve(static_cast<std::size_t>(img->width) * img->height * 4);
  for (int y = 0; y < img->height; ++y)
    img->rgba.append(reinterpret_cast<const char*>(px + static_cast<std::size_t>(y) * stride),
                     static_cast<std::size_t>(img->width) * 4);
  g_object_unref(full);
  g_object_unref(loader);
  return img;
}

std::span<const Entry> image_family() { return kEntries; }

}  // namespace shell::builtin
