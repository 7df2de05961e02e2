#include "session/stdin_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/log.h"

using session::LineReader;
using session::host::FromService;
using session::host::StdinClosed;

namespace {

// Standard input stand-in: a pipe whose writing end the test feeds and closes.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe(p) == 0) { r = p[0]; w = p[1]; }
  }
  ~Pipe() { close_write(); if (r >= 0) close(r); }
  void write_all(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(w, s.data() + done, s.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_write() { if (w >= 0) { close(w); w = -1; } }
};

}  // namespace

TEST(LineReader, SplitsLinesAcrossBufferEdges) {
  Pipe p;
  p.write_all("first line\nsecond\r\n\nlast without end");
  p.close_write();
  LineReader reader(p.r, 4);  // lines longer than the buffer
  std::string line;
  const char* want[] = {"first line\n", "second\r\n", "\n", "last without end"};
  for (const char* w : want) {
    ASSERT_EQ(reader.read_line(line).status, LineReader::Status::Line);
    EXPECT_EQ(line, w);
  }
  EXPECT_EQ(reader.read_line(line).status, LineReader::Status::End);
  EXPECT_EQ(reader.read_line(line).status, LineReader::Status::End);
}

TEST(LineReader, LimitsAndUtf8) {
  Pipe p;
  p.write_all("12345\n123456\nok\n\xc3(\nafter\n1234567");
  p.close_write();
  LineReader reader(p.r, 3);
  std::string line;
  EXPECT_EQ(reader.read_line(line, 5).status, LineReader::Status::Line);  // 5 bytes plus the line feed fit
  EXPECT_EQ(reader.read_line(line, 5).status, LineReader::Status::TooLong);
  EXPECT_TRUE(line.empty());
  EXPECT_EQ(reader.read_line(line, 5).status, LineReader::Status::Line);
  EXPECT_EQ(line, "ok\n");
  auto bad = reader.read_line(line, 5);
  EXPECT_EQ(bad.status, LineReader::Status::Error);
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ(reader.read_line(line, 5).status, LineReader::Status::Line);
  EXPECT_EQ(line, "after\n");
  EXPECT_EQ(reader.read_line(line, 5).status, LineReader::Status::TooLong);  // cut by the end of input
  EXPECT_EQ(reader.read_line(line, 5).status, LineReader::Status::End);
}

TEST(StdinThread, ForwardsGoodLinesSkipsBadOnesAndClosesOnce) {
  common::log::ScopedCapture logs(common::log::Level::Info);
  Pipe p;
  LineReader reader(p.r);
  auto [tx, rx] = common::queue::bounded<FromService>(session::host::kFromServiceCapacity);
  std::thread t([&reader, tx = std::move(tx)]() mutable { session::host::stdin_thread(reader, std::move(tx)); });
  p.write_all(
      "{\"type\":\"kill\",\"reason\":\"shutdown\"}\n"
      "{\"type\":\"sas_result\",\"ok\":true}  \r\n"
      "   \n" +
      std::string((1 << 20) + 1, 'x') + "\n" +
      std::string(1 << 20, ' ') + "{}\n" +  // 1 MiB + 2 bytes: also too long
      std::string("{\"type\":\"kill\"}\0 junk\n", 22) +  // a NUL does not end the line's document
      "\xef\xbb\xbf{\"type\":\"kill\"}\n"  // nor is a byte-order mark skipped
      "{\"type\":\"token\",\"host_token\":\"T\"}\n"
      "{\"type\":\"kill\"}\n");
  p.close_write();
  std::vector<FromService> items;
  while (auto item = rx.recv()) items.push_back(std::move(*item));
  t.join();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(std::get<ipc::SasResult>(std::get<ipc::Control>(items[0])).ok);
  EXPECT_EQ(std::get<ipc::Token>(std::get<ipc::Control>(items[1])).host_token.view(), "T");
  EXPECT_TRUE(std::holds_alternative<ipc::Kill>(std::get<ipc::Control>(items[2])));
  EXPECT_TRUE(std::holds_alternative<StdinClosed>(items[3]));
  EXPECT_EQ(logs.sink().count("kavro: malformed_control_line"), 6u);
  for (const auto& l : logs.sink().lines()) {
    EXPECT_EQ(l.level, common::log::Level::Warn);
    EXPECT_EQ(l.target, "vellmar_kavro::session::host");
  }
}

TEST(StdinThread, ReadFailureIsLoggedAndClosesTheQueue) {
  common::log::ScopedCapture logs(common::log::Level::Info);
  Pipe p;
  p.write_all("{\"type\":\"kill\"}\n\xff\n{\"type\":\"kill\"}\n");
  p.close_write();
  LineReader reader(p.r);
  auto [tx, rx] = common::queue::bounded<FromService>(8);
  session::host::stdin_thread(reader, std::move(tx));
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ipc::Control>(*rx.recv()));
  EXPECT_TRUE(std::holds_alternative<StdinClosed>(*rx.recv()));
  EXPECT_EQ(logs.sink().count("kavro: stdin read failed: "), 1u);
}

TEST(StdinThread, EndsWhenTheLoopIsGone) {
  Pipe p;
  LineReader reader(p.r);
  auto [tx, rx] = common::queue::bounded<FromService>(1);
  std::thread t([&reader, tx = std::move(tx)]() mutable { session::host::stdin_thread(reader, std::move(tx)); });
  p.write_all("{\"type\":\"kill\"}\n{\"type\":\"kill\"}\n");  // the second waits for room
  rx.reset();
  t.join();  // returns although standard input is still open
}

namespace {
// A log sink that throws on the first malformed-line warning, then records like any other.
struct ThrowOnce final : common::log::Sink {
  common::log::MemorySink lines;
  bool thrown = false;
  void write(const common::log::Record& r) override {
    if (!thrown && r.message.find("malformed_control_line") != std::string::npos) {
      thrown = true;
      throw std::runtime_error("sink failed");
    }
    lines.write(r);
  }
};
}  // namespace

TEST(StdinThread, AnEscapingExceptionIsReportedAndClosesTheQueue) {
  auto sink = std::make_shared<ThrowOnce>();
  auto previous = common::log::replace(sink);
  auto previous_level = common::log::max_level();
  common::log::set_max_level(common::log::Level::Info);
  Pipe p;
  p.write_all("not json\n{\"type\":\"kill\"}\n");
  LineReader reader(p.r);
  auto [tx, rx] = common::queue::bounded<FromService>(8);
  EXPECT_NO_THROW(session::host::stdin_thread(reader, std::move(tx)));
  common::log::replace(previous);
  common::log::set_max_level(previous_level);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StdinClosed>(*rx.recv()));
  EXPECT_EQ(sink->lines.count("vellmar-kavro: panic: "), 1u);
  EXPECT_EQ(sink->lines.count("sink failed"), 1u);
}
