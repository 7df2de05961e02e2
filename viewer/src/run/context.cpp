#include "run/context.h"

#include <pthread.h>

#include <charconv>
#include <exception>

#include "icon.h"
#include "identity.h"

namespace run {

namespace {

constexpr int kIconSize = 32;

struct ThreadJob {
  const std::function<void()>* body;
  bool failed = false;
};

void* thread_main(void* p) {
  auto* job = static_cast<ThreadJob*>(p);
  try {
    (*job->body)();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    auto r = std::from_chars(p, end, *parts[i]);
    if (r.ec != std::errc() || r.ptr == p || *parts[i] < 0) return std::nullopt;
    p = r.ptr;
  }
  if (p != end) return std::nullopt;
  return v;
}

Context inner(shell::AssetTable assets) {
  Context c;
  c.program = identity::kProgram;
  c.link_scheme = identity::kScheme;
  c.package = Package{identity::kProductName, identity::kPackage, identity::kVersion, identity::kAuthors,
                      identity::kDescription};
  auto version = parse_version(identity::kVersion);
  if (!version) throw std::logic_error("the built-in version does not parse");
  c.version = *version;
  c.config.id = identity::kIdentifier;
  c.config.name = identity::kProductName;
  // Our own pages (the placeholder) are served under the program's name as a scheme; the
  // link scheme is the desktop's business (the .desktop entry's scheme handler).
  c.config.scheme = identity::kProgram;
  c.config.assets = assets;
  c.config.stay_without_windows = false;
  c.config.icon_rgba = icon::draw(kIconSize);
  c.config.icon_size = kIconSize;
  c.permissions = &permissions::table();
  const permissions::Table* table = c.permissions;
  c.config.permit = [table](const shell::CallSite& s) {
    return permissions::allowed(*table, s.command, s.window, s.page, s.local);
  };
  return c;
}

ThreadOutcome run_on_thread(const char* name, std::size_t stack, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadOutcome::NotStarted;
  ThreadJob job{&body};
  pthread_t t;
  bool started = pthread_attr_setstacksize(&attr, stack) == 0 && pthread_create(&t, &attr, thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return ThreadOutcome::NotStarted;
  pthread_setname_np(t, name);
  pthread_join(t, nullptr);
  return job.failed ? ThreadOutcome::Failed : ThreadOutcome::Done;
}

}  // namespace run
