// What the benches that run the real streamer for aiortc viewers share: a network
// namespace for the viewers, linked to this host, with the loopback room on the host's
// side of the link; the bundle that sends the streamer to that room; and the viewer's
// command line.
#pragma once

#include <string>
#include <vector>

#include "bundle/fixture.h"
#include "live_events.h"
#include "room_harness.h"
#include "testing/netns/netns.h"

namespace bench {

class ViewerLab {
 public:
  // The room of the fixture bundle's site and machine.
  static constexpr const char* kPath = "/v1/room/site_a/mac-01";

  // The link's host and namespace ends; a bench that may run beside another passes a /30
  // of its own, more specific than the /24 the others route.
  explicit ViewerLab(const std::string& host_cidr = "203.0.113.1/24", const std::string& ns_cidr = "203.0.113.2/24")
      : ns_(lab_.add("viewer")), link_(lab_.link_host(ns_, host_cidr, ns_cidr)), room_(options(link_)) {}

  // More namespaces of a bench's own, removed with these.
  vellmar::testing::netns::Lab& namespaces() { return lab_; }
  vellmar::testing::netns::Namespace& ns() { return ns_; }
  const vellmar::testing::netns::Link& link() const { return link_; }
  vellmar::testing::RoomServer& room() { return room_; }

  // The fixture bundle, sent to this room, with no ICE servers.
  live_session::Value bundle() {
    live_session::Value b = fixture::bundle_value();
    fixture::put(b, "signalUrl", live_session::Value(room_.url(kPath)));
    fixture::put(b, "iceServers", live_session::Value::array());
    return b;
  }

  // testing/session/room_viewer.py as viewer `id` in the namespace: its token minted at
  // `now` (seconds on the bundle's clock), asking for `quality`, watching until told.
  std::vector<std::string> viewer(const std::string& src, const std::string& id, const std::string& now,
                                  const std::string& quality) {
    return ns_.wrap({"/usr/bin/python3", src + "/testing/session/room_viewer.py", "--url",
                     room_.url(kPath) + "?role=viewer&viewer=" + id, "--viewer", id, "--sid", "sess-1", "--site",
                     "site_a", "--machine", "mac-01", "--session-key", fixture::kSessionKey, "--seed",
                     live_session::seed_hex(), "--now", now, "--lease", "good", "--frames", "2", "--hold", "600",
                     "--until-told", "--quality", quality});
  }

 private:
  static vellmar::testing::RoomOptions options(const vellmar::testing::netns::Link& link) {
    vellmar::testing::RoomOptions o;
    o.host = link.a.address();
    o.sid = "sess-1";
    return o;
  }

  vellmar::testing::netns::Lab lab_;
  vellmar::testing::netns::Namespace& ns_;
  vellmar::testing::netns::Link link_;
  vellmar::testing::RoomServer room_;
};

}  // namespace bench
