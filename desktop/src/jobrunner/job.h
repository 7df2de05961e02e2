// The job files that the management service drops into "ipc/jobs" and their answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace jobrunner {

inline constexpr std::size_t kMaxJobBytes = 65536;

enum class Refusal { NotRegular, TooLarge, WritableByOthers };
std::string_view to_string(Refusal r);

struct Job {
  std::string id;
  std::string type;
  std::uint64_t monitor = 0;
  std::uint64_t timeout_s = 0;
  std::string title;
  std::string body;
  bool trusted = false;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string socket;
  std::string stderr_path;  // key "stderr"
  std::string exit_file;
};

struct JobResult {
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::uint64_t> monitors;
  std::optional<std::vector<std::string>> files;
  std::optional<std::uint32_t> pid;

  // An answer carrying only an error code and its message.
  static JobResult make_error(std::string code, std::string message);
  // Compact JSON, present fields only, in the order error, message, monitors, files, pid.
  std::string encode() const;
};

// 32 ASCII hexadecimal digits, either letter case.
bool valid_id(std::string_view text);

// One job object; the fault as "<what> at line L column C" when the bytes are not one.
common::Result<Job, std::string> read_job(std::string_view bytes);

}  // namespace jobrunner
