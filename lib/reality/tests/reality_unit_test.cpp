/*
 * Checks the REALITY client's building blocks without any network: key derivation and AEAD, public
 * key and server name parsing, the sealed session id, the ClientHello and the VLESS framing.
 * Several tests pair an encoder with its decoder, so a change to one side alone shows up as a
 * mismatch. Others feed short, malformed or oversized input and pin the exact error, including the
 * text shown to users.
 */
#include <gtest/gtest.h>

#include "lib/reality/client_hello.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "lib/reality/vless.hpp"

using namespace tavo::reality;

namespace {
// Turns pairs of hex digits into bytes, so "0b0c" gives 11 and 12. An odd last digit is dropped,
// and std::stoi throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return v;
}
}  // namespace

TEST(RealityCrypto, HkdfMatchesRfc5869Case1) {
  auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = hex("000102030405060708090a0b0c");
  auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = crypto::hkdf_extract(crypto::Hash::Sha256, salt, ikm);
  EXPECT_EQ(prk, hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  auto okm = crypto::hkdf_expand(crypto::Hash::Sha256, prk, info, 42);
  EXPECT_EQ(okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(RealityCrypto, AeadRoundTripAndTamperForEverySuite) {
  for (auto a : {crypto::Aead::Aes128Gcm, crypto::Aead::Aes256Gcm, crypto::Aead::ChaCha20Poly1305}) {
    std::vector<std::uint8_t> key(crypto::aead_key_len(a), 7), nonce(12, 1), aad{1, 2, 3}, msg{9, 8, 7, 6};
    auto sealed = crypto::aead_seal(a, key, nonce, aad, msg);
    ASSERT_TRUE(sealed);
    // The opened text must equal the original; after one flipped ciphertext bit the same call must
    // return nothing rather than altered bytes.
    EXPECT_EQ(crypto::aead_open(a, key, nonce, aad, *sealed), msg);
    (*sealed)[0] ^= 1;
    EXPECT_FALSE(crypto::aead_open(a, key, nonce, aad, *sealed));
  }
}

TEST(RealityKeys, PublicKeyDecoding) {
  PublicKey k{};
  // The cast wraps modulo 256: i = 0 gives 250 and i = 1 gives 257, stored as 1. The key therefore
  // holds both high and low byte values.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 250);
  std::string text = encode_public_key(k);
  // 32 bytes are 256 bits, which need 43 base64 characters of 6 bits when no padding is written.
  // The decoder must accept the text with or without the trailing "=".
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(decode_public_key(text).key, k);
  EXPECT_EQ(decode_public_key(text + "=").key, k);
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid public key length: 16 (expected 32)"},
      {"abc!", "Invalid base64: Invalid symbol 33, offset 3."},
      {"abcde", "Invalid base64: Invalid input length."},
      {"ab+/", "Invalid base64: Invalid symbol 43, offset 2."},
      {"", "Invalid public key length: 0 (expected 32)"},
  };
  // The inputs fail at different stages. 22 characters decode cleanly to 16 bytes and fail on
  // length, five characters can't be a whole base64 group, and "+" (symbol 43) is refused at
  // offset 2.
  for (const auto& c : cases) {
    auto r = decode_public_key(c.in);
    EXPECT_FALSE(r.key) << c.in;
    EXPECT_EQ(r.error, c.error) << c.in;
  }
}

TEST(RealityKeys, ServerNameKinds) {
  struct Case {
    const char* name;
    ServerNameKind kind;
  } cases[] = {{"www.example.com", ServerNameKind::Dns}, {"localhost", ServerNameKind::Dns},
               {"a-b.c_d.example", ServerNameKind::Dns}, {"1.2.3.4", ServerNameKind::Ip},
               {"::1", ServerNameKind::Ip},              {"[2001:db8::1]", ServerNameKind::Ip},
               {"", ServerNameKind::Invalid},            {"bad..name", ServerNameKind::Invalid},
               {"-lead.example", ServerNameKind::Invalid}, {"sp ace.example", ServerNameKind::Invalid},
               {"1.2.3.999", ServerNameKind::Invalid}};
  for (const auto& c : cases) EXPECT_EQ(classify_server_name(c.name), c.kind) << c.name;
}

TEST(RealitySession, SealedSessionIdOpensOnlyWithTheSameKeyAndHello) {
  std::array<std::uint8_t, 32> key{}, random{};
  key[0] = 1;
  random[5] = 9;
  std::vector<std::uint8_t> aad{1, 2, 3, 4};
  ShortId sid{1, 2, 3, 4, 5, 6, 7, 8};
  auto plain = session_plaintext({1, 8, 24}, 0x01020304, sid);
  // Byte 3 must stay zero and the 32-bit value follows in big-endian order: 0x01020304 puts 1 at
  // index 4 and 4 at index 7.
  EXPECT_EQ(plain[3], 0);
  EXPECT_EQ(plain[4], 1);
  EXPECT_EQ(plain[7], 4);
  auto sealed = seal_session_id(key, random, plain, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_session_id(key, random, *sealed, aad), plain);
  // One changed key bit, and then one changed bit of additional data under the right key, must
  // each make opening fail. The second case shows that a sealed id is bound to its hello.
  auto other = key;
  other[31] ^= 1;
  EXPECT_FALSE(open_session_id(other, random, *sealed, aad));
  aad[0] ^= 1;
  EXPECT_FALSE(open_session_id(key, random, *sealed, aad));
}

TEST(RealityHello, ClientHelloCarriesWhatTheNodeReads) {
  for (auto shape : {HelloShape::Chrome, HelloShape::Firefox}) {
    TlsClientConfig cfg;
    cfg.server_name = "www.example.com";
    cfg.shape = shape;
    HelloContext seen;
    // The hook replaces the session id and keeps a copy of the context. The copied
    // key_share_private pointer refers to a key inside tls, so it may be read only while tls is
    // alive.
    cfg.hello_hook = [&](HelloContext& c) {
      c.session_id.fill(0x42);
      seen = c;
      return true;
    };
    TlsClient tls(cfg);
    ASSERT_EQ(tls.start(), TlsError::None);
    auto out = tls.take_output();
    ClientHelloInfo info;
    std::size_t rec_len = 0;
    ASSERT_EQ(parse_client_hello_record(out, info, rec_len), HelloParse::Ok);
    EXPECT_EQ(rec_len, out.size());
    EXPECT_EQ(info.server_name, "www.example.com");
    EXPECT_TRUE(info.offers_tls13);
    ASSERT_TRUE(info.x25519_share);
    // Deriving the public key again from the private key the hook saw proves that the hook and the
    // wire share one key pair.
    EXPECT_EQ(*info.x25519_share, *crypto::x25519_public(*seen.key_share_private));
    EXPECT_EQ(info.random, seen.random);
    EXPECT_EQ(info.session_id, std::vector<std::uint8_t>(32, 0x42));
    // The parser has to zero the session id and rebuild exactly the bytes the hook saw, although
    // the record itself carries 0x42 in that field.
    EXPECT_EQ(info.raw_with_zero_session_id, seen.raw_with_zero_session_id);
    if (shape == HelloShape::Chrome) EXPECT_EQ(out.size() - 5, 512u);  // padded as browsers do
  }
}

TEST(RealityHello, NodeParserRejectsMalformedRecords) {
  ClientHelloInfo info;
  std::size_t n = 0;
  // The record header promises 10 bytes and only 3 follow, so the parser must ask for more instead
  // of failing.
  std::vector<std::uint8_t> short_rec{22, 3, 1, 0, 10, 1, 0, 0};
  EXPECT_EQ(parse_client_hello_record(short_rec, info, n), HelloParse::NeedMore);
  std::vector<std::uint8_t> not_hs{23, 3, 3, 0, 1, 0};
  EXPECT_EQ(parse_client_hello_record(not_hs, info, n), HelloParse::NotHandshake);
  // This record is complete with its 4 bytes, but the handshake header inside claims a 9-byte
  // body. More input can't repair that, so the result is Malformed.
  std::vector<std::uint8_t> bad_len{22, 3, 1, 0, 4, 1, 0, 0, 9};
  EXPECT_EQ(parse_client_hello_record(bad_len, info, n), HelloParse::Malformed);
}

TEST(Vless, RequestEncodingAndParsing) {
  UserId user{};
  for (int i = 0; i < 16; ++i) user[i] = static_cast<std::uint8_t>(i);
  // The expected length is summed field by field. A domain needs one extra length byte, so
  // "example.com" gives 34 bytes, while an IPv4 target gives 26 and an IPv6 target 38.
  struct Case {
    VlessTarget target;
    std::size_t len;
  } cases[] = {
      {VlessTarget::domain("example.com", 443), 1 + 16 + 1 + 1 + 2 + 1 + 1 + 11},
      {VlessTarget::from_host("10.0.0.1", 80), 1 + 16 + 1 + 1 + 2 + 1 + 4},
      {VlessTarget::from_host("[2001:db8::1]", 53), 1 + 16 + 1 + 1 + 2 + 1 + 16},
      {VlessTarget::domain(std::string(255, 'a'), 1), 1 + 16 + 1 + 1 + 2 + 1 + 1 + 255},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_EQ(encode_request(out, user, VlessCommand::Tcp, c.target), VlessError::None);
    EXPECT_EQ(out.size(), c.len);
    out.push_back(0xee);  // payload after the header stays
    // Each proper prefix of the header must report need_more, so a request may arrive split at any
    // byte.
    for (std::size_t cut = 0; cut < c.len; ++cut)
      EXPECT_TRUE(parse_request(std::span(out).first(cut)).need_more) << cut;
    auto r = parse_request(out);
    ASSERT_TRUE(r.request);
    EXPECT_EQ(r.consumed, c.len);
    EXPECT_EQ(r.request->user, user);
    EXPECT_EQ(r.request->target.port, c.target.port);
    EXPECT_EQ(r.request->target.address, c.target.address);
  }
  // A domain length has to fit in one byte: 255 characters passed above and 256 must fail. Both
  // failing calls share this vector, which must still be empty afterwards.
  std::vector<std::uint8_t> out;
  EXPECT_EQ(encode_request(out, user, VlessCommand::Tcp, VlessTarget::domain(std::string(256, 'a'), 1)),
            VlessError::DomainTooLong);
  EXPECT_EQ(encode_request(out, user, VlessCommand::Tcp, VlessTarget::domain("", 1)), VlessError::EmptyDomain);
  EXPECT_TRUE(out.empty());
}

TEST(Vless, ResponseHeaderIsStrippedAcrossReads) {
  // add-on length 3: the three bytes after the header are dropped even when split
  ResponseFilter f;
  // The first read ends after one of the three add-on bytes, so the filter has to remember that
  // two more are due and drop "yz" from the second read.
  std::vector<std::uint8_t> a{0, 3, 'x'}, b{'y', 'z', 'O', 'K'};
  EXPECT_TRUE(f.filter(a).empty());
  auto rest = f.filter(b);
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "OK");
  ResponseFilter g;
  std::vector<std::uint8_t> c{0, 0, 'h', 'i'};
  auto r2 = g.filter(c);
  EXPECT_EQ(std::string(r2.begin(), r2.end()), "hi");
  ResponseFilter bad;
  // The first byte is the version and must be 0; with 1 the filter returns no payload and records
  // the error.
  std::vector<std::uint8_t> d{1, 0};
  EXPECT_TRUE(bad.filter(d).empty());
  EXPECT_EQ(bad.error(), VlessError::BadVersion);
}

TEST(RealityClient, IpServerNameAndOverlongTargetFailBeforeAnyByte) {
  RealityConfig cfg;
  cfg.server_name = "1.2.3.4";
  RealityClient c(cfg, UserId{}, VlessCommand::Tcp, VlessTarget::domain("x.example", 443));
  EXPECT_EQ(c.start(), RealityError::InvalidServerName);
  EXPECT_FALSE(c.has_output());
  cfg.server_name = "www.example.com";
  // 300 characters exceed the 255 limit. The failure must come from start() with no output queued,
  // so nothing has been sent to the server by then.
  RealityClient d(cfg, UserId{}, VlessCommand::Tcp, VlessTarget::domain(std::string(300, 'a'), 443));
  EXPECT_EQ(d.start(), RealityError::Vless);
  EXPECT_FALSE(d.has_output());
  EXPECT_EQ(d.detail(), "vless exchange failed: vless target domain is longer than 255 bytes");
}
