#include <gtest/gtest.h>

#include "signal/messages/channel.h"
#include "signal/messages/control.h"
#include "signal/messages/feedback.h"
#include "signal/messages/input.h"

namespace kavro::signal::messages::channel {
namespace {

struct Case {
  const char* text;
  bool reads;
};

template <class R>
void expect_table(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = R::deserialize(c.text);
    EXPECT_EQ(r.ok(), c.reads) << c.text << (r.ok() ? "" : " -> " + r.error());
  }
}

TEST(ControlRecords, AcceptedAndRefused) {
  expect_table<Control>({
      {R"({"t":"idr"})", true},
      {R"({"t":"idr","seq":4,"x":[1]})", true},
      {R"({"t":"sas","anything":null})", true},
      {R"({"t":"display","index":0})", true},
      {R"({"index":4294967295,"t":"display"})", true},
      {R"({"t":"display","index":1,"x":1})", false},
      {R"({"t":"display"})", false},
      {R"({"t":"display","index":1,"index":1})", false},
      {R"({"t":"display","index":-1})", false},
      {R"({"t":"display","index":4294967296})", false},
      {R"({"t":"display","index":1.0})", false},
      {R"({"t":"mute","on":true})", true},
      {R"({"t":"mute","on":"true"})", false},
      {R"({"t":"quality","preset":"auto","maxBitrateKbps":0,"maxFps":0})", true},
      {R"({"t":"quality","preset":"720p","maxBitrateKbps":0})", false},
      {R"({"t":"lease","token":"a.b.c"})", true},
      {R"({"t":"lease","token":null})", false},
      {R"({"t":"lease-ok","expiresAt":-5})", true},
      {R"({"t":"ended","reason":"x"})", true},
      {R"({"t":"sas-result","ok":false})", true},
      {R"({"t":"IDR"})", false},
      {R"({"t":"sas_result","ok":true})", false},
      {R"({"t":"roster","viewers":[]})", false},
      {R"({"t":"idr","t":"idr"})", false},
      {R"({"x":1})", false},
      {R"(["idr"])", false},
      {R"({"t":"idr"}{"t":"idr"})", false},
      {R"({"t":"hello-host","codec":"h264","width":1,"height":2,"displays":[{"index":0,"width":1,"height":2,"primary":true}],"streamerEpoch":3,"protocolVersion":1,"clipboardReads":true})", true},
      {R"({"t":"hello-host","codec":"h264","width":1,"height":2,"displays":[{"index":0,"width":1,"height":2}],"streamerEpoch":3,"protocolVersion":1,"clipboardReads":true})", false},
      {R"({"t":"hello-host","codec":"h264","width":1,"height":2,"displays":[["x"]],"streamerEpoch":3,"protocolVersion":1,"clipboardReads":true})", false},
  });
}

TEST(ControlRecords, WriterIsCompactAndOrdered) {
  EXPECT_EQ((Control{SasResult{true}}).serialize(), R"({"t":"sas-result","ok":true})");
  EXPECT_EQ((Control{LeaseOk{1700000000}}).serialize(), R"({"t":"lease-ok","expiresAt":1700000000})");
  Control hello{HelloHost{"hevc", 1920, 1080, {DisplayInfo{0, 1920, 1080, true}, DisplayInfo{1, 1080, 1920, false}}, -2, 1, false}};
  EXPECT_EQ(hello.serialize(),
            R"({"t":"hello-host","codec":"hevc","width":1920,"height":1080,"displays":[{"index":0,"width":1920,"height":1080,"primary":true},{"index":1,"width":1080,"height":1920,"primary":false}],"streamerEpoch":-2,"protocolVersion":1,"clipboardReads":false})");
  auto back = Control::deserialize(hello.serialize());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, hello);
  EXPECT_TRUE(hello.host_only());
  EXPECT_TRUE(Control::deserialize(R"({"t":"ended","reason":""})")->host_only());
  EXPECT_FALSE(Control::deserialize(R"({"t":"lease","token":""})")->host_only());
}

TEST(FeedbackRecords, AcceptedAndRefused) {
  expect_table<Feedback>({
      {R"({"t":"ping","id":7,"tUs":5})", true},
      {R"({"tUs":5,"id":18446744073709551615,"t":"ping"})", true},
      {R"({"t":"ping","id":7})", false},
      {R"({"t":"ping","id":7,"tUs":5,"x":0})", false},
      {R"({"t":"ping","id":-1,"tUs":5})", false},
      {R"({"t":"stats","decodeQueue":0,"framesDropped":1,"jitterMs":3,"rttMs":3.5,"widthCss":1,"heightCss":2})", true},
      {R"({"t":"stats","decodeQueue":0,"framesDropped":1,"jitterMs":3e2,"rttMs":3,"widthCss":1,"heightCss":2})", true},
      {R"({"t":"stats","decodeQueue":3.5,"framesDropped":1,"jitterMs":3,"rttMs":3,"widthCss":1,"heightCss":2})", false},
      {R"({"t":"stats","decodeQueue":3e2,"framesDropped":1,"jitterMs":3,"rttMs":3,"widthCss":1,"heightCss":2})", false},
      {R"({"t":"fb","frameId":4294967295,"tArrivalUs":-1,"tDecodeUs":0,"tPresentUs":0,"clockOffsetUs":-9})", true},
      {R"({"t":"fb","frameId":4294967296,"tArrivalUs":1,"tDecodeUs":0,"tPresentUs":0,"clockOffsetUs":0})", false},
      {R"({"t":"fb","frameId":1,"tArrivalUs":9223372036854775808,"tDecodeUs":0,"tPresentUs":0,"clockOffsetUs":0})", false},
      {R"({"t":"pong","id":1,"tUs":2,"hostUs":3})", true},
      {R"({"t":"Ping","id":1,"tUs":2})", false},
  });
}

