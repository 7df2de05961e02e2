#include "platform/selfcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/answer.h"
#include "platform/roles.h"
#include "platform/capture_role.h"

namespace platform::macos {
namespace {

constexpr common::clock::Duration kContentWait = std::chrono::seconds(5);

const char* flag(bool b) { return b ? "true" : "false"; }

std::string text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string text_or_null(const std::optional<std::string>& s) { return s ? text(*s) : "null"; }

std::string local_network_send() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "error:" + std::to_string(errno);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    int e = errno;
    close(fd);
    return "error:" + std::to_string(e);
  }
  auto& perms = backend().permissions();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(perms.local_network_address());
  to.sin_port = htons(perms.local_network_port());
  const uint8_t byte = 0;
  ssize_t n = sendto(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int e = errno;
  close(fd);
  return n == 1 ? std::string("ok") : "error:" + std::to_string(e);
}

}  // namespace

std::string SelfCheck::to_json() const {
  return std::string("{\"screenCapturePreflight\":") + flag(screen_capture_preflight) +
         ",\"shareableContent\":" + text(shareable_content) + ",\"displays\":" + std::to_string(displays) +
         ",\"postEventPreflight\":" + flag(post_event_preflight) + ",\"axTrusted\":" + flag(ax_trusted) +
         ",\"localNetworkSend\":" + text(local_network_send) + ",\"pid\":" + std::to_string(pid) + "}";
}

std::string Grants::to_json() const {
  return std::string("{\"screenCapturePreflight\":") + flag(screen_capture_preflight) +
         ",\"postEventPreflight\":" + flag(post_event_preflight) + ",\"axTrusted\":" + flag(ax_trusted) +
         ",\"pasteboardAccess\":" + text_or_null(pasteboard_access) + "}";
}

std::string PasteOnce::to_json() const { return "{\"pasteboardAccess\":" + text_or_null(pasteboard_access) + "}"; }

SelfCheck selfcheck(bool force) {
  Backend& b = backend();
  SelfCheck r;
  r.screen_capture_preflight = b.capture().preflight();
  if (force || r.screen_capture_preflight) {
    Answer<ContentAnswer> answer;
    b.capture().shareable_content(answer.sender());
    auto got = answer.wait(b.clock(), kContentWait);
    if (!got) {
      r.shareable_content = "error:timeout";
    } else if (auto* content = std::get_if<ShareableContent>(&*got)) {
      r.shareable_content = "ok";
      r.displays = content->display_ids.size();
    } else {
      const int64_t code = std::get<int64_t>(*got);
      r.shareable_content = code == kCaptureDeclined ? std::string("denied") : "error:" + std::to_string(code);
    }
  }
  r.post_event_preflight = b.permissions().post_event_preflight();
  r.ax_trusted = b.permissions().accessibility_trusted();
  r.local_network_send = local_network_send();
  r.pid = static_cast<uint32_t>(getpid());
  return r;
}

Grants grants() {
  Backend& b = backend();
  Grants g;
  g.screen_capture_preflight = b.capture().preflight();
  g.post_event_preflight = b.permissions().post_event_preflight();
  g.ax_trusted = b.permissions().accessibility_trusted();
  g.pasteboard_access = b.permissions().pasteboard_access();
  return g;
}

int print_report(const std::string& json, std::FILE* out) {
  if (std::fputs(json.c_str(), out) < 0 || std::fputc('\n', out) == EOF || std::fflush(out) != 0) {
    std::fprintf(stderr, "vellmar-kavro: could not write the report: %s\n", std::strerror(errno));
    return 20;
  }
  return 0;
}

int run_selfcheck(bool force, std::FILE* out) { return print_report(selfcheck(force).to_json(), out); }
int run_grants(std::FILE* out) { return print_report(grants().to_json(), out); }

}  // namespace platform::macos
