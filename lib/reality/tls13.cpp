/*
 * Implements the client side of TLS 1.3 as a state machine over memory buffers, with no I/O of its
 * own. start() queues a ClientHello shaped like a browser's; after that the caller passes received
 * bytes to feed() and sends whatever take_output() returns. Input goes from records to decrypted
 * content to whole handshake messages, and state_ decides which message is acceptable next. The
 * raw transcript links the steps, because keys, the signature check and both Finished values are
 * computed from it, so the moment at which a message is added matters. Errors go through fail(),
 * which makes the client permanently unusable.
 */
#include "lib/reality/tls13.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace tavo::reality {

namespace {

constexpr std::size_t kMaxPlain = 16384;
// An encrypted record may be up to 256 bytes longer than its content, for the type byte, padding
// and tag. feed() therefore accepts lengths up to 16640, and handle_record checks the 16384 limit
// again after decryption.
constexpr std::size_t kMaxCipher = kMaxPlain + 256;
// Bounds both the announced length of a handshake message and the announced unpacked size of a
// compressed certificate, so a peer can't make the client buffer or allocate without limit.
constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;

// Handshake message types
constexpr std::uint8_t kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4, kEncryptedExtensions = 8,
                       kCertificate = 11, kCertificateRequest = 13, kCertificateVerify = 15, kFinished = 20,
                       kKeyUpdate = 24, kCompressedCertificate = 25;

// Alerts
constexpr std::uint8_t kAlertCloseNotify = 0, kAlertUnexpected = 10, kAlertBadMac = 20, kAlertOverflow = 22,
                       kAlertHandshakeFailure = 40, kAlertBadCertificate = 42, kAlertIllegalParameter = 47,
                       kAlertDecodeError = 50, kAlertDecryptError = 51, kAlertInternal = 80, kAlertUserCanceled = 90;

const std::uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                     0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                     0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Bounds-checked reader.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }
  bool empty() const { return b_.empty(); }
  std::size_t left() const { return b_.size(); }
  // Reads an n-byte big-endian number, so the bytes 03 04 give 0x0304. Failure is sticky: once a
  // read runs short, later reads return zero or an empty span, which lets a parser read a run of
  // fields and test ok() once at the end. The result has 32 bits, so n may be at most 4.
  std::uint32_t u(int n) {
    if (!ok_ || b_.size() < static_cast<std::size_t>(n)) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b_[i];
    b_ = b_.subspan(n);
    return v;
  }
  // The returned span points into the caller's buffer and is valid only as long as that buffer is.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!ok_ || b_.size() < n) {
      ok_ = false;
      return {};
    }
    auto r = b_.first(n);
    b_ = b_.subspan(n);
    return r;
  }
  // Reads a length prefix and then that many bytes. If the prefix itself is cut off, u() has
  // already cleared ok_, so the result is empty and the failure is kept.
  std::span<const std::uint8_t> vec(int len_bytes) { return bytes(u(len_bytes)); }

 private:
  std::span<const std::uint8_t> b_;
  bool ok_ = true;
};

// Builds messages whose lengths are known only afterwards: open() reserves the length field and
// close() fills it in. Blocks nest, and an inner block must be closed before anything that belongs
// only to the outer one is written.
class Writer {
 public:
  std::vector<std::uint8_t> b;
  void u8(std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) { u8(v >> 8), u8(v); }
  void u24(std::uint32_t v) { u8(v >> 16), u8(v >> 8), u8(v); }
  void raw(std::span<const std::uint8_t> d) { b.insert(b.end(), d.begin(), d.end()); }
  void raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
  // Length-prefixed block: returns the position to patch.
  std::size_t open(int len_bytes) {
    // An offset is returned rather than a pointer, because later writes may reallocate the vector.
    std::size_t at = b.size();
    b.resize(b.size() + len_bytes);
    return at;
  }
  void close(std::size_t at, int len_bytes) {
    // The length covers everything written after the field itself. With the field at 10, two
    // length bytes and a buffer size of 17, the block holds 17 - 10 - 2 = 5 bytes and 00 05 is
    // stored.
    std::size_t len = b.size() - at - len_bytes;
    for (int i = 0; i < len_bytes; ++i) b[at + i] = static_cast<std::uint8_t>(len >> (8 * (len_bytes - 1 - i)));
  }
};

// Maps a random byte to one of the sixteen reserved GREASE values, which servers must ignore. Only
// the low four bits count: 0x73 gives the byte 0x3a and so 0x3a3a.
std::uint16_t grease(std::uint8_t r) {
  std::uint8_t n = static_cast<std::uint8_t>(((r & 0x0f) << 4) | 0x0a);
  return static_cast<std::uint16_t>((n << 8) | n);
}

}  // namespace

std::optional<HelloShape> parse_hello_shape(std::string_view name) {
  if (name == "chrome") return HelloShape::Chrome;
  if (name == "firefox") return HelloShape::Firefox;
  return std::nullopt;
}

