#include "transport/rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sys/time.h>

namespace transport::rtc::dtls {

namespace {

struct HashName {
  const char* name;
  std::size_t length;
  bool accepted;  // used for the remote-certificate check
};
constexpr std::array<HashName, 5> kHashes{{
    {"sha-1", 20, false},
    {"sha-224", 28, false},
    {"sha-256", 32, true},
    {"sha-384", 48, true},
    {"sha-512", 64, true},
}};

const EVP_MD* digest_for(std::string_view name) {
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

std::string format_fingerprint(std::string_view name, const unsigned char* md, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(name);
  out += ' ';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::optional<std::string> fingerprint_of(X509* cert, std::string_view name) {
  const EVP_MD* md = digest_for(name);
  if (!md || !cert) return std::nullopt;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, buf, &n) != 1) return std::nullopt;
  return format_fingerprint(name, buf, n);
}

std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  std::string s(what);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  ERR_clear_error();
  return s;
}

// OpenSSL's own retransmission timer runs on the wall clock. We keep it an hour long so it
// never fires by itself and expire it on purpose when the caller's clock says so: OpenSSL
// 3.0 and 3.1 hand the BIO a pointer to the deadline they check, which we set into the
// past. Later versions hand a copy; there we leave OpenSSL its own timer (on the wall
// clock) and only ask it to retransmit once our deadline has passed.
constexpr unsigned int kOpensslTimerUs = 3'600'000'000u;
unsigned int long_timer(SSL*, unsigned int) { return kOpensslTimerUs; }
bool can_expire_openssl_timer() {
  static const bool ok = OpenSSL_version_num() < 0x30200000L;
  return ok;
}

// The crypto library failed, with what it was doing (openssl_error gives its reason).
Error crypto_error(std::string text) { return Error{std::move(text), ErrorKind::Crypto}; }

}  // namespace

std::optional<std::string> canonical_fingerprint(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  const auto gap = std::find_if(text.begin(), text.end(), is_space);
  if (gap == text.end()) return std::nullopt;
  std::string name(text.begin(), gap);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view hex(gap, text.end());
  while (!hex.empty() && is_space(hex.front())) hex.remove_prefix(1);
  const auto hash = std::find_if(kHashes.begin(), kHashes.end(), [&](const HashName& h) { return name == h.name; });
  if (hash == kHashes.end()) return std::nullopt;
  if (hex.size() != hash->length * 3 - 1) return std::nullopt;
  std::string out = name + ' ';
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      out += ':';
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

KeyLengths key_lengths(SrtpProfile profile) {
  switch (profile) {
    case SrtpProfile::Aes128CmSha1_80:
    case SrtpProfile::Aes128CmSha1_32: return {16, 14};
    case SrtpProfile::AeadAes128Gcm: return {16, 12};
    case SrtpProfile::AeadAes256Gcm: return {32, 12};
  }
  return {16, 14};
}

namespace {
const char* profile_name(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::Aes128CmSha1_80: return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::Aes128CmSha1_32: return "SRTP_AES128_CM_SHA1_32";
    case SrtpProfile::AeadAes128Gcm: return "SRTP_AEAD_AES_128_GCM";
    case SrtpProfile::AeadAes256Gcm: return "SRTP_AEAD_AES_256_GCM";
  }
  return "SRTP_AES128_CM_SHA1_80";
}
}  // namespace

// ---- certificate ----

struct Certificate::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