TEST(FeedbackRecords, PongAnswersPing) {
  auto ping = Feedback::deserialize(R"({"t":"ping","id":7,"tUs":5})");
  ASSERT_TRUE(ping.ok());
  std::string text = Feedback::pong(std::get<Ping>(ping->body), 123).serialize();
  EXPECT_EQ(text, R"({"t":"pong","id":7,"tUs":5,"hostUs":123})");
  EXPECT_EQ(Feedback::pong(Ping{1, 2}, -40).serialize(), R"({"t":"pong","id":1,"tUs":2,"hostUs":0})");
  Feedback stats{Stats{1, 2, 0.1, 1e300, 3, 4}};
  EXPECT_EQ(*Feedback::deserialize(stats.serialize()), stats);
}

TEST(InputRecords, AcceptedAndRefused) {
  expect_table<Input>({
      {R"({"t":"k","code":"KeyA","down":true,"seq":0,"tsUs":-5})", true},
      {R"({"code":"","down":false,"seq":18446744073709551615,"tsUs":1,"t":"k"})", true},
      {R"({"t":"k","code":"KeyA","down":1,"seq":0,"tsUs":0})", false},
      {R"({"t":"k","code":"KeyA","down":true,"seq":-1,"tsUs":0})", false},
      {R"({"t":"k","code":"KeyA","down":true,"seq":1.5,"tsUs":0})", false},
      {R"({"t":"k","code":"KeyA","down":true,"seq":null,"tsUs":0})", false},
      {R"({"t":"k","code":"KeyA","down":true,"seq":0})", false},
      {R"({"t":"k","code":"KeyA","down":true,"tsUs":0})", false},
      {R"({"t":"k","code":"KeyA","down":true,"seq":0,"tsUs":0,"repeat":false})", false},
      {R"({"t":"b","button":255,"down":true,"seq":0,"tsUs":0})", true},
      {R"({"t":"b","button":256,"down":true,"seq":0,"tsUs":0})", false},
      {R"({"t":"m","x":1,"y":2.5,"seq":0,"tsUs":0})", true},
      {R"({"t":"mr","dx":-0.25,"dy":3,"seq":0,"tsUs":0})", true},
      {R"({"t":"w","dx":0,"dy":-120,"mode":"line","seq":0,"tsUs":0})", true},
      {R"({"t":"w","dx":0,"dy":-120,"mode":"Line","seq":0,"tsUs":0})", false},
      {R"({"t":"w","dx":0,"dy":-120,"mode":1,"seq":0,"tsUs":0})", false},
      {R"({"t":"w","dx":0,"dy":-120,"seq":0,"tsUs":0})", false},
      {R"(["k","KeyA",true,0,0])", false},
      {R"({"t":"K","code":"KeyA","down":true,"seq":0,"tsUs":0})", false},
      {R"({"t":1})", false},
      {R"({"code":"KeyA","down":true,"seq":0,"tsUs":0})", false},
      {"{\"t\":\"mr\",\"dx\":1,\"dy\":1,\"seq\":0,\"tsUs\":0}\n", true},
      {R"({"t":"mr","dx":1,"dy":1,"seq":0,"tsUs":0}{"t":"mr","dx":1,"dy":1,"seq":0,"tsUs":0})", false},
  });
  auto m = Input::deserialize(R"({"t":"m","x":1,"y":2.5,"seq":3,"tsUs":-4})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->body, (decltype(m->body){M{1.0, 2.5, 3, -4}}));
  auto w = Input::deserialize(R"({"t":"w","dx":0,"dy":1,"mode":"page","seq":0,"tsUs":0})");
  EXPECT_EQ(std::get<W>(w->body).mode, WheelMode::Page);
}

TEST(ClipboardRecords, AcceptedAndRefused) {
  expect_table<Clipboard>({
      {R"({"t":"clip","dir":"to-viewer","fmt":"png","seq":18446744073709551615,"chunk":4294967295,"chunks":1,"totalBytes":18446744073709551615,"data":"not base64!"})", true},
      {R"({"t":"clip","dir":"to-host","fmt":"text","seq":0,"chunk":4294967296,"chunks":1,"totalBytes":0,"data":""})", false},
      {R"({"t":"clip","dir":"to-host","fmt":"text","seq":0,"chunk":1.0,"chunks":1,"totalBytes":0,"data":""})", false},
      {R"({"t":"clip","dir":"to-host","fmt":"text","seq":0,"chunk":0,"chunks":1,"data":""})", false},
      {R"({"t":"clip","dir":"to-host","fmt":"text","seq":0,"chunk":0,"chunks":1,"totalBytes":0,"data":"","x":0})", false},
      {R"({"t":"clip","dir":"To-host","fmt":"text","seq":0,"chunk":0,"chunks":1,"totalBytes":0,"data":""})", false},
      {R"({"t":"clip","dir":0,"fmt":"text","seq":0,"chunk":0,"chunks":1,"totalBytes":0,"data":""})", false},
      {R"({"t":"clip","dir":"to-host","fmt":"text","seq":0,"chunk":0,"chunks":1,"totalBytes":0,"data":null})", false},
      {R"({"dir":"to-host","fmt":"text","seq":0,"chunk":0,"chunks":1,"totalBytes":0,"data":""})", false},
      {R"({"t":"idr"})", false},
  });
}

TEST(ClipboardRecords, ChunkingAtTheBoundary) {
  struct Row {
    std::size_t size;
    std::uint32_t chunks;
    std::size_t last_bytes;
  };
  for (Row row : {Row{0, 1, 0}, Row{16384, 1, 16384}, Row{16385, 2, 1}, Row{3 * 16384, 3, 16384}}) {
    std::vector<std::uint8_t> content(row.size, 0xAB);
    ASSERT_EQ(Clipboard::chunk_count(row.size), row.chunks) << row.size;
    std::vector<Clipboard> recs;
    for (std::uint32_t k = 0; k < row.chunks; ++k)
      recs.push_back(Clipboard::chunk(ClipDirection::ToViewer, ClipFormat::Text, 9, content, k));
    for (std::uint32_t k = 0; k < row.chunks; ++k) {
      EXPECT_EQ(recs[k].clip.chunk, k);
      EXPECT_EQ(recs[k].clip.chunks, row.chunks);
      EXPECT_EQ(recs[k].clip.total_bytes, row.size);
    }
    EXPECT_EQ(recs.back().clip.data.size(), (row.last_bytes + 2) / 3 * 4) << row.size;
    auto back = Clipboard::deserialize(recs.back().serialize());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, recs.back());
  }
  EXPECT_EQ(Clipboard::chunk(ClipDirection::ToHost, ClipFormat::Png, 1, {}, 0).serialize(),
            R"({"t":"clip","dir":"to-host","fmt":"png","seq":1,"chunk":0,"chunks":1,"totalBytes":0,"data":""})");
}

