#pragma once
// Helpers of the encoder tests: temporary folders, running ffmpeg/ffprobe, reading
// their trace of an elementary stream, and NV12 test pictures.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "encode/encoder.h"
#include "platform/pixel_buffer.h"

namespace enctest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellmar-enc-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Runs a command line made only of fixed words and our own temporary paths; returns
// its standard output and error together.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct TracedPacket {
  bool key = false;
  std::vector<int> nal_types;    // in stream order
  std::vector<int> slice_types;
  std::vector<std::pair<std::string, long>> fields;  // every traced syntax element
  long field(const std::string& name, long missing = -1) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return missing;
  }
};

// The access units in the log of ffmpeg's bitstream tracer (trace_headers); lines of any
// other kind in it are passed over.
inline std::vector<TracedPacket> parse_trace(const std::string& text) {
  std::vector<TracedPacket> packets;
  TracedPacket current;
  bool in_packet = false;  // units before the first packet line belong to the extradata
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const bool packet = line.find("] Packet: ") != std::string::npos;
    if (packet || line.find("] Extradata") != std::string::npos) {
      // The tracer prints a packet's summary line, then its units.
      if (in_packet) packets.push_back(current);
      current = {};
      current.key = line.find("key frame") != std::string::npos;
      in_packet = packet;
      continue;
    }
    // "[trace_headers @ 0x...] <bit position> <name> <bits> = <value>"
    const size_t at = line.find("] ");
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + 2));
    std::string pos, name, bits, eq;
    long value = 0;
    if (!(fields >> pos >> name >> bits >> eq >> value) || eq != "=") continue;
    if (pos.find_first_not_of("0123456789") != std::string::npos) continue;
    if (bits.find_first_not_of("01") != std::string::npos) continue;
    current.fields.emplace_back(name, value);
    if (name == "nal_unit_type") current.nal_types.push_back(int(value));
    if (name == "slice_type") current.slice_types.push_back(int(value));
  }
  if (in_packet) packets.push_back(current);
  return packets;
}

// The access units of an elementary stream as ffmpeg's bitstream tracer reads them.
inline std::vector<TracedPacket> trace(const std::string& path, const std::string& format) {
  return parse_trace(run("ffmpeg -hide_banner -nostats -f " + format + " -i " + path +
                         " -c copy -bsf:v trace_headers -f null -"));
}

// A picture that changes from frame to frame: moving bars plus noise blocks, so that
// the encoder has something to spend its rate on.
inline void paint(const platform::PixelBuffer& b, uint32_t index, bool noisy = true) {
  uint32_t seed = 0x9e3779b9u * (index + 1);
  for (uint32_t y = 0; y < b.plane_height(0); ++y) {
    uint8_t* row = b.data(0) + y * b.stride(0);
    for (uint32_t x = 0; x < b.width(); ++x) {
      seed = seed * 1664525u + 1013904223u;
      uint8_t v = uint8_t(16 + ((x + 4 * index) % 64) * 3);
      if (noisy && ((x / 16 + y / 16) % 2 == 0)) v = uint8_t(16 + (seed >> 24) % 220);
      row[x] = v;
    }
  }
  for (uint32_t y = 0; y < b.plane_height(1); ++y) {
    uint8_t* row = b.data(1) + y * b.stride(1);
    for (size_t x = 0; x < b.row_bytes(1); ++x) row[x] = uint8_t(128 + int((x + y + index) % 32) - 16);
  }
}

}  // namespace enctest

namespace enctest {

// The NAL units of an Annex-B stream (start codes of 3 or 4 bytes).
inline std::vector<std::vector<uint8_t>> split_annexb(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> units;
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        units.emplace_back(s.begin() + long(start), s.begin() + long(end));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos) units.emplace_back(s.begin() + long(start), s.end());
  return units;
}

inline std::vector<uint8_t> join_annexb(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace enctest

namespace enctest {

// A sink that keeps what the encoder hands it (and answers `accept`).
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<encode::EncodedFrame> frames;
  bool accept = true;

  encode::Sink sink() {
    return [this](encode::EncodedFrame f) {
      std::lock_guard l(mu);
      frames.push_back(std::move(f));
      cv.notify_all();
      return accept;
    };
  }
  // Waits up to a minute for `n` frames.
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return frames.size() >= n; });
  }
};

}  // namespace enctest
