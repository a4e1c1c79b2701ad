/*
 * Runs QUIC connections over a datagram socket, with ngtcp2 for the protocol and GnuTLS for the
 * handshake. Endpoint::on_packet finds the connection by its id, or opens one, and feeds ngtcp2,
 * whose callbacks update the queues in Impl and call notify(). Coroutines parked in
 * Connection::wait() then look at that state again. What the application writes is queued and
 * leaves through flush(), which also rearms the protocol timer. No lock guards this state, so an
 * endpoint and its connections must not run on several threads at once.
 */
#include "lib/quic/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "lib/loader/library.hpp"

namespace tavo::quic {

namespace {

// GnuTLS and ngtcp2's crypto helper for it are loaded by the first connection, not with the
// program: they keep about two and a half megabytes resident, and a process that never
// opens a QUIC connection (a tunnel whose nodes are reached over TCP) never needs them.
struct Tls {
  // The pointer types come from the library headers through decltype, so calls through this table
  // are checked like direct ones.
  decltype(&gnutls_certificate_allocate_credentials) certificate_allocate_credentials;
  decltype(&gnutls_certificate_free_credentials) certificate_free_credentials;
  decltype(&gnutls_certificate_set_x509_key_mem2) certificate_set_x509_key_mem2;
  decltype(&gnutls_certificate_set_verify_function) certificate_set_verify_function;
  decltype(&gnutls_certificate_server_set_request) certificate_server_set_request;
  decltype(&gnutls_certificate_get_peers) certificate_get_peers;
  decltype(&gnutls_init) init;
  decltype(&gnutls_deinit) deinit;
  decltype(&gnutls_priority_set_direct) priority_set_direct;
  decltype(&gnutls_credentials_set) credentials_set;
  decltype(&gnutls_alpn_set_protocols) alpn_set_protocols;
  decltype(&gnutls_alpn_get_selected_protocol) alpn_get_selected_protocol;
  decltype(&gnutls_server_name_set) server_name_set;
  decltype(&gnutls_session_set_ptr) session_set_ptr;
  decltype(&gnutls_session_get_ptr) session_get_ptr;
  decltype(&gnutls_strerror) strerror;
  decltype(&gnutls_rnd) rnd;
  decltype(&ngtcp2_crypto_gnutls_configure_client_session) configure_client_session;
  decltype(&ngtcp2_crypto_gnutls_configure_server_session) configure_server_session;
  decltype(&ngtcp2_crypto_recv_client_initial_cb) recv_client_initial_cb;
  decltype(&ngtcp2_crypto_client_initial_cb) client_initial_cb;
  decltype(&ngtcp2_crypto_recv_retry_cb) recv_retry_cb;
  decltype(&ngtcp2_crypto_recv_crypto_data_cb) recv_crypto_data_cb;
  decltype(&ngtcp2_crypto_encrypt_cb) encrypt_cb;
  decltype(&ngtcp2_crypto_decrypt_cb) decrypt_cb;
  decltype(&ngtcp2_crypto_hp_mask_cb) hp_mask_cb;
  decltype(&ngtcp2_crypto_update_key_cb) update_key_cb;
  decltype(&ngtcp2_crypto_delete_crypto_aead_ctx_cb) delete_crypto_aead_ctx_cb;
  decltype(&ngtcp2_crypto_delete_crypto_cipher_ctx_cb) delete_crypto_cipher_ctx_cb;
  decltype(&ngtcp2_crypto_get_path_challenge_data_cb) get_path_challenge_data_cb;
  decltype(&ngtcp2_crypto_version_negotiation_cb) version_negotiation_cb;
};

// The libraries, loaded once; none when either cannot be loaded.
const Tls* tls() {
  // A function-local static runs the loader once, even if several threads arrive together, and
  // keeps the answer: after a failed load, later calls get null without another try.
  static const Tls* loaded = []() -> const Tls* {
    // Static like the table, because the pointers in t lead into these libraries and must not
    // outlive them.
    static const loader::RuntimeLibrary gnutls("libgnutls.so.30");
    static const loader::RuntimeLibrary crypto("libngtcp2_crypto_gnutls.so.2");
    static Tls t{};
    // The chain stops at the first symbol that cannot be bound. One missing function counts as no
    // library at all, so callers test a single pointer.
    const bool found =
        gnutls.bind(t.certificate_allocate_credentials, "gnutls_certificate_allocate_credentials") &&
        gnutls.bind(t.certificate_free_credentials, "gnutls_certificate_free_credentials") &&
        gnutls.bind(t.certificate_set_x509_key_mem2, "gnutls_certificate_set_x509_key_mem2") &&
        gnutls.bind(t.certificate_set_verify_function, "gnutls_certificate_set_verify_function") &&
        gnutls.bind(t.certificate_server_set_request, "gnutls_certificate_server_set_request") &&
        gnutls.bind(t.certificate_get_peers, "gnutls_certificate_get_peers") && gnutls.bind(t.init, "gnutls_init") &&
        gnutls.bind(t.deinit, "gnutls_deinit") && gnutls.bind(t.priority_set_direct, "gnutls_priority_set_direct") &&
        gnutls.bind(t.credentials_set, "gnutls_credentials_set") &&
        gnutls.bind(t.alpn_set_protocols, "gnutls_alpn_set_protocols") &&
        gnutls.bind(t.alpn_get_selected_protocol, "gnutls_alpn_get_selected_protocol") &&
        gnutls.bind(t.server_name_set, "gnutls_server_name_set") &&
        gnutls.bind(t.session_set_ptr, "gnutls_session_set_ptr") &&
        gnutls.bind(t.session_get_ptr, "gnutls_session_get_ptr") && gnutls.bind(t.strerror, "gnutls_strerror") &&
        gnutls.bind(t.rnd, "gnutls_rnd") &&
        crypto.bind(t.configure_client_session, "ngtcp2_crypto_gnutls_configure_client_session") &&
        crypto.bind(t.configure_server_session, "ngtcp2_crypto_gnutls_configure_server_session") &&
        crypto.bind(t.recv_client_initial_cb, "ngtcp2_crypto_recv_client_initial_cb") &&
        crypto.bind(t.client_initial_cb, "ngtcp2_crypto_client_initial_cb") &&
        crypto.bind(t.recv_retry_cb, "ngtcp2_crypto_recv_retry_cb") &&
        crypto.bind(t.recv_crypto_data_cb, "ngtcp2_crypto_recv_crypto_data_cb") &&
        crypto.bind(t.encrypt_cb, "ngtcp2_crypto_encrypt_cb") && crypto.bind(t.decrypt_cb, "ngtcp2_crypto_decrypt_cb") &&
        crypto.bind(t.hp_mask_cb, "ngtcp2_crypto_hp_mask_cb") &&
        crypto.bind(t.update_key_cb, "ngtcp2_crypto_update_key_cb") &&
        crypto.bind(t.delete_crypto_aead_ctx_cb, "ngtcp2_crypto_delete_crypto_aead_ctx_cb") &&
        crypto.bind(t.delete_crypto_cipher_ctx_cb, "ngtcp2_crypto_delete_crypto_cipher_ctx_cb") &&
        crypto.bind(t.get_path_challenge_data_cb, "ngtcp2_crypto_get_path_challenge_data_cb") &&
        crypto.bind(t.version_negotiation_cb, "ngtcp2_crypto_version_negotiation_cb");
    return found ? &t : nullptr;
  }();
  return loaded;
}

// A short header does not state the length of its connection id. The ids made here and the length
// given to ngtcp2_pkt_decode_version_cid must therefore both use this constant.
constexpr std::size_t kCidLen = 18;
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kMaxPacket = 1500;     // largest UDP payload written
constexpr std::size_t kTxRun = 64000;        // bytes of packets sent in one call
constexpr std::size_t kMaxRunPackets = 64;   // packets in one call

// Nanoseconds, the unit of ngtcp2's timestamps, from the steady clock: a wall clock could be set
// back and upset its timers.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void fill_random(std::uint8_t* p, std::size_t n) {
  if (n > 0 && RAND_bytes(p, static_cast<int>(n)) != 1) {
    // fall back to GnuTLS' generator (loaded: a connection is being set up)
    if (const Tls* t = tls()) t->rnd(GNUTLS_RND_RANDOM, p, n);
  }
}

// Owns the bytes of an address. An ngtcp2_path merely points at its addresses, so Impl needs
// copies that stay in place.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static SockAddr from(const Udp& ep) {
    SockAddr a;
    std::memcpy(&a.ss, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
};

// Stream send data: chunks never move, because ngtcp2 keeps pointers to
// unacknowledged bytes for retransmission.
struct SendBuf {
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> p{new std::uint8_t[kChunk]};
    std::size_t len = 0;
  };
  // Chunks before the last are full, so offsets follow from base and the lengths alone. As long as
  // acknowledgements cover only bytes already handed over, base <= acked <= sent <= end holds.
  std::deque<Chunk> chunks;
  std::uint64_t base = 0;  // stream offset of chunks.front()
  std::uint64_t end = 0;   // bytes appended
  std::uint64_t sent = 0;  // bytes given to ngtcp2
  std::uint64_t acked = 0;