const char* tls_error_text(TlsError e) {
  switch (e) {
    case TlsError::None: return "no error";
    case TlsError::Decode: return "malformed tls message";
    case TlsError::UnexpectedMessage: return "unexpected tls message";
    case TlsError::Unsupported: return "server chose parameters that were not offered";
    case TlsError::HelloRetry: return "server asked for a hello retry";
    case TlsError::BadRecordMac: return "tls record failed authentication";
    case TlsError::RecordOverflow: return "tls record too large";
    case TlsError::CertificateRejected: return "server certificate rejected";
    case TlsError::BadSignature: return "server handshake signature invalid";
    case TlsError::BadFinished: return "server finished message invalid";
    case TlsError::AlertReceived: return "received fatal tls alert";
    case TlsError::Internal: return "internal tls error";
    case TlsError::Closed: return "tls connection closed";
  }
  return "unknown";
}

const char* alert_text(std::uint8_t a) {
  switch (a) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 80: return "internal_error";
    case 90: return "user_canceled";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
  }
  return "unknown alert";
}

TlsClient::TlsClient(TlsClientConfig config) : cfg_(std::move(config)) {}
TlsClient::~TlsClient() = default;

// Records the first error and keeps it; later calls return that one unchanged. Unread application
// data and queued writes are dropped, but out_ is kept so that the alert can still be sent. An
// alert of 0 suppresses sending, and an alert received from the peer is not answered with another.
TlsError TlsClient::fail(TlsError e, std::uint8_t alert) {
  if (state_ == State::Failed) return error_;
  if (e != TlsError::AlertReceived && alert != 0 && !write_closed_) {
    // best-effort alert, encrypted when keys exist
    std::uint8_t a[2] = {2, alert};
    write_record(21, a);
  }
  alert_ = alert;
  error_ = e;
  state_ = State::Failed;
  app_in_.clear();
  app_off_ = 0;
  pending_write_.clear();
  return e;
}

// Hands over the queued bytes and leaves out_ empty. Call it after a failure too, since an alert
// may be waiting.
std::vector<std::uint8_t> TlsClient::take_output() {
  std::vector<std::uint8_t> o;
  o.swap(out_);
  return o;
}

// Messages are stored raw instead of being hashed as they come, because the hash function is known
// only once the server has chosen a cipher suite.
void TlsClient::transcript_add(std::span<const std::uint8_t> msg) {
  transcript_.insert(transcript_.end(), msg.begin(), msg.end());
}

crypto::Bytes TlsClient::transcript_hash() const { return crypto::digest(hash_, transcript_); }

// Derives the record key and IV from a traffic secret. The sequence number restarts at zero, which
// is sound only because the key is new; doing this twice with one secret would repeat nonces.
void TlsClient::set_keys(Keys& k, const crypto::Bytes& secret) {
  k.key = crypto::expand_label(hash_, secret, "key", {}, crypto::aead_key_len(aead_));
  k.iv = crypto::expand_label(hash_, secret, "iv", {}, crypto::kAeadNonceLen);
  k.seq = 0;
}

// Appends one record to out_. Callers keep data within 16384 bytes, as nothing is split here.
// Until write_encrypted_ is set, the record goes out in plaintext under its real type.
void TlsClient::write_record(std::uint8_t inner_type, std::span<const std::uint8_t> data) {
  if (!write_encrypted_) {
    Writer w;
    w.u8(inner_type);
    // The first hello carries the old version number in its record header for compatibility, and
    // this is recognised by state_ still being Start.
    w.u16(inner_type == 22 && state_ == State::Start ? 0x0301 : 0x0303);
    w.u16(static_cast<std::uint32_t>(data.size()));
    w.raw(data);
    out_.insert(out_.end(), w.b.begin(), w.b.end());
    return;
  }
  std::vector<std::uint8_t> inner(data.begin(), data.end());
  // The real type travels inside the ciphertext, after the content, while the outer header shows
  // 23 for each encrypted record.
  inner.push_back(inner_type);
  std::uint8_t hdr[5] = {23, 3, 3, 0, 0};
  // The header is authenticated as additional data, so it must hold the final length before
  // sealing. 16384 bytes of content plus the type byte and a 16-byte tag give 16401, stored as 40
  // 11.
  std::size_t len = inner.size() + crypto::kAeadTagLen;
  hdr[3] = static_cast<std::uint8_t>(len >> 8);
  hdr[4] = static_cast<std::uint8_t>(len);
  std::uint8_t nonce[12];
  std::memcpy(nonce, write_keys_.iv.data(), 12);
  // The nonce is the IV with the 64-bit sequence number XORed into its last eight bytes, highest
  // byte first. For seq 258 that changes nonce[10] by 1 and nonce[11] by 2.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(write_keys_.seq >> (56 - 8 * i));
  // The number advances with each record, since using a nonce twice under one key would break the
  // AEAD's protection.
  ++write_keys_.seq;
  auto sealed = crypto::aead_seal(aead_, write_keys_.key, nonce, hdr, inner);
  if (!sealed) {
    // The state is set directly here because fail() would call write_record again to send an
    // alert.
    state_ = State::Failed;
    error_ = TlsError::Internal;
    return;
  }
  out_.insert(out_.end(), hdr, hdr + 5);
  out_.insert(out_.end(), sealed->begin(), sealed->end());
}