common::Result<Certificate, Error> Certificate::generate() {
  auto impl = std::make_shared<Impl>();
  impl->key = EVP_EC_gen("P-256");
  if (!impl->key) return common::err(crypto_error(openssl_error("generate the p-256 key")));
  impl->cert = X509_new();
  X509* x = impl->cert;
  if (!x) return common::err(crypto_error(openssl_error("X509_new")));
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    return common::err(crypto_error(openssl_error("RAND_bytes")));
  serial &= 0x7fffffffffffffffull;  // a positive serial
  // The validity is not checked by peers (they pin the fingerprint); a day back absorbs
  // clock differences.
  if (X509_set_version(x, 2) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(x), -86400) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) || X509_set_pubkey(x, impl->key) != 1)
    return common::err(crypto_error(openssl_error("fill the certificate")));
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kavro"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x, name) != 1)
    return common::err(crypto_error(openssl_error("name the certificate")));
  if (X509_sign(x, impl->key, EVP_sha256()) <= 0) return common::err(crypto_error(openssl_error("sign the certificate")));
  auto fp = fingerprint_of(x, "sha-256");
  if (!fp) return common::err(crypto_error(openssl_error("digest the certificate")));
  Certificate c;
  c.impl_ = std::move(impl);
  c.fingerprint_ = std::move(*fp);
  return c;
}

// ---- endpoint ----

struct Endpoint::Impl {
  Config config;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  State state = State::New;

  std::deque<Bytes> inbound;   // datagrams for OpenSSL to read
  std::deque<Bytes> outbound;  // datagrams OpenSSL wrote
  std::deque<Event> events;

  // Timer as OpenSSL reports it through the BIO, and ours on the caller's clock.
  timeval* openssl_deadline = nullptr;
  bool timer_running = false;
  bool timer_started = false;  // (re)started since we last looked
  bool timer_stopped = false;  // stopped since we last looked: the next flight waits afresh
  common::clock::Duration backoff{};
  std::optional<Instant> deadline;

  std::optional<std::string> remote_fingerprint;
  std::optional<SrtpKeying> keying;
  bool mismatch = false;

  ~Impl() {
    SSL_free(ssl);  // frees the BIO too
    SSL_CTX_free(ctx);
  }

  void after_openssl(Instant now);
  void drive_handshake(Instant now);
  void read_records();
  void fail(std::string reason);
  void on_connected();
};

namespace {

int bio_write(BIO* b, const char* data, int len) {
  auto* impl = static_cast<Endpoint::Impl*>(BIO_get_data(b));
  if (len <= 0) return 0;
  impl->outbound.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                              reinterpret_cast<const std::uint8_t*>(data) + len);
  return len;
}

int bio_read(BIO* b, char* buf, int size) {
  auto* impl = static_cast<Endpoint::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (impl->inbound.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  Bytes d = std::move(impl->inbound.front());
  impl->inbound.pop_front();
  const int n = static_cast<int>(std::min<std::size_t>(d.size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, d.data(), static_cast<std::size_t>(n));
  return n;
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
  auto* impl = static_cast<Endpoint::Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return impl && !impl->inbound.empty() ? static_cast<long>(impl->inbound.front().size()) : 0;
    case BIO_CTRL_WPENDING: return 0;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 28;  // UDP over IPv4
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: {
      if (!impl) return 0;
      auto* tv = static_cast<timeval*>(ptr);
      impl->openssl_deadline = can_expire_openssl_timer() ? tv : nullptr;
      const bool running = tv && (tv->tv_sec != 0 || tv->tv_usec != 0);
      if (running) impl->timer_started = true; else impl->timer_stopped = true;
      impl->timer_running = running;
      return 1;
    }
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavro dtls datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

int verify_certificate(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<Endpoint::Impl*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  for (const auto& expected : impl->config.remote_fingerprints) {
    const auto space = expected.find(' ');
    if (space == std::string::npos) continue;
    const auto actual = fingerprint_of(leaf, std::string_view(expected).substr(0, space));
    if (actual && *actual == expected) return 1;
  }
  impl->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

void Endpoint::Impl::fail(std::string reason) {
  if (state == State::Failed) return;
  state = State::Failed;
  deadline.reset();
  inbound.clear();
  events.emplace_back(event::Failed{std::move(reason)});
}

void Endpoint::Impl::after_openssl(Instant now) {
  if (timer_stopped) {
    backoff = config.initial_retransmit;
    timer_stopped = false;
  }
  if (!timer_running || state == State::Failed || state == State::Closed) {
    deadline.reset();
  } else if (timer_started || !deadline) {
    deadline = now + backoff;
  }
  timer_started = false;
  inbound.clear();  // anything OpenSSL left unread is stale
}

void Endpoint::Impl::on_connected() {
  state = State::Connected;
  X509* peer = SSL_get0_peer_certificate(ssl);
  remote_fingerprint = fingerprint_of(peer, "sha-256");
  if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl)) {
    const auto profile = static_cast<SrtpProfile>(p->id);
    const auto lengths = key_lengths(profile);
    const std::size_t k = lengths.key, s = lengths.salt;
    common::SecretBytes material(2 * (k + s));
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) !=
        1) {
      fail(openssl_error("export the srtp keys"));
      return;
    }
    // client key | server key | client salt | server salt
    common::SecretBytes client(k + s), server(k + s);
    std::memcpy(client.data(), material.data(), k);
    std::memcpy(server.data(), material.data() + k, k);
    std::memcpy(client.data() + k, material.data() + 2 * k, s);
    std::memcpy(server.data() + k, material.data() + 2 * k + s, s);
    SrtpKeying keys;
    keys.profile = profile;
    const bool is_client = config.role == Role::Client;
    keys.local = is_client ? client : server;
    keys.remote = is_client ? server : client;
    keying = std::move(keys);
  }
  events.emplace_back(event::Connected{});
}