  // Copies the whole of d without a limit of its own; write_all keeps the cap. Topping up the last
  // chunk puts bytes behind those that may be in flight and moves none of them.
  std::size_t append(std::span<const std::uint8_t> d) {
    std::size_t n = 0;
    while (n < d.size()) {
      if (chunks.empty() || chunks.back().len == kChunk) chunks.emplace_back();
      Chunk& c = chunks.back();
      std::size_t k = std::min(kChunk - c.len, d.size() - n);
      std::memcpy(c.p.get() + c.len, d.data() + n, k);
      c.len += k;
      n += k;
    }
    end += n;
    return n;
  }
  // Lists the bytes not yet given to ngtcp2, starting inside the chunk that contains sent. With
  // base 0, chunks of 16,384 and 100 bytes and sent = 16,000, the entries are 384 and 100 bytes
  // long. The result is 0 when nothing is unsent.
  int vecs(ngtcp2_vec* v, int max) const {
    int n = 0;
    std::uint64_t off = base;
    for (const auto& c : chunks) {
      std::uint64_t c_end = off + c.len;
      if (c_end > sent && n < max) {
        std::size_t skip = sent > off ? static_cast<std::size_t>(sent - off) : 0;
        v[n].base = c.p.get() + skip;
        v[n].len = c.len - skip;
        ++n;
      }
      off = c_end;
    }
    return n;
  }
  // Takes the stream offset below which the peer has everything; an older, smaller value changes
  // nothing. With two full chunks from base 0, upto = 20,000 frees the first and base becomes
  // 16,384, while the second stays until its last byte is covered.
  void ack(std::uint64_t upto) {
    acked = std::max(acked, upto);
    while (!chunks.empty() && chunks.front().len == kChunk && base + kChunk <= acked) {
      chunks.pop_front();
      base += kChunk;
    }
    // A partly filled chunk may go only when nothing appended is outstanding. After 100 bytes from
    // offset 0 are acknowledged, base becomes 100 and the next append starts a new chunk there.
    if (!chunks.empty() && chunks.size() == 1 && base + chunks.front().len <= acked && acked == end) {
      base += chunks.front().len;
      chunks.pop_front();
    }
  }
  std::uint64_t unacked() const { return end - acked; }
  bool unsent() const { return sent < end; }
};

struct StreamState {
  // Unread bytes start at recv_off. read_some advances that offset instead of erasing from the
  // front on each read.
  std::vector<std::uint8_t> recv;
  std::size_t recv_off = 0;
  bool fin_recv = false;
  bool reset_recv = false;   // peer reset its sending side
  bool write_dead = false;   // peer stopped our sending side, or reset
  // The wish to end our side; fin_sent follows once ngtcp2 has taken the end. Between the two,
  // queued bytes may still be leaving.
  bool fin_req = false;
  bool fin_sent = false;
  // Set when the stream's flow control refuses data. flush() then passes the stream over until
  // on_extend_stream_data clears it.
  bool blocked = false;
  // While the connection is open, an entry is erased when both this and released hold, by
  // whichever comes second: on_stream_close or the Stream destructor.
  bool quic_closed = false;  // ngtcp2 forgot the stream
  bool released = false;     // the application dropped its handle
  bool local = false;
  SendBuf send;
  std::size_t buffered() const { return recv.size() - recv_off; }
};

}  // namespace

// ---------------------------------------------------------------------------

const char* identity_error_text(IdentityError e) {
  switch (e) {
    case IdentityError::None: return "no error";
    case IdentityError::KeyGeneration: return "key generation failed";
    case IdentityError::Certificate: return "certificate generation failed";
    case IdentityError::Encoding: return "certificate encoding failed";
  }
  return "unknown";
}

const char* quic_error_text(QuicError e) {
  switch (e) {
    case QuicError::None: return "no error";
    case QuicError::Config: return "quic configuration rejected";
    case QuicError::Connecting: return "quic connection could not start";
    case QuicError::Handshake: return "quic handshake failed";
    case QuicError::Closed: return "quic connection closed";
    case QuicError::PeerClosed: return "quic connection closed by peer";
    case QuicError::IdleTimeout: return "quic connection timed out";
    case QuicError::Transport: return "quic transport error";
    case QuicError::StreamLimit: return "no quic stream available";
    case QuicError::StreamReset: return "quic stream reset";
    case QuicError::DatagramTooLarge: return "quic datagram too large";
    case QuicError::DatagramsUnsupported: return "quic datagrams not supported by peer";
    case QuicError::QueueFull: return "quic datagram queue full";
  }
  return "unknown";
}

namespace {
class QuicCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int v) const override { return quic_error_text(static_cast<QuicError>(v)); }
};
}  // namespace

const std::error_category& quic_category() {
  // Error codes compare their categories by address, so all of them must refer to this one
  // instance.
  static QuicCategory c;
  return c;
}
std::error_code make_error_code(QuicError e) { return {static_cast<int>(e), quic_category()}; }

TransportConfig peer_transport() {
  TransportConfig t;
  t.keepalive = std::chrono::seconds(5);
  // Three keepalive intervals fit into this time, so one lost keepalive does not end a quiet
  // connection.
  t.idle_timeout = std::chrono::seconds(15);
  t.max_streams_bidi = 100;
  t.max_streams_uni = 100;
  t.stream_receive_window = 1250000;
  // The largest value a QUIC variable-length integer can hold. The connection as a whole is thus
  // not throttled, which leaves the stream windows to hold the peer back.
  t.connection_receive_window = (1ull << 62) - 1;
  t.initial_rtt = std::chrono::milliseconds(333);
  t.max_udp_payload = 1472;
  t.mtu_discovery_limit = 1452;
  t.datagram_receive_buffer = 1250000;
  t.datagram_send_buffer = 1048576;
  return t;
}

TransportConfig lane_transport(std::uint64_t connection_window) {
  TransportConfig t;
  t.keepalive = std::chrono::seconds(5);
  t.idle_timeout = std::chrono::seconds(15);
  t.stream_receive_window = 1048576;
  // The window travels as a QUIC variable-length integer, which has 62 bits for its value.
  t.connection_receive_window = std::min<std::uint64_t>(connection_window, (1ull << 62) - 1);
  t.datagram_receive_buffer = 524288;
  return t;
}

// SHA-256 over the whole DER certificate, not over its key: a renewed certificate with the same
// key gets another fingerprint and no longer matches a pin.
Fingerprint certificate_fingerprint(std::span<const std::uint8_t> der) {
  Fingerprint f{};
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), f.data(), &n, EVP_sha256(), nullptr);
  return f;
}

// ---------------------------------------------------------------------------
// UDP socket

void DatagramSocket::send_segments(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to) {
  // A step of 0 would keep the loop below from ending. With segment 1,000, 2,500 bytes go out as
  // 1,000, 1,000 and 500.
  if (segment == 0) return;
  for (std::size_t off = 0; off < bytes.size(); off += segment)
    send_to(bytes.subspan(off, std::min(segment, bytes.size() - off)), to);
}

namespace {

// Waits (briefly) until the socket takes more: a full send buffer would
// otherwise turn into losses that QUIC's congestion control pays for.
bool wait_writable(int fd) {
  // Blocks the thread for up to 10 milliseconds. A timeout or a failed poll gives false.
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 10) > 0;
}

}  // namespace

UdpDatagramSocket::UdpDatagramSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
#ifdef UDP_GRO
  if (socket_.is_open()) {
    int on = 1;
    // Lets the kernel deliver several datagrams in one read, which receive_loop splits again.
    gro_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
#endif
}

void UdpDatagramSocket::send_to(std::span<const std::uint8_t> bytes, const Udp& to) {
  if (!socket_.is_open()) return;
  // The second try serves an interrupted call, or a full socket that became writable in time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto n = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(),
                            static_cast<socklen_t>(to.size()));
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;  // loss is QUIC's business
    if (errno != EINTR && !wait_writable(socket_.native_handle())) return;
  }
}

// Passes one buffer and the size to cut it by to the kernel. True means the run is dealt with,
// even if it was lost; false means none of it was sent, gso_ is now off and the caller has to send
// the same run another way.
bool UdpDatagramSocket::send_gso(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to) {
#ifdef UDP_SEGMENT
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  // CMSG_FIRSTHDR reads these bytes as a cmsghdr, hence the alignment. CMSG_SPACE adds the header
  // and padding to the two-byte value.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr*>(to.data());
  mh.msg_namelen = static_cast<socklen_t>(to.size());
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&mh);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::sendmsg(socket_.native_handle(), &mh, MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(socket_.native_handle())) return true;  // dropped: loss
      continue;
    }
    // These errors concern the route or the queue at this moment, not offload support: the run
    // counts as lost and offload stays on.
    if (errno == ENOBUFS || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) return true;
    break;
  }
  // The kernel or the route cannot offload: one datagram each from now on.
  gso_ = false;
