#include "issue_attachments/issue_attachments.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <climits>
#include <limits>
#include <mutex>

#include "common/base64.h"
#include "common/text.h"
#include "paths/paths.h"

namespace issue_attachments {

namespace json = common::json;
using common::format;

namespace {

struct KindInfo {
  Kind kind;
  const char* name;
  const char* ext;
  const char* content_type;
};
constexpr KindInfo kKinds[] = {
    {Kind::Png, "png", "png", "image/png"},
    {Kind::Jpeg, "jpeg", "jpg", "image/jpeg"},
    {Kind::Webp, "webp", "webp", "image/webp"},
};

struct VideoInfo {
  VideoKind kind;
  const char* name;
  const char* ext;
};
constexpr VideoInfo kVideos[] = {
    {VideoKind::Mp4, "mp4", "mp4"},
    {VideoKind::Mov, "mov", "mov"},
    {VideoKind::Webm, "webm", "webm"},
};

constexpr const char* kStillBrands[] = {"heic", "heix", "heim", "heis", "mif1", "msf1", "avif", "avis"};
constexpr const char* kExtensions[] = {"png", "jpg", "webp", "mp4", "mov", "webm"};

const KindInfo& info(Kind k) {
  for (const auto& i : kKinds)
    if (i.kind == k) return i;
  return kKinds[0];
}
const VideoInfo& info(VideoKind k) {
  for (const auto& i : kVideos)
    if (i.kind == k) return i;
  return kVideos[0];
}

std::string text_of(const std::filesystem::path& p) { return sys::lossy_utf8(p.native()); }

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

std::atomic<std::uint64_t> g_counter{0};

struct ThreadKeys {
  std::uint64_t k0 = 0, k1 = 0;
  ThreadKeys() {
    std::uint64_t k[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof k) {
      ssize_t n = ::getrandom(reinterpret_cast<char*>(k) + got, sizeof k - got, 0);
      if (n > 0) got += static_cast<std::size_t>(n);
      else if (errno != EINTR) break;
    }
    k0 = k[0];
    k1 = k[1];
  }
};

void put_le(std::uint8_t* out, unsigned __int128 v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool at(std::string_view b, std::size_t off, std::string_view what) {
  return b.size() >= off + what.size() && b.substr(off, what.size()) == what;
}

// Opens a regular file (following links: the user picked it) for reading, refusing it when
// it is larger than `limit`. The checks are made on the open file, which is opened without
// blocking, so a FIFO swapped in after a look at the path cannot hold the call.
common::Result<sys::Fd, std::string> open_source(const std::filesystem::path& path, std::uint64_t limit,
                                                 std::string_view too_large) {
  sys::Expect picked;
  picked.follow_links = true;
  picked.max_size = limit;
  auto f = sys::open_regular(path, O_RDONLY, picked);
  if (f) return std::move(f).value();
  switch (f.error().kind) {
    case sys::OpenError::Kind::NotRegular: return common::err(format("{} is not a file", text_of(path)));
    case sys::OpenError::Kind::TooLarge: return common::err(std::string(too_large));
    default: return common::err(format("cannot read {}: {}", text_of(path), f.error().text()));
  }
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> m) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  std::size_t full = m.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t w = 0;
    for (int j = 0; j < 8; ++j) w |= static_cast<std::uint64_t>(m[i + j]) << (8 * j);
    v3 ^= w;
    sip_round(v0, v1, v2, v3);
    v0 ^= w;
  }
  std::uint64_t last = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
  for (std::size_t j = 0; j < m.size() - full; ++j) last |= static_cast<std::uint64_t>(m[full + j]) << (8 * j);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string random_hex() {
  thread_local ThreadKeys keys;
  std::uint64_t k0 = keys.k0++;
  std::uint64_t counter = g_counter.fetch_add(1);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  unsigned __int128 wall = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  std::string out;
  for (std::uint8_t i = 0; i < 2; ++i) {
    std::uint8_t msg[29];
    msg[0] = i;
    put_le(msg + 1, counter, 8);
    put_le(msg + 9, wall, 16);
    put_le(msg + 25, static_cast<std::uint32_t>(::getpid()), 4);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(siphash13(k0, keys.k1, msg)));
    out += buf;
  }
  return out;
}

json::Value Staged::to_json() const {
  return json::Value::object().set("id", id).set("size", size).set("kind", info(kind).name).set("preview", preview);
}

json::Value StagedVideo::to_json() const {
  return json::Value::object().set("id", id).set("size", size).set("kind", info(kind).name).set("name", name);
}

common::Result<sys::Fd, std::string> ensure_dir(const std::filesystem::path& dir) {
  auto not_plain = [&] { return common::err(format("the attachments folder {} is not a plain folder", text_of(dir))); };
  auto at = paths::place(dir, 0770);
  if (at && at->missing && ::mkdirat(at->dir.get(), at->name.c_str(), 0770) != 0 && errno != EEXIST) {
    int e = errno;
    if (e == EACCES || e == EPERM)
      return common::err(format("cannot create the attachments folder {}: permission denied (is this account in the vellmar group?)", text_of(dir)));
    return common::err(format("cannot create the attachments folder {}: {}", text_of(dir), sys::error_text(e)));
  }
  if (!at) {
    // A link, or a file where a folder belongs, on the way or at the folder itself.
    if (at.error() == ELOOP || at.error() == ENOTDIR) return not_plain();
    if (at.error() == EACCES || at.error() == EPERM)
      return common::err(format("cannot create the attachments folder {}: permission denied (is this account in the vellmar group?)", text_of(dir)));
    return common::err(format("cannot create the attachments folder {}: {}", text_of(dir), sys::error_text(at.error())));
  }
  sys::Fd folder(::openat(at->dir.get(), at->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return not_plain();
  return folder;
}

common::Result<Created, std::string> create_staged(int folder, const std::filesystem::path& dir,
                                                   std::string_view extension, std::string_view label) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string name = random_hex() + "." + std::string(extension);
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Created{name, sys::Fd(fd)};
    if (errno != EEXIST) return common::err(format("cannot save the {} in {}: {}", label, text_of(dir), sys::error_text(errno)));
  }
  return common::err(format("cannot find a free {} name in {}", label, text_of(dir)));
}

common::Result<std::uint64_t, std::string> fill(sys::Fd staged, int folder, const std::string& name,
                                                std::string_view head, sys::Fd source, std::uint64_t limit) {
  auto give_up = [&](std::string message) {
    staged.reset();
    source.reset();
    ::unlinkat(folder, name.c_str(), 0);
    return common::err(std::move(message));
  };
  std::uint64_t copied = 0;
  std::string_view pending = head;
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (pending.empty()) {
      std::uint64_t want = std::min<std::uint64_t>(buf.size(), limit + 1 - copied);
      if (want == 0) break;
      ssize_t n = ::read(source.get(), buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return give_up(format("cannot copy the video: {}", sys::error_text(errno)));
      if (n == 0) break;
      pending = std::string_view(buf.data(), static_cast<std::size_t>(n));
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pending.size(), limit + 1 - copied));
    if (auto e = sys::write_all(staged.get(), pending.substr(0, take)))
      return give_up(format("cannot copy the video: {}", sys::error_text(*e)));
    copied += take;
    pending = {};
    if (copied > limit) return give_up("attachments must total 100 MB or less");
  }
  if (::close(staged.release()) != 0) return give_up(format("cannot copy the video: {}", sys::error_text(errno)));
  return copied;
}