TlsError TlsClient::start() {
  // One client object makes one connection: a second start() is refused without disturbing the one
  // in progress.
  if (state_ != State::Start) return TlsError::UnexpectedMessage;
  key_share_ = crypto::x25519_generate();
  auto pub = crypto::x25519_public(key_share_);
  HelloContext ctx;
  std::uint8_t g[8];
  if (!pub || !crypto::random_bytes(ctx.random) || !crypto::random_bytes(ctx.session_id) ||
      !crypto::random_bytes(g))
    return fail(TlsError::Internal, 0);
  const bool chrome = cfg_.shape == HelloShape::Chrome;

  Writer w;
  w.u8(kClientHello);
  std::size_t body = w.open(3);
  w.u16(0x0303);
  w.raw(ctx.random);
  w.u8(32);
  // The session id is left as 32 zero bytes and its position remembered, so the hook can see the
  // complete hello before the id is chosen.
  const std::size_t sid_at = w.b.size();
  w.b.resize(w.b.size() + 32, 0);
  std::size_t cs = w.open(2);
  if (chrome) {
    w.u16(grease(g[0]));
    for (std::uint16_t s : {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                            0x009c, 0x009d, 0x002f, 0x0035})
      w.u16(s);
  } else {
    for (std::uint16_t s : {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009,
                            0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035})
      w.u16(s);
  }
  w.close(cs, 2);
  w.u8(1);
  w.u8(0);
  std::size_t ext = w.open(2);
  // The helpers below write whole extensions into w in call order. That order is part of the
  // hello's shape, so the two branches further down call them in different sequences.
  auto begin_ext = [&](std::uint16_t type) {
    w.u16(type);
    return w.open(2);
  };
  auto end_ext = [&](std::size_t at) { w.close(at, 2); };
  auto sni = [&] {
    // With no name configured the extension is left out entirely instead of being sent empty.
    if (cfg_.server_name.empty()) return;
    auto e = begin_ext(0x0000);
    auto l = w.open(2);
    w.u8(0);
    w.u16(static_cast<std::uint32_t>(cfg_.server_name.size()));
    w.raw(cfg_.server_name);
    w.close(l, 2);
    end_ext(e);
  };
  auto alpn = [&] {
    if (cfg_.alpn.empty()) return;
    auto e = begin_ext(0x0010);
    auto l = w.open(2);
    for (const auto& p : cfg_.alpn) {
      w.u8(static_cast<std::uint32_t>(p.size()));
      w.raw(p);
    }
    w.close(l, 2);
    end_ext(e);
  };
  auto simple = [&](std::uint16_t type, std::initializer_list<std::uint8_t> bytes) {
    auto e = begin_ext(type);
    for (auto b : bytes) w.u8(b);
    end_ext(e);
  };
  auto u16_list = [&](std::uint16_t type, int len_bytes, std::initializer_list<std::uint16_t> vals,
                      std::optional<std::uint16_t> first = std::nullopt) {
    auto e = begin_ext(type);
    auto l = w.open(len_bytes);
    if (first) w.u16(*first);
    for (auto v : vals) w.u16(v);
    w.close(l, len_bytes);
    end_ext(e);
  };
  auto key_share = [&](std::optional<std::uint16_t> grease_group) {
    auto e = begin_ext(0x0033);
    auto l = w.open(2);
    if (grease_group) {
      // The placeholder share has a single zero byte as its key. It takes the same random byte as
      // the group list, because a share's group must also appear among the offered groups.
      w.u16(*grease_group);
      w.u16(1);
      w.u8(0);
    }
    w.u16(0x001d);
    w.u16(32);
    w.raw(*pub);
    w.close(l, 2);
    end_ext(e);
  };
  // Ed25519 is offered last: the temporary certificates of our nodes use it.
  if (chrome) {
    simple(grease(g[1]), {});
    sni();
    simple(0x0017, {});
    simple(0xff01, {0});
    u16_list(0x000a, 2, {0x001d, 0x0017, 0x0018}, grease(g[2]));
    simple(0x000b, {1, 0});
    simple(0x0023, {});
    alpn();
    simple(0x0005, {1, 0, 0, 0, 0});
    u16_list(0x000d, 2, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0807});
    simple(0x0012, {});
    key_share(grease(g[2]));
    simple(0x002d, {1, 1});
    {
      auto e = begin_ext(0x002b);
      auto l = w.open(1);
      w.u16(grease(g[3]));
      w.u16(0x0304);
      w.u16(0x0303);
      w.close(l, 1);
      end_ext(e);
    }
    simple(0x001b, {2, 0, 2});
    simple(0x4469, {0, 3, 2, 'h', '2'});
    simple(grease(g[4] ^ 0x5a), {0});
  } else {
    sni();
    simple(0x0017, {});
    simple(0xff01, {0});
    u16_list(0x000a, 2, {0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101});
    simple(0x000b, {1, 0});
    simple(0x0023, {});
    alpn();
    simple(0x0005, {1, 0, 0, 0, 0});
    u16_list(0x0022, 2, {0x0403, 0x0503, 0x0603, 0x0203});
    key_share(std::nullopt);
    {
      auto e = begin_ext(0x002b);
      auto l = w.open(1);
      w.u16(0x0304);
      w.u16(0x0303);
      w.close(l, 1);
      end_ext(e);
    }
    u16_list(0x000d, 2, {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201,
                         0x0807});
    simple(0x002d, {1, 1});
    simple(0x001c, {0x40, 0x01});
  }
  // Padding as browsers do: hellos of 256..511 bytes are padded to 512.
  {
    std::size_t len = w.b.size();
    if (len > 0xff && len < 0x200) {
      // A new extension costs 4 header bytes. At 300 bytes the gap is 212, so 208 zeros plus the
      // header reach 512. At 510 the gap of 2 can't hold a header, so one zero is used and the
      // hello ends at 515.
      std::size_t pad = 0x200 - len;
      pad = pad >= 5 ? pad - 4 : 1;
      auto e = begin_ext(0x0015);
      w.b.resize(w.b.size() + pad, 0);
      end_ext(e);
    }
  }
  w.close(ext, 2);
  w.close(body, 3);

  // The length fields must be final before this copy is made, so that it differs from the sent
  // hello only in the session id.
  ctx.raw_with_zero_session_id = w.b;
  ctx.key_share_private = &key_share_;
  // The hook may overwrite ctx.session_id, and returning false aborts before any byte is queued.
  // Without a hook the random id generated above is sent.
  if (cfg_.hello_hook && !cfg_.hello_hook(ctx)) return fail(TlsError::Internal, 0);
  std::memcpy(w.b.data() + sid_at, ctx.session_id.data(), 32);
  hello_ = w.b;
  // The transcript has to hold the hello with its final session id, exactly as it goes on the
  // wire, or the keys would not match the server's.
  transcript_add(hello_);
  write_record(22, hello_);
  // Changed only after the record is written, because write_record picks the hello's header
  // version while state_ is still Start.
  state_ = State::WaitServerHello;
  return TlsError::None;
}

