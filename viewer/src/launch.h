// One launch request (the arguments of a start, or one link) to one window operation: an
// accepted page address opens through windows::open after its origin is remembered in
// "viewer.json"; anything else opens the home page "/kavro" on the remembered origin, else
// on the one the shared configuration names, else on the production origin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/url.h"
#include "windows/routing.h"

namespace launch {

inline constexpr const char* kRememberedFile = "viewer.json";

// The last accepted origin, as "viewer.json" holds it: {"origin":"https://host"}.
struct Remembered {
  std::string origin;
};

// The strict reader: one object with a string "origin" (other members skipped); a repeated
// member, trailing text or any other shape counts as no file.
std::optional<Remembered> read_remembered(std::string_view text);
std::string write_remembered(const Remembered& r);

// "VELLMAR_DATA_ROOT" when set and not empty, else the system-wide default.
std::filesystem::path data_root();

// The home page address, worked out afresh on every call.
common::url::Url home_address(const std::filesystem::path& data_dir);

// `data_dir`: the per-user application data directory, or the shell's error for it.
windows::Status handle(windows::Ops& ops, windows::Cascade& cascade,
                       const common::Result<std::filesystem::path, std::string>& data_dir,
                       const std::vector<std::string>& args);

}  // namespace launch
