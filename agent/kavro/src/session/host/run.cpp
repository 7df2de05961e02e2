// GCC 12 at -O2 reports the vector inside a moved ToInput as maybe uninitialized when the
// variant holds another alternative, wherever the input thread's body is inlined (a false
// positive of its variant analysis).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/host/run.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/log.h"
#include "common/process.h"
#include "input/injector.h"
#include "platform/display_outputs.h"
#include "platform/roles.h"
#include "probe/report.h"
#include "session/crash.h"
#include "session/ends.h"
#include "session/host/features.h"
#include "session/host/capture_thread.h"
#include "session/host/live.h"
#include "session/host/real.h"
#include "session/ipc.h"
#include "session/stdin_thread.h"
#include "signal/dial.h"
#include "signal/socket.h"
#include "transport/admit.h"
#include "transport/ifwatch.h"
#include "transport/rtc/peer.h"
#include "transport/stun/binding.h"

namespace session::host {
namespace {

constexpr std::string_view T = "vellmar_kavro::session::host";
using namespace std::chrono_literals;

struct Ending {
  Outcome outcome;
  ipc::ExitReason reason;
};

// Starts a named thread; false when it could not be started.
template <class F>
bool spawn(const char* name, F body, std::optional<std::thread>* keep = nullptr) {
  try {
    std::thread t([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      crash::run_guarded(body);
    });
    if (keep)
      keep->emplace(std::move(t));
    else
      t.detach();
    return true;
  } catch (const std::system_error& e) {
    if (std::string_view(name) == "kavro-capture") common::log::error(T, "kavro: could not start the capture thread: {}", e.what());
    return false;
  }
}

void resolver_thread(common::queue::Receiver<ToResolver> in, common::queue::Sender<FromResolver> out) {
  transport::ice_policy::SystemResolver resolver;
  for (;;) {
    auto item = in.recv();
    if (!item) return;
    auto admitted = transport::ice_policy::admit_remote(item->line, resolver);
    FromResolver r{std::move(item->viewer), std::string()};
    if (auto* d = std::get_if<transport::ice_policy::DropReason>(&admitted))
      r.result = *d;
    else if (auto* w = std::get_if<transport::ice_policy::Rewritten>(&admitted))
      r.result = std::move(w->line);
    else
      r.result = std::move(item->line);
    if (!out.send(std::move(r))) return;
  }
}

// Dials the room with retries; the socket or how the run ends.
std::variant<kavro::signal::socket::RoomSocket, Ending> dial_room(const bundle::Bundle& b) {
  auto handshake = kavro::signal::dial::Handshake::with_token(b.signal_url, b.site, b.machine, b.host_token.view());
  if (!handshake) {
    common::log::error(T, "kavro: cannot dial the room: {}", kavro::signal::dial::to_string(handshake.error()));
    return Ending{Outcome::SignalingUnavailable, ipc::ExitReason::Error};
  }
  const kavro::signal::dial::RetryPolicy policy;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint32_t failures = 0;
  for (;;) {
    if (failures > 0) {
      const double jitter = double(rng() >> 11) / double(1ull << 53);
      std::this_thread::sleep_for(policy.delay(failures, jitter));
    }
    auto socket = kavro::signal::socket::RoomSocket::dial(*handshake);
    if (socket) return std::move(*socket);
    if (auto signal = socket.error().auth_signal()) {
      common::log::error(T, "kavro: the room refused this bundle ({})", kavro::signal::dial::debug_name(*signal));
      return Ending{Outcome::SignalingUnavailable, ipc::ExitReason::Error};
    }
    ++failures;
    common::log::warn(T, "kavro: dial attempt {} failed ({})", failures, socket.error().text());
    if (failures >= policy.attempts) return Ending{Outcome::SignalingUnavailable, ipc::ExitReason::Error};
  }
}

struct StartUp {
  common::queue::Sender<ToCapture> to_capture;
  InputSender to_input;
  common::queue::Sender<ToResolver> to_resolver;
  common::queue::Receiver<FromWorker> from_worker;
  common::queue::Receiver<FromService> from_service;
  common::queue::Receiver<FromResolver> from_resolver;
  common::queue::Receiver<transport::Addr> stun;
  common::queue::Receiver<transport::turn::TurnServer> relay;
  std::vector<encode::CodecCaps> codec_caps;
  Instant began;
  SessionClock clock;
  std::shared_ptr<std::atomic<std::uint64_t>> frame_drops;
  std::uint32_t displays = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t budget = 0;
  std::string h264_profile_level_id;
};

Ending connect_and_serve(const bundle::Bundle& b, StartUp s) {
  auto dialed = dial_room(b);
  if (auto* e = std::get_if<Ending>(&dialed)) return *e;
  auto client = kavro::signal::client::SignalClient::from_bundle(b);
  if (!client) {
    common::log::error(T, "kavro: bundle refused by the signaling client: {}", bundle::to_string(client.error()));
    return {Outcome::BundleRefused, ipc::ExitReason::Error};
  }
  std::unique_ptr<transport::ice_policy::ifwatch::InterfaceWatcher> watcher;
  if (auto w = transport::ice_policy::ifwatch::InterfaceWatcher::start())
    watcher = std::move(*w);
  else
    common::log::warn(T, "kavro: no interface-change notifications (os error {})", w.error());
  SystemClock clock;
  SystemBinder binder;
  StdoutService service;
  ThreadRedialer redialer;
  QueuedInput input(s.to_input);

  LiveSetup setup = LiveSetup::from_bundle(b);
  setup.start = s.began;
  setup.clock = s.clock;
  setup.encoder_budget = std::max<std::uint32_t>(s.budget, 1);
  setup.codec_caps = s.codec_caps;
  setup.source_width = s.width;
  setup.source_height = s.height;
  setup.default_bind = default_bind_address();
  setup.default_bind_now = [] { return default_bind_address(); };
  (void)transport::rtc::read_wait();  // how peers' reads wait on this kernel: chosen (and logged) once, here
  setup.h264_profile_level_id = s.h264_profile_level_id;
  setup.frame_drops = s.frame_drops;
  if (watcher) setup.interfaces_changed = [w = watcher.get()] { return w->take_changed(); };
  setup.audio = [] { return audio_feed(); };

  LivePorts ports;
  ports.room = std::make_unique<RoomSocketLink>(std::move(std::get<kavro::signal::socket::RoomSocket>(dialed)));
  ports.clock = &clock;
  ports.binder = &binder;
  ports.service = &service;
  ports.redialer = &redialer;
  ports.input = &input;
  ports.to_capture = s.to_capture;
  ports.to_resolver = s.to_resolver;
  ports.from_worker = s.from_worker;
  ports.from_service = s.from_service;
  ports.from_resolver = s.from_resolver;
  ports.stun = s.stun;
  ports.relay = s.relay;

  Live live(std::move(setup), std::move(ports), std::move(*client), features::registry());
  live.announce();
  common::log::info(T, "kavro: up to {} viewer(s), one encoder per codec class", std::max<std::uint32_t>(s.budget, 1));
  SessionHandle handle = session_handle(b, s.width, s.height);
  for (auto& f : live.features())
    if (auto started = f->start(handle); !started)
      common::log::warn(T, "kavro: feature {} did not start: {}", f->name(), started.error());
  End end = live.serve();
  for (auto it = live.features().rbegin(); it != live.features().rend(); ++it) (*it)->stop();
  return {end.outcome, end.reason};
}

Outcome finish(const std::string& sid, Ending e) {
  const auto code = exit_code(e.outcome);
  common::log::info(T, "kavro: exiting {} ({})", static_cast<unsigned>(code), ipc::variant_name(e.reason));
  (void)ipc::emit(STDOUT_FILENO, ipc::Exiting{sid, code, e.reason});
  return e.outcome;
}

Outcome run_session(bundle::Bundle bundle, LineReader& reader);

}  // namespace

std::optional<RelayEntry> turn_server_in(const bundle::Bundle& b) {
  for (const auto& server : b.ice_servers) {
    if (!server.username || !server.credential) continue;
    for (const auto& url : server.urls)
      if (auto hp = transport::turn::server_host_port(url))
        return RelayEntry{hp->host, hp->port, *server.username, *server.credential};
  }
  return std::nullopt;
}

std::optional<transport::stun::HostPort> stun_server_in(const bundle::Bundle& b) {
  for (const auto& server : b.ice_servers)
    for (const auto& url : server.urls)
      if (auto hp = transport::stun::server_host_port(url)) return hp;
  return std::nullopt;
}

bool ParentWatch::gone(Instant now, pid_t current) {
  if (!watching_ || now.since(checked_) < 1s) return false;
  checked_ = now;
  if (!parent_ || current == *parent_) return false;
  watching_ = false;
  return true;
}

std::variant<CaptureOpened, CaptureFailed> await_capture(common::queue::Receiver<FromWorker>& from_worker,
                                                         Duration limit) {
  auto first = from_worker.recv(limit);
  if (first) {
    if (const auto* o = std::get_if<from_worker::Opened>(&*first)) return CaptureOpened{o->width, o->height};
    if (const auto* s = std::get_if<from_worker::Stopped>(&*first)) return CaptureFailed{s->outcome, false};
  }
  common::log::error(T, "kavro: capture did not open within 15s");
  return CaptureFailed{Outcome::CaptureUnavailable, true};
}

void input_thread(capture::OutputInfo display, common::queue::Sender<FromWorker> to_loop,
                  InputFeed from_loop, std::shared_ptr<std::atomic<bool>> stop) {
  // The injector itself warns about a rectangle no display has and, when it is released,
  // about the events it had to drop.
  input::mac::cg::CgInjector injector(input::PointerSpace{display.rect, display.rotation});
  ParentWatch watch(common::process::parent(), common::clock::monotonic_now());
  for (;;) {
    if (stop->load()) break;
    if (watch.gone(common::clock::monotonic_now(), ::getppid()))
      (void)to_loop.try_send(FromWorker{from_worker::ParentGone{}});
    auto item = from_loop.next(20ms);
    if (!item) continue;
    if (auto* e = std::get_if<to_input::Events>(&*item)) {
      if (auto r = injector.inject_all(e->events); !r) common::log::warn(T, "kavro: input injection failed: {}", r.error());
    } else if (auto* d = std::get_if<to_input::Display>(&*item)) {
      injector.set_space(input::PointerSpace{d->rect, capture::Rotation::Identity});
      (void)injector.refresh_bounds();
    } else {
      break;
    }
  }
  if (auto r = injector.inject_all(from_loop.rest()); !r) common::log::warn(T, "kavro: input injection failed: {}", r.error());
}

SessionHandle session_handle(const bundle::Bundle& b, std::uint32_t width, std::uint32_t height) {
  return SessionHandle{b.sid, width, height, b.ctl, bundle::to_string(b.indicator)};
}

transport::Addr default_bind_address() {
  if (auto routed = bind_addr_toward(*transport::Addr::parse_ip("1.1.1.1", 53))) return *routed;
  // No default route (an isolated network): loopback would shut out every viewer on the
  // networks this machine does have, so take the first of its own addresses.
  std::optional<transport::Addr> own;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
        continue;
      auto a = transport::Addr::from_sockaddr(i->ifa_addr, sizeof(sockaddr_in));
      if (a && !a->is_unspecified() && !a->is_loopback()) own = a->with_port(0);
    }
    ::freeifaddrs(list);
  }
  return own ? *own : *transport::Addr::parse_ip("127.0.0.1", 0);
}

