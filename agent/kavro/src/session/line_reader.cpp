#include "session/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/secret.h"
#include "common/text.h"

namespace session {

LineReader::LineReader(int fd, std::size_t buffer_size)
    : fd_(fd), size_(buffer_size ? buffer_size : 1), buf_(new char[size_]()) {}

LineReader::~LineReader() { common::wipe(buf_.get(), size_); }

bool LineReader::fill(std::string& error) {
  pos_ = len_ = 0;
  while (true) {
    ssize_t n = ::read(fd_, buf_.get(), size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) eof_ = true;
    len_ = static_cast<std::size_t>(n);
    return true;
  }
}

LineReader::Outcome LineReader::read_line(std::string& line, std::size_t max) {
  line.clear();
  bool too_long = false;
  bool any = false;
  while (true) {
    if (pos_ == len_) {
      if (eof_) break;
      std::string error;
      if (!fill(error)) {
        common::wipe(line);
        return {Status::Error, error};
      }
      if (len_ == 0) break;
    }
    char* start = buf_.get() + pos_;
    std::size_t avail = len_ - pos_;
    auto* lf = static_cast<char*>(std::memchr(start, '\n', avail));
    std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : avail;
    any = true;
    if (!too_long) {
      std::size_t content = line.size() + take - (lf ? 1 : 0);
      if (content > max) {
        too_long = true;
        common::wipe(line);
      } else {
        common::append_wiped(line, std::string_view(start, take));  // no unwiped copy as it grows
      }
    }
    common::wipe(start, take);
    pos_ += take;
    if (lf) break;
  }
  if (too_long) return {Status::TooLong, {}};
  if (!any) return {Status::End, {}};
  if (!common::is_utf8(line)) {
    common::wipe(line);
    return {Status::Error, "input is not valid UTF-8"};
  }
  return {Status::Line, {}};
}

}  // namespace session