#else
  (void)bytes, (void)segment, (void)to;
  gso_ = false;
#endif
  return false;
}

// Sends without offload, up to 64 datagrams per system call. The headers point into iovs and the
// caller's bytes, so neither may move before the loop ends. send_segments cuts its runs so that
// they fit these arrays.
void UdpDatagramSocket::send_mmsg(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to) {
  std::array<mmsghdr, kMaxRunPackets> msgs{};
  std::array<iovec, kMaxRunPackets> iovs{};
  std::size_t count = 0;
  for (std::size_t off = 0; off < bytes.size() && count < kMaxRunPackets; off += segment, ++count) {
    iovs[count] = {const_cast<std::uint8_t*>(bytes.data() + off), std::min(segment, bytes.size() - off)};
    msghdr& mh = msgs[count].msg_hdr;
    mh.msg_name = const_cast<sockaddr*>(to.data());
    mh.msg_namelen = static_cast<socklen_t>(to.size());
    mh.msg_iov = &iovs[count];
    mh.msg_iovlen = 1;
  }
  std::size_t done = 0;
  int stalls = 0;
  // The kernel may take just the first few messages; the next call goes on behind them.
  while (done < count) {
    const int n = ::sendmmsg(socket_.native_handle(), msgs.data() + done, static_cast<unsigned>(count - done),
                             MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The counter covers the whole run, so a socket that stays full costs two waits, about 20
    // milliseconds. After that, a datagram that cannot go is skipped.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls++ < 2 &&
        wait_writable(socket_.native_handle()))
      continue;
    ++done;  // this one is lost; the rest may still go
  }
}

void UdpDatagramSocket::send_segments(std::span<const std::uint8_t> bytes, std::size_t segment, const Udp& to) {
  if (!socket_.is_open() || segment == 0 || bytes.empty()) return;
  // At most 64 datagrams and 64,000 bytes per call (the kernel's limits for one offloaded send).
  const std::size_t per_call = segment * std::max<std::size_t>(1, std::min(kMaxRunPackets, kTxRun / segment));
  // With segment 1,472, 64,000 / 1,472 gives 43 datagrams, so per_call is 63,296 bytes. With 500
  // the limit of 64 applies and it is 32,000. Being a multiple of segment, it leaves a short
  // datagram only at the very end. A segment above 64,000 goes one per call.
  while (!bytes.empty()) {
    const auto run = bytes.first(std::min(per_call, bytes.size()));
    bytes = bytes.subspan(run.size());
    // A lone datagram needs no cutting. If send_gso finds offload unusable, the same run goes
    // through send_mmsg at once and later runs start there.
    if (run.size() <= segment)
      send_to(run, to);
    else if (!gso_ || !send_gso(run, segment, to))
      send_mmsg(run, segment, to);
  }
}

// The error_code form keeps a closed socket from throwing; the result is then a default endpoint.
Udp UdpDatagramSocket::local_endpoint() const {
  std::error_code ec;
  return socket_.local_endpoint(ec);
}

void UdpDatagramSocket::start_receiving(std::weak_ptr<Endpoint> endpoint) {
  asio::co_spawn(socket_.get_executor(), receive_loop(std::move(endpoint)), asio::detached);
}

void UdpDatagramSocket::close() {
  std::error_code ec;
  socket_.close(ec);
}