capture::OutputInfo main_output(const std::vector<capture::OutputInfo>& outputs) {
  auto& server = platform::backend().displays();
  for (const auto& o : outputs)
    if (auto id = displays::mac::display_id(o); id && server.is_main(*id)) return o;
  for (const auto& o : outputs)
    if (o.rect.left == 0 && o.rect.top == 0) return o;
  return outputs.front();
}

std::optional<transport::Addr> resolve_server(std::string_view kind, const std::string& host, std::uint16_t port,
                                              std::string_view what) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    common::log::info(T, "kavro: {} server {} did not resolve ({}); no {} candidates", kind, host, ::gai_strerror(rc), what);
    return std::nullopt;
  }
  std::optional<transport::Addr> out;
  for (addrinfo* a = res; a && !out; a = a->ai_next)
    if (a->ai_family == AF_INET) out = transport::Addr::from_sockaddr(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(res);
  if (!out) {
    common::log::info(T, "kavro: {} server {} has no ipv4 address; no {} candidates", kind, host, what);
    return std::nullopt;
  }
  common::log::info(T, "kavro: {} server {}:{} is {}", kind, host, port, out->to_string());
  return out;
}

Outcome run(bundle::Bundle bundle, LineReader& reader) {
  crash::set_session(bundle.sid);
  const std::string sid = bundle.sid;
  try {
    return run_session(std::move(bundle), reader);
  } catch (...) {
    // A failure of the session itself: it ends as one, with its "exiting" line.
    crash::report(crash::describe_current_exception());
    return finish(sid, {Outcome::Failure, ipc::ExitReason::Error});
  }
}