namespace {

std::optional<Kind> image_kind(std::string_view bytes) {
  if (bytes.size() >= 8 && at(bytes, 0, "\x89PNG\r\n\x1a\n")) return Kind::Png;
  if (bytes.size() >= 3 && at(bytes, 0, "\xFF\xD8\xFF")) return Kind::Jpeg;
  if (bytes.size() >= 12 && at(bytes, 0, "RIFF") && at(bytes, 8, "WEBP")) return Kind::Webp;
  return std::nullopt;
}

std::string preview_of(Kind kind, std::string_view bytes) {
  return format("data:{};base64,{}", info(kind).content_type, common::base64::encode_std(bytes));
}

}  // namespace

common::Result<Staged, std::string> stage_bytes(const std::filesystem::path& dir, std::string_view bytes) {
  if (bytes.size() > kMaxImage) return common::err(std::string("images must be 8 MB or smaller"));
  auto found = image_kind(bytes);
  if (!found) return common::err(std::string("only png, jpeg or webp images"));
  const Kind kind = *found;
  auto folder = ensure_dir(dir);
  if (!folder) return common::err(folder.error());
  auto created = create_staged(folder->get(), dir, info(kind).ext, "screenshot");
  if (!created) return common::err(created.error());
  if (auto e = sys::write_all(created->file.get(), bytes)) {
    created->file.reset();
    ::unlinkat(folder->get(), created->name.c_str(), 0);
    return common::err(format("cannot save the screenshot in {}: {}", text_of(dir), sys::error_text(*e)));
  }
  created->file.reset();
  return Staged{created->name, bytes.size(), kind, preview_of(kind, bytes)};
}