asio::awaitable<void> UdpDatagramSocket::receive_loop(std::weak_ptr<Endpoint> endpoint) {
  // Keeps the socket object alive while the coroutine runs. The endpoint is held weakly and locked
  // for one round at a time, so waiting here does not keep it alive.
  auto self = shared_from_this();
  // Room for one coalesced run of datagrams.
  std::vector<std::uint8_t> buf(65536);
  std::error_code ec;
  // recvmsg must report EAGAIN on an empty queue, which ends a round, instead of blocking the
  // thread.
  socket_.non_blocking(true, ec);
  if (ec) co_return;
  const int fd = socket_.native_handle();
  for (;;) {
    // Waits until a datagram is queued, without taking it: asio looks at the
    // socket before it waits, so no wake-up is missed.
    Udp from;
    std::uint8_t probe[1];
    co_await socket_.async_receive_from(asio::buffer(probe), from, asio::socket_base::message_peek,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    auto ep = endpoint.lock();
    if (!ep) co_return;
    // While a burst lasts, connections queue themselves in deferred_ instead of flushing after
    // each packet, and end_burst flushes them once. Many packets are then answered together.
    Endpoint::Burst burst(*ep);
    // The bound returns to the wait after 64 reads, which gives other work on the executor a turn
    // under steady traffic.
    for (int reads = 0; reads < 64; ++reads) {
      sockaddr_storage ss{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr mh{};
      mh.msg_name = &ss;
      mh.msg_namelen = sizeof ss;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      const auto n = ::recvmsg(fd, &mh, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;  // an error queued for the socket (ICMP): the next datagram may be fine
      }
      // The datagram was larger than the buffer and its tail is gone, so the rest is useless.
      if (mh.msg_flags & MSG_TRUNC) continue;
      std::size_t segment = static_cast<std::size_t>(n);
#ifdef UDP_GRO
      // A coalesced read carries its datagram size in a control message; without one, the read is
      // a single datagram. 3,000 bytes with size 1,200 are delivered as 1,200, 1,200 and 600.
      for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm))
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int gso = 0;
          std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
          if (gso > 0) segment = static_cast<std::size_t>(gso);
        }
#endif
      // The length has to be set first, because the copy below takes its size from the endpoint.
      from.resize(std::min<std::size_t>(mh.msg_namelen, sizeof(sockaddr_storage)));
      std::memcpy(from.data(), &ss, from.size());
      const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
      // UDP allows a datagram without payload. The observer hears of it, but there is no packet to
      // pass on.
      if (got.empty()) {
        if (observer_) observer_(0);
        continue;
      }
      for (std::size_t off = 0; off < got.size(); off += segment) {
        const auto one = got.subspan(off, std::min(segment, got.size() - off));
        if (observer_) observer_(one.size());
        ep->on_packet(one, from);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Connection internals

struct Connection::Impl {
  // A plain back pointer suffices: the Connection owns this object, so it lives at least as long.
  Connection* self = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  // GnuTLS keeps the address of this member, so an Impl must stay where it was made. Connection
  // holds it through a unique_ptr for that.
  ngtcp2_crypto_conn_ref conn_ref{};
  bool server = false;
  TransportConfig transport;
  PeerCheck check;
  // While false, verify_peer accepts the peer unseen, which is the case for a server without
  // client_check. connect() sets it for clients.
  bool check_set = false;
  std::string server_name;
  std::vector<std::string> alpn;
  SockAddr local, remote;
  std::map<std::int64_t, StreamState> streams;
  std::deque<std::int64_t> incoming;
  std::deque<Bytes> dgram_in;
  std::size_t dgram_in_bytes = 0;
  std::deque<Bytes> dgram_out;
  std::size_t dgram_out_bytes = 0;
  std::uint64_t dgram_id = 0;
  // The connection's flow control: bytes used up so far, the highest offset granted to the peer,
  // and how far a grant should reach beyond the used bytes.
  std::uint64_t conn_consumed = 0;
  std::uint64_t conn_limit = 0;
  std::uint64_t conn_window = 0;
  // flush() begins its search behind this stream id; -1 lies before the first real one.
  std::int64_t last_served = -1;
  std::vector<Bytes> cids;
  std::vector<std::uint8_t> tx;  // packets on their way to the socket

  ~Impl() {
    // The connection goes first because it still refers to the session, and the session goes
    // before the credentials it was given. A session or credentials can exist only after tls()
    // succeeded, so its result needs no test.
    if (conn) ngtcp2_conn_del(conn);
    if (session) tls()->deinit(session);
    if (cred) tls()->certificate_free_credentials(cred);
  }

  // The result points at local and remote instead of copying them, so it must not outlive this
  // object.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local.ss);
    p.local.addrlen = local.len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote.ss);
    p.remote.addrlen = remote.len;
    return p;
  }

  // ngtcp2 0.12 always announces support for a greased fixed bit and greases
  // towards any peer that announced it. Packets of this endpoint must keep
  // the bit (a shared socket tells QUIC from other traffic by it), so the
  // peer's announcement is withdrawn as soon as it has been read.
  void keep_fixed_bit() {
    if (!conn) return;
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
    // The parameters are null until the peer's have arrived, so on_packet and flush repeat this
    // call. The cast writes into ngtcp2's own copy.
    if (rp && rp->grease_quic_bit) const_cast<ngtcp2_transport_params*>(rp)->grease_quic_bit = 0;
  }

  // Returns credit for bytes that were read or dropped. With window and limit at 1,000, using 300
  // makes desired 1,300 and grants 300 more. Had the window been lowered to 600, desired would be
  // 900, below the limit: nothing is granted until use catches up, because QUIC credit cannot be
  // taken back.
  void consumed(std::int64_t id, std::size_t n) {
    if (n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    conn_consumed += n;
    constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;
    std::uint64_t desired = std::min(conn_consumed + conn_window, kMaxVarint);
    if (desired > conn_limit) {
      ngtcp2_conn_extend_max_offset(conn, desired - conn_limit);
      conn_limit = desired;
    }
  }

  // --- callbacks ---
  static Impl* of(void* ud) { return static_cast<Impl*>(ud); }

  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                 size_t len, void* ud, void*) {
    Impl* im = of(ud);
    // Bit 1 of a stream id marks a unidirectional stream: 6 (binary 110) is one, 4 (binary 100) is
    // not.
    bool bidi = (id & 0x2) == 0;
    if (!bidi) {  // unidirectional streams carry nothing we use: take and drop
      im->consumed(id, len);
      return 0;
    }
    auto& st = im->streams[id];
    // Nobody will read a released stream, so its bytes are credited at once; kept uncredited, they
    // would use up the connection's window. Bytes for a reader are credited in read_some.
    if (st.released) {
      im->consumed(id, len);
    } else {
      st.recv.insert(st.recv.end(), data, data + len);
    }
    // The end can come with the last bytes or alone. read_some reports it after the buffer is
    // drained.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st.fin_recv = true;
    im->self->notify();
    return 0;
  }
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    Impl* im = of(ud);
    if ((id & 0x2) != 0) return 0;
    // operator[] creates the entry before the id is queued, since accept_bidi skips ids that have
    // none.
    im->streams[id];
    im->incoming.push_back(id);
    im->self->notify();
    return 0;
  }
  static int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    Impl* im = of(ud);
    auto it = im->streams.find(id);
    // ngtcp2 reports acknowledged data in stream order without gaps, so the end of this range is
    // the offset ack() expects. The notify lets a write_all waiting for room go on.
    if (it != im->streams.end()) it->second.send.ack(offset + len);
    im->self->notify();
    return 0;
  }
  static int on_stream_close(ngtcp2_conn* c, uint32_t, int64_t id, uint64_t, void* ud, void*) {
    Impl* im = of(ud);
    // ngtcp2 does not give stream credit back by itself: each stream the peer
    // opened and that is now gone lets it open one more.
    if (!ngtcp2_conn_is_local_stream(c, id)) {
      if ((id & 0x2) == 0)
        ngtcp2_conn_extend_max_streams_bidi(c, 1);
      else
        ngtcp2_conn_extend_max_streams_uni(c, 1);
    }
    auto it = im->streams.find(id);
    if (it != im->streams.end()) {
      it->second.quic_closed = true;
      it->second.write_dead = true;
      // Closed without a FIN, the data may be incomplete, so the reader has to get an error and
      // not a clean end.
      if (!it->second.fin_recv) it->second.reset_recv = true;
      if (it->second.released) im->streams.erase(it);
    }
    im->self->notify();
    return 0;
  }
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
    Impl* im = of(ud);
    auto it = im->streams.find(id);
    if (it != im->streams.end()) it->second.reset_recv = true;
    im->self->notify();
    return 0;
  }
  static int on_stop_sending(ngtcp2_conn* c, int64_t id, uint64_t code, void* ud, void*) {
    Impl* im = of(ud);
    auto it = im->streams.find(id);
    if (it != im->streams.end()) it->second.write_dead = true;
    // Answers the peer's request by resetting our sending side with the same code. write_dead
    // makes a waiting write_all throw.
    ngtcp2_conn_shutdown_stream_write(c, id, code);
    im->self->notify();
    return 0;
  }
  static int on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    Impl* im = of(ud);
    auto it = im->streams.find(id);
    if (it != im->streams.end()) it->second.blocked = false;
    // The flush is posted, not called: this runs inside ngtcp2, and writing packets here would
    // re-enter it.
    im->self->schedule_flush();
    return 0;
  }
  static int on_extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
    // open_bidi may be waiting for the stream credit that has just arrived.
    of(ud)->self->notify();
    return 0;
  }
  static int on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    Impl* im = of(ud);
    // QUIC has no flow control for datagrams, so one that would overfill the buffer is dropped
    // here, and no error is raised.
    if (im->dgram_in_bytes + len <= im->transport.datagram_receive_buffer) {
      im->dgram_in.emplace_back(data, data + len);
      im->dgram_in_bytes += len;
      im->self->notify();
    }
    return 0;
  }
  static int on_handshake_completed(ngtcp2_conn*, void* ud) {
    Impl* im = of(ud);
    Connection* c = im->self;
    gnutls_datum_t proto{};
    if (tls()->alpn_get_selected_protocol(im->session, &proto) == 0)
      c->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    // An empty list of our own accepts any outcome. Otherwise the error makes ngtcp2_conn_read_pkt
    // fail, and on_packet reports a failed handshake; handshake_done_ is still false at that
    // point.
    if (!im->alpn.empty() && std::find(im->alpn.begin(), im->alpn.end(), c->alpn_) == im->alpn.end())
      return NGTCP2_ERR_CALLBACK_FAILURE;  // no common application protocol
    unsigned int n = 0;
    // A peer without a certificate leaves n at 0 and the chain empty. The bytes are copied because
    // GnuTLS owns them.
    const gnutls_datum_t* certs = tls()->certificate_get_peers(im->session, &n);
    c->peer_chain_.clear();
    for (unsigned int i = 0; i < n; ++i) c->peer_chain_.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    c->handshake_done_ = true;
    c->notify();
    return 0;
  }
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    Impl* im = of(ud);
    fill_random(cid->data, cidlen);
    cid->datalen = cidlen;
    fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Bytes id(cid->data, cid->data + cidlen);
    // The id is registered before ngtcp2 announces it, so the first packet sent to it already
    // finds this connection.
    im->cids.push_back(id);
    if (auto ep = im->self->endpoint_.lock()) ep->register_cid(id, im->self->shared_from_this());
    return 0;
  }
  // The crypto helper holds the reference alone and asks here for the connection. Reading conn at
  // call time matters, because setup_tls runs before it exists.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

  // GnuTLS calls this during the handshake; 0 accepts, another value ends it. A pinned fingerprint
  // decides alone: the verifier is not asked, and names and dates play no part. Without a pin, the
  // verifier gets the whole chain and the server name.
  static int verify_peer(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(tls()->session_get_ptr(s));
    Impl* im = static_cast<Impl*>(ref->user_data);
    if (!im->check_set) return 0;
    unsigned int n = 0;
    const gnutls_datum_t* certs = tls()->certificate_get_peers(s, &n);
    // Once a check is set, a peer that shows no certificate is refused before pin or verifier is
    // looked at.
    if (!certs || n == 0) return GNUTLS_E_CERTIFICATE_ERROR;
    std::vector<Bytes> chain;
    for (unsigned int i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    if (im->check.pinned) {
      Fingerprint fp = certificate_fingerprint(chain.front());
      // all bytes compared before deciding
      return CRYPTO_memcmp(fp.data(), im->check.pinned->data(), fp.size()) == 0 ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (im->check.verifier) return im->check.verifier(chain, im->server_name) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    return GNUTLS_E_CERTIFICATE_ERROR;  // a check without a means refuses
  }

#ifdef TAVO_QUIC_PLAINTEXT_PACKETS
  // Only the fuzz harness's copy of this file has these: packets carry their
  // frames in the clear (the tag is zero bytes) and header protection masks
  // nothing, so generated frames reach the frame decoder and the stream code.
  // The TLS handshake inside the CRYPTO frames is still real.
  static int plaintext_encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx*,
                               const std::uint8_t* plaintext, std::size_t len, const std::uint8_t*, std::size_t,
                               const std::uint8_t*, std::size_t) {
    // memmove, since source and destination may be the same buffer.
    std::memmove(dest, plaintext, len);
    std::memset(dest + len, 0, aead->max_overhead);
    return 0;
  }
  static int plaintext_decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx*,
                               const std::uint8_t* ciphertext, std::size_t len, const std::uint8_t*, std::size_t,
                               const std::uint8_t*, std::size_t) {
    // The length without the tag is computed below and would wrap for input shorter than a tag.
    if (len < aead->max_overhead) return NGTCP2_ERR_DECRYPT;
    std::memmove(dest, ciphertext, len - aead->max_overhead);
    return 0;
  }
  static int clear_hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*,
                           const std::uint8_t*) {
    std::memset(dest, 0, NGTCP2_HP_MASKLEN);
    return 0;
  }
