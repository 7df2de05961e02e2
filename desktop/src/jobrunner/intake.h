// The job runner: a thread that sweeps "ipc/jobs" every 100 ms, takes each new job file
// once, has it carried out and answers it in "ipc/results/<id>/result.json".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "host/host.h"
#include "jobrunner/job.h"

namespace jobrunner {

using namespace std::chrono_literals;

class JobRunner {
 public:
  explicit JobRunner(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  JobRunner(JobRunner&&) = default;
  JobRunner& operator=(JobRunner&& o) noexcept {
    if (this != &o) {
      if (stop_) stop_->store(true);
      stop_ = std::move(o.stop_);
    }
    return *this;
  }
  ~JobRunner() {
    if (stop_) stop_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

JobRunner spawn(std::shared_ptr<host::Host> app, const std::filesystem::path& root,
                std::chrono::milliseconds every = 100ms);

// One pass over the job directory.
void sweep(host::Host& app, const std::filesystem::path& root, const std::filesystem::path& jobs_dir,
           const std::filesystem::path& results_dir, std::set<std::string>& seen);

}  // namespace jobrunner
