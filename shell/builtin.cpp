#include "shell/builtin.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "common/text.h"
#include "shell/main_thread.h"

namespace shell::builtin {

std::string not_found(std::string_view command) { return common::format("Command {}{} not found", kPrefix, command); }
std::string not_allowed(std::string_view command) { return common::format("{}{} not allowed", kPrefix, command); }

std::uint32_t Resources::add(PageId page, std::shared_ptr<Resource> r) {
  // Past the last number the count starts again at 1, and skips numbers still held.
  while (next_ == 0 || table_.count(next_)) ++next_;
  std::uint32_t rid = next_++;
  table_[rid] = Held{page, std::move(r)};
  return rid;
}

std::shared_ptr<Resource> Resources::take(PageId page, std::uint32_t rid) {
  auto it = table_.find(rid);
  if (it == table_.end() || it->second.page != page) return nullptr;
  auto r = std::move(it->second.object);
  table_.erase(it);
  return r;
}

std::optional<std::uint32_t> Resources::find(PageId page, const Resource* r) const {
  for (const auto& [rid, held] : table_)
    if (held.object.get() == r && held.page == page) return rid;
  return std::nullopt;
}

std::vector<std::shared_ptr<Resource>> Resources::take_page(PageId page) {
  std::vector<std::shared_ptr<Resource>> out;
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second.page != page) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second.object));
    it = table_.erase(it);
  }
  return out;
}

std::size_t Resources::bytes() const {
  std::size_t n = 0;
  for (const auto& [_, held] : table_) n += held.object->bytes();
  return n;
}

namespace {
// Pixels a page must have held before its end gives freed memory back to the system.
constexpr std::size_t kTrimBytes = 1u << 20;
}  // namespace

bool page_live(Host& host, PageId page) {
  for (const auto& w : host.windows())
    if (w.page == page) return true;
  return false;
}

void end_page(Host& host, const std::string& window, PageId page) {
  auto gone = host.resources.take_page(page);
  std::set<const Resource*> dropped;
  std::size_t bytes = 0;
  for (const auto& r : gone) {
    dropped.insert(r.get());
    bytes += r->bytes();
  }
  std::erase_if(host.trays, [&](const auto& t) { return dropped.count(t.second.get()) > 0; });
  std::erase_if(host.listeners, [&](const auto& l) { return l.second.page == page; });
  // Every earlier page of the window has ended already: a menu bar it shows is this page's.
  if (auto it = host.window_menus.find(window); it != host.window_menus.end()) {
    host.set_menu_bar(window, nullptr);
    host.window_menus.erase(it);
  }
  gone.clear();
  // The pixels were made on the disk threads, in their own pools of the allocator, which keep
  // freed memory for later: what the page held goes back to the system now.
  if (bytes >= kTrimBytes) ::malloc_trim(0);
}

namespace {

// Walks the tree until either bound is passed; false then.
bool within(const common::json::Value& v, std::size_t& bytes, std::size_t& values) {
  if (++values > kMaxArgsValues) return false;
  switch (v.kind()) {
    case common::json::Kind::String: bytes += v.as_string().size(); break;
    case common::json::Kind::Array:
      for (const auto& e : v.as_array())
        if (!within(e, bytes, values)) return false;
      break;
    case common::json::Kind::Object:
      for (const auto& [k, e] : v.as_object()) {
        bytes += k.size();
        if (!within(e, bytes, values)) return false;
      }
      break;
    default: break;
  }
  return bytes <= kMaxArgsBytes;
}

}  // namespace

Args::Args(const common::json::Value& v, std::string_view command) : v_(v), command_(command) {
  std::size_t bytes = 0, values = 0;
  if (!within(v, bytes, values))
    error_ = common::format("the arguments of command `{}{}` are larger than {} bytes of text or {} values", kPrefix,
                            command_, kMaxArgsBytes, kMaxArgsValues);
}

void Args::fail(std::string_view key, std::string_view reason) {
  if (error_.empty()) error_ = common::format("invalid args `{}` for command `{}{}`: {}", key, kPrefix, command_, reason);
}

const common::json::Value* Args::member(std::string_view key, bool required) {
  if (failed()) return nullptr;  // nothing is read past the first problem
  const common::json::Value* m = v_.is_object() ? v_.get(key) : nullptr;
  if (m && m->is_null()) m = nullptr;
  if (!m && required) fail(key, common::format("command {}{} missing required key {}", kPrefix, command_, key));
  return m;
}

const std::string* Args::text(std::string_view key, bool required) {
  const auto* m = member(key, required);
  if (!m) return nullptr;
  if (!m->is_string()) {
    fail(key, "expected a string");
    return nullptr;
  }
  return &m->as_string();
}