#endif

  // Only after setup_tls succeeded: the TLS libraries are loaded then.
  static ngtcp2_callbacks callbacks(bool server) {
    const Tls* t = tls();
    ngtcp2_callbacks cb{};
    // The roles start differently: a server derives its first keys from the client's Initial,
    // while a client begins the handshake and may have to answer a Retry.
    if (server) {
      cb.recv_client_initial = t->recv_client_initial_cb;
    } else {
      cb.client_initial = t->client_initial_cb;
      cb.recv_retry = t->recv_retry_cb;
    }
    cb.recv_crypto_data = t->recv_crypto_data_cb;
    cb.encrypt = t->encrypt_cb;
    cb.decrypt = t->decrypt_cb;
    cb.hp_mask = t->hp_mask_cb;
    cb.update_key = t->update_key_cb;
    cb.delete_crypto_aead_ctx = t->delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = t->delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = t->get_path_challenge_data_cb;
    cb.version_negotiation = t->version_negotiation_cb;
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.stream_stop_sending = on_stop_sending;
    cb.extend_max_local_streams_bidi = on_extend_streams;
    cb.extend_max_stream_data = on_extend_stream_data;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.recv_datagram = on_recv_datagram;
#ifdef TAVO_QUIC_PLAINTEXT_PACKETS
    // Assigned after the real functions, so that these replace them.
    cb.encrypt = plaintext_encrypt;
    cb.decrypt = plaintext_decrypt;
    cb.hp_mask = clear_hp_mask;
#endif
    return cb;
  }

  void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    ngtcp2_transport_params_default(&p);
    constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;
    // The clamped values are written back to transport, so the settings, parameters and
    // bookkeeping below agree. Larger ones could not be encoded.
    transport.connection_receive_window = std::min(transport.connection_receive_window, kMaxVarint);
    transport.stream_receive_window = std::min(transport.stream_receive_window, kMaxVarint);
    s.initial_ts = now_ts();
    // The count is in milliseconds and ngtcp2 takes nanoseconds: 333 becomes 333,000,000.
    s.initial_rtt = static_cast<ngtcp2_duration>(transport.initial_rtt.count()) * NGTCP2_MILLISECONDS;
    s.max_tx_udp_payload_size = transport.mtu_discovery_limit;
    s.max_window = transport.connection_receive_window;
    s.max_stream_window = transport.stream_receive_window;
    p.initial_max_stream_data_bidi_local = transport.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = transport.stream_receive_window;
    p.initial_max_stream_data_uni = transport.stream_receive_window;
    p.initial_max_data = transport.connection_receive_window;
    p.initial_max_streams_bidi = transport.max_streams_bidi;
    p.initial_max_streams_uni = transport.max_streams_uni;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(transport.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    // 0 tells the peer that no datagrams are accepted. The same flag makes max_datagram_size
    // return 0, so none are sent either.
    p.max_datagram_frame_size = transport.datagrams ? 65535 : 0;
    p.max_udp_payload_size = transport.max_udp_payload;
    p.grease_quic_bit = 0;  // every packet keeps the fixed bit
    p.active_connection_id_limit = 7;
    // consumed() must start from the limit the peer is told in initial_max_data.
    conn_window = transport.connection_receive_window;
    conn_limit = transport.connection_receive_window;
  }

  // Builds credentials and session in steps; once rv is non-zero the later steps are skipped and
  // its text goes to err. What exists by then stays in cred and session for the destructor to
  // free. Callers fill alpn and server_name beforehand, since both are read here.
  bool setup_tls(bool is_server, const std::optional<Identity>& identity, bool require_client_cert,
                 std::string& err) {
    const Tls* t = tls();
    if (!t) {
      err = "GnuTLS is not available";
      return false;
    }
    int rv = t->certificate_allocate_credentials(&cred);
    if (rv == 0 && identity) {
      gnutls_datum_t c{const_cast<unsigned char*>(identity->cert_der.data()),
                       static_cast<unsigned int>(identity->cert_der.size())};
      gnutls_datum_t k{const_cast<unsigned char*>(identity->key_der.data()),
                       static_cast<unsigned int>(identity->key_der.size())};
      // No password is given: the key is expected as unencrypted DER, the form make_self_signed
      // writes.
      rv = t->certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    }
    if (rv == 0) t->certificate_set_verify_function(cred, verify_peer);
    // QUIC omits the EndOfEarlyData message of TLS, hence the extra flag for both roles.
    if (rv == 0)
      rv = t->init(&session, is_server ? GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA
                                           : GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv == 0)
      rv = is_server ? t->configure_server_session(session)
                     : t->configure_client_session(session);
    // QUIC requires TLS 1.3 and forbids its middlebox compatibility mode, so the default
    // priorities are narrowed to that version and to the listed ciphers.
    if (rv == 0)
      rv = t->priority_set_direct(
          session,
          "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
          "+CHACHA20-POLY1305",
          nullptr);
    if (rv == 0) rv = t->credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    // The mandatory flag makes the handshake fail when the two sides share no protocol; an empty
    // list leaves the extension out.
    if (rv == 0 && !alpn.empty()) {
      std::vector<gnutls_datum_t> protos;
      for (auto& a : alpn)
        protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned int>(a.size())});
      rv = t->alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                     GNUTLS_ALPN_MANDATORY);
    }
    if (rv == 0 && !is_server && !server_name.empty())
      rv = t->server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    // A TLS client sends a certificate only when asked, so the client check depends on this
    // request.
    if (rv == 0 && is_server && require_client_cert) t->certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    if (rv != 0) {
      err = t->strerror(rv);
      return false;
    }
    conn_ref.get_conn = get_conn;
    conn_ref.user_data = this;
    // verify_peer and the crypto helper reach this object through the pointer, so it has to be in
    // place before the handshake starts.
    t->session_set_ptr(session, &conn_ref);
    return true;
  }
};

Connection::Connection(std::shared_ptr<Endpoint> ep, asio::any_io_executor ex)
    : endpoint_(ep), executor_(ex), impl_(std::make_unique<Impl>()), timer_(ex), wake_(ex) {
  impl_->self = this;
  // This timer serves as a signal. Its expiry is never reached, so a wait on it ends when notify()
  // cancels it.
  wake_.expires_at(asio::steady_timer::time_point::max());
}

Connection::~Connection() = default;

// Wakes the coroutines waiting at this moment and leaves no trace for later ones. Callers
// therefore test their condition, wait, and test it again in a loop.
void Connection::notify() { wake_.cancel(); }

asio::awaitable<void> Connection::wait() {
  std::error_code ec;
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A caller that gave up (a deadline raced against this operation) must not
  // be parked again: the cancellation signal does not repeat.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw std::system_error(make_error_code(asio::error::operation_aborted));
}

void Connection::schedule_flush() {
  // Requests made before the posted call runs are served by one flush.
  if (flush_pending_ || closed_) return;
  flush_pending_ = true;
  // The weak pointer keeps a pending flush from prolonging the connection's life. The flag is
  // cleared before flush(), so that flush() can post the next turn itself.
  asio::post(executor_, [w = weak_from_this()] {
    if (auto c = w.lock()) {
      c->flush_pending_ = false;
      c->flush();
    }
  });
}

// The first cause stands: a later failure finds closed_ set and changes nothing. send_close says
// whether the peer is told; it is false, for example, when the peer closed or the idle time ran
// out.
void Connection::fail(QuicError e, std::string detail, bool send_close) {
  if (closed_) return;
  Impl& im = *impl_;
  // In these periods a close was already sent or received, so another one has no use.
  if (send_close && im.conn && !ngtcp2_conn_is_in_closing_period(im.conn) &&
      !ngtcp2_conn_is_in_draining_period(im.conn)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // A TLS alert is passed on as the error code, which tells the peer why the handshake failed.
    if (e == QuicError::Handshake && ngtcp2_conn_get_tls_alert(im.conn))
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(im.conn),
                                                                  nullptr, 0);
    std::uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(im.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
    if (n > 0) {
      if (auto ep = endpoint_.lock()) {
        Udp to;
        std::memcpy(to.data(), &im.remote.ss, im.remote.len);
        ep->socket_->send_to(std::span(buf, static_cast<std::size_t>(n)), to);
      }
    }
  }
  error_ = e;
  detail_ = std::move(detail);
  finish_close();
}

void Connection::finish_close() {
  closed_ = true;
  std::error_code ec;
  timer_.cancel();
  // Coroutines woken below must find a reason to stop. A reader still gets the buffered bytes
  // first, then the end if the FIN had arrived, else the error.
  for (auto& [id, st] : impl_->streams) {
    st.write_dead = true;
    if (!st.fin_recv) st.reset_recv = true;
  }
  notify();
  if (auto ep = endpoint_.lock()) {
    auto self = shared_from_this();
    // Posted because this may run inside on_packet or flush, where dropping the last reference
    // would destroy the connection during its own call. self keeps it alive until the entries are
    // removed.
    asio::post(executor_, [ep, self] { ep->unregister(self.get()); });
  }
}

