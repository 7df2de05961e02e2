// A buffered line reader over a file descriptor (standard input): the bundle line first,
// then every control line. Bytes it has handed out are wiped from its buffer, so the
// secrets of a line do not linger there.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

namespace session {

class LineReader {
 public:
  enum class Status {
    Line,     // a line (with its line feed, unless the input ended first)
    End,      // end of input, nothing read
    TooLong,  // the line passed the limit; it was consumed up to its line feed and dropped
    Error,    // a read failed, or the line is not valid UTF-8 (its bytes are consumed)
  };
  struct Outcome {
    Status status;
    std::string error;  // for Error
  };

  explicit LineReader(int fd, std::size_t buffer_size = 8192);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Clears `line` and reads the next line into it. `max` bounds the line without its
  // line feed.
  Outcome read_line(std::string& line, std::size_t max = std::numeric_limits<std::size_t>::max());

 private:
  bool fill(std::string& error);  // false on a read error; at end of input leaves the buffer empty

  int fd_;
  std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace session
