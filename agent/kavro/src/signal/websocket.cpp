#include "signal/websocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/base64.h"
#include "common/clock.h"
#include "common/secret.h"
#include "common/text.h"

namespace kavro::signal::websocket {

namespace {

using common::clock::Instant;

constexpr std::array<std::string_view, 12> kKinds = {
    "closed", "io",  "tls",     "capacity", "protocol", "write_buffer_full",
    "utf8",   "attack_attempt", "url", "connect", "http", "http_format"};

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum Opcode : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

bool iequals(std::string_view a, std::string_view b) {
  return common::ascii_lower(a) == common::ascii_lower(b);
}

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every character is one of `extra`, unreserved, a sub-delimiter or a valid %XX escape.
bool valid_component(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A socket BIO that sends with MSG_NOSIGNAL, so a peer that went away never raises SIGPIPE.
int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len),
                     MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}
int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* nosignal_method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavro-socket");
    BIO_meth_set_write(meth, bio_write);
    BIO_meth_set_read(meth, bio_read);
    BIO_meth_set_ctrl(meth, bio_ctrl);
    BIO_meth_set_create(meth, bio_create);
    return meth;
  }();
  return m;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Instant deadline) {
  for (;;) {
    auto left = deadline - common::clock::monotonic_now();
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    timespec ts{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

common::Result<Fd, Kind> connect_tcp(const Uri& uri, Instant deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string port = std::to_string(uri.port);
  if (::getaddrinfo(uri.host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return common::err(Kind::Connect);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  for (addrinfo* a = list; a; a = a->ai_next) {
    Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd < 0) continue;
    int r = ::connect(s.fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) continue;
    if (r != 0) {
      if (!wait_ready(s.fd, POLLOUT, deadline)) continue;
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) continue;
    }
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  return common::err(Kind::Connect);
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  unsigned char digest[20];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return common::base64::encode_std(std::span<const std::uint8_t>(digest, len));
}

bool valid_close_code(std::uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  return c >= 1000 && c <= 1014 && c != 1004 && c != 1005 && c != 1006;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

common::Result<Response, Kind> parse_response(std::string_view head) {
  Response r;
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ')
    return common::err(Kind::HttpFormat);
  std::string_view code = status_line.substr(9, 3);
  for (char c : code)
    if (c < '0' || c > '9') return common::err(Kind::HttpFormat);
  if (status_line.size() > 12 && status_line[12] != ' ') return common::err(Kind::HttpFormat);
  r.status = static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return common::err(Kind::HttpFormat);
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (c <= 32 || c >= 127) return common::err(Kind::HttpFormat);
    r.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
  }
  return r;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (iequals(trim_ows(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Wipes a buffer that held a credential when it goes out of scope.
struct Wiped {
  std::string& s;
  ~Wiped() { common::wipe(s); }
};

}  // namespace

std::string_view to_string(Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

const std::string* Response::first(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return &h.second;
  return nullptr;
}

common::Result<Uri, Kind> parse_uri(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) return common::err(Kind::Url);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return common::err(Kind::Url);
  std::string scheme = common::ascii_lower(url.substr(0, colon));
  Uri u;
  if (scheme == "ws")
    u.tls = false;
  else if (scheme == "wss")
    u.tls = true;
  else
    return common::err(Kind::Url);
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return common::err(Kind::Url);
  rest.remove_prefix(2);
  std::string_view fragment_free = rest.substr(0, rest.find('#'));
  if (rest.size() != fragment_free.size() && !valid_component(rest.substr(fragment_free.size() + 1), ":@/?"))
    return common::err(Kind::Url);
  auto auth_end = fragment_free.find_first_of("/?");
  std::string_view authority = fragment_free.substr(0, auth_end);
  std::string_view path_query = auth_end == std::string_view::npos ? std::string_view() : fragment_free.substr(auth_end);
  std::string_view path = path_query.substr(0, path_query.find('?'));
  std::string_view query = path.size() < path_query.size() ? path_query.substr(path.size() + 1) : std::string_view();
  if (!valid_component(path, ":@/") || !valid_component(query, ":@/?")) return common::err(Kind::Url);

  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!valid_component(authority.substr(0, at), ":")) return common::err(Kind::Url);
    authority.remove_prefix(at + 1);
  }
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return common::err(Kind::Url);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::err(Kind::Url);
      port = after.substr(1);
    }
    in6_addr a6;
    if (!::inet_pton(AF_INET6, std::string(host).c_str(), &a6)) return common::err(Kind::Url);
    u.host_is_ip = true;
  } else {
    auto pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    if (!valid_component(host, "")) return common::err(Kind::Url);
    in_addr a4;
    u.host_is_ip = ::inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1;
  }
  if (host.empty()) return common::err(Kind::Url);
  u.host = std::string(host);
  u.port = u.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return common::err(Kind::Url);
      p = p * 10 + static_cast<unsigned long>(c - '0');
      if (p > 65535) return common::err(Kind::Url);
    }
    if (p == 0) return common::err(Kind::Url);
    u.port = static_cast<std::uint16_t>(p);
  }
  u.host_header = authority.front() == '[' ? "[" + u.host + "]" : u.host;
  if (!port.empty()) u.host_header += ":" + std::string(port);
  u.target = path.empty() ? "/" : std::string(path);
  if (path.size() < path_query.size()) u.target += "?" + std::string(query);
  return u;
}

struct WebSocket::Impl {
  Fd fd;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Limits limits;
  Response response;
  State state = State::Open;

  std::string in;  // bytes read and not yet parsed
  std::size_t in_pos = 0;
  std::string out;  // bytes queued and not yet written
  std::size_t out_pos = 0;

  bool in_message = false;
  std::uint8_t message_opcode = 0;
  std::string message;

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  // > 0 bytes, 0 end of stream, -1 would block, -2 failure (kind in `fail`).
  long io_read(char* buf, std::size_t n, Kind& fail) {
    if (ssl) {
      ERR_clear_error();
      std::size_t got = 0;
      if (SSL_read_ex(ssl, buf, n, &got) == 1) return static_cast<long>(got);
      int e = SSL_get_error(ssl, 0);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      fail = e == SSL_ERROR_SYSCALL ? Kind::Io : Kind::Tls;
      return -2;
    }
    ssize_t r = ::recv(fd.fd, buf, n, 0);
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    fail = Kind::Io;
    return -2;
  }

  long io_write(const char* buf, std::size_t n, Kind& fail) {
    if (ssl) {
      ERR_clear_error();
      std::size_t put = 0;
      if (SSL_write_ex(ssl, buf, n, &put) == 1) return static_cast<long>(put);
      int e = SSL_get_error(ssl, 0);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
      fail = e == SSL_ERROR_SYSCALL ? Kind::Io : (e == SSL_ERROR_ZERO_RETURN ? Kind::Closed : Kind::Tls);
      return -2;
    }
    ssize_t r = ::send(fd.fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    fail = Kind::Io;
    return -2;
  }

  // Blocking use during the dial: waits for readiness until the deadline.
  common::Status<Kind> write_all(std::string_view data, Instant deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
      Kind fail = Kind::Io;
      long n = io_write(data.data() + done, data.size() - done, fail);
      if (n == -2) return common::err(fail);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (!wait_ready(fd.fd, POLLOUT | POLLIN, deadline)) return common::err(Kind::Io);
    }
    return common::ok;
  }

  void queue_frame(std::uint8_t opcode, std::string_view payload) {
    std::uint8_t head[14];
    std::size_t n = 0;
    head[n++] = static_cast<std::uint8_t>(0x80 | opcode);
    std::uint64_t len = payload.size();
    if (len < 126) {
      head[n++] = static_cast<std::uint8_t>(0x80 | len);
    } else if (len <= 0xFFFF) {
      head[n++] = 0x80 | 126;
      head[n++] = static_cast<std::uint8_t>(len >> 8);
      head[n++] = static_cast<std::uint8_t>(len);
    } else {
      head[n++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) head[n++] = static_cast<std::uint8_t>(len >> (8 * i));
    }
    std::uint8_t mask[4];
    RAND_bytes(mask, sizeof mask);
    std::memcpy(head + n, mask, 4);
    n += 4;
    out.append(reinterpret_cast<const char*>(head), n);
    std::size_t start = out.size();
    out.append(payload);
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
  }

  common::Status<Kind> flush() {
    while (out_pos < out.size()) {
      Kind fail = Kind::Io;
      long n = io_write(out.data() + out_pos, out.size() - out_pos, fail);
      if (n == -1) return common::ok;
      if (n < 0) return common::err(fail);
      out_pos += static_cast<std::size_t>(n);
    }
    out.clear();
    out_pos = 0;
    if (state == State::ClosedByPeer) state = State::Terminated;
    return common::ok;
  }

  common::Result<std::optional<Message>, Kind> fail(Kind k) {
    state = State::Terminated;
    return common::err(k);
  }

  // One frame out of `in`, or none when more bytes are needed.
  common::Result<std::optional<Message>, Kind> parse_one(bool& need_more) {
    need_more = false;
    std::string_view buf(in);
    buf.remove_prefix(in_pos);
    if (!in_message && buf.size() >= 5 && buf.substr(0, 5) == "HTTP/") return fail(Kind::Http);
    if (buf.size() < 2) {
      need_more = true;
      return std::optional<Message>();
    }
    auto b0 = static_cast<std::uint8_t>(buf[0]);
    auto b1 = static_cast<std::uint8_t>(buf[1]);
    bool fin = b0 & 0x80;
    std::uint8_t opcode = b0 & 0x0F;
    if (b0 & 0x70) return fail(Kind::Protocol);
    if (b1 & 0x80) return fail(Kind::Protocol);  // a server never masks
    bool control = opcode >= 8;
    if (control ? (opcode > kPong) : (opcode > kBinary)) return fail(Kind::Protocol);
    std::uint64_t len = b1 & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (buf.size() < 4) {
        need_more = true;
        return std::optional<Message>();
      }
      len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buf[2])) << 8) | static_cast<std::uint8_t>(buf[3]);
      head = 4;
    } else if (len == 127) {
      if (buf.size() < 10) {
        need_more = true;
        return std::optional<Message>();
      }
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf[2 + i]);
      if (len >> 63) return fail(Kind::Protocol);
      head = 10;
    }
    if (control && (!fin || len > 125)) return fail(Kind::Protocol);
    if (len > limits.max_frame) return fail(Kind::Capacity);
    if (buf.size() - head < len) {
      need_more = true;
      return std::optional<Message>();
    }
    std::string_view payload = buf.substr(head, static_cast<std::size_t>(len));
    in_pos += head + static_cast<std::size_t>(len);

    if (control) {
      Message m;
      m.payload = std::string(payload);
      if (opcode == kPing) {
        m.type = Message::Type::Ping;
        if (state == State::Open) queue_frame(kPong, payload);
        return std::optional<Message>(std::move(m));
      }
      if (opcode == kPong) {
        m.type = Message::Type::Pong;
        return std::optional<Message>(std::move(m));
      }
      m.type = Message::Type::Close;
      m.payload.clear();
      if (payload.size() == 1) return fail(Kind::Protocol);
      if (payload.size() >= 2) {
        auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                               static_cast<std::uint8_t>(payload[1]));
        if (!valid_close_code(code)) return fail(Kind::Protocol);
        std::string_view reason = payload.substr(2);
        if (!common::is_utf8(reason)) return fail(Kind::Utf8);
        m.close_code = code;
        m.payload = std::string(reason);
      }
      if (state == State::Open) {
        std::string reply;
        if (m.close_code) {
          reply.push_back(static_cast<char>(*m.close_code >> 8));
          reply.push_back(static_cast<char>(*m.close_code & 0xFF));
        }
        queue_frame(kClose, reply);
        state = State::ClosedByPeer;
      } else {
        state = State::Terminated;
      }
      return std::optional<Message>(std::move(m));
    }

    if (opcode == kCont) {
      if (!in_message) return fail(Kind::Protocol);
    } else {
      if (in_message) return fail(Kind::Protocol);
      in_message = true;
      message_opcode = opcode;
      message.clear();
    }
    if (message.size() + payload.size() > limits.max_message) return fail(Kind::Capacity);
    message.append(payload);
    if (!fin) return std::optional<Message>();
    in_message = false;
    Message m;
    m.type = message_opcode == kText ? Message::Type::Text : Message::Type::Binary;
    if (m.type == Message::Type::Text && !common::is_utf8(message)) return fail(Kind::Utf8);
    m.payload = std::move(message);
    message.clear();
    return std::optional<Message>(std::move(m));
  }

  common::Result<std::optional<Message>, Kind> read() {
    for (;;) {
      bool need_more = false;
      while (!need_more) {
        auto r = parse_one(need_more);
        if (!r) return r;
        if (r->has_value()) {
          compact();
          return r;
        }
      }
      compact();
      std::size_t old = in.size();
      in.resize(old + limits.read_chunk);
      Kind k = Kind::Io;
      long n = io_read(in.data() + old, limits.read_chunk, k);
      in.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n == -1) return std::optional<Message>();
      if (n == 0) return fail(Kind::Closed);
      if (n < 0) return fail(k);
    }
  }

  void compact() {
    if (in_pos == 0) return;
    in.erase(0, in_pos);
    in_pos = 0;
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

common::Result<WebSocket, ConnectFailure> WebSocket::connect(const ConnectRequest& req) {
  auto failure = [](Kind k) { return common::err(ConnectFailure{k, std::nullopt}); };
  auto uri = parse_uri(req.url);
  if (!uri) return failure(uri.error());
  Instant start = common::clock::monotonic_now();
  Instant handshake_deadline = start + req.deadlines.handshake;
  Instant connect_deadline = std::min(start + req.deadlines.connect, handshake_deadline);

  auto impl = std::make_unique<Impl>();
  impl->limits = req.limits;
  auto fd = connect_tcp(*uri, connect_deadline);
  if (!fd) return failure(fd.error());
  impl->fd = std::move(*fd);

  if (uri->tls) {
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (!impl->ctx) return failure(Kind::Tls);
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(impl->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(impl->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The system's roots (SSL_CERT_FILE / SSL_CERT_DIR when set, as tests do).
    if (SSL_CTX_set_default_verify_paths(impl->ctx) != 1) return failure(Kind::Tls);
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    impl->ssl = SSL_new(impl->ctx);
    if (!impl->ssl) return failure(Kind::Tls);
    BIO* bio = BIO_new(nosignal_method());
    if (!bio) return failure(Kind::Tls);
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(impl->fd.fd)));
    SSL_set_bio(impl->ssl, bio, bio);
    if (uri->host_is_ip) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), uri->host.c_str()) != 1) return failure(Kind::Tls);
    } else {
      if (SSL_set_tlsext_host_name(impl->ssl, uri->host.c_str()) != 1 || SSL_set1_host(impl->ssl, uri->host.c_str()) != 1)
        return failure(Kind::Tls);
    }
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(impl->ssl);
      if (r == 1) break;
      int e = SSL_get_error(impl->ssl, r);
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!ev) return failure(e == SSL_ERROR_SYSCALL ? Kind::Io : Kind::Tls);
      if (!wait_ready(impl->fd.fd, ev, handshake_deadline)) return failure(Kind::Io);
    }
  }

  std::uint8_t key_bytes[16];
  RAND_bytes(key_bytes, sizeof key_bytes);
  std::string key = common::base64::encode_std(std::span<const std::uint8_t>(key_bytes, sizeof key_bytes));
  std::string request;
  Wiped wipe{request};
  request.reserve(256 + req.bearer.size());
  request.append("GET ").append(uri->target).append(" HTTP/1.1\r\nHost: ").append(uri->host_header);
  request.append("\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ");
  request.append(key).append("\r\nSec-WebSocket-Protocol: ").append(req.subprotocol);
  request.append("\r\nAuthorization: Bearer ").append(req.bearer).append("\r\n\r\n");
  if (auto w = impl->write_all(request, handshake_deadline); !w) return failure(w.error());

  // Read the response head; frames that follow it stay in the read buffer.
  std::size_t head_end = std::string::npos;
  for (;;) {
    head_end = impl->in.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (impl->in.size() > req.limits.max_response_head) return failure(Kind::Capacity);
    char buf[4096];
    Kind k = Kind::Io;
    long n = impl->io_read(buf, sizeof buf, k);
    if (n > 0) {
      impl->in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return failure(impl->in.empty() ? Kind::Closed : Kind::HttpFormat);
    if (n == -2) return failure(k);
    if (!wait_ready(impl->fd.fd, POLLIN, handshake_deadline)) return failure(Kind::Io);
  }
  if (head_end + 4 > req.limits.max_response_head) return failure(Kind::Capacity);
  auto response = parse_response(std::string_view(impl->in).substr(0, head_end + 2));
  if (!response) return failure(response.error());
  impl->in.erase(0, head_end + 4);
  if (response->status != 101) return common::err(ConnectFailure{Kind::Http, std::move(*response)});

  const std::string* upgrade = response->first("Upgrade");
  const std::string* connection = response->first("Connection");
  const std::string* accept = response->first("Sec-WebSocket-Accept");
  const std::string* protocol = response->first("Sec-WebSocket-Protocol");
  if (!upgrade || !iequals(*upgrade, "websocket") || !connection || !has_token(*connection, "upgrade") || !accept ||
      *accept != accept_key(key) || response->first("Sec-WebSocket-Extensions") || !protocol ||
      *protocol != req.subprotocol)
    return failure(Kind::Protocol);
  impl->response = std::move(*response);
  return WebSocket(std::move(impl));
}