// Takes any amount of input, from part of a record to several at once. Complete records are
// handled in order and an unfinished tail stays in in_ for the next call. Once the client has
// failed, input is ignored and the stored error returned.
TlsError TlsClient::feed(std::span<const std::uint8_t> bytes) {
  if (state_ == State::Failed) return error_;
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  std::size_t off = 0;
  TlsError err = TlsError::None;
  while (in_.size() - off >= 5) {
    std::uint8_t type = in_[off];
    std::size_t len = (std::size_t{in_[off + 3]} << 8) | in_[off + 4];
    if (in_[off + 1] != 3) {
      err = fail(TlsError::Decode, kAlertDecodeError);
      break;
    }
    if (len > kMaxCipher) {
      err = fail(TlsError::RecordOverflow, kAlertOverflow);
      break;
    }
    if (in_.size() - off < 5 + len) break;
    // rec points into in_, so the consumed bytes are erased only after the loop, when no handler
    // uses them any more.
    std::span<const std::uint8_t> rec(in_.data() + off, 5 + len);
    off += 5 + len;
    err = handle_record(type, rec);
    if (err != TlsError::None || state_ == State::Failed) break;
  }
  if (state_ == State::Failed) {
    in_.clear();
    return error_;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(off));
  return err;
}

TlsError TlsClient::handle_record(std::uint8_t type, std::span<const std::uint8_t> rec) {
  auto body = rec.subspan(5);
  if (type == 20) {  // change_cipher_spec: compatibility only
    // Accepted during the handshake only, and only with the single byte 1. It changes no keys and
    // does not advance the read sequence number.
    if (state_ == State::Connected || body.size() != 1 || body[0] != 1)
      return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
    return TlsError::None;
  }
  std::uint8_t inner_type = type;
  crypto::Bytes plain;
  if (read_encrypted_) {
    // Once the read keys are in place, plaintext records are refused, including plaintext alerts,
    // so nobody on the path can inject unauthenticated content.
    if (type != 23) return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
    std::uint8_t nonce[12];
    std::memcpy(nonce, read_keys_.iv.data(), 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(read_keys_.seq >> (56 - 8 * i));
    auto opened = crypto::aead_open(aead_, read_keys_.key, nonce, rec.first(5), body);
    if (!opened) return fail(TlsError::BadRecordMac, kAlertBadMac);
    // Counted only after a successful open; the number must match the sender's record count or the
    // following record won't authenticate.
    ++read_keys_.seq;
    // The decrypted text is content, then the type byte, then optional zero padding. "hi", 23, 0,
    // 0 loses its two zeros, then yields type 23 and content "hi". A record of zeros alone has no
    // type and is rejected.
    plain = std::move(*opened);
    while (!plain.empty() && plain.back() == 0) plain.pop_back();
    if (plain.empty()) return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
    inner_type = plain.back();
    plain.pop_back();
    if (plain.size() > kMaxPlain) return fail(TlsError::RecordOverflow, kAlertOverflow);
  } else {
    if (body.size() > kMaxPlain) return fail(TlsError::RecordOverflow, kAlertOverflow);
    plain.assign(body.begin(), body.end());
  }
  switch (inner_type) {
    case 21: {
      if (plain.size() != 2) return fail(TlsError::Decode, kAlertDecodeError);
      if (plain[1] == kAlertCloseNotify) {
        // A normal close is not an error: data already received can still be read, and writing
        // stays possible.
        peer_closed_ = true;
        return TlsError::None;
      }
      if (plain[1] == kAlertUserCanceled) return TlsError::None;
      alert_ = plain[1];
      return fail(TlsError::AlertReceived, plain[1]);
    }
    case 22:
      if (plain.empty()) return fail(TlsError::Decode, kAlertDecodeError);
      // In plaintext only the ServerHello is expected, so handshake data before start() has run is
      // refused as well.
      if (!read_encrypted_ && state_ != State::WaitServerHello)
        return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
      return handle_handshake_bytes(plain);
    case 23:
      // Application data may not arrive before the handshake is complete, nor between two
      // fragments of one handshake message.
      if (state_ != State::Connected || !hs_buf_.empty())
        return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
      if (peer_closed_) return TlsError::None;  // nothing after close_notify
      if (app_off_ == app_in_.size()) {
        app_in_.clear();
        app_off_ = 0;
      }
      app_in_.insert(app_in_.end(), plain.begin(), plain.end());
      return TlsError::None;
    default:
      return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
  }
}

// Joins fragments and splits records that carry several messages, since message and record
// boundaries are independent. An incomplete message waits in hs_buf_ for the next record.
TlsError TlsClient::handle_handshake_bytes(std::span<const std::uint8_t> bytes) {
  hs_buf_.insert(hs_buf_.end(), bytes.begin(), bytes.end());
  std::size_t off = 0;
  while (hs_buf_.size() - off >= 4) {
    // The first byte is the type and the next three the body length, so 00 01 02 means 258 bytes
    // and the message is complete at 262.
    std::size_t len = (std::size_t{hs_buf_[off + 1]} << 16) | (std::size_t{hs_buf_[off + 2]} << 8) | hs_buf_[off + 3];
    if (len > kMaxHandshakeMessage) return fail(TlsError::Decode, kAlertDecodeError);
    if (hs_buf_.size() - off < 4 + len) break;
    // copy: handlers may change keys and the buffer
    std::vector<std::uint8_t> whole(hs_buf_.begin() + static_cast<std::ptrdiff_t>(off),
                                    hs_buf_.begin() + static_cast<std::ptrdiff_t>(off + 4 + len));
    off += 4 + len;
    // Bytes after such a message in the same record would have been protected with the old keys,
    // or not at all in the case of the ServerHello, so they are refused below.
    bool key_change_msg = whole[0] == kServerHello || whole[0] == kFinished || whole[0] == kKeyUpdate;
    TlsError e = handle_message(whole[0], std::span(whole).subspan(4), whole);
    if (e != TlsError::None || state_ == State::Failed) return state_ == State::Failed ? error_ : e;
    // a message that changes keys must end its record
    if (key_change_msg && off != hs_buf_.size()) return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
  }
  hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<std::ptrdiff_t>(off));
  return TlsError::None;
}