TEST(CursorRecords, Writer) {
  EXPECT_EQ((Cursor{CursorPos{0, 0.5, true, -3}}).serialize(), R"({"t":"pos","x":0,"y":0.5,"visible":true,"tsUs":-3})");
  EXPECT_EQ((Cursor{CursorShape{7, {}, {}, {}, {}, {}, {}, {}}}).serialize(), R"({"t":"shape","id":7})");
  EXPECT_EQ((Cursor{CursorShape{8, 1, 2, 32, 32, 1, 192, "iVBO"}}).serialize(),
            R"({"t":"shape","id":8,"hotX":1,"hotY":2,"w":32,"h":32,"dpi":192,"png":"iVBO"})");
  EXPECT_EQ((Cursor{CursorShape{9, 1, 2, 64, 64, 2, 96, "AA=="}}).serialize(),
            R"({"t":"shape","id":9,"hotX":1,"hotY":2,"w":64,"h":64,"scale":2,"dpi":96,"png":"AA=="})");
  EXPECT_EQ(Cursor::axis_fraction(0, 1920), 0.0);
  EXPECT_EQ(Cursor::axis_fraction(1919, 1920), 1.0);
  EXPECT_EQ(Cursor::axis_fraction(2500, 1920), 1.0);
  EXPECT_EQ(Cursor::axis_fraction(-4, 1920), 0.0);
  EXPECT_EQ(Cursor::axis_fraction(1, 2), 1.0);
}

// A record is the whole text: a NUL byte or a byte-order mark around a good record refuses it.
template <class R>
void expect_whole_text_only(const std::string& good) {
  using namespace std::string_literals;
  ASSERT_TRUE(R::deserialize(good).ok()) << good;
  const std::string bom = "\xef\xbb\xbf";
  for (const std::string& text : {good + "\0 junk"s, good + "\0"s, bom + good, good + bom, "\0"s + good})
    EXPECT_FALSE(R::deserialize(text).ok()) << testing::PrintToString(text);
}

TEST(AllRecords, NulOrByteOrderMarkRefusesTheRecord) {
  expect_whole_text_only<Control>(R"({"t":"idr"})");
  expect_whole_text_only<Feedback>(R"({"t":"ping","id":7,"tUs":5})");
  expect_whole_text_only<Input>(R"({"t":"k","code":"KeyA","down":true,"seq":0,"tsUs":-5})");
  expect_whole_text_only<Clipboard>(
      R"({"t":"clip","dir":"to-host","fmt":"text","seq":0,"chunk":0,"chunks":1,"totalBytes":0,"data":""})");
}

}  // namespace
}  // namespace kavro::signal::messages::channel
