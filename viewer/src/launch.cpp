#include "launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/data_root.h"
#include "common/json.h"
#include "common/log.h"
#include "origin.h"

namespace launch {

namespace {

constexpr std::string_view kLog = "vellmar_kavro_viewer::launch";
constexpr std::size_t kMaxDocument = 1 << 20;

// A whole regular file of bounded size, read without following a link at its name (the
// configuration lives where other local users may write).
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxDocument) {
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > kMaxDocument) break;
    }
  }
  ::close(fd);
  return out;
}

common::url::Url with_home_path(const common::url::Url& origin_of) {
  // The chosen origin with the path "/kavro" and nothing after it.
  auto home = common::url::parse(origin_of.origin() + "/kavro");
  return *home;  // an accepted origin always parses back
}

common::url::Url production() { return *common::url::parse(std::string("https://") + std::string(origin::kProductionHost)); }
common::url::Url development() {
  return *common::url::parse(std::string("https://") + std::string(origin::kDevelopmentHost));
}

// Writes the file whole: a temporary beside it, then a rename, so that concurrent writers
// leave one of their texts complete. The operating system's error text on failure.
std::optional<std::string> remember(const std::filesystem::path& dir, const std::string& origin_text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  std::filesystem::path tmp = dir / (std::string(kRememberedFile) + ".tmp." + std::to_string(::getpid()) + "." +
                                     std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  std::string text = write_remembered({origin_text});
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), (dir / kRememberedFile).c_str()) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(tmp.c_str());
    return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Remembered> read_remembered(std::string_view text) {
  auto v = common::json::parse(text);  // refuses repeated members
  if (!v || !v->is_object()) return std::nullopt;
  const auto* o = v->get("origin");
  if (!o || !o->is_string()) return std::nullopt;
  return Remembered{o->as_string()};
}

std::string write_remembered(const Remembered& r) {
  return common::json::write(common::json::Value::object().set("origin", r.origin));
}

std::filesystem::path data_root() { return common::data_root::resolve(); }

common::url::Url home_address(const std::filesystem::path& data_dir) {
  if (auto text = read_small_file(data_dir / kRememberedFile)) {
    if (auto r = read_remembered(*text))
      if (auto url = origin::allowed_origin(r->origin)) return with_home_path(*url);
  }
  auto config_text = read_small_file(data_root() / "config" / "config.json");
  auto config = config_text ? common::json::parse(*config_text) : common::json::parse("");
  if (!config) return with_home_path(production());
  if (const auto* firebase = config->get("firebase"))
    if (const auto* base = firebase->get("api_base"); base && base->is_string())
      if (auto url = origin::allowed_origin(base->as_string())) return with_home_path(*url);
  const auto* env = config->get("environment");
  if (env && env->is_string() && env->as_string() == "development") return with_home_path(development());
  return with_home_path(production());
}

windows::Status handle(windows::Ops& ops, windows::Cascade& cascade,
                       const common::Result<std::filesystem::path, std::string>& data_dir,
                       const std::vector<std::string>& args) {
  if (!data_dir) return common::err(data_dir.error());
  std::string complaint;
  if (args.size() == 1) {
    auto url = origin::allowed_origin(args[0]);
    if (!url) url = origin::from_deep_link(args[0]);
    if (url) {
      std::string origin_text = url->origin();
      if (auto e = remember(*data_dir, origin_text))
        common::log::warn(kLog, "could not remember {}: {}", origin_text, *e);
      return windows::open(ops, cascade, std::move(*url));
    }
    complaint = "the launch argument is not an vellmar page";
  } else if (args.size() > 1) {
    complaint = common::format("expected at most one launch argument, got {}", args.size());
  }
  if (!complaint.empty()) common::log::warn(kLog, "{}; opening the picker", complaint);
  return windows::open_home(ops, home_address(*data_dir));
}

}  // namespace launch
