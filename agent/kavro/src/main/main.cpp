// vellmar-kavro: the host streamer's process entry.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "bundle/bundle.h"
#include "common/log.h"
#include "common/process.h"
#include "common/secret.h"
#include "common/text.h"
#include "main/allocator.h"
#include "main/reports.h"
#include "platform/selfcheck.h"
#include "session/crash.h"
#include "session/ends.h"
#include "session/host/run.h"
#include "session/line_reader.h"
#include "session/log_file.h"
#include "model/outcome.h"

namespace {

using session::Outcome;
using session::exit_code;

constexpr const char* kUsage = "usage: vellmar-kavro <run|probe|version|selfcheck [--force|--grants]>";
constexpr std::string_view kTarget = "vellmar_kavro";

void print_line(FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

int usage() {
  print_line(stderr, kUsage);
  return exit_code(Outcome::Failure);
}

int probe_command() {
  auto report = reports::probe();
  if (!report) {
    print_line(stderr, "vellmar-kavro: probe failed: " + report.error());
    return exit_code(Outcome::Failure);
  }
  // An answer that cannot be written is a failed report (exit 20), not a silent success.
  if (platform::macos::print_report(report->json) != 0) return exit_code(Outcome::Failure);
  return exit_code(report->any_codec ? Outcome::Ended : Outcome::NoEncoder);
}

int selfcheck_command(const char* option) {
  auto report = reports::selfcheck(reports::selfcheck_mode(option));
  if (!report) {
    print_line(stderr, "vellmar-kavro: selfcheck failed: " + report.error());
    return exit_code(Outcome::Failure);
  }
  // A report that cannot be written is a failure of its own (exit 20), not a silent 0.
  return platform::macos::print_report(*report);
}

int run_command(int argc, char** argv) {
  auto level = session::log::level_from_env(std::getenv("VELLMAR_KAVRO_LOG"));
  // While the log file cannot be opened (the root is the service's to make, and nothing
  // below it is followed through a link), the logger says why once on standard error and
  // sends its lines there.
  if (auto installed = session::log::init(level); !installed) {
    print_line(stderr, "vellmar-kavro: could not install the logger: " + installed.error());
    return exit_code(Outcome::Failure);
  }
  session::crash::install();
  session::ends::watch(common::process::parent());
  // The service's launch job may send more words than "run" takes (its allow-list lets
  // "--force" and the other command words through in any order): they change nothing.
  if (argc > 2) {
    std::string words;
    for (int i = 2; i < argc; ++i) words += (i > 2 ? " " : "") + common::visible_ascii(argv[i]);
    common::log::warn(kTarget, "vellmar-kavro: the words after run are ignored: {}", words);
  }

  // Serves the bundle line and then, handed on, every control line. It stays alive until
  // the process ends, since the standard-input thread may still be reading.
  static session::LineReader reader(STDIN_FILENO);
  std::string line;
  std::optional<bundle::Bundle> accepted;
  Outcome refused = Outcome::BundleRefused;
  // Whoever started the streamer by hand reads why it ended at once on standard error; the
  // service finds the same line in the log file.
  auto refuse = [](const std::string& why) {
    common::log::error(kTarget, "{}", why);
    print_line(stderr, why);
  };
  if (reader.read_line(line).status != session::LineReader::Status::Line) {
    refuse("vellmar-kavro: no bundle on stdin");
  } else {
    auto parsed = bundle::Bundle::parse(common::trim_end(line), bundle::kAgentVersion, bundle::kProtocolVersion);
    if (parsed) {
      accepted = std::move(parsed.value());
      session::ends::bundle_taken();
    } else {
      refuse("vellmar-kavro: bundle refused: " + std::string(bundle::to_string(parsed.error())));
      if (parsed.error() == bundle::BundleError::VersionMismatch) refused = Outcome::VersionMismatch;
    }
  }
  common::wipe(line);  // the line held the host token and the session key
  if (!accepted) return exit_code(refused);

  int code = exit_code(session::host::run(std::move(*accepted), reader));
  // Worker threads may still block in reads; end without running destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  allocator::settle();
  common::process::capture_parent();
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "version") {
    if (platform::macos::print_report(std::string(bundle::kAgentVersion)) != 0) return exit_code(Outcome::Failure);
    return exit_code(Outcome::Ended);
  }
  if (command == "probe") return probe_command();
  if (command == "selfcheck") return selfcheck_command(argc > 2 ? argv[2] : nullptr);
  if (command == "run") return run_command(argc, argv);
  return usage();
}
