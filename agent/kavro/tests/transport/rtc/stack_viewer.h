// A viewer made of the stack's own stages in the other roles (DTLS client, SRTP,
// hand-written ICE checks), connected to a Stack in memory with an injected clock. The
// stack tests and the feedback benchmark drive the stack through it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdp_offers.h"
#include "transport/rtc/stack.h"

namespace stack_viewer {

namespace rtc = transport::rtc;
using Bytes = std::vector<std::uint8_t>;

inline const transport::Addr kHost = *transport::Addr::parse_ip("198.51.100.1", 40000);
inline const transport::Addr kViewer = *transport::Addr::parse_ip("203.0.113.7", 50000);

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, std::uint16_t(v >> 16));
  put16(b, std::uint16_t(v));
}

// An RTCP feedback packet from the viewer (sender SSRC 0x1234).
inline Bytes feedback(std::uint8_t fmt, std::uint8_t pt, std::uint32_t media_ssrc, const Bytes& fci) {
  Bytes p = {std::uint8_t(0x80 | fmt), pt};
  put16(p, std::uint16_t(2 + fci.size() / 4));
  put32(p, 0x1234);
  put32(p, media_ssrc);
  p.insert(p.end(), fci.begin(), fci.end());
  return p;
}

struct Pair {
  common::clock::Instant now{5'000'000'000};
  std::unique_ptr<rtc::Stack> stack;
  std::optional<rtc::dtls::Endpoint> viewer_dtls;
  std::optional<rtc::srtp::Session> viewer_srtp;
  std::uint32_t video_ssrc = 0;
  std::vector<rtc::StackEvent> events;
  std::vector<rtc::Transmit> media;  // the stack's non-DTLS datagrams, as exchange() saw them

  // Empty when the stack is connected with media ready, else what failed.
  std::string answer;

  std::string connect(rtc::StackConfig config = {}, const std::string& viewer_offer = kAiortcOffer) {
    auto s = rtc::Stack::create(config, now);
    if (!s.ok()) return s.error().message;
    stack = std::move(s.value());
    auto cert = rtc::dtls::Certificate::generate();
    if (!cert.ok()) return "certificate";
    // The captured offer, its fingerprint replaced by this viewer's certificate's.
    std::string offer = viewer_offer;
    for (std::size_t at = 0; (at = offer.find("a=fingerprint:", at)) != std::string::npos;) {
      std::size_t end = offer.find('\n', at);
      std::string line = "a=fingerprint:" + cert->fingerprint();
      offer.replace(at, (end == std::string::npos ? offer.size() : end) - at, line);
      at += line.size();
    }
    auto parsed = rtc::sdp::parse_offer(offer);
    if (!parsed.ok()) return "offer: " + parsed.error().message;
    if (!stack->add_local_candidate(rtc::ice::Candidate::local(rtc::ice::CandidateType::Host, kHost, kHost)))
      return "local candidate";
    auto answered = stack->accept_offer(now, *parsed);
    if (!answered.ok()) return "answer: " + answered.error().message;
    answer = *answered;
    std::size_t at = answer.find("a=ssrc:");  // the video section's comes first
    if (at == std::string::npos) return "no ssrc in the answer";
    video_ssrc = std::uint32_t(std::stoul(answer.substr(at + 7)));

    // ICE: the viewer (controlling) checks and nominates; the stack checks back.
    rtc::stun::Message check;
    check.txid = {1};
    check.username = stack->ice().local_credentials().ufrag + ":" + parsed->ice_ufrag;
    check.priority = 1;
    check.use_candidate = true;
    check.ice_controlling = 1;
    stack->handle_datagram(now, kViewer, kHost, rtc::stun::build(check, stack->ice().local_credentials().pwd));
    stack->handle_timeout(now);
    std::vector<Bytes> early_dtls;  // a DTLS client speaks as soon as ICE has a path
    while (auto t = stack->poll_transmit()) {
      if (t->bytes[0] >= 20 && t->bytes[0] <= 63) early_dtls.push_back(t->bytes);
      auto req = rtc::stun::parse(t->bytes);
      if (!req || req->cls != rtc::stun::Class::Request || !(t->destination == kViewer)) continue;
      rtc::stun::Message ok;
      ok.cls = rtc::stun::Class::Success;
      ok.txid = req->txid;
      ok.xor_mapped = kHost;
      stack->handle_datagram(now, kViewer, kHost, rtc::stun::build(ok, parsed->ice_pwd));
    }
    if (!stack->ice().selected()) return "no pair selected";

    // A viewer that offered to be the DTLS server waits for the stack's first flight.
    const bool viewer_serves = parsed->setup == "passive";
    rtc::dtls::Config cfg;
    cfg.role = viewer_serves ? rtc::dtls::Role::Server : rtc::dtls::Role::Client;
    cfg.certificate = *cert;
    cfg.remote_fingerprints = {stack->local_fingerprint()};
    auto ep = rtc::dtls::Endpoint::create(std::move(cfg));
    if (!ep.ok()) return "dtls: " + ep.error().message;
    viewer_dtls.emplace(std::move(ep.value()));
    if (!viewer_serves) viewer_dtls->start(now);
    for (const auto& d : early_dtls) viewer_dtls->handle_datagram(now, d);
    for (int round = 0; round < 50 && !viewer_srtp; ++round) {
      exchange();
      while (auto e = viewer_dtls->poll_event())
        if (std::holds_alternative<rtc::dtls::event::Connected>(*e)) {
          auto srtp = rtc::srtp::Session::create(*viewer_dtls->srtp_keying());
          if (!srtp.ok()) return "srtp: " + srtp.error().message;
          viewer_srtp.emplace(std::move(srtp.value()));
        }
    }
    if (!viewer_srtp) return "no dtls handshake";
    exchange();
    if (!stack->media_ready()) return "media not ready";
    return {};
  }

  // Moves datagrams both ways until neither side has more; returns the stack's non-DTLS
  // ones (and keeps them, with their flags, in `media`).
  std::vector<Bytes> exchange() {
    std::vector<Bytes> out;
    media.clear();
    for (bool any = true; any;) {
      any = false;
      while (auto d = viewer_dtls->poll_datagram()) {
        any = true;
        stack->handle_datagram(now, kViewer, kHost, *d);
      }
      while (auto t = stack->poll_transmit()) {
        any = true;
        if (t->bytes[0] >= 20 && t->bytes[0] <= 63) {
          viewer_dtls->handle_datagram(now, t->bytes);
        } else if (t->bytes[0] >= 128) {
          out.push_back(t->bytes);
          media.push_back(std::move(*t));
        }
      }
      while (auto e = stack->poll_event()) events.push_back(std::move(*e));
    }
    return out;
  }

  // Protects an RTCP packet as the viewer and hands it to the stack; what the stack said.
  std::optional<std::string> send_rtcp(Bytes rtcp) {
    std::size_t n = rtcp.size();
    rtcp.resize(n + rtc::srtp::kMaxTrailer);
    auto r = viewer_srtp->protect_rtcp(rtcp, n);
    if (!r.ok()) return "protect: " + r.error().message;
    rtcp.resize(*r);
    return stack->handle_datagram(now, kViewer, kHost, rtcp);
  }
};

}  // namespace stack_viewer
