#include "transport/ifwatch.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>
#include <tuple>

#include "common/log.h"
#include "common/text.h"

namespace transport::ice_policy::ifwatch {
namespace {

constexpr common::clock::Duration kPeriod = std::chrono::seconds(2);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(const char* s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const std::size_t n = std::strlen(s);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    if (ok) {
      out.append(s + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

common::Result<Snapshot, int> walk() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return common::err(errno);
  Snapshot out;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if (e->ifa_name == nullptr || e->ifa_addr == nullptr) continue;
    Addr ip;
    if (e->ifa_addr->sa_family == AF_INET) {
      std::memcpy(ip.ip.data(), &reinterpret_cast<const sockaddr_in*>(e->ifa_addr)->sin_addr, 4);
    } else if (e->ifa_addr->sa_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.ip.data(), &reinterpret_cast<const sockaddr_in6*>(e->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back({utf8_lossy(e->ifa_name), ip});
  }
  freeifaddrs(list);
  return out;
}

Snapshot normalize(Snapshot s) {
  const auto key = [](const InterfaceAddress& a) { return std::tie(a.name, a.address.v6, a.address.ip); };
  std::sort(s.begin(), s.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

std::string difference(const Snapshot& before, const Snapshot& after) {
  const auto less = [](const InterfaceAddress& a, const InterfaceAddress& b) {
    return std::tie(a.name, a.address.v6, a.address.ip) < std::tie(b.name, b.address.v6, b.address.ip);
  };
  const auto listed = [&](const Snapshot& from, const Snapshot& without) {
    Snapshot only;
    std::set_difference(from.begin(), from.end(), without.begin(), without.end(), std::back_inserter(only), less);
    std::string text;
    for (const auto& e : only) text += " " + common::escape_control(e.name) + " " + e.address.ip_text();
    return text;
  };
  const std::string gone = listed(before, after), added = listed(after, before);
  std::string out;
  if (!gone.empty()) out += "gone:" + gone;
  if (!added.empty()) out += (out.empty() ? "" : "; ") + std::string("new:") + added;
  return out;
}

common::Result<std::unique_ptr<InterfaceWatcher>, int> InterfaceWatcher::start() {
  return start_with([] { return walk(); }, kPeriod);
}

common::Result<std::unique_ptr<InterfaceWatcher>, int> InterfaceWatcher::start_with(Walk walk,
                                                                                   common::clock::Duration period) {
  std::unique_ptr<InterfaceWatcher> w(new InterfaceWatcher());
  try {
    w->thread_ = std::thread([state = w->state_, walk = std::move(walk), period] {
      pthread_setname_np(pthread_self(), "kavro-ifwatch");
      try {
        watch(state, walk, period);
      } catch (const std::exception& e) {
        common::log::error("kavro", "kavro: the interface watcher ended: {}", e.what());
      } catch (...) {
        common::log::error("kavro", "kavro: the interface watcher ended on an unknown failure");
      }
    });
  } catch (const std::system_error& e) {
    return common::err(e.code().value());
  }
  return w;
}

InterfaceWatcher::~InterfaceWatcher() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

void InterfaceWatcher::watch(const std::shared_ptr<State>& state, const Walk& walk, common::clock::Duration period) {
  std::optional<Snapshot> previous;
  if (auto first = walk()) previous = normalize(std::move(*first));
  while (true) {
    {
      std::unique_lock lock(state->mutex);
      if (state->wake.wait_for(lock, period, [&] { return state->stop; })) return;
    }
    auto now = walk();
    if (!now) continue;  // a failed snapshot is never a change
    Snapshot current = normalize(std::move(*now));
    if (previous && current != *previous) {
      state->changed.store(true);
      if (common::log::enabled(common::log::Level::Debug))
        common::log::debug("kavro", "kavro: interfaces changed ({})", difference(*previous, current));
    }
    previous = std::move(current);
  }
}

}  // namespace transport::ice_policy::ifwatch
