// The application context: everything fixed when the viewer is built that the shell takes
// at start-up. Built once, on a thread of its own (a large stack), and read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "permissions.h"
#include "shell/app.h"

namespace run {

struct Version {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};

// What the package record holds beside the configuration.
struct Package {
  std::string product_name;
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct Context {
  shell::AppConfig config;  // identity, scheme, embedded front end, default window icon, permissions
  Package package;
  Version version;
  std::string program;
  std::string link_scheme;  // links of this scheme stand for page addresses
  const permissions::Table* permissions = nullptr;
};

// "4.1.24" to its three numbers; none for anything else.
std::optional<Version> parse_version(std::string_view text);

// Builds the context from the embedded front end's asset table.
Context inner(shell::AssetTable assets);

inline constexpr std::size_t kContextStack = 8u << 20;

enum class ThreadOutcome { Done, NotStarted, Failed };

// Runs `body` on a new thread with a stack of `stack` bytes and waits for it; Failed when
// the body ended abnormally (an exception).
ThreadOutcome run_on_thread(const char* name, std::size_t stack, const std::function<void()>& body);

}  // namespace run