const std::string* Args::path(std::string_view key, bool required) {
  const std::string* s = text(key, required);
  if (s && s->find('\0') != std::string::npos) {
    fail(key, "a string holding a NUL byte is not a path");
    return nullptr;
  }
  if (s && s->size() > kMaxPathBytes) {
    fail(key, common::format("a path is at most {} bytes", kMaxPathBytes));
    return nullptr;
  }
  return s;
}

std::optional<double> Args::number(std::string_view key, bool required) {
  const auto* m = member(key, required);
  if (!m) return std::nullopt;
  auto d = m->as_f64();
  if (!m->is_number() || !d || !std::isfinite(*d)) {
    fail(key, "expected a number");
    return std::nullopt;
  }
  return d;
}

std::optional<bool> Args::flag(std::string_view key, bool required) {
  const auto* m = member(key, required);
  if (!m) return std::nullopt;
  if (!m->is_bool()) {
    fail(key, "expected a boolean");
    return std::nullopt;
  }
  return m->as_bool();
}

std::optional<std::uint32_t> Args::rid(std::string_view key, bool required) {
  const auto* m = member(key, required);
  if (!m) return std::nullopt;
  // A resource is named by its number, or by the [number, kind] pair the page holds.
  if (m->is_array() && !m->as_array().empty()) m = &m->as_array().front();
  auto u = m->as_u64();
  if (!m->is_integer() || !u || *u > UINT32_MAX) {
    fail(key, "expected a resource id");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*u);
}

const common::json::Value* Args::any(std::string_view key, bool required) { return member(key, required); }

std::optional<std::string> Args::bytes(std::string_view key, bool required) {
  const auto* m = member(key, required);
  if (!m) return std::nullopt;
  if (!m->is_array()) {
    fail(key, "expected a list of bytes");
    return std::nullopt;
  }
  std::string out;
  out.reserve(m->as_array().size());
  for (const auto& b : m->as_array()) {
    auto u = b.as_u64();
    if (!b.is_integer() || !u || *u > 255) {
      fail(key, "expected a list of bytes");
      return std::nullopt;
    }
    out.push_back(static_cast<char>(*u));
  }
  return out;
}

std::string json_text(const common::json::Value& v) { return common::json::write(v); }

void answer(Reply& reply, bool b) { reply.ok(b ? "true" : "false"); }

namespace {

// Disk calls come second to the loop and the page that take their answers: on a busy machine
// the loop and the page keep their share of the processors and the calls slow down, rather
// than the calls filling the bound while the page waits for a turn. Once per thread of the
// pool; a refusal leaves the thread as it was.
void yield_to_the_loop() {
  static thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

std::shared_ptr<HandOver> disk_answers(Host& host) {
  if (!host.disk) {
    host.disk = std::make_unique<TaskPool>("shell-disk", 0, kDiskThreads, std::chrono::seconds(10), kDiskWaiting);
    host.disk_answers = HandOver::make(kDiskAnswerBytes);
  }
  return host.disk_answers;
}

void off_loop(Ctx& ctx, Reply reply, std::function<void(Reply&)> work) {
  auto answers = disk_answers(ctx.host);
  auto page = std::make_shared<Reply>(std::move(reply));
  auto spawned = ctx.host.disk->spawn([page, answers, work = std::move(work)] {
    Reply r([page, answers](bool ok, std::string json) {
      if (on_main_thread()) return ok ? page->ok(std::move(json)) : page->error_json(std::move(json));
      // The answer's share of the bound goes with it to the page, which gives it back once it
      // took the answer: answers the page has and has not taken yet count as well.
      auto held = answers->hold(json.size() + kDiskAnswerCost);
      post_to_main([page, ok, held, json = std::move(json)]() mutable {
        page->paced(ok, std::move(json), std::move(held));
      });
    });
    yield_to_the_loop();
    // Once the loop is gone no answer can reach the page: the calls still in line end
    // without touching the disk.
    if (main_queue_open()) work(r);
  });
  if (spawned == TaskPool::Spawned::Busy)
    page->error(common::format("{} disk calls are running or waiting already; {}{} was not started",
                               kDiskThreads + kDiskWaiting, kPrefix, ctx.command));
  else if (spawned == TaskPool::Spawned::Stopping)
    page->error("the application is shutting down");
}

void unsupported(Ctx& ctx, Args&, Reply reply) { reply.error(not_found(ctx.command)); }

Handler find(std::string_view command) {
  using Family = std::span<const Entry> (*)();
  static const Family families[] = {app_family,  event_family,    image_family, menu_family,    path_family,  resource_family,
                                    tray_family, webview_family,  window_family, dialog_family, fs_family};
  for (auto family : families)
    for (const auto& e : family())
      if (e.name == command) return e.run;
  return nullptr;
}

}  // namespace shell::builtin
