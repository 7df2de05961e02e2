// The application's file log: one destination, "<dir>/<name>.log", lines stamped in local
// time, rotated when a file would pass the size limit (the full file is moved aside under
// a dated name and only the newest `keep` dated files stay). A line that cannot be written
// goes to standard error with the reason; the program runs on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/result.h"

namespace shell {

struct FileLogSettings {
  std::filesystem::path dir;
  std::string name;
  std::uint64_t max_bytes = 4194304;
  std::size_t keep = 3;
  // "[date][time][LEVEL][target] message" rather than "[date][time][target][LEVEL] message".
  bool level_first = false;
};

class FileLog final : public common::log::Sink {
 public:
  // Creates the folder and opens the file for appending; the error text when it cannot.
  static common::Result<std::shared_ptr<FileLog>, std::string> open(FileLogSettings settings);
  ~FileLog() override;

  void write(const common::log::Record& record) override;
  void flush() override;
  std::filesystem::path path() const { return settings_.dir / (settings_.name + ".log"); }

 private:
  explicit FileLog(FileLogSettings s) : settings_(std::move(s)) {}
  void rotate_locked();
  // Deletes the oldest dated files beyond `keep`.
  void prune(std::size_t keep);
  // A line that could not go to the file, with the reason, on standard error.
  void report_locked(const std::string& why, const std::string& line);

  FileLogSettings settings_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace shell