namespace {

Outcome run_session(bundle::Bundle bundle, LineReader& reader) {
  const std::string sid = bundle.sid;
  const Instant began = common::clock::monotonic_now();
  const SessionClock clock = SessionClock::at_start(bundle.now, bundle.streamer_epoch, began, began);

  auto outputs = platform::macos::enumerate_outputs();
  if (outputs.empty()) {
    common::log::error(T, "kavro: no attached output to duplicate");
    return finish(sid, {Outcome::CaptureUnavailable, ipc::ExitReason::Error});
  }
  const capture::OutputInfo display = main_output(outputs);
  std::vector<encode::BackendCaps> backends;
  encode::select::probe_further(backends);
  std::vector<std::string> codec_names;
  for (const auto& c : encode::select::codec_caps(backends)) codec_names.push_back(encode::event_name(c.codec));
  if (codec_names.empty()) {
    common::log::error(T, "kavro: no encoder backend on this machine");
    return finish(sid, {Outcome::NoEncoder, ipc::ExitReason::Error});
  }
  const std::uint32_t budget = probe::encoder_budget(backends);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto drops = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [worker_tx, worker_rx] = common::queue::bounded<FromWorker>(kFromWorkerCapacity);
  auto [capture_tx, capture_rx] = common::queue::bounded<ToCapture>(kToCaptureCapacity);
  auto [input_tx, input_rx] = input_queue(kToInputCapacity);
  auto [service_tx, service_rx] = common::queue::bounded<FromService>(kFromServiceCapacity);
  ends::attach(service_tx);  // SIGTERM and SIGINT end the session as a "kill" line does
  auto [resolve_tx, resolve_rx] = common::queue::bounded<ToResolver>(kToResolverCapacity);
  auto [resolved_tx, resolved_rx] = common::queue::bounded<FromResolver>(kFromResolverCapacity);

  std::optional<std::thread> capture_worker;
  CaptureCtx ctx{display, backends, worker_tx, std::move(capture_rx), stop, drops, clock};
  // A capture thread that dies of an exception still reaches the loop: as a lost capture.
  auto capture_body = [ctx = std::move(ctx), tx = worker_tx]() mutable {
    if (!crash::run_guarded([&] { capture_thread(std::move(ctx)); }))
      (void)tx.try_send(FromWorker{from_worker::Stopped{Outcome::CaptureUnavailable}});
  };
  if (!spawn("kavro-capture", std::move(capture_body), &capture_worker))
    return finish(sid, {Outcome::Failure, ipc::ExitReason::Error});
  auto opened = await_capture(worker_rx, kCaptureOpenWait);
  if (const auto* failed = std::get_if<CaptureFailed>(&opened)) {
    stop->store(true);
    if (failed->silent)
      capture_worker->detach();
    else
      capture_worker->join();
    return finish(sid, {failed->outcome, ipc::ExitReason::Error});
  }
  const auto [width, height] = std::get<CaptureOpened>(opened);
  (void)ipc::emit(STDOUT_FILENO, ipc::Ready{sid, static_cast<std::uint32_t>(::getpid()), std::string(bundle::kAgentVersion),
                                            bundle::kProtocolVersion, codec_names,
                                            static_cast<std::uint32_t>(outputs.size())});

  std::optional<std::thread> input_worker;
  spawn("kavro-input", [display, tx = worker_tx, rx = std::move(input_rx), stop]() mutable {
    input_thread(display, std::move(tx), std::move(rx), stop);
  }, &input_worker);
  worker_tx.reset();  // the loop sees the capture thread's end as a closed queue
  spawn("kavro-stdin", [&reader, tx = std::move(service_tx)]() mutable { stdin_thread(reader, std::move(tx)); });
  spawn("kavro-resolver", [rx = std::move(resolve_rx), tx = std::move(resolved_tx)]() mutable {
    resolver_thread(std::move(rx), std::move(tx));
  });

  auto [stun_tx, stun_rx] = common::queue::one_slot<transport::Addr>();
  if (auto stun_server = stun_server_in(bundle)) {
    spawn("kavro-stun", [hp = *stun_server, tx = std::move(stun_tx)]() mutable {
      if (auto a = resolve_server("stun", hp.host, hp.port, "server-reflexive")) (void)tx.send(std::move(*a));
    });
  } else {
    common::log::info(T, "kavro: no stun server in the bundle; peers gather host candidates only");
  }
  auto [relay_tx, relay_rx] = common::queue::one_slot<transport::turn::TurnServer>();
  if (auto relay = turn_server_in(bundle)) {
    spawn("kavro-turn", [r = std::move(*relay), tx = std::move(relay_tx)]() mutable {
      if (auto a = resolve_server("turn", r.host, r.port, "relay"))
        (void)tx.send(transport::turn::TurnServer{*a, common::Secret(r.username), std::move(r.credential)});
    });
  } else {
    common::log::info(T, "kavro: no relay in the bundle; a viewer behind a strict router cannot reach this machine");
  }

  StartUp s{capture_tx, input_tx, std::move(resolve_tx), std::move(worker_rx), std::move(service_rx),
            std::move(resolved_rx), std::move(stun_rx), std::move(relay_rx), encode::select::codec_caps(backends),
            began, clock, drops, static_cast<std::uint32_t>(outputs.size()), width, height, budget,
            h264_profile_level_id(backends, width, height, auto_bitrate(width, height))};
  Ending end = connect_and_serve(bundle, std::move(s));

  (void)capture_tx.try_send(ToCapture{to_capture::Stop{}});
  (void)input_tx.queue.try_send(ToInput{to_input::Stop{}});
  stop->store(true);
  if (capture_worker && capture_worker->joinable()) capture_worker->join();
  if (input_worker && input_worker->joinable()) input_worker->join();
  return finish(sid, end);
}

}  // namespace
}  // namespace session::host
