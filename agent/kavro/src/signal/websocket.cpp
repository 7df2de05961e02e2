#include "signal/websocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/clock.h"
#include "common/secret.h"
#include "common/text.h"

namespace kavro::signal::websocket {

namespace {

using common::clock::Instant;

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

// Wipes a buffer that held a credential when it goes out of scope.
struct Wiped {
  std::string& s;
  ~Wiped() { common::wipe(s); }
};

}  // namespace

struct WebSocket::Impl {
  Fd fd;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  Response response;
  FrameCodec codec;
  std::unique_ptr<char[]> chunk;  // what one read takes
  std::size_t chunk_size = 0;
  bool read_blocked = false;  // the last read ended on a socket with nothing more to give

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

  common::Status<Kind> flush() {
    while (codec.out_pos < codec.out.size()) {
      Kind fail = Kind::Io;
      long n = io_write(codec.out.data() + codec.out_pos, codec.out.size() - codec.out_pos, fail);
      if (n == -1) return common::ok;
      if (n < 0) return common::err(fail);
      codec.out_pos += static_cast<std::size_t>(n);
    }
    codec.out.clear();
    codec.out_pos = 0;
    if (codec.state == State::ClosedByPeer) codec.state = State::Terminated;
    return common::ok;
  }

  common::Result<std::optional<Message>, Kind> read() {
    read_blocked = false;
    for (;;) {
      bool need_more = false;
      while (!need_more) {
        auto r = codec.parse_one(need_more);
        if (!r) return r;
        if (r->has_value()) {
          codec.compact();
          return r;
        }
      }
      codec.compact();
      // The room is polled every pass and mostly has nothing: read into a buffer kept
      // across reads rather than growing (and zero-filling) `in` by a chunk each time.
      if (!chunk || chunk_size != codec.limits.read_chunk) {
        chunk_size = codec.limits.read_chunk;
        chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
      }
      Kind k = Kind::Io;
      long n = io_read(chunk.get(), chunk_size, k);
      if (n > 0) codec.in.append(chunk.get(), static_cast<std::size_t>(n));
      if (n == -1) {
        // A TLS read that must write first waits for room to write, not for bytes to read.
        read_blocked = !ssl || SSL_want_read(ssl);
        return std::optional<Message>();
      }
      if (n == 0) return codec.fail(Kind::Closed);
      if (n < 0) return codec.fail(k);
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

common::Result<WebSocket, ConnectFailure> WebSocket::connect(const ConnectRequest& req) {
  auto failure = [](Kind k) { return common::err(ConnectFailure{k, std::nullopt}); };
  // A bearer with CR, LF or a space would write header lines of its own into the request.
  if (!common::is_visible_ascii(req.bearer)) return failure(Kind::Protocol);
  auto uri = parse_uri(req.url);
  if (!uri) return failure(uri.error());
  Instant start = common::clock::monotonic_now();
  Instant handshake_deadline = start + req.deadlines.handshake;
  Instant connect_deadline = std::min(start + req.deadlines.connect, handshake_deadline);

  auto impl = std::make_unique<Impl>();
  impl->codec.limits = req.limits;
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

  const std::string key = random_key();
  std::string request = upgrade_request(*uri, key, req.subprotocol, req.bearer);
  Wiped wipe{request};
  if (auto w = impl->write_all(request, handshake_deadline); !w) return failure(w.error());

  // Read the response head; frames that follow it stay in the read buffer.
  std::size_t head_end = std::string::npos;
  for (;;) {
    head_end = impl->codec.in.find("\r\n\r\n");
    if (head_end != std::string::npos) break;
    if (impl->codec.in.size() > req.limits.max_response_head) return failure(Kind::Capacity);
    char buf[4096];
    Kind k = Kind::Io;
    long n = impl->io_read(buf, sizeof buf, k);
    if (n > 0) {
      impl->codec.in.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return failure(impl->codec.in.empty() ? Kind::Closed : Kind::HttpFormat);
    if (n == -2) return failure(k);
    if (!wait_ready(impl->fd.fd, POLLIN, handshake_deadline)) return failure(Kind::Io);
  }
  if (head_end + 4 > req.limits.max_response_head) return failure(Kind::Capacity);
  auto response = parse_response(std::string_view(impl->codec.in).substr(0, head_end + 2));
  if (!response) return failure(response.error());
  impl->codec.in.erase(0, head_end + 4);
  if (response->status != 101) return common::err(ConnectFailure{Kind::Http, std::move(*response)});

  if (auto upgraded = check_upgrade(*response, key, req.subprotocol); !upgraded) return failure(upgraded.error());
  impl->response = std::move(*response);
  return WebSocket(std::move(impl));
}

common::Result<std::optional<Message>, Kind> WebSocket::read() {
  if (impl_->codec.state == State::Terminated) return common::err(Kind::Closed);
  return impl_->read();
}

common::Status<Kind> WebSocket::flush() {
  if (impl_->codec.state == State::Terminated && impl_->codec.out_pos >= impl_->codec.out.size()) return common::ok;
  auto r = impl_->flush();
  if (!r) impl_->codec.state = State::Terminated;
  return r;
}

common::Status<Kind> WebSocket::send_text(std::string_view text) {
  if (impl_->codec.state == State::Terminated) return common::err(Kind::Closed);
  if (impl_->codec.state != State::Open) return common::err(Kind::Protocol);
  if (text.size() > impl_->codec.limits.max_message) return common::err(Kind::Capacity);
  if (!common::is_utf8(text)) return common::err(Kind::Utf8);
  impl_->codec.queue_frame(kText, text);
  return flush();
}

void WebSocket::close(std::uint16_t code, std::string_view reason) {
  if (impl_->codec.state != State::Open) return;
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason.substr(0, 123));
  impl_->codec.queue_frame(kClose, payload);
  impl_->codec.state = State::ClosingByUs;
}

void WebSocket::terminate() { impl_->codec.state = State::Terminated; }

bool WebSocket::drained() const {
  return impl_->read_blocked && impl_->codec.out_pos >= impl_->codec.out.size() && impl_->codec.state != State::Terminated;
}

int WebSocket::fd() const { return impl_->fd.fd; }

State WebSocket::state() const { return impl_->codec.state; }
const Response& WebSocket::response() const { return impl_->response; }

}  // namespace kavro::signal::websocket
