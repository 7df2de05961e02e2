#include "session/stdin_thread.h"

#include "common/log.h"
#include "common/secret.h"
#include "common/text.h"
#include "session/crash.h"

namespace session::host {
namespace {
constexpr std::string_view kTarget = "vellmar_kavro::session::host";
}

namespace {

void serve(LineReader& reader, common::queue::Sender<FromService>& to_loop) {
  std::string line;
  struct Wipe {
    std::string& line;
    ~Wipe() { common::wipe(line); }  // also when an exception leaves with a line half read
  } wipe{line};
  while (true) {
    auto got = reader.read_line(line, kMaxControlLine);
    if (got.status == LineReader::Status::Error) {
      common::log::warn(kTarget, "kavro: stdin read failed: {}", got.error);
      (void)to_loop.send(FromService(StdinClosed{}));
      return;
    }
    if (got.status == LineReader::Status::End) {
      (void)to_loop.send(FromService(StdinClosed{}));
      return;
    }
    if (got.status == LineReader::Status::TooLong) {
      common::log::warn(kTarget, "kavro: {}", ipc::to_string(ipc::ControlError{}));
      continue;
    }
    auto parsed = ipc::parse_control(common::trim_end(line));
    common::wipe(line);  // a "token" line holds a host token
    if (!parsed) {
      common::log::warn(kTarget, "kavro: {}", ipc::to_string(parsed.error()));
      continue;
    }
    FromService item(std::move(parsed.value()));
    if (!to_loop.send(std::move(item)).ok()) return;  // the loop is gone; the item (and any token) is wiped
  }
}

}  // namespace

void stdin_thread(LineReader& reader, common::queue::Sender<FromService> to_loop) {
  // Whatever escapes is reported, and the loop learns that the service channel is gone.
  if (!crash::run_guarded([&] { serve(reader, to_loop); })) (void)to_loop.send(FromService(StdinClosed{}));
}

}  // namespace session::host
