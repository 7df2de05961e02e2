#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "agent_cli/agent_cli.h"
#include "commands/job_control.h"
#include "fake_host.h"
#include "issue_attachments/issue_attachments.h"
#include "paths/paths.h"
#include "support.h"

namespace {

namespace json = common::json;
namespace ia = issue_attachments;
using testsupport::read_file;
using testsupport::write_file;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8);
const std::string kJpeg = "\xFF\xD8\xFF\xE0";
const std::string kWebp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);

std::string iso(std::string_view brand) { return std::string("\0\0\0\x18" "ftyp", 8) + std::string(brand) + std::string(20, '\0'); }
const std::string kWebm = std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 16) + std::string(40, 'v');

TEST(SipHash13, MatchesOpenSsl) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  ASSERT_NE(mac, nullptr);
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  unsigned char key[16];
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  for (std::size_t len : {0u, 1u, 7u, 8u, 15u, 29u, 64u}) {
    std::vector<std::uint8_t> msg(len);
    for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned size = 8, c = 1, d = 3;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint("c-rounds", &c), OSSL_PARAM_construct_uint("d-rounds", &d),
                           OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
    unsigned char out[8];
    std::size_t outl = 0;
    ASSERT_EQ(EVP_MAC_final(ctx, out, &outl, sizeof out), 1);
    EVP_MAC_CTX_free(ctx);
    std::uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) expected |= static_cast<std::uint64_t>(out[i]) << (8 * i);
    EXPECT_EQ(ia::siphash13(k0, k1, msg), expected) << len;
  }
  EVP_MAC_free(mac);
}

TEST(RandomHex, Is32LowerHexDigitsAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = ia::random_hex();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// Sets a file's last write `ago` back from now, as if it had been written then.
void written_ago(const std::filesystem::path& file, std::chrono::seconds ago) {
  const auto when = std::chrono::system_clock::now() - ago;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const struct timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Whether a file was last written within the last minute.
bool written_lately(const std::filesystem::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec)));
  return std::chrono::system_clock::now() - written < std::chrono::minutes(1);
}

const auto kLongAgo = std::chrono::hours(24);

