// Carrying out one accepted job: screenshots, notifications and the streamer's launch.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "host/host.h"
#include "jobrunner/job.h"

namespace jobrunner {

// Fills the answer; returns once a capture ended, a notification was handed over or the
// launched program started.
void run(JobResult& out, host::Host& app, const std::filesystem::path& root, const std::filesystem::path& results_dir,
         const Job& job, bool trusted_file);

JobResult untrusted(const Job& job);

struct Checked {
  std::filesystem::path program;
  std::filesystem::path socket;
  std::filesystem::path stderr_path;  // under `root`, reached from it again when opened
  std::filesystem::path exit_file;    // likewise, when written
  std::filesystem::path root;
};

// The launch checks; the refusing answer when one fails.
common::Result<Checked, JobResult> check_launch(const std::filesystem::path& root, const Job& job, bool trusted_file);
// Starts a checked launch and its exit watcher; the program's pid or the failing answer.
common::Result<pid_t, JobResult> start(const Checked& checked, const Job& job);

// The job's path, resolved, lying directly in the base directory.
common::Result<std::filesystem::path, std::string> resolve_in(std::string_view p, const std::filesystem::path& base);
// A socket owned by the superuser that not everyone may write to.
common::Result<std::filesystem::path, std::string> check_socket(const std::filesystem::path& s);
// The exit file {"pid":..,"code":..} written whole in its folder under `root`, reached from
// the root without a link on the way; the errno of a failure.
common::Status<int> write_exit(const std::filesystem::path& root, const std::filesystem::path& x, pid_t pid, int code);

}  // namespace jobrunner
