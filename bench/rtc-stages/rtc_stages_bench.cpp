// Prints, each with a baseline measured in the same run:
// 1. one viewer's video send path for a 1080p60 H.264 stream at 8 Mbit/s (H.264 packetising,
//    SRTP protection with AES-GCM keys from a real handshake, sendmmsg to loopback) as a share
//    of one core, and its ratio against sendmmsg of the same protected bytes alone;
// 2. the same stream sent to 1 and 4 viewers of one tier, per frame: as the peers did it
//    before (each viewer splitting and fragmenting the frame again, one sendto a packet)
//    against one cut of the frame shared by the viewers and one sendmmsg batch a viewer
//    (SendBatch), and beside them UDP GSO (runs of equal-sized packets in one sendmsg with
//    UDP_SEGMENT), to see whether it pays here;
// 3. certificate generation (ECDSA P-256, self-signed) against an RSA-2048 certificate;
// 4. data-channel throughput between two DTLS+SCTP stage pairs over loopback UDP, against
//    raw UDP datagrams of the same sizes through the same sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "transport/rtc/dtls.h"
#include "transport/rtc/rtp_h264.h"
#include "transport/rtc/sctp.h"
#include "transport/rtc/send_batch.h"
#include "transport/rtc/srtp.h"

namespace {

using namespace transport::rtc;
using Bytes = std::vector<std::uint8_t>;

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}
std::string load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[64] = {};
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}
double wall_seconds() { return double(common::clock::monotonic_now().ns) * 1e-9; }