void Connection::close(std::uint64_t app_code, const std::string& reason) {
  if (closed_) return;
  Impl& im = *impl_;
  if (im.conn && !ngtcp2_conn_is_in_closing_period(im.conn) && !ngtcp2_conn_is_in_draining_period(im.conn)) {
    // Unlike fail(), this sends an application error, so the peer receives app_code and reason as
    // given.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, app_code,
                                                        reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());
    std::uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(im.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
    if (n > 0) {
      if (auto ep = endpoint_.lock()) {
        Udp to;
        std::memcpy(to.data(), &im.remote.ss, im.remote.len);
        ep->socket_->send_to(std::span(buf, static_cast<std::size_t>(n)), to);
      }
    }
  }
  error_ = QuicError::Closed;
  detail_ = reason;
  finish_close();
}

asio::awaitable<void> Connection::wait_closed() {
  while (!closed_) co_await wait();
}

void Connection::arm_timer() {
  if (closed_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(impl_->conn);
  ngtcp2_tstamp now = now_ts();
  // An expiry in the past gives 0 and the timer fires at once; the bare unsigned difference would
  // wrap to a huge delay.
  auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  // UINT64_MAX means that ngtcp2 has nothing scheduled.
  if (expiry == UINT64_MAX) delay = std::chrono::hours(24);
  // Setting a new expiry cancels the previous wait. Its handler receives an error and returns, so
  // a single wait stays in force.
  timer_.expires_after(delay);
  timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto c = w.lock();
    if (!c || c->closed_) return;
    int rv = ngtcp2_conn_handle_expiry(c->impl_->conn, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      // QUIC ends an idle connection silently, so no close packet is sent.
      c->fail(QuicError::IdleTimeout, "idle timeout", false);
      return;
    }
    if (rv != 0) {
      c->fail(QuicError::Transport, ngtcp2_strerror(rv), true);
      return;
    }
    // Handling the expiry only updates ngtcp2's state. Packets that became due, such as
    // retransmissions, are written by flush(), which also arms the timer again.
    c->flush();
  });
}

void Connection::on_packet(std::span<const std::uint8_t> pkt, const Udp& from) {
  if (closed_) return;
  Impl& im = *impl_;
  im.remote = SockAddr::from(from);
  ngtcp2_path path = im.path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(im.conn, &path, &pi, pkt.data(), pkt.size(), now_ts());
  im.keep_fixed_bit();
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_conn_get_connection_close_error(im.conn, &ccerr);
      std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
      // Before the handshake is done, a close by the peer means that no connection came about, so
      // it counts as a failed handshake.
      fail(handshake_done_ ? QuicError::PeerClosed : QuicError::Handshake, reason, false);
    } else if (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE) {
      fail(QuicError::Handshake, std::string("tls alert ") + std::to_string(ngtcp2_conn_get_tls_alert(im.conn)), true);
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      // ngtcp2 asks here for the connection to be dropped without a closing packet.
      fail(QuicError::Transport, ngtcp2_strerror(rv), false);
    } else {
      fail(handshake_done_ ? QuicError::Transport : QuicError::Handshake, ngtcp2_strerror(rv), true);
    }
    return;
  }
  auto ep = endpoint_.lock();
  if (ep && ep->in_burst_) {
    // The flag puts a connection into the list once, however many packets the burst brings it.
    if (!flush_deferred_) {
      flush_deferred_ = true;
      ep->deferred_.push_back(shared_from_this());
    }
    return;
  }
  flush();
}

// Writes datagrams, then stream data, until nothing is left, congestion control stops it or the
// budget is spent. It has work even with empty queues, since acknowledgements, handshake data and
// new flow control limits leave through it too.
void Connection::flush() {
  if (closed_) return;
  Impl& im = *impl_;
  auto ep = endpoint_.lock();
  if (!ep) return;
  im.keep_fixed_bit();
  Udp to;
  std::memcpy(to.data(), &im.remote.ss, im.remote.len);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  // ngtcp2's limit can grow with path MTU discovery; the cap keeps a packet within the space that
  // room() reserves.
  const std::size_t max_pkt = std::min<std::size_t>(kMaxPacket, ngtcp2_conn_get_max_tx_udp_payload_size(im.conn));
  int budget = 2000;  // packets per turn; the rest follows in the next turn

  // Packets are written end to end and go out as runs of equal size (a
  // shorter one ends its run) in one call to the socket.
  if (im.tx.empty()) im.tx.resize(kTxRun);
  // used counts the bytes of the current run, seg is the size of its first packet, count the
  // number of packets.
  std::size_t used = 0, seg = 0, count = 0;
  auto emit = [&] {
    if (used > 0) {
      const std::span<const std::uint8_t> run(im.tx.data(), used);
      if (count == 1)
        ep->socket_->send_to(run, to);
      else
        ep->socket_->send_segments(run, seg, to);
    }
    used = seg = count = 0;
  };
  auto room = [&] {
    // A packet of full size must fit behind used, and a run may hold 64 at most. Otherwise the run
    // leaves first and writing restarts at the front of tx.
    if (im.tx.size() - used < max_pkt || count == kMaxRunPackets) emit();
    return im.tx.data() + used;
  };
  auto take = [&](std::size_t n) {
    // A run is cut by one size, so a longer packet cannot join it. After packets of 1,200 bytes,
    // one of 1,452 already lies behind them in tx: the run is sent, the packet moves to the front
    // and seg becomes 1,452.
    if (count > 0 && n > seg) {  // longer than the run's packets: it starts a run of its own
      const std::size_t at = used;
      emit();
      std::memmove(im.tx.data(), im.tx.data() + at, n);
    }
    if (count == 0) seg = n;
    used += n;
    ++count;
    if (n < seg) emit();
  };

  // datagrams first: they are the time-critical traffic
  while (handshake_done_ && !im.dgram_out.empty() && budget > 0) {
    ngtcp2_vec v{im.dgram_out.front().data(), im.dgram_out.front().size()};
    int accepted = 0;
    std::uint8_t* buf = room();
    auto n = ngtcp2_conn_writev_datagram(im.conn, &ps.path, &pi, buf, max_pkt, &accepted, 0, im.dgram_id, &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // cannot fit: drop it
        im.dgram_out_bytes -= im.dgram_out.front().size();
        im.dgram_out.pop_front();
        continue;
      }
      // Packets already written count as sent for ngtcp2, so they leave before the closing packet.
      emit();
      fail(QuicError::Transport, ngtcp2_strerror(static_cast<int>(n)), true);
      return;
    }
    // A packet can be written without taking the datagram, if other frames filled it. The datagram
    // then stays at the front for the next round.
    if (accepted) {
      ++im.dgram_id;
      im.dgram_out_bytes -= im.dgram_out.front().size();
      im.dgram_out.pop_front();
    }
    // Nothing may be sent for now. The datagrams stay queued, and the stream loop below still gets
    // its turn.
    if (n == 0) break;
    take(static_cast<std::size_t>(n));
    --budget;
  }

  while (budget-- > 0) {
    // next stream with something to send, round robin
    std::int64_t sid = -1;
    StreamState* st = nullptr;
    auto pick = [&](auto begin, auto end) {
      for (auto it = begin; it != end; ++it) {
        auto& s = it->second;
        if (s.write_dead || s.blocked || s.quic_closed) continue;
        if (s.send.unsent() || (s.fin_req && !s.fin_sent)) {
          sid = it->first;
          st = &s;
          return true;
        }
      }
      return false;
    };
    // Searches behind the last served id, then wraps round. With streams 0, 4 and 8 waiting and 4
    // served last, the order is 8, 0, 4. Before the handshake is done no stream is picked, and the
    // write below, with id -1, produces handshake and control frames.
    if (handshake_done_ && !pick(im.streams.upper_bound(im.last_served), im.streams.end()))
      pick(im.streams.begin(), im.streams.upper_bound(im.last_served));
    ngtcp2_vec v[16];
    int nv = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (st) {
      nv = st->send.vecs(v, 16);
      std::uint64_t offered = 0;
      for (int i = 0; i < nv; ++i) offered += v[i].len;
      // The FIN may go along only if the offered bytes reach the end of the data. Sixteen full
      // chunks are 262,144 bytes; with more queued, it waits for a later packet. With nothing
      // unsent, offered is 0 and the FIN goes alone.
      if (st->fin_req && st->send.sent + offered == st->send.end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      im.last_served = sid;
    }
    // Remains -1 if the packet took no stream frame, whereas 0 is a real result for a FIN without
    // data.
    ngtcp2_ssize ndatalen = -1;
    std::uint8_t* buf = room();
    auto n = ngtcp2_conn_writev_stream(im.conn, &ps.path, &pi, buf, max_pkt, &ndatalen, flags, sid, v, nv, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
        // Only this stream is stuck. Marking it lets the next round pick another, or none and
        // still write control frames.
        st->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && st) {
        st->write_dead = true;
        continue;
      }
      emit();
      fail(QuicError::Transport, ngtcp2_strerror(static_cast<int>(n)), true);
      return;
    }
    if (st && ndatalen >= 0) {
      st->send.sent += static_cast<std::uint64_t>(ndatalen);
      // ngtcp2 may take fewer bytes than offered and then leaves the FIN out, so the end counts as
      // sent only when sent has reached it.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->send.sent == st->send.end) st->fin_sent = true;
      notify();
    }
    if (n == 0) {
      if (st && ndatalen < 0) {
        // congestion or connection-level flow control: try again after the next event
      }
      break;
    }
    take(static_cast<std::size_t>(n));
  }
  emit();
  if (budget <= 0) schedule_flush();
  // What was just sent changes when loss detection or a keepalive is due next.
  arm_timer();
}