common::Result<Staged, std::string> stage_file(const std::filesystem::path& dir, const std::filesystem::path& path) {
  auto f = open_source(path, kMaxImage, "images must be 8 MB or smaller");
  if (!f) return common::err(f.error());
  std::string bytes;
  if (auto e = sys::read_up_to(f->get(), bytes, kMaxImage + 1))
    return common::err(format("cannot read {}: {}", text_of(path), sys::error_text(*e)));
  f->reset();
  return stage_bytes(dir, bytes);
}

common::Result<StagedVideo, std::string> stage_video(const std::filesystem::path& dir,
                                                     const std::filesystem::path& path, std::uint64_t room) {
  std::uint64_t limit = std::min(room, kMaxVideo);
  auto opened = open_source(path, limit, "attachments must total 100 MB or less");
  if (!opened) return common::err(opened.error());
  sys::Fd source = std::move(opened).value();
  std::string head;
  if (auto e = sys::read_up_to(source.get(), head, 64))
    return common::err(format("cannot read {}: {}", text_of(path), sys::error_text(*e)));

  VideoKind kind;
  std::string refused = "only mp4, mov or webm videos";
  if (head.size() >= 12 && at(head, 4, "ftyp")) {
    std::string_view brand = std::string_view(head).substr(8, 4);
    for (const char* still : kStillBrands)
      if (brand == still) return common::err(refused);
    kind = brand == "qt  " ? VideoKind::Mov : VideoKind::Mp4;
  } else if (head.size() >= 4 && at(head, 0, "\x1A\x45\xDF\xA3") && head.find("webm") != std::string::npos) {
    kind = VideoKind::Webm;
  } else {
    return common::err(refused);
  }
  std::string name = path.has_filename() ? sys::lossy_utf8(path.filename().native()) : "";
  auto folder = ensure_dir(dir);
  if (!folder) return common::err(folder.error());
  auto created = create_staged(folder->get(), dir, info(kind).ext, "video");
  if (!created) return common::err(created.error());
  auto copied = fill(std::move(created->file), folder->get(), created->name, head, std::move(source), limit);
  if (!copied) return common::err(copied.error());
  return StagedVideo{created->name, *copied, kind, std::move(name)};
}

bool is_staged_name(std::string_view id) {
  if (id.size() <= 33 || id[32] != '.' || id.find('.') != 32) return false;
  for (std::size_t i = 0; i < 32; ++i)
    if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  std::string_view ext = id.substr(33);
  for (const char* e : kExtensions)
    if (ext == e) return true;
  return false;
}

