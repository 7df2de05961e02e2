#include "session/host.h"

#include <pthread.h>
#include <unistd.h>

#include <thread>

#include "common/log.h"
#include "session/crash.h"
#include "session/ipc.h"
#include "session/stdin_thread.h"

namespace session::host {
namespace {

constexpr std::string_view kTarget = "vellmar_kavro::session::host";

struct Ending {
  Outcome outcome;
  ipc::ExitReason reason;
};

// What the session does with one item from the service.
std::optional<Ending> on_service(const bundle::Bundle& b, const FromService& item) {
  if (std::holds_alternative<StdinClosed>(item)) {
    common::log::info(kTarget, "kavro: stdin closed, the service is gone");
    return Ending{Outcome::Ended, ipc::ExitReason::Kill};
  }
  const auto& control = std::get<ipc::Control>(item);
  if (const auto* kill = std::get_if<ipc::Kill>(&control)) {
    if (kill->sid && *kill->sid != b.sid) {
      common::log::info(kTarget, "kavro: a kill for another session ignored");
      return std::nullopt;
    }
    return Ending{Outcome::Ended, ipc::ExitReason::Kill};
  }
  if (const auto* sas = std::get_if<ipc::SasResult>(&control)) {
    // No viewer can have asked yet.
    common::log::warn(kTarget, "kavro: unexpected sas_result ok={}", sas->ok);
    return std::nullopt;
  }
  // A fresh host token is only asked for after the room was lost; there is no room yet.
  return std::nullopt;
}

}  // namespace

Outcome run(bundle::Bundle bundle, LineReader& reader) {
  crash::set_session(bundle.sid);
  auto [to_loop, from_service] = common::queue::bounded<FromService>(kFromServiceCapacity);
  std::thread stdin_worker([&reader, tx = std::move(to_loop)]() mutable {
    pthread_setname_np(pthread_self(), "kavro-stdin");
    stdin_thread(reader, std::move(tx));
  });
  // The thread may sit in a read of standard input when the session ends; it ends with the process.
  stdin_worker.detach();

  Ending end{Outcome::Ended, ipc::ExitReason::Kill};
  while (true) {
    auto item = from_service.recv();
    std::optional<Ending> e =
        item ? on_service(bundle, *item) : on_service(bundle, FromService(StdinClosed{}));
    if (e) {
      end = *e;
      break;
    }
  }

  const auto code = exit_code(end.outcome);
  common::log::info(kTarget, "kavro: exiting {} ({})", static_cast<unsigned>(code), ipc::variant_name(end.reason));
  (void)ipc::emit(STDOUT_FILENO, ipc::Exiting{bundle.sid, code, end.reason});
  return end.outcome;
}

}  // namespace session::host