asio::awaitable<OpenResult> Connection::open_bidi() {
  for (;;) {
    if (closed_) co_return OpenResult{nullptr, error_ == QuicError::None ? QuicError::Closed : error_};
    // Stream credit comes from the peer. When it is used up the caller waits, and
    // on_extend_streams wakes it.
    if (handshake_done_ && ngtcp2_conn_get_streams_bidi_left(impl_->conn) > 0) {
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
      if (rv == 0) {
        // The entry must exist before the handle does: the Stream methods look it up by id, and
        // read_some treats a missing one as a reset.
        impl_->streams[id].local = true;
        co_return OpenResult{std::unique_ptr<Stream>(new Stream(shared_from_this(), id)), QuicError::None};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return OpenResult{nullptr, QuicError::Transport};
    }
    co_await wait();
  }
}

asio::awaitable<std::unique_ptr<Stream>> Connection::accept_bidi() {
  for (;;) {
    // Queued streams are handed out even after a close, so data that had arrived can still be
    // read. Ids whose entry is gone are skipped.
    while (!impl_->incoming.empty()) {
      std::int64_t id = impl_->incoming.front();
      impl_->incoming.pop_front();
      if (impl_->streams.count(id)) co_return std::unique_ptr<Stream>(new Stream(shared_from_this(), id));
    }
    if (closed_) co_return nullptr;
    co_await wait();
  }
}

std::size_t Connection::max_datagram_size() const {
  if (closed_ || !handshake_done_ || !impl_->transport.datagrams) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  std::size_t pkt = ngtcp2_conn_get_max_tx_udp_payload_size(impl_->conn);
  // short header (1 + cid), packet number (up to 4), AEAD tag, frame type and length
  std::size_t overhead = 1 + kCidLen + 4 + 16 + 1 + 8;
  // The overhead is 1 + 18 + 4 + 16 + 1 + 8 = 48 bytes, so a packet size of 1,452 leaves 1,404. A
  // packet size below the overhead gives 0.
  std::size_t room = pkt > overhead ? pkt - overhead : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, rp->max_datagram_frame_size - 1 - 8));
}

QuicError Connection::send_datagram(std::span<const std::uint8_t> bytes) {
  if (closed_) return error_ == QuicError::None ? QuicError::Closed : error_;
  std::size_t max = max_datagram_size();
  // The size is also 0 before the handshake is done, so a datagram offered too early gets this
  // same error.
  if (max == 0) return QuicError::DatagramsUnsupported;
  if (bytes.size() > max) return QuicError::DatagramTooLarge;
  // A full queue is left to the caller: this neither waits nor drops older datagrams.
  if (impl_->dgram_out_bytes + bytes.size() > impl_->transport.datagram_send_buffer) return QuicError::QueueFull;
  impl_->dgram_out.emplace_back(bytes.begin(), bytes.end());
  impl_->dgram_out_bytes += bytes.size();
  schedule_flush();
  return QuicError::None;
}

asio::awaitable<std::optional<Bytes>> Connection::receive_datagram() {
  for (;;) {
    // Datagrams received before a close are handed out first; nullopt follows once the queue is
    // empty.
    if (!impl_->dgram_in.empty()) {
      Bytes d = std::move(impl_->dgram_in.front());
      impl_->dgram_in.pop_front();
      impl_->dgram_in_bytes -= d.size();
      co_return d;
    }
    if (closed_) co_return std::nullopt;
    co_await wait();
  }
}

// A larger window raises the peer's limit at once. A smaller one withdraws nothing and only delays
// the next grants in consumed(). On a closed connection the value is merely stored.
void Connection::set_receive_window(std::uint64_t bytes) {
  constexpr std::uint64_t kMaxVarint = (1ull << 62) - 1;
  Impl& im = *impl_;
  im.conn_window = std::min(bytes, kMaxVarint);
  if (closed_ || !im.conn) return;
  std::uint64_t desired = std::min(im.conn_consumed + im.conn_window, kMaxVarint);
  if (desired > im.conn_limit) {
    ngtcp2_conn_extend_max_offset(im.conn, desired - im.conn_limit);
    im.conn_limit = desired;
    schedule_flush();
  }
}

// ---------------------------------------------------------------------------
// Stream

Stream::~Stream() {
  // While ngtcp2 still knows the stream, its callbacks look up the entry, so it is only marked
  // here and on_stream_close erases it later. Otherwise it goes now.
  auto& im = *conn_->impl_;
  auto it = im.streams.find(id_);
  if (it == im.streams.end()) return;
  auto& st = it->second;
  st.released = true;
  if (!conn_->closed_ && !st.quic_closed) {
    std::size_t pending = st.buffered();
    // Unread bytes still occupy the connection's window. Without this credit, each stream dropped
    // early would shrink it for good.
    if (pending) im.consumed(id_, pending);
    st.recv.clear();
    st.recv_off = 0;
    // If our end was requested and the peer's has arrived, the stream finishes by itself and
    // queued bytes still go out. In the other cases both directions are shut down with code 0.
    if (!(st.fin_sent || st.fin_req) || !st.fin_recv) ngtcp2_conn_shutdown_stream(im.conn, id_, 0);
    conn_->schedule_flush();
  } else {
    im.streams.erase(it);
  }
}

asio::any_io_executor Stream::get_executor() { return conn_->get_executor(); }

// The order of the tests matters: buffered bytes, then the clean end as 0, then the error, so a
// reset does not hide data that had arrived. The entry is looked up again after a wait, because it
// may have gone in the meantime.
asio::awaitable<std::size_t> Stream::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    auto& im = *conn_->impl_;
    auto it = im.streams.find(id_);
    if (it == im.streams.end()) throw std::system_error(make_error_code(QuicError::StreamReset));
    auto& st = it->second;
    if (st.buffered() > 0 && !buf.empty()) {
      std::size_t n = std::min(buf.size(), st.buffered());
      std::memcpy(buf.data(), st.recv.data() + st.recv_off, n);
      st.recv_off += n;
      if (st.recv_off == st.recv.size()) {
        st.recv.clear();
        st.recv_off = 0;
      } else if (st.recv_off > 65536 && st.recv_off * 2 > st.recv.size()) {
        // Erasing moves the unread rest, so it waits until more than 65,536 bytes and over half of
        // the vector are used. It happens at 80,000 read of 150,000, but not at 80,000 of 200,000.
        st.recv.erase(st.recv.begin(), st.recv.begin() + static_cast<std::ptrdiff_t>(st.recv_off));
        st.recv_off = 0;
      }
      if (!conn_->closed_) {
        // Credit follows the application's reading, so a slow reader holds the peer back. The
        // flush sends the new limits.
        im.consumed(id_, n);
        conn_->schedule_flush();
      }
      co_return n;
    }
    if (st.fin_recv) co_return 0;
    if (st.reset_recv) {
      throw std::system_error(make_error_code(conn_->closed_ && conn_->error_ != QuicError::None ? conn_->error_
                                                                                                  : QuicError::StreamReset));
    }
    // Waiting for data would be pointless without space for it; an end or a reset has been
    // reported before this.
    if (buf.empty()) co_return 0;
    co_await conn_->wait();
  }
}

// Returns when the last byte is in the send buffer, not when it is sent or acknowledged. With a
// limit of 100, 70 bytes unacknowledged and 50 to write, 30 go in and the rest waits for on_acked.
// The caller's bytes must stay valid until then, and after an exception part of them may be
// queued.
asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto& im = *conn_->impl_;
    auto it = im.streams.find(id_);
    if (it == im.streams.end() || conn_->closed_)
      throw std::system_error(make_error_code(conn_->closed_ ? conn_->error_ : QuicError::StreamReset));
    auto& st = it->second;
    // Writing after shutdown_write is refused too, because the FIN marks the end of the bytes
    // queued before it.
    if (st.write_dead || st.fin_req) throw std::system_error(make_error_code(QuicError::StreamReset));
    std::uint64_t room_total = im.transport.stream_send_buffer;
    std::uint64_t used = st.send.unacked();
    if (used < room_total) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room_total - used, buf.size()));
      st.send.append(buf.first(n));
      buf = buf.subspan(n);
      conn_->schedule_flush();
      continue;
    }
    co_await conn_->wait();
  }
}

asio::awaitable<void> Stream::shutdown_write() {
  auto& im = *conn_->impl_;
  auto it = im.streams.find(id_);
  if (it == im.streams.end() || conn_->closed_) co_return;
  // Only records the wish. flush() attaches the FIN behind the last queued byte, so what was
  // written before is still sent.
  it->second.fin_req = true;
  conn_->schedule_flush();
  co_return;
}

