/*
 * Runs a REALITY/VLESS node and two echo servers, each with an accept thread that polls so that it
 * notices its stop flag. The node gives each client a worker, and serve() takes it from the peeked
 * ClientHello through authentication, the TLS handshake and the VLESS request to a relay loop. A
 * client that fails authentication is joined to the fallback port with its bytes still unread. The
 * node and the TCP echo server list open sockets in live_fds_, so their destructors can wake
 * blocked workers before joining them.
 */
#include "testing/reality_node/node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "lib/dns/message.hpp"
#include "lib/reality/client_hello.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "lib/reality/vless.hpp"
#include "testing/dns/zone_answer.hpp"

namespace tavo::testing {

namespace rc = tavo::reality::crypto;

namespace {

// The port is an output only: sin_port stays 0, so the kernel picks a free port and getsockname
// reads it back. On failure it returns -1 and leaves the port as it was.
int listen_on(std::uint16_t& port, std::uint32_t address = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// With SOCK_DGRAM, connect only fixes the peer: plain send and recv then work, and datagrams from
// other senders are not delivered.
int connect_to(const sockaddr* sa, socklen_t len, int type = SOCK_STREAM) {
  int fd = ::socket(sa->sa_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, sa, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return connect_to(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Accept with a poll so that stop requests are seen.
int accept_or_stop(int lfd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{lfd, POLLIN, 0};
    // The 50 ms limit bounds how long a destructor waits for the accept thread. A timeout or a
    // failed accept just goes round again.
    int r = ::poll(&p, 1, 50);
    if (r > 0) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. The kernel may
    // take fewer bytes than asked, hence the loop.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Raw byte splice until both directions ended.
void splice(int a, int b) {
  bool a_open = true, b_open = true;
  std::uint8_t buf[16384];
  while (a_open || b_open) {
    // A side that has ended no longer asks for POLLIN, because its end of stream stays readable
    // and would wake the poll on each pass.
    pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    // Ten seconds without traffic in either direction ends the splice.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      // End of stream becomes a half-close on the other socket, so a client that has finished
      // sending can still receive the rest of its reply.
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
      } else if (!send_all(to, buf, static_cast<std::size_t>(n))) {
        return;
      }
    }
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The caller owns the context. Only TLS 1.3 with X25519 is offered, so a client without that group
// cannot complete the handshake.
SSL_CTX* new_server_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_num_tickets(ctx, 1);  // the client must cope with a ticket
  // Partial writes let SSL_write accept less than it was given; ssl_write_all advances by the
  // count it returns.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  return ctx;
}

// The caller owns the certificate. The digest must be null for an Ed25519 key, which does its own
// hashing, while the ECDSA key of the echo server comes with SHA-256.
X509* self_signed(EVP_PKEY* key, const std::string& cn, const EVP_MD* md) {
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  std::uint8_t serial[8];
  rc::random_bytes(serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), (std::uint64_t{serial[0]} << 24) | serial[1] << 16 | serial[2]);
  // Starting an hour in the past tolerates a peer whose clock runs behind; the certificate is
  // valid for two hours in total.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, md);
  return x;
}

// Does the SSL side of a relay between an authenticated client and a target.
// Writes everything on a non-blocking TLS connection.
bool ssl_write_all(SSL* ssl, int cfd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    int w = SSL_write(ssl, p, static_cast<int>(n));
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    int e = SSL_get_error(ssl, w);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    // Waits for whichever direction OpenSSL asked for, then retries with the same pointer and
    // length, as SSL_write requires after a WANT result.
    pollfd pw{cfd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    if (::poll(&pw, 1, 10000) <= 0) return false;
  }
  return true;
}

// The early bytes are payload that arrived together with the VLESS request. They must reach the
// target before anything read later, or the stream would be out of order.
void relay_tls(SSL* ssl, int cfd, int tfd, std::vector<std::uint8_t> early) {
  if (!early.empty() && !send_all(tfd, early.data(), early.size())) return;
  ::fcntl(cfd, F_SETFL, ::fcntl(cfd, F_GETFL) | O_NONBLOCK);
  bool c_open = true, t_open = true;
  std::uint8_t buf[16384];
  while (c_open || t_open) {
    // Poll sees only the socket, not what OpenSSL has already decrypted. If serve() read 4096
    // bytes of a 16384-byte record, 12288 are still held here, and polling first could wait for a
    // client that has nothing more to send.
    if (c_open && SSL_pending(ssl) > 0) {
      // drain decrypted bytes before polling
    } else {
      pollfd p[2] = {{cfd, static_cast<short>(c_open ? POLLIN : 0), 0},
                     {tfd, static_cast<short>(t_open ? POLLIN : 0), 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      if (t_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(tfd, buf, sizeof buf, 0);
        if (n <= 0) {
          // Only the target's direction ends here. TLS 1.3 lets the client go on sending after our
          // close_notify, so the loop keeps reading from it.
          t_open = false;
          SSL_shutdown(ssl);  // close_notify: end of the target's stream
        } else if (!ssl_write_all(ssl, cfd, buf, static_cast<std::size_t>(n))) {
          return;
        }
      }
      if (!(c_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) continue;
    }
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      if (!send_all(tfd, buf, static_cast<std::size_t>(n))) return;
      continue;
    }
    int e = SSL_get_error(ssl, n);
    // A readable socket may hold just part of a record, or a message without application data, so
    // this is no error.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
    c_open = false;
    ::shutdown(tfd, SHUT_WR);
    // After a proper close_notify the loop goes on until the target has sent its remaining data;
    // any other error ends the relay.
    if (e != SSL_ERROR_ZERO_RETURN) return;
  }
}

// VLESS UDP: [u16 length | payload] frames from the client become datagrams
// on a UDP socket connected to the target, and the target's datagrams come
// back framed the same way. Ends when the client goes or stays silent.
void relay_udp_tls(SSL* ssl, int cfd, int ufd, std::vector<std::uint8_t> in) {
  ::fcntl(cfd, F_SETFL, ::fcntl(cfd, F_GETFL) | O_NONBLOCK);
  // Datagrams are received at offset 2, which leaves room to write the length in front without
  // copying the payload.
  std::vector<std::uint8_t> buf(2 + 65535);
  auto forward = [&] {
    // TLS reads do not follow frame borders: one read may hold several frames or a piece of one. A
    // header of 01 2c means 300 bytes, so the frame is sent once 302 bytes are there, and an
    // incomplete tail stays in the buffer for the next call.
    while (in.size() >= 2) {
      const std::size_t len = (static_cast<std::size_t>(in[0]) << 8) | in[1];
      if (in.size() < 2 + len) break;
      ::send(ufd, in.data() + 2, len, 0);
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(2 + len));
    }
  };
  // Frames that came with the VLESS request must go out now, since the client may be waiting for
  // their answer before it sends more.
  forward();
  for (;;) {
    if (SSL_pending(ssl) == 0) {
      pollfd p[2] = {{cfd, POLLIN, 0}, {ufd, POLLIN, 0}};
      if (::poll(p, 2, 30000) <= 0) return;
      if (p[1].revents & POLLIN) {
        ssize_t n = ::recv(ufd, buf.data() + 2, 65535, 0);
        if (n > 0) {
          // The length goes out high byte first: 300 bytes give 01 2c.
          buf[0] = static_cast<std::uint8_t>(n >> 8);
          buf[1] = static_cast<std::uint8_t>(n);
          if (!ssl_write_all(ssl, cfd, buf.data(), static_cast<std::size_t>(n) + 2)) return;
        }
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      in.insert(in.end(), buf.begin(), buf.begin() + n);
      forward();
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
    return;
  }
}

// The DNS-resolve pseudo-host: [u16 length | query] in, [u16 length | answer]
// out, answered from the zone (A records; other names NXDOMAIN).
void serve_dns_tls(SSL* ssl, const RealityNodeConfig& cfg, std::vector<std::uint8_t> in,
                   std::atomic<int>& queries) {
  std::uint8_t buf[4096];
  for (;;) {
    // The size test comes first so that the two length bytes are not read from a shorter buffer.
    // The socket is still blocking here, so the receive timeout set in serve() ends the loop when
    // the client falls silent.
    while (in.size() < 2 || in.size() < 2 + ((static_cast<std::size_t>(in[0]) << 8) | in[1])) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.insert(in.end(), buf, buf + n);
    }
    const std::size_t len = (static_cast<std::size_t>(in[0]) << 8) | in[1];
    auto q = dns::parse(std::span<const std::uint8_t>(in.data() + 2, len));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(2 + len));
    // A message that does not parse, or has no question, ends the stream without an answer and is
    // not counted.
    if (!q || q->questions.empty()) return;
    ++queries;
    auto enc = dns::encode(answer_from_zone(*q, cfg.zone));
    if (!enc) return;
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(enc->size() >> 8),
                                     static_cast<std::uint8_t>(enc->size())};
    out.insert(out.end(), enc->begin(), enc->end());
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
  }
}

}  // namespace

RealityNode::RealityNode(RealityNodeConfig config)
    : cfg_(std::make_shared<const RealityNodeConfig>(std::move(config))) {
  // OpenSSL writes with write(2): a client that went away must not kill the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The socket is listening before the thread starts and the constructor returns, so a caller can
  // connect to port() at once.
  listen_fd_ = listen_on(port_, cfg_->listen_address);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RealityNode::~RealityNode() {
  // The order matters: once the acceptor is joined, no new worker can be added, so workers_ can be
  // walked below without the lock.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Shutdown wakes a worker blocked on the socket but leaves the descriptor open, because the
    // worker or serve() still has to close it.
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined with mu_ released, since each worker takes it in track() on its way out.
  for (auto& t : workers_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Worked out from the private key on each call, so no stored copy can disagree with the
// configuration.
std::array<std::uint8_t, 32> RealityNode::public_key() const {
  auto k = rc::x25519_from_private(cfg_->private_key);
  return *rc::x25519_public(k);
}

void RealityNode::track(int fd, bool add) {
  std::lock_guard lk(mu_);
  if (add)
    live_fds_.insert(fd);
  else
    live_fds_.erase(fd);
}

void RealityNode::accept_loop() {
  for (;;) {
    int fd = accept_or_stop(listen_fd_, stop_);
    if (fd < 0) return;
    // Registered before the worker exists, so the worker's removal cannot come first. track()
    // locks mu_ itself, so the lock below may only be taken after it returns.
    track(fd, true);
    std::lock_guard lk(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      // Removed before the close: a closed number can be reused at once by another connection,
      // whose entry this would then erase.
      track(fd, false);
      ::close(fd);
    });
  }
}

// Handles one client from first byte to last. It may return at any step, because the worker that
// called it removes and closes the client socket.
void RealityNode::serve(int cfd) {
  const RealityNodeConfig& cfg = *cfg_;
  // Bounds each blocking receive on the client socket, including those OpenSSL makes during the
  // handshake and while the request is read.
  timeval tv{10, 0};
  ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Peek until the first record is complete; nothing is consumed yet.
  std::vector<std::uint8_t> peek(5 + 16384);
  reality::ClientHelloInfo hello;
  std::size_t rec_len = 0;
  reality::HelloParse hp = reality::HelloParse::NeedMore;
  // A peek returns the same bytes again without waiting for new ones, hence the 5 ms sleep. 200
  // tries give a slow hello about one second; after that it counts as unauthenticated.
  for (int tries = 0; tries < 200 && hp == reality::HelloParse::NeedMore; ++tries) {
    ssize_t n = ::recv(cfd, peek.data(), peek.size(), MSG_PEEK);
    if (n <= 0) return;
    hp = reality::parse_client_hello_record(std::span(peek).first(static_cast<std::size_t>(n)), hello, rec_len);
    if (hp == reality::HelloParse::NeedMore) ::usleep(5000);
  }

  bool ok = false;
  std::array<std::uint8_t, 32> auth_key{};
  if (hp == reality::HelloParse::Ok && hello.offers_tls13 && hello.x25519_share && hello.session_id.size() == 32) {
    // Each step needs the one before: the X25519 secret gives the auth key, and that key opens the
    // session id. A failure leaves an empty optional, so plain stays empty and the client goes to
    // the fallback.
    auto priv = rc::x25519_from_private(cfg.private_key);
    auto shared = rc::x25519_derive(priv, *hello.x25519_share);
    auto key = shared ? reality::derive_auth_key(*shared, hello.random) : std::nullopt;
    auto plain = key ? reality::open_session_id(*key, hello.random, hello.session_id, hello.raw_with_zero_session_id)
                     : std::nullopt;
    if (plain) {
      reality::ShortId sid;
      // In the opened session id, bytes 4 to 7 hold the client's Unix time, high byte first, and
      // bytes 8 to 15 the short id. Time bytes 65 00 00 00 give 1694498816.
      std::memcpy(sid.data(), plain->data() + 8, 8);
      std::uint32_t t = (std::uint32_t{(*plain)[4]} << 24) | (std::uint32_t{(*plain)[5]} << 16) |
                        (std::uint32_t{(*plain)[6]} << 8) | (*plain)[7];
      auto now = static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      // The subtraction is done in signed 64 bits so that a client clock ahead of ours gives a
      // negative number, not a huge one. With a limit of 60, a difference of 60 seconds either way
      // passes and 61 fails.
      bool time_ok = cfg.max_time_diff_s == 0 || std::llabs(now - static_cast<std::int64_t>(t)) <= cfg.max_time_diff_s;
      ok = cfg.short_ids.count(sid) > 0 && time_ok;
      auth_key = *key;
    }
  }

  if (!ok) {
    ++fallbacks_;
    if (cfg.fallback_port == 0) return;
    int dfd = connect_loopback(cfg.fallback_port);
    if (dfd < 0) return;
    // The hello was only peeked at, so the fallback server receives the connection from its very
    // first byte.
    splice(cfd, dfd);
    ::close(dfd);
    return;
  }
  ++authenticated_;

  // TLS 1.3 with a temporary certificate that proves the auth key.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(new_server_ctx());
  rc::Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::unique_ptr<X509, X509Free> cert(self_signed(ed.get(), hello.server_name, nullptr));
  std::uint8_t raw_pub[32];
  std::size_t pub_len = sizeof raw_pub;
  EVP_PKEY_get_raw_public_key(ed.get(), raw_pub, &pub_len);
  std::array<std::uint8_t, 32> sig_key = auth_key;
  // A random key spoils only the certificate proof. The rest of the handshake stays normal, so a
  // client has just this one reason to refuse.
  if (!cfg.prove_key) rc::random_bytes(sig_key);
  auto sig = reality::temporary_cert_signature(sig_key, std::span<const std::uint8_t>(raw_pub, 32));
  {
    const ASN1_BIT_STRING* cs = nullptr;
    // Replaces the signature inside the finished certificate with the value computed from the key
    // and the raw public key. The handshake's own signature is still made with the Ed25519 private
    // key, so OpenSSL can serve the certificate unchanged. The accessor returns a const pointer,
    // hence the cast.
    X509_get0_signature(&cs, nullptr, cert.get());
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(cs), sig.data(), static_cast<int>(sig.size()));
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_use_certificate(ssl.get(), cert.get());
  SSL_use_PrivateKey(ssl.get(), ed.get());
  // SSL_set_fd does not take ownership, so freeing the SSL object leaves the client socket open
  // for the caller to close.
  SSL_set_fd(ssl.get(), cfd);
  if (SSL_accept(ssl.get()) != 1) return;

  // VLESS request.
  std::vector<std::uint8_t> req;
  reality::RequestParse rp;
  std::uint8_t buf[4096];
  for (;;) {
    rp = reality::parse_request(req);
    if (!rp.need_more) break;
    // The limit is tested before each read, so the buffer can reach 2048 + 4096 = 6144 bytes, with
    // early payload included.
    if (req.size() > 2048) return;
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return;
    req.insert(req.end(), buf, buf + n);
  }
  if (!rp.request) return;
  const auto command = rp.request->command;
  if (command != reality::VlessCommand::Tcp && command != reality::VlessCommand::Udp) return;
  if (!cfg.users.empty() && cfg.users.count(rp.request->user) == 0) return;

  // The target: a known domain (its loopback port) or a loopback address.
  sockaddr_storage ss{};
  // Zero means that no permitted target has been found; the branches below set it only together
  // with a filled address.
  socklen_t ss_len = 0;
  const auto& addr = rp.request->target.address;
  // Tested before the domain map, so it wins over an entry of the same name. The same host over
  // UDP or on another port falls through to that map.
  if (auto* d = std::get_if<std::string>(&addr);
      d && *d == cfg.dns_host && rp.request->target.port == 53 && command == reality::VlessCommand::Tcp) {
    ++served_;
    std::vector<std::uint8_t> resp;
    reality::encode_response(resp);
    if (SSL_write(ssl.get(), resp.data(), static_cast<int>(resp.size())) <= 0) return;
    serve_dns_tls(
        ssl.get(), cfg,
        std::vector<std::uint8_t>(req.begin() + static_cast<std::ptrdiff_t>(rp.consumed), req.end()),
        dns_queries_);
    return;
  }
  if (auto* d = std::get_if<std::string>(&addr)) {
    auto it = cfg.domain_targets.find(*d);
    // The requested port plays no part here: the map alone decides which loopback port a domain
    // leads to.
    if (it != cfg.domain_targets.end()) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(it->second);
      ss_len = sizeof *a;
    }
  } else if (auto* a4 = std::get_if<std::array<std::uint8_t, 4>>(&addr)) {
    const std::string key = std::to_string((*a4)[0]) + "." + std::to_string((*a4)[1]) + "." +
                            std::to_string((*a4)[2]) + "." + std::to_string((*a4)[3]) + ":" +
                            std::to_string(rp.request->target.port);
    if (auto r = cfg.address_routes.find(key); r != cfg.address_routes.end()) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(r->second);
      ss_len = sizeof *a;
    } else if ((*a4)[0] == 127) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      // The request's bytes are already in network order, so they are copied without htonl.
      std::memcpy(&a->sin_addr, a4->data(), 4);
      a->sin_port = htons(rp.request->target.port);
      ss_len = sizeof *a;
    }
  } else {
    auto& a6 = std::get<std::array<std::uint8_t, 16>>(addr);
    static const std::uint8_t lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a6.data(), lo6, 16) == 0) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, a6.data(), 16);
      a->sin6_port = htons(rp.request->target.port);
      ss_len = sizeof *a;
    }
  }
  if (ss_len == 0) return;
  const bool udp = command == reality::VlessCommand::Udp;
  int tfd = connect_to(reinterpret_cast<sockaddr*>(&ss), ss_len, udp ? SOCK_DGRAM : SOCK_STREAM);
  if (tfd < 0) return;
  ++served_;
  if (udp) ++udp_served_;
  // Registered as well, so that the destructor can wake a relay that is waiting on the target.
  track(tfd, true);
  std::vector<std::uint8_t> resp;
  reality::encode_response(resp);
  // The VLESS response header has to be the first thing the client reads, before any relayed byte.
  if (SSL_write(ssl.get(), resp.data(), static_cast<int>(resp.size())) > 0) {
    std::vector<std::uint8_t> early(req.begin() + static_cast<std::ptrdiff_t>(rp.consumed), req.end());
    if (udp)
      relay_udp_tls(ssl.get(), cfd, tfd, std::move(early));
    else
      relay_tls(ssl.get(), cfd, tfd, std::move(early));
  }
  track(tfd, false);
  ::close(tfd);
}