// Accepts just the messages that fit the current state and passes the body on. The handlers
// advance state_. Whether a message joins the transcript before or after its handler depends on
// whether the handler's check has to cover it.
TlsError TlsClient::handle_message(std::uint8_t type, std::span<const std::uint8_t> body,
                                   std::span<const std::uint8_t> whole) {
  switch (state_) {
    case State::WaitServerHello:
      if (type != kServerHello) return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
      return on_server_hello(body, whole);
    case State::WaitEncryptedExtensions:
      if (type != kEncryptedExtensions) return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
      transcript_add(whole);
      return on_encrypted_extensions(body);
    case State::WaitCertificate:
      // At most one request is accepted. It is only noted here, and on_finished answers it with an
      // empty certificate list.
      if (type == kCertificateRequest && !cert_requested_) {
        cert_requested_ = true;
        transcript_add(whole);
        return TlsError::None;
      }
      if (type != kCertificate && type != kCompressedCertificate)
        return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
      // The message is added as received, still compressed if it came that way, because the server
      // hashes it in the same form.
      transcript_add(whole);
      if (type == kCompressedCertificate) {
        Reader r(body);
        std::uint32_t alg = r.u(2);
        std::uint32_t ulen = r.u(3);
        auto comp = r.vec(3);
        // Algorithm 2 is Brotli, the one the Chrome-shaped hello offers. The announced size is
        // checked before it is used to allocate the buffer.
        if (!r.ok() || !r.empty() || alg != 2 || ulen == 0 || ulen > kMaxHandshakeMessage)
          return fail(TlsError::Decode, kAlertBadCertificate);
        std::vector<std::uint8_t> plain(ulen);
        std::size_t out_len = ulen;
        // The output must fill the announced size exactly; both a shorter and a longer result are
        // rejected.
        if (BrotliDecoderDecompress(comp.size(), comp.data(), &out_len, plain.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
            out_len != ulen)
          return fail(TlsError::Decode, kAlertBadCertificate);
        return on_certificate(plain);
      }
      return on_certificate(body);
    case State::WaitCertificateVerify:
      if (type != kCertificateVerify) return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
      // The signature covers the transcript up to the certificate, so this message is added only
      // after it has been verified.
      if (TlsError e = on_certificate_verify(body); e != TlsError::None) return e;
      transcript_add(whole);
      return TlsError::None;
    case State::WaitFinished:
      if (type != kFinished) return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
      return on_finished(body);
    case State::Connected:
      // Tickets are ignored, as each connection does a full handshake and never resumes an earlier
      // one.
      if (type == kNewSessionTicket) return TlsError::None;
      if (type == kKeyUpdate) return on_key_update(body);
      return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
    default:
      return fail(TlsError::UnexpectedMessage, kAlertUnexpected);
  }
}

// Checks that the server chose only things that were offered, computes the shared secret and
// switches reading to the handshake keys.
TlsError TlsClient::on_server_hello(std::span<const std::uint8_t> body, std::span<const std::uint8_t> whole) {
  Reader r(body);
  std::uint32_t version = r.u(2);
  auto random = r.bytes(32);
  auto sid = r.vec(1);
  std::uint32_t suite = r.u(2);
  std::uint32_t comp = r.u(1);
  auto exts = r.vec(2);
  if (!r.ok() || !r.empty()) return fail(TlsError::Decode, kAlertDecodeError);
  // A retry request has the form of a ServerHello and is told apart by this fixed random value. It
  // ends the connection, because no second hello is ever built.
  if (std::memcmp(random.data(), kHrrRandom, 32) == 0) return fail(TlsError::HelloRetry, kAlertHandshakeFailure);
  // The server must echo the session id. In hello_ it starts at offset 39: 4 bytes of message
  // header, 2 of version, 32 of random and 1 length byte.
  if (version != 0x0303 || comp != 0 || sid.size() != 32 || std::memcmp(sid.data(), hello_.data() + 39, 32) != 0)
    return fail(TlsError::Unsupported, kAlertIllegalParameter);
  // The suite fixes both the AEAD and the hash, so it has to be settled before the first
  // transcript_hash() or set_keys() call.
  switch (suite) {
    case 0x1301: aead_ = crypto::Aead::Aes128Gcm; hash_ = crypto::Hash::Sha256; break;
    case 0x1302: aead_ = crypto::Aead::Aes256Gcm; hash_ = crypto::Hash::Sha384; break;
    case 0x1303: aead_ = crypto::Aead::ChaCha20Poly1305; hash_ = crypto::Hash::Sha256; break;
    default: return fail(TlsError::Unsupported, kAlertIllegalParameter);
  }
  suite_ = static_cast<std::uint16_t>(suite);
  Reader er(exts);
  bool tls13 = false;
  std::optional<crypto::Bytes> shared;
  // Both tests are needed: a failed read consumes nothing, so empty() alone might never become
  // true.
  while (er.ok() && !er.empty()) {
    std::uint32_t type = er.u(2);
    auto data = er.vec(2);
    Reader d(data);
    if (type == 0x002b) {
      // The version field above stays at the TLS 1.2 value even for TLS 1.3; the version really
      // chosen is the one in this extension, which is therefore required.
      tls13 = d.u(2) == 0x0304 && d.ok() && d.empty();
    } else if (type == 0x0033) {
      std::uint32_t group = d.u(2);
      auto key = d.vec(2);
      if (!d.ok() || !d.empty() || group != 0x001d || key.size() != 32)
        return fail(TlsError::Unsupported, kAlertIllegalParameter);
      shared = crypto::x25519_derive(key_share_, key);
      if (!shared) return fail(TlsError::Unsupported, kAlertIllegalParameter);
    } else if (type == 0x0029) {
      return fail(TlsError::Unsupported, kAlertIllegalParameter);  // no PSK was offered
    }
  }
  if (!er.ok()) return fail(TlsError::Decode, kAlertDecodeError);
  if (!tls13 || !shared) return fail(TlsError::Unsupported, kAlertIllegalParameter);
  // The traffic secrets cover both hellos, so this message must be added before the hash is taken
  // below.
  transcript_add(whole);

  const std::size_t hl = crypto::hash_len(hash_);
  // No pre-shared key is in use, so a block of zeros as long as the hash takes its place at the
  // start of the key schedule.
  crypto::Bytes zeros(hl, 0);
  auto early = crypto::hkdf_extract(hash_, {}, zeros);
  auto empty_hash = crypto::digest(hash_, {});
  auto derived = crypto::expand_label(hash_, early, "derived", empty_hash, hl);
  handshake_secret_ = crypto::hkdf_extract(hash_, derived, *shared);
  auto th = transcript_hash();
  c_hs_ = crypto::expand_label(hash_, handshake_secret_, "c hs traffic", th, hl);
  s_hs_ = crypto::expand_label(hash_, handshake_secret_, "s hs traffic", th, hl);
  set_keys(read_keys_, s_hs_);
  // The write keys are prepared now, but write_encrypted_ stays false until on_finished has queued
  // the plaintext compatibility record.
  set_keys(write_keys_, c_hs_);
  read_encrypted_ = true;
  state_ = State::WaitEncryptedExtensions;
  return TlsError::None;
}

TlsError TlsClient::on_encrypted_extensions(std::span<const std::uint8_t> body) {
  Reader r(body);
  auto exts = r.vec(2);
  if (!r.ok() || !r.empty()) return fail(TlsError::Decode, kAlertDecodeError);
  Reader er(exts);
  while (er.ok() && !er.empty()) {
    std::uint32_t type = er.u(2);
    auto data = er.vec(2);
    if (type == 0x0010) {
      Reader d(data);
      auto list = d.vec(2);
      Reader l(list);
      // The reply must name exactly one non-empty protocol, so the list has to be used up after a
      // single entry.
      auto proto = l.vec(1);
      if (!d.ok() || !l.ok() || !l.empty() || !d.empty() || proto.empty())
        return fail(TlsError::Decode, kAlertDecodeError);
      alpn_.assign(proto.begin(), proto.end());
      // The server may only pick a protocol that was offered; with an empty configured list, any
      // answer is an error.
      if (std::find(cfg_.alpn.begin(), cfg_.alpn.end(), alpn_) == cfg_.alpn.end())
        return fail(TlsError::Unsupported, kAlertIllegalParameter);
    }
  }
  if (!er.ok()) return fail(TlsError::Decode, kAlertDecodeError);
  state_ = State::WaitCertificate;
  return TlsError::None;
}

// Collects the certificates in the order sent, the server's own first, and lets the configured
// callback decide on the chain. The later signature check relies on that order.
TlsError TlsClient::on_certificate(std::span<const std::uint8_t> body) {
  Reader r(body);
  auto ctx = r.vec(1);
  auto list = r.vec(3);
  if (!r.ok() || !r.empty() || !ctx.empty()) return fail(TlsError::Decode, kAlertDecodeError);
  Reader lr(list);
  chain_.clear();
  while (lr.ok() && !lr.empty()) {
    auto cert = lr.vec(3);
    lr.vec(2);  // extensions (OCSP, SCT): not used
    if (!lr.ok() || cert.empty()) return fail(TlsError::Decode, kAlertDecodeError);
    chain_.emplace_back(cert.begin(), cert.end());
  }
  if (!lr.ok() || chain_.empty()) return fail(TlsError::Decode, kAlertDecodeError);
  // A missing callback counts as a rejection, so forgetting to configure one can't lead to an
  // unchecked connection.
  if (!cfg_.verify_chain || !cfg_.verify_chain(chain_))
    return fail(TlsError::CertificateRejected, kAlertBadCertificate);
  state_ = State::WaitCertificateVerify;
  return TlsError::None;
}

// Proves that the server holds the private key of the first certificate, by checking its signature
// over this handshake.
TlsError TlsClient::on_certificate_verify(std::span<const std::uint8_t> body) {
  Reader r(body);
  std::uint16_t scheme = static_cast<std::uint16_t>(r.u(2));
  auto sig = r.vec(2);
  if (!r.ok() || !r.empty()) return fail(TlsError::Decode, kAlertDecodeError);
  // The signed content is 64 spaces, the label, a zero byte and the transcript hash. The label
  // contains "server", so a client's signature can't be passed off as the server's.
  std::vector<std::uint8_t> content(64, 0x20);
  std::string_view label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  auto th = transcript_hash();
  content.insert(content.end(), th.begin(), th.end());
  if (!crypto::verify_signature(chain_.front(), scheme, content, sig))
    return fail(TlsError::BadSignature, kAlertDecryptError);
  state_ = State::WaitFinished;
  return TlsError::None;
}

// Checks the server's Finished, derives the application keys and queues the client's closing
// flight. The order is strict, because each hash must cover exactly the messages up to its own
// point.
TlsError TlsClient::on_finished(std::span<const std::uint8_t> body) {
  const std::size_t hl = crypto::hash_len(hash_);
  auto fkey = crypto::expand_label(hash_, s_hs_, "finished", {}, hl);
  auto expect = crypto::hmac(hash_, fkey, transcript_hash());
  if (!crypto::equal_ct(expect, body)) return fail(TlsError::BadFinished, kAlertDecryptError);
  // The callback receives only the body, so the 4-byte header is rebuilt here to put the whole
  // message into the transcript.
  Writer fin_msg;
  fin_msg.u8(kFinished);
  fin_msg.u24(static_cast<std::uint32_t>(body.size()));
  fin_msg.raw(body);
  transcript_add(fin_msg.b);

  auto empty_hash = crypto::digest(hash_, {});
  auto derived = crypto::expand_label(hash_, handshake_secret_, "derived", empty_hash, hl);
  crypto::Bytes zeros(hl, 0);
  auto master = crypto::hkdf_extract(hash_, derived, zeros);
  // The application secrets cover the transcript up to the server's Finished, so the hash is taken
  // before the client's own messages are added.
  auto th = transcript_hash();
  c_ap_ = crypto::expand_label(hash_, master, "c ap traffic", th, hl);
  s_ap_ = crypto::expand_label(hash_, master, "s ap traffic", th, hl);

  // middlebox compatibility, as browsers send it
  const std::uint8_t ccs[6] = {20, 3, 3, 0, 1, 1};
  // Written straight to out_ so that it leaves as plaintext, ahead of the first encrypted record.
  out_.insert(out_.end(), ccs, ccs + 6);
  write_encrypted_ = true;
  if (cert_requested_) {
    // The body is 4 bytes long: an empty context and a 3-byte list length of zero, meaning that
    // the client has no certificate to present.
    const std::uint8_t empty_cert[8] = {kCertificate, 0, 0, 4, 0, 0, 0, 0};
    transcript_add(empty_cert);
    write_record(22, empty_cert);
  }
  // The client's Finished uses the client handshake secret and also covers the empty certificate,
  // if one was sent.
  auto ckey = crypto::expand_label(hash_, c_hs_, "finished", {}, hl);
  auto verify = crypto::hmac(hash_, ckey, transcript_hash());
  Writer cf;
  cf.u8(kFinished);
  cf.u24(static_cast<std::uint32_t>(verify.size()));
  cf.raw(verify);
  write_record(22, cf.b);
  // Switched only after the Finished is queued, since that message must still go out under the
  // handshake keys.
  set_keys(write_keys_, c_ap_);
  set_keys(read_keys_, s_ap_);
  // No later step hashes the transcript, so its memory is given back.
  transcript_.clear();
  transcript_.shrink_to_fit();
  state_ = State::Connected;
  // Data written before the handshake finished goes out now. state_ must already be Connected, or
  // write_app would queue it again.
  if (!pending_write_.empty()) {
    std::vector<std::uint8_t> p;
    p.swap(pending_write_);
    return write_app(p);
  }
  return TlsError::None;
}

// Moves the read keys to the next generation at once, as the peer's following record already uses
// them. A body of 1 also asks this side to update, while 0 does not.
TlsError TlsClient::on_key_update(std::span<const std::uint8_t> body) {
  if (body.size() != 1 || body[0] > 1) return fail(TlsError::Decode, kAlertIllegalParameter);
  const std::size_t hl = crypto::hash_len(hash_);
  s_ap_ = crypto::expand_label(hash_, s_ap_, "traffic upd", {}, hl);
  set_keys(read_keys_, s_ap_);
  if (body[0] == 1) {
    const std::uint8_t ku[5] = {kKeyUpdate, 0, 0, 1, 0};
    // The reply still goes out under the old write key, and the new one applies from the next
    // record. Its last byte is 0, so the two sides don't keep asking each other for updates.
    write_record(22, ku);
    c_ap_ = crypto::expand_label(hash_, c_ap_, "traffic upd", {}, hl);
    set_keys(write_keys_, c_ap_);
  }
  return TlsError::None;
}

// Copies out as much decrypted data as fits and returns 0 when there is none. app_off_ marks how
// far app_in_ has been read, which avoids moving the rest on each call.
std::size_t TlsClient::read_app(std::span<std::uint8_t> buf) {
  std::size_t n = std::min(buf.size(), app_available());
  if (n == 0) return 0;
  std::memcpy(buf.data(), app_in_.data() + app_off_, n);
  app_off_ += n;
  if (app_off_ == app_in_.size()) {
    app_in_.clear();
    app_off_ = 0;
  }
  return n;
}

// Queues data as encrypted records. Before the handshake is done the bytes are kept and sent by
// on_finished, so callers may write early. After close_notify the result is Closed.
TlsError TlsClient::write_app(std::span<const std::uint8_t> data) {
  if (state_ == State::Failed) return error_;
  if (write_closed_) return TlsError::Closed;
  if (state_ != State::Connected) {
    pending_write_.insert(pending_write_.end(), data.begin(), data.end());
    return TlsError::None;
  }
  while (!data.empty()) {
    // Splits at the record limit, so 40000 bytes become records of 16384, 16384 and 7232 bytes.
    // Empty input produces no record.
    std::size_t n = std::min(data.size(), kMaxPlain);
    write_record(23, data.first(n));
    data = data.subspan(n);
  }
  return state_ == State::Failed ? error_ : TlsError::None;
}

// Closes the write direction only, and reading goes on. A second call does nothing, and neither
// does one made before the handshake is complete.
void TlsClient::send_close_notify() {
  if (state_ != State::Connected || write_closed_) return;
  const std::uint8_t a[2] = {1, kAlertCloseNotify};
  write_record(21, a);
  write_closed_ = true;
}

}  // namespace tavo::reality