// Ends both directions at once, where shutdown_write lets queued data go out first. A waiting
// reader or writer is woken and sees the flags; the entry stays for the destructor or
// on_stream_close.
void Stream::close() noexcept {
  auto& im = *conn_->impl_;
  auto it = im.streams.find(id_);
  if (it == im.streams.end() || conn_->closed_) return;
  it->second.write_dead = true;
  it->second.reset_recv = true;
  if (!it->second.quic_closed) ngtcp2_conn_shutdown_stream(im.conn, id_, 0);
  conn_->schedule_flush();
  conn_->notify();
}

// ---------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket)
    : executor_(ex), socket_(std::move(socket)), wake_(ex) {
  // A signal like the one in Connection: incoming_ready and close cancel it to wake accept().
  wake_.expires_at(asio::steady_timer::time_point::max());
}

Endpoint::~Endpoint() = default;

std::shared_ptr<Endpoint> Endpoint::create(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket) {
  return std::shared_ptr<Endpoint>(new Endpoint(ex, std::move(socket)));
}

void Endpoint::set_server_config(std::optional<ServerConfig> config) { server_ = std::move(config); }

// The map holds weak references, while live_ owns the connections. An id registered twice leads to
// the later one.
void Endpoint::register_cid(const Bytes& cid, const std::shared_ptr<Connection>& c) { by_cid_[cid] = c; }

void Endpoint::unregister(Connection* c) {
  // A connection can have several ids here, so the whole map is walked. Entries of connections
  // that no longer exist go as well.
  for (auto it = by_cid_.begin(); it != by_cid_.end();) {
    auto sp = it->second.lock();
    if (!sp || sp.get() == c)
      it = by_cid_.erase(it);
    else
      ++it;
  }
  // This may drop the last reference, which is why finish_close holds its own across the call.
  std::erase_if(live_, [c](const auto& p) { return p.get() == c; });
}

void Endpoint::end_burst() {
  // Cleared before the loop, so that packets arriving after the burst flush directly again.
  in_burst_ = false;
  // Flushing sends only; it adds nobody to the list.
  for (std::size_t i = 0; i < deferred_.size(); ++i) {
    deferred_[i]->flush_deferred_ = false;
    deferred_[i]->flush();
  }
  deferred_.clear();
}

void Endpoint::incoming_ready(std::shared_ptr<Connection> c) {
  incoming_.push_back(std::move(c));
  wake_.cancel();
}

asio::awaitable<ConnectResult> Endpoint::connect(const Udp& remote, ClientConfig config) {
  ConnectResult res;
  if (closed_) {
    res.error = QuicError::Closed;
    co_return res;
  }
  auto c = std::shared_ptr<Connection>(new Connection(shared_from_this(), executor_));
  auto& im = *c->impl_;
  im.transport = config.transport;
  im.server_name = config.server_name;
  im.alpn = config.alpn;
  im.check = config.peer;
  // Set even if the config names neither pin nor verifier: verify_peer then refuses, and the
  // connect fails instead of accepting whichever server answers.
  im.check_set = true;
  im.local = SockAddr::from(socket_->local_endpoint());
  im.remote = SockAddr::from(remote);
  c->remote_ = remote;
  std::string err;
  // Has to come before callbacks(), which reads the loaded function table. An early return
  // destroys the connection, since nothing else owns it yet.
  if (!im.setup_tls(false, config.identity, false, err)) {
    res.error = QuicError::Config;
    res.detail = err;
    co_return res;
  }
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  // QUIC has the client invent the first destination id; the server's own id replaces it later.
  // scid is the one the server writes to us, so that one is registered.
  fill_random(dcid.data, kCidLen);
  fill_random(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  im.fill_settings(settings, params);
  ngtcp2_callbacks cb = Connection::Impl::callbacks(false);
  ngtcp2_path path = im.path();
  int rv = ngtcp2_conn_client_new(&im.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                  nullptr, &im);
  if (rv != 0) {
    res.error = QuicError::Connecting;
    res.detail = ngtcp2_strerror(rv);
    co_return res;
  }
  // The crypto callbacks drive the handshake through this session, so it is attached before the
  // first packet is written.
  ngtcp2_conn_set_tls_native_handle(im.conn, im.session);
  if (config.transport.keepalive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        im.conn, static_cast<ngtcp2_duration>(config.transport.keepalive.count()) * NGTCP2_MILLISECONDS);
  Bytes sc(scid.data, scid.data + kCidLen);
  im.cids.push_back(sc);
  register_cid(sc, c);
  live_.push_back(c);
  // Sends the first handshake packet and arms the timer; without it the wait below would have
  // nothing to wait for.
  c->flush();
  try {
    while (!c->handshake_done_ && !c->closed_) co_await c->wait();
  } catch (...) {
    c->close(0, "connect abandoned");  // nothing half-open stays behind
    throw;
  }
  if (c->closed_) {
    // At this stage a timeout or a close by the peer is a failed handshake to the caller. The
    // detail text keeps the cause.
    res.error = c->error_ == QuicError::IdleTimeout ? QuicError::Handshake : c->error_;
    if (res.error == QuicError::PeerClosed) res.error = QuicError::Handshake;
    res.detail = c->detail_;
    co_return res;
  }
  res.connection = c;
  co_return res;
}

asio::awaitable<std::shared_ptr<Connection>> Endpoint::accept() {
  for (;;) {
    while (!incoming_.empty()) {
      auto c = std::move(incoming_.front());
      incoming_.pop_front();
      // A connection can close while it waits in the queue; such a one is passed over.
      if (!c->closed_) co_return c;
    }
    if (closed_) co_return nullptr;
    std::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw std::system_error(make_error_code(asio::error::operation_aborted));
  }
}

void Endpoint::on_packet(std::span<const std::uint8_t> pkt, const Udp& from) {
  if (closed_ || pkt.empty()) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kCidLen);
  if (rv != 0) return;  // unknown version or garbage
  const std::span<const std::uint8_t> dcid(vc.dcid, vc.dcidlen);
  auto it = by_cid_.find(dcid);
  if (it != by_cid_.end()) {
    if (auto c = it->second.lock()) {
      // Comparing the state before and after queues a server connection for accept() exactly at
      // the packet that completes its handshake.
      bool was_done = c->handshake_done_;
      c->on_packet(pkt, from);
      if (!was_done && c->handshake_done_ && c->impl_->server) incoming_ready(c);
      return;
    }
  }
  // An unknown id can only mean a new connection, which needs a server configuration.
  // ngtcp2_accept then refuses packets that cannot open one.
  if (!server_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
  const ServerConfig& sc = *server_;
  auto c = std::shared_ptr<Connection>(new Connection(shared_from_this(), executor_));
  auto& im = *c->impl_;
  im.server = true;
  im.transport = sc.transport;
  im.alpn = sc.alpn;
  // Without a client check, check_set stays false and setup_tls asks for no certificate.
  if (sc.client_check) {
    im.check = *sc.client_check;
    im.check_set = true;
  }
  im.local = SockAddr::from(socket_->local_endpoint());
  im.remote = SockAddr::from(from);
  c->remote_ = from;
  std::string err;
  if (!im.setup_tls(true, sc.identity, sc.client_check.has_value(), err)) return;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  fill_random(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  im.fill_settings(settings, params);
  // QUIC has the server repeat the destination id of the client's first packet in its parameters.
  // The client compares it and gives up on a mismatch.
  params.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = Connection::Impl::callbacks(true);
  ngtcp2_path path = im.path();
  if (ngtcp2_conn_server_new(&im.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, &im) != 0)
    return;
  ngtcp2_conn_set_tls_native_handle(im.conn, im.session);
  if (sc.transport.keepalive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        im.conn, static_cast<ngtcp2_duration>(sc.transport.keepalive.count()) * NGTCP2_MILLISECONDS);
  Bytes s(scid.data, scid.data + kCidLen);
  im.cids.push_back(s);
  register_cid(s, c);
  register_cid(Bytes(dcid.begin(), dcid.end()), c);  // the client keeps using it until it learns ours
  live_.push_back(c);
  // The packet that opened the connection is also its first input. It is fed after registration,
  // so that the connection has an owner and its ids when replies go out.
  c->on_packet(pkt, from);
  // If this first packet already completed the handshake, the lookup branch above would not see
  // the change.
  if (c->handshake_done_) incoming_ready(c);
}

void Endpoint::close() {
  // Set first, so that packets, connect() and accept() are turned away from here on.
  closed_ = true;
  // The copy keeps the connections alive, and the loop valid, whatever happens to live_ during the
  // close calls.
  auto live = live_;
  for (auto& c : live) c->close(0, "endpoint closed");
  live_.clear();
  by_cid_.clear();
  wake_.cancel();
}

}  // namespace tavo::quic