common::Result<std::uint64_t, std::string> discard(const std::filesystem::path& dir, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::uint64_t{0};
  for (const auto& id : ids)
    if (!is_staged_name(id)) return common::err(format("not a staged attachment: {}", id));
  // Nothing to remove where the folder is not there (or not a plain one).
  auto at = paths::place(dir);
  if (!at && at.error() != ENOENT) return common::err(format("cannot remove {}: {}", ids.front(), sys::error_text(at.error())));
  if (!at || at->missing) return std::uint64_t{0};
  sys::Fd folder(::openat(at->dir.get(), at->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return common::err(format("cannot remove {}: {}", ids.front(), sys::error_text(errno)));
  std::uint64_t removed = 0;
  for (const auto& id : ids) {
    if (::unlinkat(folder.get(), id.c_str(), 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return common::err(format("cannot remove {}: {}", id, sys::error_text(errno)));
    }
  }
  return removed;
}

namespace {

// The staging folder opened for listing, reached with no link on the way or in its place;
// none where it is missing or not a plain folder.
common::Result<std::optional<sys::Fd>, int> open_staging(const std::filesystem::path& dir) {
  auto at = paths::place(dir);
  if (!at && at.error() != ENOENT && at.error() != ELOOP && at.error() != ENOTDIR) return common::err(at.error());
  if (!at || at->missing) return std::optional<sys::Fd>();
  sys::Fd fd(::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return std::optional<sys::Fd>();
    return common::err(errno);
  }
  return std::optional<sys::Fd>(std::move(fd));
}

}  // namespace

namespace {

std::atomic<std::uint64_t> g_aside_seq{0};

// The aside folders this program's sweeps have in use now: a sweep in another thread tells a
// folder of this program's from one an earlier program of the same process id left.
std::mutex g_asides_mu;
std::set<std::string> g_asides;

bool aside_in_use(const std::string& name) {
  std::lock_guard lock(g_asides_mu);
  return g_asides.count(name) > 0;
}

constexpr std::string_view kAsidePrefix = ".sweep.";

// The process id in an aside folder's name (".sweep.<pid>.<n>", as Aside makes it); none for
// any other name.
std::optional<pid_t> aside_maker(std::string_view name) {
  if (!name.starts_with(kAsidePrefix)) return std::nullopt;
  name.remove_prefix(kAsidePrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view pid = name.substr(0, dot), seq = name.substr(dot + 1);
  if (pid.find_first_not_of("0123456789") != std::string_view::npos || pid[0] == '0' ||
      seq.find_first_not_of("0123456789") != std::string_view::npos || seq.size() > 20)
    return std::nullopt;
  long long id = 0;
  for (char c : pid) id = id * 10 + (c - '0');
  if (id > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(id);
}

// Whether the program that made the aside folder `name` for process `pid` may still be
// sweeping into it. Where it cannot be told, it may: the folder is left for a later sweep.
// Gone are a process that is no more, one that ended and waits to be reaped, and another
// program that got its id since (whose executable is not this one's, by file or by name).
// Another run of this program that got the id since counts as alive until it ends.
bool maker_may_live(pid_t pid, const std::string& name) {
  if (pid == ::getpid()) return aside_in_use(name);
  const std::string proc = format("/proc/{}", pid);
  sys::Fd stat_file(::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat_file) {
    // No such process, where this process's own entry shows that /proc can be read.
    struct stat self{};
    return !(errno == ENOENT && ::stat("/proc/self/stat", &self) == 0);
  }
  std::string fields;
  if (sys::read_up_to(stat_file.get(), fields, 4096)) return true;
  const std::size_t paren = fields.rfind(')');
  if (paren == std::string::npos || paren + 2 >= fields.size()) return true;
  const char state = fields[paren + 2];
  if (state == 'Z' || state == 'X') return false;
  struct stat mine{}, theirs{};
  if (::stat("/proc/self/exe", &mine) != 0) return true;
  if (::stat((proc + "/exe").c_str(), &theirs) != 0) return errno != ENOENT;
  if (mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino) return true;
  // An update puts a new file at the executable's name while the running one keeps the old.
  auto named = [](const std::string& link) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    std::string text = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    if (text.ends_with(" (deleted)")) text.resize(text.size() - std::string_view(" (deleted)").size());
    return text;
  };
  const std::string ours = named("/proc/self/exe");
  return ours.empty() || ours == named(proc + "/exe");
}

// A folder of this program's own inside the staging folder, where a sweep moves each file it
// means to remove before it looks at it again and removes it. Nobody but this user (and the
// superuser) may change what lies in it, so what is removed there is what was looked at
// there: another program that puts a link, a FIFO or its own file at a staged name, in the
// moment between the sweep's look and its removal, has that moved aside and put back, never
// removed. Made on the first file that is to go.
class Aside {
 public:
  explicit Aside(int staging) : staging_(staging) {}
  Aside(const Aside&) = delete;
  Aside& operator=(const Aside&) = delete;
  // Removed when empty, and only while its name still holds it.
  // One that stays (a file in it could not be put back) is a later sweep's to clear.
  ~Aside() {
    if (!folder_) return;
    struct stat ours{}, named{};
    if (::fstat(folder_.get(), &ours) == 0 && ::fstatat(staging_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ours.st_dev == named.st_dev && ours.st_ino == named.st_ino)
      ::unlinkat(staging_, name_.c_str(), AT_REMOVEDIR);
    release(name_);
  }
  // The folder, or -1 where none of this user's own, closed to others, could be made.
  int fd() {
    if (folder_ || tried_) return folder_ ? folder_.get() : -1;
    tried_ = true;
    for (int i = 0; i < 3 && !folder_; ++i) {
      std::string name = format("{}{}.{}", kAsidePrefix, ::getpid(), g_aside_seq.fetch_add(1));
      // In use before it is there, so that no sweep of another thread takes it for one that an
      // earlier program of this id left.
      {
        std::lock_guard lock(g_asides_mu);
        g_asides.insert(name);
      }
      if (::mkdirat(staging_, name.c_str(), 0700) != 0) {
        const int e = errno;
        release(name);
        if (e == EEXIST) continue;
        return -1;
      }
      // Opened by its name once made: what is there then must be the folder made, which only
      // this user could have made.
      sys::Fd made(::openat(staging_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st{};
      if (!made || ::fstat(made.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        release(name);
        return -1;
      }
      folder_ = std::move(made);
      name_ = std::move(name);
    }
    return folder_ ? folder_.get() : -1;
  }

 private:
  static void release(const std::string& name) {
    std::lock_guard lock(g_asides_mu);
    g_asides.erase(name);
  }

  int staging_;
  bool tried_ = false;
  sys::Fd folder_;
  std::string name_;
};

}  // namespace

common::Result<std::uint64_t, std::string> sweep(const std::filesystem::path& dir, const std::set<std::string>& keep,
                                                 std::chrono::system_clock::time_point written_before) {
  auto opened = open_staging(dir);
  if (!opened) return common::err(format("cannot clear {}: {}", text_of(dir), sys::error_text(opened.error())));
  if (!*opened) return std::uint64_t{0};
  const int fd = (*opened)->get();
  const uid_t me = ::geteuid();
  const auto before_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written_before.time_since_epoch()).count();
  // A leftover: a plain file of this user's (a link or folder under a staged name is no
  // staging's; another user's file is theirs) written before `written_before` (one written
  // lately, or later than now by a clock set back since, a report may be sending).
  auto leftover = [&](int folder, const char* name) {
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) return false;
    const long long written_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    return written_ns < before_ns;
  };
  std::uint64_t removed = 0;
  // What sweeps of programs ended midway left aside: first, so that a file of theirs that is
  // to stay is back at its name before this sweep looks at the names.
  std::vector<std::string> asides;
  int listed = sys::each_name(fd, [&](const char* name) {
    if (aside_maker(name)) asides.emplace_back(name);
  });
  if (listed != 0) return common::err(format("cannot clear {}: {}", text_of(dir), sys::error_text(listed)));
  for (const auto& name : asides) {
    auto pid = aside_maker(name);
    if (!pid || maker_may_live(*pid, name)) continue;
    // Only a folder as a sweep makes it: this user's own, closed to others, so that what lies
    // in it is what that sweep put there (or this user did).
    struct stat named{}, held{};
    if (::fstatat(fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != me ||
        (named.st_mode & 077) != 0)
      continue;
    sys::Fd away(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!away || ::fstat(away.get(), &held) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino ||
        held.st_uid != me || (held.st_mode & 077) != 0)
      continue;
    // Each staged name in it is either a leftover, removed as any is, or goes back to its name
    // (one kept, written lately, or put at the name in the moment that sweep looked). Anything
    // else, and what cannot go back, stays with its folder.
    sys::each_name(away.get(), [&](const char* entry) {
      if (!is_staged_name(entry)) return;
      if (!keep.count(entry) && leftover(away.get(), entry) && ::unlinkat(away.get(), entry, 0) == 0) {
        ++removed;
        return;
      }
      ::renameat2(away.get(), entry, fd, entry, RENAME_NOREPLACE);
    });
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  Aside aside(fd);
  listed = sys::each_name(fd, [&](const char* name) {
    if (!is_staged_name(name) || keep.count(name) || !leftover(fd, name)) return;
    // Another program may put anything at the name after that look: what is removed is what
    // the name holds once moved aside, looked at again there.
    const int away = aside.fd();
    if (away < 0 || ::renameat(fd, name, away, name) != 0) return;
    if (leftover(away, name) && ::unlinkat(away, name, 0) == 0) {
      ++removed;
      return;
    }
    // Not a leftover (put there meanwhile), or it cannot be removed: back at its name, or,
    // where something was put there meanwhile, beside it under a name no sweep takes.
    // What the system leaves: the name was empty while it was aside (a program that opened it
    // just then found nothing); what cannot be put back at all (the folder refused both
    // names) stays in the aside folder, which then stays too, until a later sweep clears it
    // as it clears the folder of a program ended mid-sweep.
    if (::renameat2(away, name, fd, name, RENAME_NOREPLACE) == 0) return;
    const std::string beside = format("{}.{}.put-back", name, ::getpid());
    ::renameat2(away, name, fd, beside.c_str(), RENAME_NOREPLACE);
  });
  if (listed != 0) return common::err(format("cannot clear {}: {}", text_of(dir), sys::error_text(listed)));
  return removed;
}

common::Result<std::string, std::string> preview(const std::filesystem::path& dir, std::string_view id) {
  if (!is_staged_name(id)) return common::err(format("not a staged attachment: {}", id));
  auto at = paths::place(dir / std::string(id));
  if (!at) return common::err(format("cannot read {}: {}", id, sys::error_text(at.error())));
  if (at->missing) return common::err(format("{} is no longer staged", id));
  // Only this user's own plain file, of a size a staging takes.
  sys::Expect mine;
  mine.owner = ::geteuid();
  mine.single_link = true;
  auto bytes = sys::read_regular(*at, kMaxImage, mine);
  if (!bytes) return common::err(format("cannot read {}: {}", id, bytes.error().text()));
  auto kind = image_kind(*bytes);
  if (!kind) return common::err(format("{} is not a png, jpeg or webp image", id));
  return preview_of(*kind, *bytes);
}

void date_now(const std::filesystem::path& dir, const std::set<std::string>& ids) {
  if (ids.empty()) return;
  auto opened = open_staging(dir);
  if (!opened || !*opened) return;
  const int fd = (*opened)->get();
  const uid_t me = ::geteuid();
  for (const auto& id : ids) {
    if (!is_staged_name(id)) continue;
    // Through the open file, so that what is dated is the plain file that was looked at.
    sys::Fd file(::openat(fd, id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    ::futimens(file.get(), nullptr);
  }
}

}  // namespace issue_attachments
