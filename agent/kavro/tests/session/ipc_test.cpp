#include "session/ipc.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace ipc;

TEST(Ipc, EventsAreCompactWithMembersInOrder) {
  Status quiet;
  quiet.sid = "s";
  quiet.indicator = bundle::Indicator::Tray;
  Status full = quiet;
  full.viewers = 2;
  full.controllers = 1;
  full.bitrate_kbps = 2500;
  full.fps = 30;
  full.path = MediaPath::Relay;
  full.display = 1;
  full.uptime_s = 99;
  full.desktop = Desktop::Default;
  full.audio = AudioState::NoEndpoint;
  full.displays = DisplayState::Headless;
  full.input_dropped = 4;
  full.denials = 5;
  full.encoder = "videotoolbox";
  full.tiers = 2;
  full.weakest = Status::Weakest{"high", 2400, 30, "1080p", 2, GovernorPhase::Climbing};
  full.idrs = 7;
  Status rung0 = quiet;
  rung0.tiers = 1;
  rung0.weakest = Status::Weakest{"auto", 1000, 15, "native", 0, GovernorPhase::Pinned};

  struct Case { Event event; const char* json; };
  const Case cases[] = {
      {Ready{"s", 42, "4.1.24", 1, {"h264", "hevc"}, 2},
       R"({"type":"ready","sid":"s","pid":42,"version":"4.1.24","protocolVersion":1,"codecs":["h264","hevc"],"displays":2})"},
      {ViewerJoined{"s", "v", true, "hevc"}, R"({"type":"viewer_joined","sid":"s","viewer":"v","ctl":true,"codec":"hevc"})"},
      {ViewerLeft{"s", "v", LeftReason::SameMachine}, R"({"type":"viewer_left","sid":"s","viewer":"v","reason":"same_machine"})"},
      {SasRequest{"s", "v"}, R"({"type":"sas_request","sid":"s","viewer":"v"})"},
      {TokenNeeded{"s"}, R"({"type":"token_needed","sid":"s"})"},
      {HostEvent{"s", HostEventKind::ClipboardAudit, std::nullopt, std::nullopt},
       R"({"type":"host_event","sid":"s","kind":"clipboard_audit"})"},
      {HostEvent{"s", HostEventKind::InputNotPermitted, "v", "why"},
       R"({"type":"host_event","sid":"s","kind":"input_not_permitted","viewer":"v","reason":"why"})"},
      {HostEvent{"s", HostEventKind::JoinRefused, std::nullopt, "too_many_viewers"},
       R"({"type":"host_event","sid":"s","kind":"join_refused","reason":"too_many_viewers"})"},
      {quiet,
       R"({"type":"status","sid":"s","viewers":0,"controllers":0,"indicator":"tray","bitrateKbps":0,"fps":0,"path":"direct","display":0,"uptimeS":0})"},
      {full,
       R"({"type":"status","sid":"s","viewers":2,"controllers":1,"indicator":"tray","bitrateKbps":2500,"fps":30,"path":"relay","display":1,"uptimeS":99,"desktop":"default","audio":"no_endpoint","displays":"headless","inputDropped":4,"denials":5,"encoder":"videotoolbox","tiers":2,"preset":"high","targetKbps":2400,"rungFps":30,"rungResolution":"1080p","rungIndex":2,"governor":"climbing","idrs":7})"},
      {rung0,
       R"({"type":"status","sid":"s","viewers":0,"controllers":0,"indicator":"tray","bitrateKbps":0,"fps":0,"path":"direct","display":0,"uptimeS":0,"preset":"auto","targetKbps":1000,"rungFps":15,"rungResolution":"native","governor":"pinned"})"},
      {Exiting{"s", 14, ExitReason::SignalLost}, R"({"type":"exiting","sid":"s","code":14,"reason":"signal_lost"})"},
      {Exiting{"s", 0, ExitReason::SessionCap}, R"({"type":"exiting","sid":"s","code":0,"reason":"session_cap"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize(c.event), c.json);
  EXPECT_STREQ(variant_name(ExitReason::SignalLost), "SignalLost");
}

TEST(Ipc, EmitWritesOneLine) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_TRUE(emit(p[1], TokenNeeded{"s"}).ok());
  close(p[1]);
  char buf[128];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "{\"type\":\"token_needed\",\"sid\":\"s\"}\n");
  // A closed output is reported, not fatal.
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(emit(p[1], TokenNeeded{"s"}).ok());
  close(p[1]);
}

TEST(Ipc, ControlLines) {
  struct Case { const char* line; int kind; };  // -1 malformed, else the variant index
  const Case cases[] = {
      {R"({"type":"kill"})", 0},
      {R"({"sid":"s1","reason":"service_stop","type":"kill"})", 0},
      {R"(  {"type":"sas_result","ok":true}  )", 1},
      {R"({"type":"token","host_token":"t"})", 2},
      {R"({"type":"kill","reason":"shutdown"})", -1},
      {R"({"type":"KILL"})", -1},
      {R"({"type":"sas_result"})", -1},
      {R"({"type":"sas_result","ok":true,"ok":true})", -1},
      {R"({"type":"token","host_token":"t","extra":1})", -1},
      {R"({"type":"token","host_token":"secret\r\nX-Injected: yes"})", -1},
      {R"({"type":"token","host_token":"a b"})", -1},
      {R"({"type":"token","host_token":"a\u0000"})", -1},
      {R"({"type":"token","host_token":"t\u00e9"})", -1},
      {R"({"type":"token","host_token":"a.b-c_d~!"})", 2},
      {R"({"type":"kill"} {})", -1},
      {R"({"type":"kill","sid":null})", -1},
      {R"({"type":"kill","sid":5})", -1},
      {R"({"ok":true})", -1},
      {R"({"type":7})", -1},
      {R"(["kill"])", -1},
      {"   ", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_control(c.line);
    if (c.kind < 0) {
      EXPECT_FALSE(r.ok()) << c.line;
    } else {
      ASSERT_TRUE(r.ok()) << c.line;
      EXPECT_EQ(static_cast<int>(r->index()), c.kind) << c.line;
    }
  }
  auto kill = std::get<Kill>(*parse_control(R"({"sid":"s1","reason":"service_stop","type":"kill"})"));
  EXPECT_EQ(kill.sid.value(), "s1");
  EXPECT_EQ(kill.reason.value(), KillReason::ServiceStop);
  EXPECT_FALSE(std::get<Kill>(*parse_control(R"({"type":"kill"})")).sid);
  EXPECT_EQ(std::get<Token>(*parse_control(R"({"type":"token","host_token":"abc"})")).host_token.view(), "abc");
  EXPECT_FALSE(std::get<SasResult>(*parse_control(R"({"type":"sas_result","ok":false})")).ok);
  EXPECT_STREQ(to_string(ControlError{}), "malformed_control_line");
}
