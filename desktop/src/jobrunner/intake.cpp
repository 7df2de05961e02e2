#include "jobrunner/intake.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "applog/applog.h"
#include "common/clock.h"
#include "common/text.h"
#include "jobrunner/run.h"
#include "paths/paths.h"
#include "sys/fs.h"
#include "sys/proc.h"

namespace jobrunner {

using common::format;

namespace {

struct Dir {
  DIR* d;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// The refusal for a file's status, none when it may be read.
std::optional<Refusal> refusal_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Refusal::NotRegular;
  if (st.st_size > static_cast<off_t>(kMaxJobBytes)) return Refusal::TooLarge;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return Refusal::WritableByOthers;
  return std::nullopt;
}

void write_answer(const std::filesystem::path& root, const std::filesystem::path& results_dir, const std::string& name,
                  const JobResult& result, common::clock::Instant began) {
  std::optional<int> failure;
  auto at = sys::place_under(root, results_dir / name / "result.json", 0750);
  if (!at) {
    failure = at.error();
  } else {
    auto r = sys::replace_file(*at, format("result.json.{}", ::getpid()), result.encode(), 0640, true);
    if (!r) failure = r.error().err;
  }
  if (failure) {
    applog::error(format("could not write the result for job {}: {}", name, paths::write_error(root, *failure)));
    return;
  }
  if (applog::enabled(applog::Level::Info)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(common::clock::system().now().since(began)).count();
    applog::info(format("job {} answered in {} ms{}", name, ms, result.error ? format(" ({})", *result.error) : ""));
  }
}

}  // namespace

void sweep(host::Host& app, const std::filesystem::path& root, const std::filesystem::path& jobs_dir,
           const std::filesystem::path& results_dir, std::set<std::string>& seen) {
  auto listed = sys::open_folder_under(root, jobs_dir);
  if (!listed) {
    // A folder not made yet is the usual state before the service's first job, and a root
    // that cannot be worked in is told where the root is followed; anything else stops the
    // intake until someone mends the tree, which the log tells once.
    if (listed.error() != ENOENT && !paths::root_problem(root) && sys::refusal_is_news(jobs_dir))
      applog::error(format("could not take jobs from {}: {}", jobs_dir.native(), sys::error_text(listed.error())));
    return;
  }
  sys::place_reached(jobs_dir);
  Dir dir{::fdopendir(listed->get())};
  if (!dir.d) return;
  int folder = listed->release();  // the listing owns it now
  std::set<std::string> present;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.d);
    if (!entry) break;
    std::string file = entry->d_name;
    if (!common::is_utf8(file) || file.size() < 5 || !file.ends_with(".json")) continue;
    std::string name = file.substr(0, file.size() - 5);
    present.insert(name);
    if (seen.count(name)) continue;

    struct stat st;
    if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto refuse = [&](Refusal r) {
      applog::warn(format("ignoring job file {}: {}", file, to_string(r)));
      seen.insert(name);
    };
    if (auto r = refusal_of(st)) {
      refuse(*r);
      continue;
    }
    // Every check is made again on the open file, which cannot be swapped for a link or a
    // bigger file between the check and the read.
    int fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) refuse(Refusal::NotRegular);
      continue;
    }
    sys::Fd f(fd);
    if (::fstat(f.get(), &st) != 0) continue;
    if (auto r = refusal_of(st)) {
      refuse(*r);
      continue;
    }
    bool trusted_file = st.st_uid == 0;
    std::string bytes;
    if (sys::read_up_to(f.get(), bytes, kMaxJobBytes + 1)) continue;
    if (bytes.size() > kMaxJobBytes) {
      refuse(Refusal::TooLarge);
      continue;
    }
    seen.insert(name);
    auto began = common::clock::system().now();

    JobResult result;
    auto job = read_job(bytes);
    if (!job) {
      result = JobResult::make_error("malformed_job", job.error());
    } else if (!valid_id(job->id)) {
      result = JobResult::make_error("malformed_job", format("job id {} is not a uuid hex", sys::quoted(job->id)));
    } else if (job->id != name) {
      result = JobResult::make_error("malformed_job", format("job id {} does not match its file {}", job->id, file));
    } else {
      run(result, app, root, results_dir, *job, trusted_file);
    }
    if (!valid_id(name)) {
      applog::warn(format("job file {} has no usable id; nothing to answer", file));
      continue;
    }
    write_answer(root, results_dir, name, result, began);
  }
  for (auto it = seen.begin(); it != seen.end();) {
    if (present.count(*it))
      ++it;
    else
      it = seen.erase(it);
  }
}

JobRunner spawn(std::shared_ptr<host::Host> app, const std::filesystem::path& root, std::chrono::milliseconds every) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path jobs = root / "ipc" / "jobs";
  std::filesystem::path results = root / "ipc" / "results";
  try {
    std::thread([app, root, jobs, results, stop, every] {
      sys::proc::name_thread("vellmar-jobs");
      std::set<std::string> seen;
      while (!stop->load()) {
        applog::guard([] { return std::string("the job runner's sweep failed"); },
                      [&] { sweep(*app, root, jobs, results, seen); });
        std::this_thread::sleep_for(every);
      }
    }).detach();
  } catch (const std::system_error& ex) {
    applog::error(format("could not start the job runner: {}", ex.code().message()));
  }
  return JobRunner(stop);
}

}  // namespace jobrunner
