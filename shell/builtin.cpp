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
  drop_disk_calls(host, page, kCallingPageGone);
  // The pixels were made on the disk threads, in their own pools of the allocator, which keep
  // freed memory for later: what the page held goes back to the system now.
  if (bytes >= kTrimBytes) ::malloc_trim(0);
}

void drop_disk_calls(Host& host, PageId page, std::string_view why) {
  auto it = host.disk_lines.find(page);
  if (it == host.disk_lines.end()) return;
  // Out of the table first: an answer may start the next call of the page.
  auto unstarted = std::move(it->second.unstarted);
  host.disk_lines.erase(it);
  host.disk_calls -= unstarted.size();
  for (auto& call : unstarted) call.reply->error(why);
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

namespace {

void start_calls(Host& host, PageId page);

std::string refusal(std::string_view command) {
  return common::format("{} disk calls are running or waiting already; {}{} was not started",
                        kDiskThreads + kDiskWaiting, kPrefix, command);
}

// An answer's share of its page's allowance, given back on the loop once the page took the
// answer (or went), when the page's next calls may start.
std::shared_ptr<void> untaken_share(Host* host, PageId page, std::size_t bytes) {
  return std::shared_ptr<void>(nullptr, [host, page, bytes](void*) {
    auto give_back = [host, page, bytes] {
      auto it = host->disk_lines.find(page);
      if (it == host->disk_lines.end()) return;
      it->second.untaken -= bytes;
      start_calls(*host, page);
    };
    if (on_main_thread()) give_back();
    else post_to_main(give_back);  // refused: the loop is gone, and the lines with it
  });
}

// A call's answer reached the loop.
void arrived(Host& host, PageId page, Reply& reply, bool ok, std::string json) {
  --host.disk_calls;
  std::shared_ptr<void> share;
  if (auto it = host.disk_lines.find(page); it != host.disk_lines.end()) {
    --it->second.running;
    const std::size_t bytes = json.size() + kDiskAnswerCost;
    it->second.untaken += bytes;
    share = untaken_share(&host, page, bytes);
  }
  reply.paced(ok, std::move(json), std::move(share));
  start_calls(host, page);
}

void start(Host& host, PageId page, Host::DiskCall call) {
  Host* h = &host;
  auto reply = call.reply;
  auto command = std::move(call.command);
  auto spawned = host.disk->spawn([h, page, reply, work = std::move(call.work)] {
    Reply r([h, page, reply](bool ok, std::string json) {
      auto arrive = [h, page, reply, ok, json = std::move(json)]() mutable {
        arrived(*h, page, *reply, ok, std::move(json));
      };
      if (on_main_thread()) arrive();
      else post_to_main(std::move(arrive));  // refused: the loop is gone, and so is the page
    });
    yield_to_the_loop();
    // Once the loop is gone no answer can reach the page: the calls still in line end
    // without touching the disk.
    if (main_queue_open()) work(r);
  });
  if (spawned == TaskPool::Spawned::Started) return;
  --host.disk_calls;
  if (auto it = host.disk_lines.find(page); it != host.disk_lines.end()) --it->second.running;
  reply->error(spawned == TaskPool::Spawned::Busy ? refusal(command)
                                                  : std::string("the application is shutting down"));
}

// Starts the page's calls that wait, while it has room for their answers.
void start_calls(Host& host, PageId page) {
  for (;;) {
    auto it = host.disk_lines.find(page);
    if (it == host.disk_lines.end()) return;
    auto& line = it->second;
    if (line.unstarted.empty() || line.running >= kDiskThreads || line.untaken >= kPageAnswerBytes) return;
    Host::DiskCall call = std::move(line.unstarted.front());
    line.unstarted.pop_front();
    ++line.running;
    start(host, page, std::move(call));
  }
}

}  // namespace

void off_loop(Ctx& ctx, Reply reply, std::function<void(Reply&)> work) {
  Host& host = ctx.host;
  (void)disk_answers(host);
  if (host.disk_calls >= kDiskThreads + kDiskWaiting) return reply.error(refusal(ctx.command));
  ++host.disk_calls;
  const PageId page = ctx.caller.page;
  host.disk_lines[page].unstarted.push_back({std::make_shared<Reply>(std::move(reply)), std::move(work), ctx.command});
  start_calls(host, page);
}

std::size_t untaken_bytes(const Host& host) {
  std::size_t n = host.disk_answers ? host.disk_answers->held() : 0;
  for (const auto& [_, line] : host.disk_lines) n += line.untaken;
  return n;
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