void Endpoint::Impl::drive_handshake(Instant) {
  if (state == State::New) state = State::Handshaking;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    on_connected();
    return;
  }
  const int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  if (mismatch) {
    ERR_clear_error();
    fail("the remote certificate does not match the signalled fingerprint");
  } else {
    fail(openssl_error("dtls handshake failed"));
  }
}

void Endpoint::Impl::read_records() {
  std::uint8_t buf[16384 + 512];
  while (state == State::Connected) {
    ERR_clear_error();
    const int r = SSL_read(ssl, buf, sizeof buf);
    if (r > 0) {
      events.emplace_back(event::Data{Bytes(buf, buf + r)});
      continue;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN) {
      state = State::Closed;
      deadline.reset();
      events.emplace_back(event::Closed{});
      return;
    }
    fail(openssl_error(("dtls read failed (ssl error " + std::to_string(e) + ")").c_str()));
    return;
  }
}

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;
Endpoint::~Endpoint() = default;

common::Result<Endpoint, Error> Endpoint::create(Config config) {
  if (!config.certificate.impl()) return common::err(Error{"dtls needs a certificate", ErrorKind::Other});
  std::vector<std::string> fingerprints;
  for (const auto& f : config.remote_fingerprints)
    if (auto c = canonical_fingerprint(f); c && digest_for(c->substr(0, c->find(' ')))) fingerprints.push_back(*c);
  if (fingerprints.empty()) return common::err(Error{"no usable remote fingerprint to check the peer against", ErrorKind::Offer});
  if (config.srtp_profiles.empty()) return common::err(Error{"no srtp profile to offer", ErrorKind::Other});

  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  self->config = std::move(config);
  self->config.remote_fingerprints = std::move(fingerprints);
  self->backoff = self->config.initial_retransmit;

  self->ctx = SSL_CTX_new(DTLS_method());
  if (!self->ctx) return common::err(crypto_error(openssl_error("SSL_CTX_new")));
  SSL_CTX* ctx = self->ctx;
  const auto& cert = *self->config.certificate.impl();
  std::string profiles;
  for (auto p : self->config.srtp_profiles) {
    if (!profiles.empty()) profiles += ':';
    profiles += profile_name(p);
  }
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, cert.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1 ||
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1 ||
      SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0)  // 0 is success here
    return common::err(crypto_error(openssl_error("configure dtls")));
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // Peers pin certificates by fingerprint, not by a chain.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_certificate, self);

  self->ssl = SSL_new(ctx);
  if (!self->ssl) return common::err(crypto_error(openssl_error("SSL_new")));
  BIO* bio = BIO_new(bio_method());
  if (!bio) return common::err(crypto_error(openssl_error("BIO_new")));
  BIO_set_data(bio, self);
  SSL_set_bio(self->ssl, bio, bio);
  if (can_expire_openssl_timer()) DTLS_set_timer_cb(self->ssl, long_timer);
  if (SSL_set_mtu(self->ssl, static_cast<long>(self->config.mtu)) <= 0)
    return common::err(crypto_error(openssl_error("set the dtls mtu")));
  if (self->config.role == Role::Client) SSL_set_connect_state(self->ssl);
  else SSL_set_accept_state(self->ssl);
  return Endpoint(std::move(impl));
}