common::Result<std::optional<Message>, Kind> WebSocket::read() {
  if (impl_->state == State::Terminated) return common::err(Kind::Closed);
  return impl_->read();
}

common::Status<Kind> WebSocket::flush() {
  if (impl_->state == State::Terminated && impl_->out_pos >= impl_->out.size()) return common::ok;
  auto r = impl_->flush();
  if (!r) impl_->state = State::Terminated;
  return r;
}

common::Status<Kind> WebSocket::send_text(std::string_view text) {
  if (impl_->state == State::Terminated) return common::err(Kind::Closed);
  if (impl_->state != State::Open) return common::err(Kind::Protocol);
  if (text.size() > impl_->limits.max_message) return common::err(Kind::Capacity);
  if (!common::is_utf8(text)) return common::err(Kind::Utf8);
  impl_->queue_frame(kText, text);
  return flush();
}

void WebSocket::close(std::uint16_t code, std::string_view reason) {
  if (impl_->state != State::Open) return;
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, 123));
  impl_->queue_frame(kClose, payload);
  impl_->state = State::ClosingByUs;
}

void WebSocket::terminate() { impl_->state = State::Terminated; }

WebSocket::State WebSocket::state() const { return impl_->state; }
const Response& WebSocket::response() const { return impl_->response; }

}  // namespace kavro::signal::websocket