int udp_socket(sockaddr_in& bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// Keys from one real in-memory handshake.
std::pair<dtls::SrtpKeying, dtls::SrtpKeying> handshake() {
  auto ca = dtls::Certificate::generate().value();
  auto sa = dtls::Certificate::generate().value();
  auto client = dtls::Endpoint::create({dtls::Role::Client, ca, {sa.fingerprint()}}).value();
  auto server = dtls::Endpoint::create({dtls::Role::Server, sa, {ca.fingerprint()}}).value();
  dtls::Instant now{1};
  client.start(now);
  for (int i = 0; i < 10; ++i) {
    while (auto d = client.poll_datagram()) server.handle_datagram(now, *d);
    while (auto d = server.poll_datagram()) client.handle_datagram(now, *d);
  }
  return {*client.srtp_keying(), *server.srtp_keying()};
}

// One second of a 1080p60 stream at 8 Mbit/s: a key frame of 8x the average each second,
// the other frames sharing the rest. Bytes 1..255 keep start codes out of the slices.
std::vector<Bytes> make_stream() {
  constexpr double kBitrate = 8e6, kFps = 60;
  const std::size_t avg = std::size_t(kBitrate / 8 / kFps);
  const std::size_t key = avg * 8, delta = (avg * 60 - key) / 59;
  std::mt19937 rng(7);
  std::vector<Bytes> frames;
  for (int f = 0; f < 60; ++f) {
    Bytes au;
    auto nal = [&](std::uint8_t header, std::size_t n) {
      au.insert(au.end(), {0, 0, 0, 1, header});
      for (std::size_t i = 1; i < n; ++i) au.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
    };
    if (f == 0) {
      nal(0x67, 24);
      nal(0x68, 6);
      nal(0x65, key);
    } else {
      nal(0x41, delta);
    }
    frames.push_back(std::move(au));
  }
  return frames;
}

void media_send() {
  auto [client_keys, server_keys] = handshake();
  auto srtp = srtp::Session::create(server_keys).value();
  const auto stream = make_stream();
  sockaddr_in to{}, from{};
  const int rx = udp_socket(to);
  const int tx = udp_socket(from);

  rtp::StreamConfig config;
  config.payload_type = 102;
  config.ssrc = 0x1234;
  config.mid_extension_id = 4;
  config.mid = "0";
  rtp::H264Packetizer packetizer(config);
  rtp::PacketList list;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<Bytes> sent;  // the protected bytes, for the baseline
  Bytes drain(2048);

  auto send_all = [&](std::size_t count, auto&& buffer_of) {
    msgs.assign(count, {});
    iovs.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto b = buffer_of(i);
      iovs[i] = {const_cast<std::uint8_t*>(b.data()), b.size()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    for (std::size_t done = 0; done < count;) {
      const int n = sendmmsg(tx, msgs.data() + done, static_cast<unsigned>(count - done), MSG_DONTWAIT);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Keep the receiver from filling so every run sends the same way.
    while (recv(rx, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {}
  };

  constexpr int kSeconds = 20;
  double pipeline_cpu = 0;
  std::uint32_t ts = 0;
  std::size_t bytes = 0;
  for (int s = 0; s < kSeconds; ++s) {
    for (const auto& frame : stream) {
      // Drain outside the measured span, as a viewer's own socket would.
      while (recv(rx, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {}
      const double t0 = cpu_seconds();
      list.clear();
      packetizer.packetize(frame, ts, list);
      for (std::size_t i = 0; i < list.size(); ++i) {
        auto n = srtp.protect_rtp(list.slot(i), list.length(i));
        if (n.ok()) list.set_length(i, *n);
      }
      send_all(list.size(), [&](std::size_t i) { return list.packet(i); });
      pipeline_cpu += cpu_seconds() - t0;
      if (s == 0)
        for (std::size_t i = 0; i < list.size(); ++i) sent.emplace_back(list.packet(i).begin(), list.packet(i).end());
      for (std::size_t i = 0; i < list.size(); ++i) bytes += list.length(i);
      ts += 1500;
    }
  }

  // Baseline: the same protected packets, frame by frame, through sendmmsg alone.
  double raw_cpu = 0;
  for (int s = 0; s < kSeconds; ++s) {
    std::size_t at = 0;
    for (const auto& frame : stream) {
      list.clear();
      // Packet count of this frame, as the pipeline produced it.
      packetizer.packetize(frame, 0, list);
      const std::size_t count = list.size();
      while (recv(rx, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {}
      const double t0 = cpu_seconds();
      send_all(count, [&](std::size_t i) { return std::span<const std::uint8_t>(sent[at + i]); });
      raw_cpu += cpu_seconds() - t0;
      at += count;
    }
  }
  close(rx);
  close(tx);
  const double share = pipeline_cpu / kSeconds * 100;
  std::printf("video send path, 1080p60 h264 at 8 Mbit/s (%.1f Mbit/s on the wire with rtp+srtp):\n",
              double(bytes) * 8 / kSeconds / 1e6);
  std::printf("  packetise + srtp + sendmmsg: %.2f %% of one core (target < 3 %%)\n", share);
  std::printf("  sendmmsg of the same bytes:  %.2f %% of one core\n", raw_cpu / kSeconds * 100);
  std::printf("  ratio: %.2f\n", pipeline_cpu / raw_cpu);
}

// Sends runs of equal-sized datagrams (the last of a run may be shorter) as one GSO send
// each; returns the number of calls.
std::size_t send_gso(int fd, const sockaddr_in& to, rtp::PacketList& list) {
  std::size_t calls = 0;
  std::vector<iovec> iov;
  for (std::size_t i = 0; i < list.size();) {
    const std::size_t size = list.length(i);
    std::size_t j = i;
    iov.clear();
    while (j < list.size() && iov.size() < 64 && (list.length(j) == size || (j > i && list.length(j) < size))) {
      iov.push_back({list.packet(j).data(), list.length(j)});
      if (list.length(j++) < size) break;
    }
    char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    if (iov.size() > 1) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    ::sendmsg(fd, &m, MSG_DONTWAIT);
    ++calls;
    i = j;
  }
  return calls;
}

void viewers_send() {
  auto [client_keys, server_keys] = handshake();
  const auto stream = make_stream();
  sockaddr_in to{}, from{};
  const int rx = udp_socket(to);
  const int tx = udp_socket(from);
  Bytes drain(65536);
  auto empty_rx = [&] { while (recv(rx, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {} };
  const transport::Addr dest = *transport::Addr::from_sockaddr(reinterpret_cast<const sockaddr*>(&to), sizeof to);
  constexpr int kSeconds = 10;
  enum class Way { Before, Shared, SharedMmsg, SharedGso };
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  auto run = [&](Way way, int viewers, std::size_t& calls) {
    std::vector<srtp::Session> sessions;
    std::vector<rtp::H264Packetizer> packetizers;
    for (int v = 0; v < viewers; ++v) {
      sessions.push_back(srtp::Session::create(server_keys).value());
      rtp::StreamConfig c;
      c.payload_type = 102;
      c.ssrc = 0x1000u + unsigned(v);
      c.mid_extension_id = 4;
      c.mid = "0";
      packetizers.emplace_back(c);
    }
    rtp::PacketList list;
    rtp::FrameCut cut;
    SendBatch batch;
    double cpu = 0;
    calls = 0;
    std::uint32_t ts = 0;
    for (int s = 0; s < kSeconds; ++s) {
      for (const auto& frame : stream) {
        empty_rx();
        const double t0 = cpu_seconds();
        cut.reset();
        for (int v = 0; v < viewers; ++v) {
          list.clear();
          if (way == Way::Before)
            packetizers[std::size_t(v)].packetize(frame, ts, list);
          else
            packetizers[std::size_t(v)].packetize(frame, ts, cut, list);
          for (std::size_t i = 0; i < list.size(); ++i) {
            auto n = sessions[std::size_t(v)].protect_rtp(list.slot(i), list.length(i));
            if (n.ok()) list.set_length(i, *n);
          }
          if (way == Way::Before) {
            for (std::size_t i = 0; i < list.size(); ++i, ++calls)
              ::sendto(tx, list.packet(i).data(), list.length(i), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
          } else if (way == Way::Shared) {
            // As the stack hands them over: one buffer per datagram.
            for (std::size_t i = 0; i < list.size(); ++i)
              batch.add(dest, Bytes(list.packet(i).begin(), list.packet(i).end()));
            calls += batch.flush(tx, [](std::size_t, int) {});
          } else if (way == Way::SharedMmsg) {
            // sendmmsg straight from the packet slots: GSO's fair comparison (no copies).
            msgs.assign(list.size(), {});
            iovs.resize(list.size());
            for (std::size_t i = 0; i < list.size(); ++i) {
              iovs[i] = {list.packet(i).data(), list.length(i)};
              msgs[i].msg_hdr.msg_iov = &iovs[i];
              msgs[i].msg_hdr.msg_iovlen = 1;
              msgs[i].msg_hdr.msg_name = &to;
              msgs[i].msg_hdr.msg_namelen = sizeof to;
            }
            ::sendmmsg(tx, msgs.data(), unsigned(msgs.size()), MSG_DONTWAIT);
            ++calls;
          } else {
            calls += send_gso(tx, to, list);
          }
        }
        cpu += cpu_seconds() - t0;
        ts += 1500;
      }
    }
    return cpu / kSeconds * 100;
  };
  std::printf("one 1080p60 h264 stream at 8 Mbit/s to viewers of one tier (cut, srtp, send), cpu %% of one core:\n");
  std::printf("%8s %20s %20s %20s %20s %14s %14s\n", "viewers", "before (sendto)", "shared + SendBatch",
              "shared + sendmmsg", "shared + GSO", "ratio new/old", "GSO/sendmmsg");
  double base[2] = {0, 0};
  for (int viewers : {1, 4}) {
    // Interleaved, three rounds; the lowest of each (the least disturbed by other load).
    double before = 1e9, shared = 1e9, mmsg = 1e9, gso = 1e9;
    std::size_t c_before = 0, c_shared = 0, c_mmsg = 0, c_gso = 0;
    for (int r = 0; r < 3; ++r) {
      before = std::min(before, run(Way::Before, viewers, c_before));
      shared = std::min(shared, run(Way::Shared, viewers, c_shared));
      mmsg = std::min(mmsg, run(Way::SharedMmsg, viewers, c_mmsg));
      gso = std::min(gso, run(Way::SharedGso, viewers, c_gso));
    }
    std::printf("%8d %11.2f (%5zu/s) %11.2f (%5zu/s) %11.2f (%5zu/s) %11.2f (%5zu/s) %14.2f %14.2f\n", viewers,
                before, c_before / kSeconds, shared, c_shared / kSeconds, mmsg, c_mmsg / kSeconds, gso,
                c_gso / kSeconds, shared / before, gso / mmsg);
    if (viewers == 1) base[0] = before, base[1] = shared;
    else
      std::printf("  per extra viewer: before %.2f %%, now %.2f %% of a core\n", (before - base[0]) / 3,
                  (shared - base[1]) / 3);
  }
  std::printf("  (calls a second in brackets; load average %s)\n", load_average().c_str());
  close(rx);
  close(tx);
}

void certificates() {
  // Thread CPU time, so a busy machine does not inflate the figures.
  constexpr int kEcdsa = 200, kRsa = 5;
  double t0 = cpu_seconds();
  for (int i = 0; i < kEcdsa; ++i) {
    auto c = dtls::Certificate::generate();
    if (!c.ok()) std::printf("certificate failed: %s\n", c.error().message.c_str());
  }
  const double ecdsa_ms = (cpu_seconds() - t0) / kEcdsa * 1e3;
  t0 = cpu_seconds();
  for (int i = 0; i < kRsa; ++i) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    X509_free(x);
    EVP_PKEY_free(key);
  }
  const double rsa_ms = (cpu_seconds() - t0) / kRsa * 1e3;
  std::printf("certificate generation (cpu time):\n");
  std::printf("  ecdsa p-256 self-signed: %.3f ms (target < 2 ms)\n", ecdsa_ms);
  std::printf("  rsa-2048 self-signed:    %.3f ms\n", rsa_ms);
  std::printf("  ratio: %.4f\n", ecdsa_ms / rsa_ms);
}

// Two stage pairs (DTLS client + SCTP on one side, DTLS server + SCTP on the other) over
// two loopback sockets, driven from this one thread.
void data_channels() {
  auto ca = dtls::Certificate::generate().value();
  auto cb = dtls::Certificate::generate().value();
  auto da = dtls::Endpoint::create({dtls::Role::Client, ca, {cb.fingerprint()}}).value();
  auto db = dtls::Endpoint::create({dtls::Role::Server, cb, {ca.fingerprint()}}).value();
  sctp::Config sa_config, sb_config;
  sa_config.dtls_client = true;
  sa_config.remote_max_message_size = 0;
  sb_config.local_max_message_size = 0;
  auto sa = sctp::Association::create(sa_config).value();
  auto sb = sctp::Association::create(sb_config).value();
  sockaddr_in addr_a{}, addr_b{};
  const int fa = udp_socket(addr_a);
  const int fb = udp_socket(addr_b);
  Bytes buf(65536);
  std::size_t datagrams = 0, datagram_bytes = 0;
  std::vector<std::size_t> sizes;

  auto now = [] { return common::clock::monotonic_now(); };
  // Moves everything each stage wants sent, and everything that arrived.
  auto turn = [&] {
    for (auto* side : {&sa, &sb}) {
      auto& d = side == &sa ? da : db;
      while (auto p = side->poll_packet()) (void)d.send(*p);
      side->handle_timeout(now());
    }
    for (int k = 0; k < 2; ++k) {
      auto& d = k == 0 ? da : db;
      const int fd = k == 0 ? fa : fb;
      const sockaddr_in& to = k == 0 ? addr_b : addr_a;
      d.handle_timeout(now());
      while (auto out = d.poll_datagram()) {
        sendto(fd, out->data(), out->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++datagrams;
        datagram_bytes += out->size();
        if (sizes.size() < 4096) sizes.push_back(out->size());
      }
    }
    for (int k = 0; k < 2; ++k) {
      auto& d = k == 0 ? da : db;
      auto& s = k == 0 ? sa : sb;
      const int fd = k == 0 ? fa : fb;
      for (ssize_t n; (n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
        d.handle_datagram(now(), std::span(buf.data(), static_cast<std::size_t>(n)));
        while (auto e = d.poll_event()) {
          if (std::holds_alternative<dtls::event::Connected>(*e)) (void)s.connect(now());
          if (auto* data = std::get_if<dtls::event::Data>(&*e)) s.handle_packet(now(), data->bytes);
        }
      }
    }
  };
  da.start(now());
  std::optional<std::uint16_t> stream;
  const double setup_deadline = wall_seconds() + 5;
  while (wall_seconds() < setup_deadline && !stream) {
    turn();
    while (sa.poll_event()) {}
    while (auto e = sb.poll_event())
      if (auto* open = std::get_if<sctp::event::ChannelOpen>(&*e)) stream = open->channel.stream;
    if (sa.connected() && sa.channels().empty()) (void)sa.open_channel("kavro-meta", "");
  }
  if (!stream) {
    std::printf("data channels: the association did not come up\n");
    return;
  }
  const Bytes message(16 * 1024, 0x5A);
  std::size_t received = 0;
  datagrams = datagram_bytes = 0;
  const double t0 = wall_seconds(), c0 = cpu_seconds();
  while (wall_seconds() - t0 < 3) {
    while (sa.send(*stream, true, message) == sctp::SendResult::Sent) {}
    turn();
    while (sa.poll_event()) {}
    while (auto e = sb.poll_event())
      if (auto* m = std::get_if<sctp::event::Message>(&*e)) received += m->data.size();
  }
  const double elapsed = wall_seconds() - t0, cpu = cpu_seconds() - c0;
  const double mbit = double(received) * 8 / cpu / 1e6;
  const std::size_t sent_datagrams = datagrams, sent_bytes = datagram_bytes;

  // Baseline: the same number and sizes of datagrams through the same sockets, no stages.
  const double r0 = cpu_seconds();
  for (std::size_t i = 0; i < sent_datagrams; ++i) {
    const std::size_t n = sizes.empty() ? 1200 : sizes[i % sizes.size()];
    sendto(fa, buf.data(), n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr_b), sizeof addr_b);
    if (i % 64 == 63)
      while (recv(fb, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {}
  }
  while (recv(fb, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {}
  const double raw = cpu_seconds() - r0;
  close(fa);
  close(fb);
  // Per second of this thread's CPU time (both ends, kernel time included), which is what
  // one core would carry; the wall-clock figure depends on how busy the machine is.
  std::printf("data channel throughput, one thread driving both ends over loopback udp:\n");
  std::printf("  dtls + sctp stages: %.0f Mbit/s of messages per cpu second (target >= 200); %.0f Mbit/s by the wall clock\n",
              mbit, double(received) * 8 / elapsed / 1e6);
  std::printf("  raw udp, same datagrams: %.0f Mbit/s per cpu second\n", double(sent_bytes) * 8 / raw / 1e6);
  std::printf("  ratio (cpu time for the same datagrams): %.2f\n", cpu / raw);
}

}  // namespace

int main() {
  media_send();
  viewers_send();
  certificates();
  data_channels();
  return 0;
}