class Staging : public ::testing::Test {
 protected:
  // The staging folder lies under the data root, as the commands resolve it.
  void SetUp() override { ::setenv("VELLMAR_DATA_ROOT", root.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VELLMAR_DATA_ROOT"); }
  std::filesystem::path dir() { return root / "ipc/issue-attachments"; }
  int staged_files() {
    if (!std::filesystem::exists(dir())) return 0;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      (void)e;
      ++n;
    }
    return n;
  }
  testsupport::TempDir root;

  // A report run on this data root whose service holds its answer until `answer()`.
  struct HeldReport {
    explicit HeldReport(const std::filesystem::path& r)
        : answered(promised.get_future().share()),
          service(r / "ipc/requests", [a = answered](const std::filesystem::path& path, const json::Value&) {
            a.wait();
            testsupport::append(path, "{\"event\":\"done\",\"value\":{}}\n");
          }) {
      runs.state->make_seam = [r] {
        seam::Seam s;
        s.root = r;
        s.poll_every = std::chrono::milliseconds(10);
        return s;
      };
    }
    // A test that stops early still lets the service's thread end.
    ~HeldReport() {
      if (!said) promised.set_value();
    }
    void answer() {
      said = true;
      promised.set_value();
    }
    agent_cli::Runs runs;
    std::shared_ptr<testsupport::FakeHost> app = std::make_shared<testsupport::FakeHost>();
    std::promise<void> promised;
    std::shared_future<void> answered;
    bool said = false;
    testsupport::FakeService service;
  };
};

TEST_F(Staging, StagesImagesByTheirContentNotTheirName) {
  struct Case {
    std::string bytes;
    const char* kind;  // null: refused
    const char* ext;
  } cases[] = {
      {kPng + "data", "png", ".png"}, {kJpeg, "jpeg", ".jpg"}, {kWebp, "webp", ".webp"},
      {"GIF89a....", nullptr, nullptr}, {"\xFF\xD8", nullptr, nullptr}, {"", nullptr, nullptr},
      {std::string("RIFF\x10\0\0\0WEBQ1234", 16), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    write_file(root / "shot.png", c.bytes);
    auto staged = ia::stage_file(dir(), root / "shot.png");
    if (!c.kind) {
      ASSERT_FALSE(staged.ok());
      EXPECT_EQ(staged.error(), "only png, jpeg or webp images");
      continue;
    }
    ASSERT_TRUE(staged.ok()) << staged.error();
    EXPECT_EQ(staged->id.size(), 32 + std::string(c.ext).size());
    EXPECT_TRUE(staged->id.ends_with(c.ext));
    EXPECT_EQ(read_file(dir() / staged->id), c.bytes);
    struct stat st;
    ASSERT_EQ(::stat((dir() / staged->id).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json::Value v = staged->to_json();
    EXPECT_EQ(v.get("kind")->as_string(), c.kind);
    EXPECT_EQ(v.get("size")->as_u64(), c.bytes.size());
  }
  auto png = ia::stage_bytes(dir(), kPng);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(json::write(png->to_json()),
            "{\"id\":\"" + png->id + "\",\"size\":8,\"kind\":\"png\",\"preview\":\"data:image/png;base64,iVBORw0KGgo=\"}");
}

TEST_F(Staging, LimitsImagesTo8MiB) {
  std::string big = kPng + std::string(8388608 - kPng.size(), 'x');
  write_file(root / "big.png", big);
  EXPECT_TRUE(ia::stage_file(dir(), root / "big.png").ok());
  big += 'x';
  write_file(root / "big.png", big);
  auto r = ia::stage_file(dir(), root / "big.png");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "images must be 8 MB or smaller");
  EXPECT_EQ(ia::stage_bytes(dir(), big).error(), "images must be 8 MB or smaller");
  EXPECT_EQ(ia::stage_file(dir(), root / "none.png").error(),
            "cannot read " + (root / "none.png").native() + ": No such file or directory");
  EXPECT_EQ(ia::stage_file(dir(), root.path()).error(), root.path().native() + " is not a file");
}

TEST_F(Staging, StagesVideosWithinTheRoom) {
  struct Case {
    std::string bytes;
    std::uint64_t room;
    const char* kind;  // null: refused with `error`
    const char* error;
  } cases[] = {
      {iso("isom"), 1000, "mp4", nullptr},
      {iso("mp42"), 1000, "mp4", nullptr},
      {iso("qt  "), 1000, "mov", nullptr},
      {kWebm, 1000, "webm", nullptr},
      {iso("isom"), 32, "mp4", nullptr},  // exactly the room
      {iso("isom"), 31, nullptr, "attachments must total 100 MB or less"},
      {iso("isom"), 0, nullptr, "attachments must total 100 MB or less"},
      {iso("heic"), 1000, nullptr, "only mp4, mov or webm videos"},
      {iso("avif"), 1000, nullptr, "only mp4, mov or webm videos"},
      {std::string("\x1A\x45\xDF\xA3", 4) + std::string(80, 'm'), 1000, nullptr, "only mp4, mov or webm videos"},
      {std::string(70, 'v') + "webm", 1000, nullptr, "only mp4, mov or webm videos"},
      {"", 1000, nullptr, "only mp4, mov or webm videos"},
  };
  for (const auto& c : cases) {
    write_file(root / "clip.png", c.bytes);
    auto r = ia::stage_video(dir(), root / "clip.png", c.room);
    if (!c.kind) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(json::write(r->to_json()), "{\"id\":\"" + r->id + "\",\"size\":" + std::to_string(c.bytes.size()) +
                                             ",\"kind\":\"" + c.kind + "\",\"name\":\"clip.png\"}");
    EXPECT_EQ(read_file(dir() / r->id), c.bytes);
  }
}

TEST_F(Staging, AVideoThatGrowsPastTheLimitLeavesNothingBehind) {
  auto folder = ia::ensure_dir(dir());
  ASSERT_TRUE(folder.ok());
  write_file(root / "clip.mp4", iso("isom") + std::string(100, 'x'));
  auto created = ia::create_staged(folder->get(), dir(), "mp4", "video");
  ASSERT_TRUE(created.ok());
  int fd = ::open((root / "clip.mp4").c_str(), O_RDONLY);
  auto r = ia::fill(std::move(created->file), folder->get(), created->name, "", sys::Fd(fd), 64);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "attachments must total 100 MB or less");
  EXPECT_EQ(staged_files(), 0);
}

TEST_F(Staging, RefusesAStagingFolderThatIsALinkOrAFile) {
  // A link to a folder, a link to a file, a link to nothing, and a plain file in its place.
  for (const char* target : {"elsewhere", "file", "nothing", ""}) {
    SCOPED_TRACE(target);
    std::filesystem::remove_all(root / "ipc");
    std::filesystem::create_directories(root / "elsewhere");
    std::filesystem::create_directories(root / "ipc");
    write_file(root / "file", "x");
    if (*target) std::filesystem::create_symlink(root / target, dir());
    else write_file(dir(), "x");
    auto r = ia::stage_bytes(dir(), kPng);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the attachments folder " + dir().native() + " is not a plain folder");
    EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere"));
    EXPECT_EQ(read_file(root / "file"), "x");
  }
}

TEST_F(Staging, APickedFileSwappedForAFifoNeverHoldsTheCall) {
  // The picked name keeps trading places with a FIFO while it is staged; whatever the call
  // meets at the name, it answers at once.
  auto picked = root / "picked", other = root / "other";
  write_file(picked, kPng + "image");
  testsupport::make_fifo(other);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) ::renameat2(AT_FDCWD, picked.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int blocked = 0;
  for (int i = 0; i < 200 && blocked == 0; ++i) {
    auto call = [&] {
      auto r = i % 2 ? ia::stage_video(dir(), picked, ia::kMaxVideo).ok() : ia::stage_file(dir(), picked).ok();
      (void)r;
    };
    if (testsupport::blocks(call, {picked, other})) ++blocked;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(blocked, 0);
}

TEST_F(Staging, DiscardsOnlyWellFormedIds) {
  auto a = *ia::stage_bytes(dir(), kPng);
  write_file(root / "clip", iso("isom"));
  auto b = *ia::stage_video(dir(), root / "clip", 1000);
  std::string hex(32, 'a');
  for (const std::string& bad : {hex + ".png/../../x", std::string(32, 'A') + ".png", hex + ".gif", hex + ".", "../" + hex + ".png", hex})
    EXPECT_EQ(ia::discard(dir(), {a.id, bad}).error(), "not a staged attachment: " + bad);
  EXPECT_EQ(staged_files(), 2);
  EXPECT_EQ(*ia::discard(dir(), {}), 0u);
  EXPECT_EQ(*ia::discard(dir(), {a.id, b.id, hex + ".webm"}), 2u);
  EXPECT_EQ(staged_files(), 0);
}

// What a reload or an exit left behind goes, but never another's file, nor anything that is
// not a staging's own (a link under a staged name is removed as a link, never followed).
TEST_F(Staging, SweepClearsThisUsersLeftoversAndKeepsWhatIsNamed) {
  auto a = *ia::stage_bytes(dir(), kPng);
  auto kept = *ia::stage_bytes(dir(), kJpeg);
  write_file(root / "clip", iso("isom"));
  auto video = *ia::stage_video(dir(), root / "clip", 1000);
  auto theirs = *ia::stage_bytes(dir(), kWebp);
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown((dir() / theirs.id).c_str(), testsupport::kNobody, testsupport::kNobody), 0);
  }
  write_file(root / "outside", "mine");
  const std::string link = std::string(32, 'b') + ".png", folder = std::string(32, 'c') + ".mp4";
  std::filesystem::create_symlink(root / "outside", dir() / link);
  std::filesystem::create_directory(dir() / folder);
  write_file(dir() / "notes.txt", "not a staging's");

  // Everything written before an hour from now is old enough here.
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(*ia::sweep(dir(), {kept.id}, later), root_user ? 2u : 3u);
  EXPECT_FALSE(std::filesystem::exists(dir() / a.id));
  EXPECT_FALSE(std::filesystem::exists(dir() / video.id));
  EXPECT_TRUE(std::filesystem::exists(dir() / kept.id));
  EXPECT_EQ(std::filesystem::exists(dir() / theirs.id), root_user);
  EXPECT_TRUE(std::filesystem::is_symlink(dir() / link));
  EXPECT_TRUE(std::filesystem::is_directory(dir() / folder));
  EXPECT_EQ(read_file(dir() / "notes.txt"), "not a staging's");
  EXPECT_EQ(read_file(root / "outside"), "mine");
  // A missing folder has nothing to clear; a link in its place is not followed.
  std::filesystem::remove_all(dir());
  EXPECT_EQ(*ia::sweep(dir(), {}, later), 0u);
  std::filesystem::create_directory(root / "elsewhere");
  auto there = *ia::stage_bytes(root / "elsewhere", kPng);
  std::filesystem::create_directory_symlink(root / "elsewhere", dir());
  EXPECT_EQ(*ia::sweep(dir(), {}, later), 0u);
  EXPECT_TRUE(std::filesystem::exists(root / "elsewhere" / there.id));
}

// The sweep looks at a staged name and then removes a file: another program that puts
// something else at the name in between (swapped in with RENAME_EXCHANGE: a link, a FIFO, a
// file of another account's) never has that removed. A second thread swaps each staged name
// with a decoy of one kind, over and over, while sweeps run (both bounded in count and time);
// after every sweep each decoy is still there, the link's target untouched, only staged files
// of this user's have gone (as many as the sweep counted), and nothing of the sweep's own is
// left in the folder.
TEST_F(Staging, ASweepRemovesOnlyWhatItLookedAtWhileNamesAreSwapped) {
  ASSERT_TRUE(ia::ensure_dir(dir()).ok());
  write_file(root / "outside", "mine");
  const bool root_user = ::geteuid() == 0;
  enum class Decoy { Link, Fifo, Theirs };
  std::vector<Decoy> kinds = {Decoy::Link, Decoy::Fifo};
  if (root_user) kinds.push_back(Decoy::Theirs);
  else std::cout << "(not the superuser: no file of another account's is swapped in)\n";
  constexpr int kPerKind = 6;
  struct Pair {
    Decoy kind;
    std::string staged, decoy;
  };
  std::vector<Pair> pairs;
  for (Decoy kind : kinds)
    for (int i = 0; i < kPerKind; ++i) {
      Pair p{kind, ia::random_hex() + ".png", "decoy-" + std::to_string(pairs.size())};
      const auto at = dir() / p.decoy;
      if (kind == Decoy::Link) std::filesystem::create_symlink(root / "outside", at);
      if (kind == Decoy::Fifo) testsupport::make_fifo(at);
      if (kind == Decoy::Theirs) {
        write_file(at, kPng);
        ASSERT_EQ(::chown(at.c_str(), testsupport::kNobody, testsupport::kNobody), 0);
        written_ago(at, kLongAgo);
      }
      pairs.push_back(p);
    }
  // What the folder holds, whichever names the swaps left things under.
  struct Held {
    int links = 0, fifos = 0, theirs = 0, staged = 0, other = 0;
  };
  auto held = [&] {
    Held h;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) ++h.links;
      else if (S_ISFIFO(st.st_mode)) ++h.fifos;
      else if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) ++h.theirs;
      else if (S_ISREG(st.st_mode)) ++h.staged;
      else ++h.other;
    }
    return h;
  };

  sys::Fd folder(::open(dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // The swapper: exchanges while `go`, parks (and says so) while not.
  std::atomic<bool> go{false}, quit{false};
  std::atomic<int> requested{0}, parked{0};
  std::atomic<long> swaps{0};
  constexpr long kMaxSwaps = 20'000'000;
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread swapper([&] {
    for (std::size_t i = 0; !quit.load() && swaps.load() < kMaxSwaps && std::chrono::steady_clock::now() < give_up_at;) {
      if (!go.load()) {
        parked.store(requested.load());
        std::this_thread::yield();
        continue;
      }
      const Pair& p = pairs[i++ % pairs.size()];
      if (::renameat2(folder.get(), p.staged.c_str(), folder.get(), p.decoy.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
    parked.store(-1);
  });
  // However the test leaves (a failed assertion returns at once), the swapper is stopped and
  // joined first: a joinable thread destroyed would end the whole binary, not this test.
  struct Joined {
    std::atomic<bool>& quit;
    std::thread& thread;
    ~Joined() {
      quit.store(true);
      if (thread.joinable()) thread.join();
    }
  } joined{quit, swapper};
  auto pause = [&] {
    go.store(false);
    const int r = requested.fetch_add(1) + 1;
    while (parked.load() != r && parked.load() != -1) std::this_thread::yield();
  };

  const int total = static_cast<int>(pairs.size());
  int rounds = 0, met = 0;
  std::uint64_t removed = 0;
  const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (; rounds < 5000 && std::chrono::steady_clock::now() < stop_at && parked.load() != -1; ++rounds) {
    // A staged file of this user's, written long ago, at every name a sweep emptied.
    for (const auto& p : pairs) {
      struct stat st;
      if (::lstat((dir() / p.staged).c_str(), &st) == 0 || ::lstat((dir() / p.decoy).c_str(), &st) != 0) continue;
      write_file(dir() / p.staged, kPng);
      written_ago(dir() / p.staged, kLongAgo);
    }
    const Held start = held();
    ASSERT_EQ(start.staged, total);
    go.store(true);
    auto swept = ia::sweep(dir(), {}, std::chrono::system_clock::now());
    pause();
    ASSERT_TRUE(swept.ok()) << swept.error();
    removed += *swept;
    const Held now = held();
    ASSERT_EQ(now.links, kPerKind) << "round " << rounds;
    ASSERT_EQ(now.fifos, kPerKind) << "round " << rounds;
    ASSERT_EQ(now.theirs, root_user ? kPerKind : 0) << "round " << rounds;
    ASSERT_EQ(now.other, 0) << "round " << rounds;
    ASSERT_EQ(static_cast<std::uint64_t>(start.staged - now.staged), *swept) << "round " << rounds;
    // Decoys the sweep met at a staged name (swapped there before it looked or while it did).
    for (const auto& p : pairs) {
      struct stat st;
      if (::lstat((dir() / p.staged).c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_uid == ::geteuid())) ++met;
    }
    ASSERT_EQ(read_file(root / "outside"), "mine");
  }
  quit.store(true);
  swapper.join();
  std::cout << rounds << " sweeps beside " << swaps.load() << " swaps removed " << removed
            << " staged files; decoys left at staged names after a sweep: " << met << "\n";
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(removed, 0u);
}

// The aside folders in the staging folder (".sweep.<pid>.<n>") whose name carries the process id.
std::vector<std::string> asides_of(const std::filesystem::path& dir, pid_t pid) {
  std::vector<std::string> found;
  const std::string prefix = ".sweep." + std::to_string(pid) + ".";
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().native().starts_with(prefix)) found.push_back(e.path().filename().native());
  return found;
}

// A sweep moves each file aside into a folder of its own before it removes it: a program
// ended midway leaves that folder, with the file it held. Sweeps in forked children are
// killed at random moments (half of them just after their folder appeared), 50 times, each
// meeting what the ones before it left; then one whole sweep clears what is left: no folder of a gone program stays, no staged file
// older than the age limit is left, a file that is kept now is back at its name, and nothing
// else is touched: the files kept or written lately, another's file, other names, the folder
// of a program of ours that still runs (with its file), a folder not made as a sweep makes
// one, a link at such a name. A folder whose process id another program has now is a gone
// program's; so is one of this process's own id that no sweep of it has in use.
TEST_F(Staging, ASweepClearsWhatSweepsOfProgramsEndedMidwayLeftAside) {
  ASSERT_TRUE(ia::ensure_dir(dir()).ok());
  const bool root_user = ::geteuid() == 0;
  const auto written_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto old_staged = [&](const std::filesystem::path& at) {
    write_file(at, kPng);
    written_ago(at, kLongAgo);
  };
  std::set<std::string> keep, fresh, untouched;
  for (int i = 0; i < 3; ++i) {
    const std::string kept = ia::random_hex() + ".png", lately = ia::random_hex() + ".jpg";
    old_staged(dir() / kept);
    keep.insert(kept);
    write_file(dir() / lately, kJpeg);
    fresh.insert(lately);
  }
  write_file(dir() / "notes.txt", "not a staging's");
  untouched.insert("notes.txt");
  if (root_user) {
    const std::string theirs = ia::random_hex() + ".png";
    old_staged(dir() / theirs);
    ASSERT_EQ(::chown((dir() / theirs).c_str(), testsupport::kNobody, testsupport::kNobody), 0);
    untouched.insert(theirs);
  } else {
    std::cout << "(not the superuser: no file of another account's)\n";
  }
  // A program of ours that still runs (a fork of this one, waiting), with a file aside.
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    ::close(hold[1]);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  struct Release {
    int fd;
    pid_t pid;
    ~Release() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } release{hold[1], alive};
  const std::string alive_aside = ".sweep." + std::to_string(alive) + ".0";
  const std::string alive_file = ia::random_hex() + ".png";
  std::filesystem::create_directory(dir() / alive_aside);
  ASSERT_EQ(::chmod((dir() / alive_aside).c_str(), 0700), 0);
  old_staged(dir() / alive_aside / alive_file);
  // Another program at the id of a gone one; and this process's own id, in use by no sweep.
  pid_t other = 0;
  char sleep_arg[] = "sleep", sleep_for[] = "60";
  char* argv[] = {sleep_arg, sleep_for, nullptr};
  ASSERT_EQ(::posix_spawn(&other, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  struct End {
    pid_t pid;
    ~End() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } end_other{other};
  std::vector<std::string> gone_asides = {".sweep." + std::to_string(other) + ".0",
                                          ".sweep." + std::to_string(::getpid()) + ".999999"};
  for (const auto& name : gone_asides) {
    std::filesystem::create_directory(dir() / name);
    ASSERT_EQ(::chmod((dir() / name).c_str(), 0700), 0);
    old_staged(dir() / name / (ia::random_hex() + ".webp"));
  }
  // Not as a sweep makes one: open to others; a link, to a folder that would pass for one
  // (this user's own, closed to others) holding an old staged file.
  const std::string open_aside = ".sweep." + std::to_string(other) + ".1";
  std::filesystem::create_directory(dir() / open_aside);
  ASSERT_EQ(::chmod((dir() / open_aside).c_str(), 0755), 0);
  const std::string open_file = ia::random_hex() + ".png";
  old_staged(dir() / open_aside / open_file);
  const std::string link_aside = ".sweep." + std::to_string(other) + ".2";
  std::filesystem::create_directory(root / "elsewhere");
  ASSERT_EQ(::chmod((root / "elsewhere").c_str(), 0700), 0);
  const std::string elsewhere_file = ia::random_hex() + ".png";
  old_staged(root / "elsewhere" / elsewhere_file);
  std::filesystem::create_directory_symlink(root / "elsewhere", dir() / link_aside);
  untouched.insert({open_aside, link_aside});

  std::mt19937 random(std::random_device{}());
  int left_folders = 0, left_files = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 40; ++i) old_staged(dir() / (ia::random_hex() + ".png"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(ia::sweep(dir(), keep, written_before).ok() ? 0 : 1);
    bool ended = false;
    // (The last as well: a later sweep clears what an earlier one left, so that what the last
    // one leaves is what the whole sweep meets.)
    if (round % 2 == 0 || round == 49) {
      // Until its folder is there (or it ended), then a few steps more.
      while (asides_of(dir(), child).empty() && !(ended = ::waitpid(child, nullptr, WNOHANG) == child)) {
      }
      for (int spin = std::uniform_int_distribution<int>(0, 4)(random); spin > 0; --spin) (void)asides_of(dir(), child);
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    for (const auto& name : asides_of(dir(), child)) {
      ++left_folders;
      gone_asides.push_back(name);
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir() / name)) ++left_files;
    }
  }
  std::cout << "50 sweeps ended midway left " << left_folders << " aside folders holding " << left_files << " files\n";
  EXPECT_GT(left_folders, 0);
  int standing = 0;
  for (const auto& name : gone_asides) standing += std::filesystem::is_directory(dir() / name);
  std::cout << standing << " folders of gone programs stand before the last sweep\n";

  // What is old and staged now, outside the live program's folder; half of what lies aside is
  // kept by the last sweep (a report took it meanwhile), and goes back to its name.
  std::set<std::string> leftovers, late_kept;
  for (const auto& e : std::filesystem::directory_iterator(dir()))
    if (ia::is_staged_name(e.path().filename().native()) && !keep.count(e.path().filename().native()) &&
        !fresh.count(e.path().filename().native()) && !untouched.count(e.path().filename().native()))
      leftovers.insert(e.path().filename().native());
  // (A later one of those sweeps may have cleared what an earlier one left.)
  int aside = 0;
  for (const auto& name : gone_asides)
    if (std::filesystem::is_directory(dir() / name))
      for (const auto& e : std::filesystem::directory_iterator(dir() / name))
      (aside++ % 2 == 0 ? late_kept : leftovers).insert(e.path().filename().native());
  std::set<std::string> kept_now = keep;
  kept_now.insert(late_kept.begin(), late_kept.end());
  auto swept = ia::sweep(dir(), kept_now, written_before);
  ASSERT_TRUE(swept.ok()) << swept.error();
  EXPECT_EQ(*swept, leftovers.size());

  std::set<std::string> expected = kept_now;
  expected.insert(fresh.begin(), fresh.end());
  expected.insert(untouched.begin(), untouched.end());
  expected.insert(alive_aside);
  std::set<std::string> now;
  for (const auto& e : std::filesystem::directory_iterator(dir())) now.insert(e.path().filename().native());
  EXPECT_EQ(now, expected);
  EXPECT_TRUE(std::filesystem::exists(dir() / alive_aside / alive_file));
  EXPECT_TRUE(std::filesystem::exists(dir() / open_aside / open_file));
  EXPECT_TRUE(std::filesystem::exists(root / "elsewhere" / elsewhere_file));
  EXPECT_TRUE(std::filesystem::is_symlink(dir() / link_aside));
  EXPECT_EQ(read_file(dir() / "notes.txt"), "not a staging's");
}

// The command keeps the files the page names and those of every report the desktop is still
// sending (a window reloaded meanwhile names none), however old; once that run has ended
// they are leftovers like any other.
TEST_F(Staging, SweepCommandKeepsTheFilesOfReportsInFlight) {
  std::filesystem::create_directories(root / "ipc/requests");
  write_file(root / "ipc/request_nonce", "n");
  HeldReport held(root.path());
  auto& runs = held.runs;
  auto& app = held.app;
  auto& service = held.service;
  auto shot = *ia::stage_bytes(dir(), kPng);
  write_file(root / "clip", kWebm);
  auto clip = *ia::stage_video(dir(), root / "clip", 1000);
  auto named = *ia::stage_bytes(dir(), kJpeg);
  auto left = *ia::stage_bytes(dir(), kWebp);
  json::Value payload = json::Value::object()
                            .set("category", "bug")
                            .set("screenshots", json::Value::array().push(json::Value(shot.id)))
                            .set("videos", json::Value::array().push(json::Value(clip.id)));
  auto run = agent_cli::start(app, runs, "report-issue", payload, std::nullopt);
  ASSERT_TRUE(run.ok()) << run.error();
  // Until the service has the request; then every file is made old enough to go.
  for (int i = 0; i < 6000 && service.bodies().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service.bodies().size(), 1u);
  for (const auto& id : {shot.id, clip.id, named.id, left.id}) written_ago(dir() / id, kLongAgo);

  EXPECT_EQ(json::write(*commands::sweep_issue_attachments(&runs, {{named.id}})), "1");
  EXPECT_EQ(staged_files(), 3);
  EXPECT_FALSE(std::filesystem::exists(dir() / left.id));
  held.answer();
  ASSERT_TRUE(app->wait_for("\"stream\":\"exit\"", std::chrono::seconds(60)));
  EXPECT_EQ(json::write(*commands::sweep_issue_attachments(&runs, {{}})), "3");
  EXPECT_EQ(staged_files(), 0);
}

// Another program of this user's on the same data folder (a second desktop, or this one
// started again while the service carries its report on) names none of its files: what it
// staged lately, or what a report of its took lately however long ago it was staged, stays
// until no report can still be sending it; only what is older than that goes.
TEST_F(Staging, SweepKeepsWhatAnyReportMayStillBeSending) {
  std::filesystem::create_directories(root / "ipc/requests");
  write_file(root / "ipc/request_nonce", "n");
  const auto longest_run = std::chrono::duration_cast<std::chrono::seconds>(
      seam::Seam{}.answer_within + seam::finish_time(seam::Verb::ReportIssue));
  const auto kept_for = std::chrono::duration_cast<std::chrono::seconds>(agent_cli::report_files_kept());
  struct Case {
    std::chrono::seconds ago;
    bool kept;
  } cases[] = {
      {std::chrono::seconds(0), true},
      {std::chrono::minutes(5), true},
      {longest_run, true},
      {kept_for + std::chrono::minutes(1), false},
      {kLongAgo, false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(ia::stage_bytes(dir(), kPng)->id);
    written_ago(dir() / ids.back(), c.ago);
  }

  // The other program's report, staged long ago and sent now; its service has not finished.
  HeldReport held(root.path());
  auto& theirs = held.runs;
  auto& app = held.app;
  auto& service = held.service;
  auto sent = *ia::stage_bytes(dir(), kJpeg);
  written_ago(dir() / sent.id, kLongAgo);
  json::Value payload = json::Value::object().set("screenshots", json::Value::array().push(json::Value(sent.id)));
  ASSERT_TRUE(agent_cli::start(app, theirs, "report-issue", payload, std::nullopt).ok());
  for (int i = 0; i < 6000 && service.bodies().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service.bodies().size(), 1u);
  EXPECT_TRUE(written_lately(dir() / sent.id));

  agent_cli::Runs mine;
  EXPECT_EQ(json::write(*commands::sweep_issue_attachments(&mine, {{}})), "2");
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(std::filesystem::exists(dir() / ids[i]), cases[i].kept) << "written " << cases[i].ago.count() << " s ago";
  EXPECT_TRUE(std::filesystem::exists(dir() / sent.id));
  held.answer();
  ASSERT_TRUE(app->wait_for("\"stream\":\"exit\"", std::chrono::seconds(60)));
}

// A report held until it is sent keeps its files, however old, whichever run of the program
// held it; one that is sent or thrown away lets them go. A held document that cannot be read
// may name any file: nothing is cleared while it stands.
TEST_F(Staging, SweepCommandKeepsTheFilesOfHeldReports) {
  std::filesystem::create_directories(root / "tmp");
  const std::string document = commands::held_reports_document();
  EXPECT_EQ(document, "tmp/held_issue_reports." + std::to_string(::geteuid()) + ".json");
  auto held = *ia::stage_bytes(dir(), kPng);
  auto left = *ia::stage_bytes(dir(), kJpeg);
  for (const auto& id : {held.id, left.id}) written_ago(dir() / id, kLongAgo);
  auto report = [](const std::string& id) {
    return json::Value::object().set(
        "reports", json::Value::array().push(json::Value::object().set("key", "k1").set(
                       "attachments", json::Value::array().push(json::Value::object().set("id", id)))));
  };
  ASSERT_TRUE(commands::write_vellmar_json({document, report(held.id)}).ok());
  EXPECT_EQ(json::write(*commands::sweep_issue_attachments(nullptr, {{}})), "1");
  EXPECT_TRUE(std::filesystem::exists(dir() / held.id));
  EXPECT_FALSE(std::filesystem::exists(dir() / left.id));

  write_file(root / document, "{\"reports\": [");
  auto refused = commands::sweep_issue_attachments(nullptr, {{}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("nothing was cleared: the reports held in " + (root / document).native() +
                                          " cannot be read, so their files are kept ("))
      << refused.error();
  EXPECT_TRUE(std::filesystem::exists(dir() / held.id));

  ASSERT_TRUE(commands::write_vellmar_json({document, json::Value::object().set("reports", json::Value::array())}).ok());
  EXPECT_EQ(json::write(*commands::read_held_reports()), R"({"reports":[]})");
  EXPECT_EQ(json::write(*commands::sweep_issue_attachments(nullptr, {{}})), "1");
  EXPECT_EQ(staged_files(), 0);

  // Another account's file in its place is not read: its words and files are not this user's.
  if (::geteuid() == 0) {
    ASSERT_TRUE(commands::write_vellmar_json({document, report(held.id)}).ok());
    ASSERT_EQ(::chown((root / document).c_str(), 4242, 4242), 0);
    auto planted = commands::read_held_reports();
    ASSERT_FALSE(planted.ok());
    EXPECT_EQ(planted.error(), "vellmar cannot read " + (root / document).native() + ": owned by uid 4242, not 0");
  }
  // Nor a link, whatever it leads to.
  std::filesystem::remove(root / document);
  write_file(root / "elsewhere.json", R"({"reports":[]})");
  std::filesystem::create_symlink(root / "elsewhere.json", root / document);
  EXPECT_FALSE(commands::read_held_reports().ok());
}

// A screenshot of a held report shows its picture again from its staged file, and from
// nothing else: not a name a staging never gives, not a link, not another's file.
TEST_F(Staging, PreviewIsReadBackFromTheStagedFileOnly) {
  auto shot = *ia::stage_bytes(dir(), kPng);
  EXPECT_EQ(json::write(*commands::issue_attachment_preview({shot.id})), json::write(json::Value(shot.preview)));
  const std::string hex(32, 'c');
  write_file(root / "secret.png", kPng);
  std::filesystem::create_symlink(root / "secret.png", dir() / (hex + ".png"));
  write_file(dir() / (std::string(32, 'd') + ".png"), "not an image");
  struct Case {
    std::string id, error;
  } cases[] = {
      {"../secret.png", "not a staged attachment: ../secret.png"},
      {hex + ".png", "cannot read " + hex + ".png: "},
      {std::string(32, 'd') + ".png", std::string(32, 'd') + ".png is not a png, jpeg or webp image"},
      {std::string(32, 'e') + ".png", std::string(32, 'e') + ".png is no longer staged"},
  };
  for (const auto& c : cases) {
    auto r = commands::issue_attachment_preview({c.id});
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error();
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir() / shot.id).c_str(), 4242, 4242), 0);
    EXPECT_FALSE(commands::issue_attachment_preview({shot.id}).ok());
  }
}

TEST_F(Staging, CommandsStageIntoTheDataRoot) {
  ::setenv("VELLMAR_DATA_ROOT", root.path().c_str(), 1);
  auto bytes = commands::stage_issue_screenshot(std::string(kJpeg));
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  write_file(root / "x.webp", kWebp);
  auto by_path = commands::stage_issue_screenshot(json::Value::object().set("path", (root / "x.webp").native()));
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(by_path->get("kind")->as_string(), "webp");
  auto wrong = commands::stage_issue_screenshot(json::Value::object().set("path", 3));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "expected a file path or image bytes");
  EXPECT_EQ(json::write(*commands::discard_issue_screenshots({{bytes->get("id")->as_string()}})), "1");
  write_file(root / "v", kWebm);
  EXPECT_EQ(commands::stage_issue_video({(root / "v").native(), 200000000})->get("kind")->as_string(), "webm");
  ::unsetenv("VELLMAR_DATA_ROOT");
}

// Adding or removing an attachment writes under the data root: while the root is missing or
// a file stands in its place, each is refused in the words of the page's notice, and nothing
// is made where the root should be.
TEST_F(Staging, CommandsAreRefusedInTheNoticesWordsWithoutARoot) {
  write_file(root / "shot.png", kPng);
  write_file(root / "clip", kWebm);
  write_file(root / "file", "kept");
  const std::string id = std::string(32, 'a') + ".png";
  auto text = [](const commands::Answer& a) { return a ? json::write(*a) : a.error().message; };
  const std::function<std::string()> calls[] = {
      [&] { return text(commands::stage_issue_screenshot(std::string(kPng))); },
      [&] { return text(commands::stage_issue_screenshot(json::Value::object().set("path", (root / "shot.png").native()))); },
      [&] { return text(commands::stage_issue_video({(root / "clip").native(), 1000})); },
      [&] { return text(commands::discard_issue_screenshots({{id}})); },
      [&] { return text(commands::sweep_issue_attachments(nullptr, {{}})); },
      [&] { return text(commands::write_vellmar_json({"config/config.json", json::Value::object()})); },
  };
  for (const auto& data_root : {root / "gone/vellmar", root / "file"}) {
    ::setenv("VELLMAR_DATA_ROOT", data_root.c_str(), 1);
    const std::string notice = paths::root_problem(data_root).value_or("(no problem)");
    for (std::size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), notice) << data_root << " call " << i;
    EXPECT_FALSE(std::filesystem::exists(root / "gone"));
    EXPECT_EQ(read_file(root / "file"), "kept");
  }
}

}  // namespace