void Endpoint::start(Instant now) {
  if (impl_->state != State::New) return;
  impl_->drive_handshake(now);
  impl_->after_openssl(now);
}

void Endpoint::handle_datagram(Instant now, std::span<const std::uint8_t> datagram) {
  Impl& m = *impl_;
  if (m.state == State::Failed || m.state == State::Closed || datagram.empty()) return;
  m.inbound.emplace_back(datagram.begin(), datagram.end());
  if (m.state != State::Connected) m.drive_handshake(now);
  if (m.state == State::Connected) m.read_records();
  m.after_openssl(now);
}

void Endpoint::handle_timeout(Instant now) {
  Impl& m = *impl_;
  if (!m.deadline || now < *m.deadline || !m.timer_running) return;
  if (can_expire_openssl_timer() && !m.openssl_deadline) return;
  m.backoff = std::min(m.backoff * 2, m.config.max_retransmit);
  // Expire OpenSSL's timer (any instant in the past) so it retransmits the flight now.
  if (can_expire_openssl_timer()) {
    m.openssl_deadline->tv_sec = 1;
    m.openssl_deadline->tv_usec = 0;
  }
  ERR_clear_error();
  if (DTLSv1_handle_timeout(m.ssl) < 0) {
    m.fail("dtls handshake timed out");
  } else {
    m.timer_started = true;  // the next wait counts from now
  }
  m.after_openssl(now);
}

common::Status<Error> Endpoint::send(std::span<const std::uint8_t> data) {
  Impl& m = *impl_;
  if (m.state != State::Connected) return common::err(Error{"dtls is not connected", ErrorKind::NotConnected});
  if (data.empty()) return common::ok;
  ERR_clear_error();
  const int r = SSL_write(m.ssl, data.data(), static_cast<int>(data.size()));
  if (r != static_cast<int>(data.size())) return common::err(crypto_error(openssl_error("dtls write failed")));
  return common::ok;
}

void Endpoint::close() {
  Impl& m = *impl_;
  if (m.state == State::Connected) SSL_shutdown(m.ssl);
  if (m.state != State::Failed) m.state = State::Closed;
  m.deadline.reset();
  ERR_clear_error();
}

std::optional<Bytes> Endpoint::poll_datagram() {
  if (impl_->outbound.empty()) return std::nullopt;
  Bytes d = std::move(impl_->outbound.front());
  impl_->outbound.pop_front();
  return d;
}

std::optional<Event> Endpoint::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  Event e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::optional<Instant> Endpoint::next_timeout() const { return impl_->deadline; }
State Endpoint::state() const { return impl_->state; }
const std::string& Endpoint::local_fingerprint() const { return impl_->config.certificate.fingerprint(); }
const std::optional<std::string>& Endpoint::remote_fingerprint() const { return impl_->remote_fingerprint; }
const std::optional<SrtpKeying>& Endpoint::srtp_keying() const { return impl_->keying; }

}  // namespace transport::rtc::dtls