// --- TLS echo (the imitated site) -------------------------------------------

TlsEchoServer::TlsEchoServer(const std::string& ciphersuites) {
  std::signal(SIGPIPE, SIG_IGN);
  listen_fd_ = listen_on(port_);
  SSL_CTX* ctx = new_server_ctx();
  if (!ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx, ciphersuites.c_str());
  rc::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::unique_ptr<X509, X509Free> cert(self_signed(key.get(), "www.example.com", EVP_sha256()));
  // The context takes its own references to the certificate and key, so the local owners may
  // release theirs when the constructor ends.
  SSL_CTX_use_certificate(ctx, cert.get());
  SSL_CTX_use_PrivateKey(ctx, key.get());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output itself, which is why it is freed with
  // OPENSSL_free after the copy.
  int len = i2d_X509(cert.get(), &der);
  if (len > 0) cert_der_.assign(der, der + len);
  OPENSSL_free(der);
  ctx_ = ctx;
  // Started last, because loop() uses ctx_ and listen_fd_ at once.
  thread_ = std::thread([this] { loop(); });
}

TlsEchoServer::~TlsEchoServer() {
  stop_ = true;
  // The thread must have ended before the socket and the context it uses are released.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Serves one client at a time on the accept thread itself, so a second client waits until the
// first is done.
void TlsEchoServer::loop() {
  for (;;) {
    int fd = accept_or_stop(listen_fd_, stop_);
    if (fd < 0) return;
    // Keeps a silent client from holding up the loop, and with it the destructor, for longer than
    // five seconds per receive.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(static_cast<SSL_CTX*>(ctx_)));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      std::uint8_t buf[4096];
      for (;;) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) break;
        if (SSL_write(ssl.get(), buf, n) <= 0) break;
      }
      SSL_shutdown(ssl.get());
    }
    // OpenSSL keeps its error queue per thread, and this thread serves each connection in turn, so
    // entries from a failed handshake would carry over to the next one.
    ERR_clear_error();
    ::close(fd);
  }
}

// --- TCP echo -------------------------------------------------------------

TcpEchoServer::TcpEchoServer() {
  listen_fd_ = listen_on(port_);
  thread_ = std::thread([this] {
    for (;;) {
      int fd = accept_or_stop(listen_fd_, stop_);
      if (fd < 0) return;
      // Held until the worker is stored. The worker needs the same lock to remove its socket, so
      // that cannot happen before the insert.
      std::lock_guard lk(mu_);
      live_fds_.insert(fd);
      workers_.emplace_back([this, fd] {
        std::uint8_t buf[16384];
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0 || !send_all(fd, buf, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(fd, SHUT_WR);
        {
          // The inner scope drops the socket from the set before it is closed, so the destructor
          // cannot shut down a reused number.
          std::lock_guard lk2(mu_);
          live_fds_.erase(fd);
        }
        ::close(fd);
      });
    }
  });
}

TcpEchoServer::~TcpEchoServer() {
  // Same order as in RealityNode: stop accepting, wake the workers, then join them without holding
  // the lock they need.
  stop_ = true;
  thread_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

}  // namespace tavo::testing
