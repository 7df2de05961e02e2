#include "sys/fs.h"

#include "common/json.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace sys {

std::string error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string lossy_utf8(std::string_view bytes) { return common::lossy_utf8(bytes); }

std::optional<int> make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return std::nullopt;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::nullopt : std::optional<int>(ENOTDIR);
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto e = make_dirs(parent, mode)) return e;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out;
  common::json::write_string(out, text);
  return out;
}

std::string OpenError::text() const {
  switch (kind) {
    case Kind::System: return error_text(err);
    case Kind::NotRegular: return "not a regular file";
    case Kind::Owner: return "owned by uid " + std::to_string(found) + ", not " + std::to_string(wanted);
    case Kind::Links: return "has " + std::to_string(found) + " links, not 1";
    case Kind::TooLarge: return error_text(EFBIG);
  }
  return error_text(err);
}

common::Result<Fd, OpenError> open_regular(const std::filesystem::path& path, int flags, const Expect& expect,
                                           mode_t mode) {
  auto fail = [](OpenError::Kind kind, std::uint64_t found = 0, std::uint64_t wanted = 0) {
    return common::err(OpenError{kind, 0, found, wanted});
  };
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (!expect.follow_links) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return common::err(OpenError{OpenError::Kind::System, errno});
  Fd file(fd);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return common::err(OpenError{OpenError::Kind::System, errno});
  if (!S_ISREG(st.st_mode)) return fail(OpenError::Kind::NotRegular);
  if (expect.owner && st.st_uid != *expect.owner) return fail(OpenError::Kind::Owner, st.st_uid, *expect.owner);
  if (expect.single_link && st.st_nlink != 1) return fail(OpenError::Kind::Links, st.st_nlink);
  if (static_cast<std::uint64_t>(st.st_size) > expect.max_size) return fail(OpenError::Kind::TooLarge, static_cast<std::uint64_t>(st.st_size));
  int fl = ::fcntl(file.get(), F_GETFL);
  if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return common::err(OpenError{OpenError::Kind::System, errno});
  return file;
}

common::Result<std::string, OpenError> read_regular(const std::filesystem::path& path, std::size_t limit,
                                                    Expect expect) {
  expect.max_size = std::min<std::uint64_t>(expect.max_size, limit);
  auto file = open_regular(path, O_RDONLY, expect);
  if (!file) return common::err(file.error());
  std::string out;
  // One byte past the limit tells a file that grew after the size check.
  std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  if (auto e = read_up_to(file->get(), out, want)) return common::err(OpenError{OpenError::Kind::System, *e});
  if (out.size() > limit) return common::err(OpenError{OpenError::Kind::TooLarge, 0, out.size()});
  return out;
}

std::optional<int> read_file(const std::filesystem::path& path, std::string& out, std::size_t limit) {
  auto r = read_regular(path, limit);
  if (r) {
    out += *r;
    return std::nullopt;
  }
  switch (r.error().kind) {
    case OpenError::Kind::System: return r.error().err;
    case OpenError::Kind::TooLarge: return EFBIG;
    default: return EINVAL;
  }
}

common::Result<uid_t, int> peer_uid(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return common::err(errno);
  return cred.uid;
}

std::optional<int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<int> read_up_to(int fd, std::string& out, std::size_t limit) {
  char buf[16384];
  std::size_t got = 0;
  while (got < limit) {
    std::size_t want = std::min(sizeof buf, limit - got);
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

common::Result<TempFile, int> create_temp(const std::filesystem::path& dir, std::string_view base, mode_t mode) {
  constexpr int kNames = 32;
  int last = EEXIST;
  for (int i = 0; i < kNames; ++i) {
    std::string name(base);
    if (i > 0) name += "." + std::to_string(i);
    name += ".tmp";
    std::filesystem::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{Fd(fd), p};
    last = errno;
    if (last != EEXIST) return common::err(last);
  }
  return common::err(last);
}

common::Status<ReplaceError> replace_file(const std::filesystem::path& target, std::string_view temp_base,
                                          std::string_view bytes, mode_t mode, bool sync) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  auto temp = create_temp(dir, temp_base, mode);
  if (!temp) {
    std::string first(temp_base);
    return common::err(ReplaceError{ReplaceError::Step::Create, dir / (first + ".tmp"), temp.error()});
  }
  TempFile t = std::move(temp).value();
  auto fail = [&](ReplaceError::Step step, const std::filesystem::path& p, int e) {
    t.fd.reset();
    ::unlink(t.path.c_str());
    return common::err(ReplaceError{step, p, e});
  };
  if (auto e = write_all(t.fd.get(), bytes)) return fail(ReplaceError::Step::Write, t.path, *e);
  if (sync && ::fdatasync(t.fd.get()) != 0) return fail(ReplaceError::Step::Sync, t.path, errno);
  if (::close(t.fd.release()) != 0) return fail(ReplaceError::Step::Write, t.path, errno);
  if (::rename(t.path.c_str(), target.c_str()) != 0) return fail(ReplaceError::Step::Rename, target, errno);
  return common::ok;
}

}  // namespace sys
