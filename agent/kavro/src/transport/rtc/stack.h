// One viewer's WebRTC stack without I/O: the ICE agent, DTLS, SRTP, SCTP with its data
// channels and the RTP packetisers, composed. The caller (RtcPeer) feeds every received
// datagram and timer tick and drains datagrams (each with the local address it leaves
// from), events and the next deadline.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "transport/rtc/error.h"
#include "transport/addr.h"
#include "transport/rtc/dtls.h"
#include "transport/rtc/ice.h"
#include "transport/rtc/rtcp.h"
#include "transport/rtc/rtp_h264.h"
#include "transport/rtc/rtp_h265.h"
#include "transport/rtc/rtp_opus.h"
#include "transport/rtc/sctp.h"
#include "transport/rtc/sdp.h"
#include "transport/rtc/srtp.h"

namespace transport::rtc {

namespace stack_event {
struct Connected {};  // DTLS up, fingerprint matched, SRTP keyed
struct Closed {
  std::string reason;
};
struct IceConnectivity {
  ice::State state;
};
struct MediaAdded {
  bool video;
  std::string mid;
};
struct ChannelOpen {
  std::uint16_t id;
  std::string label;
};
struct ChannelData {
  std::uint16_t id;
  bool binary;
  std::vector<std::uint8_t> data;
};
struct ChannelClosed {
  std::uint16_t id;
};
struct KeyframeRequest {};
// The viewer's reception report on our video stream (cumulative figures, RTCP).
struct ReceptionReport {
  std::uint32_t highest = 0;
  std::int32_t lost = 0;
};
}  // namespace stack_event
using StackEvent = std::variant<stack_event::Connected, stack_event::Closed, stack_event::IceConnectivity,
                                stack_event::MediaAdded, stack_event::ChannelOpen, stack_event::ChannelData,
                                stack_event::ChannelClosed, stack_event::KeyframeRequest,
                                stack_event::ReceptionReport>;

// Wall-clock time as NTP (32.32 fixed point) at a monotonic instant, supplied by the
// caller: the stack reads no clock. Without one no sender reports are written.
using NtpClock = std::function<std::uint64_t(common::clock::Instant)>;

struct StackConfig {
  NtpClock ntp_clock;
  bool h264 = true;
  // The encoder's H.264 stream as a "profile-level-id" (sdp::h264_profile_level_id of its
  // SPS), for the answer; empty when not known.
  std::string h264_profile_level_id;
  ice::Timing ice_timing{};
  ice::Limits ice_limits{};
};

class Stack {
 public:
  static common::Result<std::unique_ptr<Stack>, Error> create(StackConfig config, common::clock::Instant now);

  // Takes an offer and renders the answer (later offers renegotiate, e.g. an ICE restart
  // with fresh credentials while DTLS and SCTP keep running).
  common::Result<std::string, Error> accept_offer(common::clock::Instant now, const sdp::Offer& offer);

  bool add_local_candidate(const ice::Candidate& c);
  void invalidate_local_candidate(const ice::Candidate& c);
  bool add_remote_candidate(const ice::Candidate& c);

  // Nothing when taken, else why the datagram was dropped.
  std::optional<std::string> handle_datagram(common::clock::Instant now, const Addr& from, const Addr& to,
                                             std::span<const std::uint8_t> bytes);
  void handle_timeout(common::clock::Instant now);

  std::optional<Transmit> poll_transmit();
  std::optional<StackEvent> poll_event();
  std::optional<common::clock::Instant> next_timeout() const;

  // Data channels.
  bool channels_usable() const;
  bool channel_open(std::uint16_t id) const;
  std::size_t send_buffer_room() const;
  sctp::SendResult send_channel(std::uint16_t id, bool binary, std::span<const std::uint8_t> data);

  // Media: whether the section exists and what the answer settled.
  const sdp::Negotiated& negotiated() const { return negotiated_; }
  bool media_ready() const { return srtp_.has_value() && selected_path().has_value(); }
  // `cut`, when given, is this frame's cut shared with other stacks sending it (reset by
  // the caller for each frame); without one the frame is cut for this stack alone.
  common::Status<Error> write_video(common::clock::Instant now, std::span<const std::uint8_t> access_unit,
                                    std::uint32_t rtp_time, rtp::FrameCut* cut = nullptr);
  // The sequence number the next video packet gets (nothing without a video section).
  std::optional<std::uint16_t> video_next_sequence() const;
  common::Status<Error> write_audio(common::clock::Instant now, std::span<const std::uint8_t> opus,
                                          std::uint32_t rtp_time);

  // The video frame interval: key-frame requests that come closer together are one.
  void set_frame_interval(common::clock::Duration interval) { frame_interval_ = interval; }

  const std::string& local_fingerprint() const { return certificate_.fingerprint(); }
  std::optional<std::string> remote_fingerprint() const;
  const ice::Agent& ice() const { return ice_; }

 private:
  Stack(StackConfig config, dtls::Certificate cert);
  std::optional<std::pair<Addr, Addr>> selected_path() const;
  void pump(common::clock::Instant now);
  void send_app(std::span<const std::uint8_t> bytes);
  void on_rtcp(common::clock::Instant now, std::span<std::uint8_t> packet);
  common::Status<Error> send_rtp(common::clock::Instant now, rtp::PacketList& packets,
                                       rtcp::SendHistory* history);
  void sender_reports(common::clock::Instant now);

  StackConfig config_;
  dtls::Certificate certificate_;
  ice::Agent ice_;
  std::optional<dtls::Endpoint> dtls_;
  dtls::Role dtls_role_ = dtls::Role::Server;
  std::optional<srtp::Session> srtp_;
  std::optional<sctp::Association> sctp_;
  sdp::Negotiated negotiated_;
  std::string remote_ufrag_;
  std::optional<Addr> last_data_source_;  // replies go here until a pair is selected
  std::optional<Addr> last_data_local_;
  bool closed_ = false;
  bool negotiated_once_ = false;
  std::optional<std::string> video_mid_seen_, audio_mid_seen_;
  std::vector<std::string> local_candidate_lines_;
  std::uint64_t session_id_ = 0, session_version_ = 0;

  struct Track {
    std::uint32_t ssrc = 0;
    std::uint32_t clock_rate = 0;
    std::uint32_t last_rtp = 0;
    common::clock::Instant last_write{};  // when the frame with last_rtp was written
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    bool sent = false;
  };
  Track video_, audio_;
  std::string cname_;
  std::optional<rtp::H264Packetizer> h264_;
  std::optional<rtp::H265Packetizer> h265_;
  std::optional<rtp::OpusPacketizer> opus_;
  rtcp::SendHistory video_history_{512};
  common::clock::Duration frame_interval_ = std::chrono::nanoseconds(1'000'000'000 / 30);
  std::optional<common::clock::Instant> last_keyframe_request_;
  std::optional<std::uint8_t> last_fir_sequence_;
  rtp::PacketList packets_;
  common::clock::Instant next_report_{};
  std::deque<Transmit> out_;
  std::deque<StackEvent> events_;
};

}  // namespace transport::rtc
