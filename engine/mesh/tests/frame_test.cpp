/*
 * Checks the byte format of mesh messages: length-prefixed MessagePack frames, the signal payload
 * and the header a direct stream begins with. Values are encoded and decoded back, while bodies
 * built by hand with the MessagePack writer show which forms the decoder takes and which error
 * text it gives for the rest. Frame reading runs as a coroutine over an in-memory stream, so a
 * case can check both the outcome and how many bytes were taken. Expected bytes and error texts
 * are written out literally, so a change to either the wire format or the wording shows up here.
 */
#include "engine/mesh/frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "engine/dataplane/outbound.hpp"
#include "engine/mesh/channel.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::mesh {
namespace {

namespace mp = tavo::msgpack;

// Turns pairs of hex digits into bytes. Spaces may stand between pairs but not inside one, and a
// single digit left at the end is ignored by the loop bound.
Bytes hex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Collapses a decode result to text so that success and failure fit one table: "ok" for a frame,
// otherwise the decoder's message.
std::string decode_error(const Bytes& b) {
  auto r = decode_frame(b);
  auto* e = std::get_if<std::string>(&r);
  return e ? *e : std::string("ok");
}

TEST(MeshFrame, PingOnTheWireIsTenBytes) {
  Bytes out;
  ASSERT_FALSE(write_frame(frame::Ping{}, out));
  // The prefix 00 08 is the body length, high byte first and not counting itself. The body is a
  // one-entry map (81), the key "t" (A1 74) and the value "Ping" (A4 and four letters): 1 + 2 + 5
  // = 8 bytes.
  EXPECT_EQ(out, hex("00 08 81 A1 74 A4 50 69 6E 67"));
}

TEST(MeshFrame, EncodesShortestIntegersAndOptionalEntries) {
  const Bytes hello3 = encode_frame(frame::Hello{1, "mesh.tavo.loc", std::nullopt});
  const Bytes hello4 = encode_frame(frame::Hello{1, "mesh.tavo.loc", 2});
  // An unset optional is left out of the map instead of being written as nil, so the entry count
  // changes: tag plus two fields gives 0x83, tag plus three gives 0x84.
  EXPECT_EQ(hello3[0], 0x83);
  EXPECT_EQ(hello4[0], 0x84);
  EXPECT_EQ(std::get<Frame>(decode_frame(hello3)), Frame(frame::Hello{1, "mesh.tavo.loc", std::nullopt}));
  EXPECT_EQ(std::get<Frame>(decode_frame(hello4)), Frame(frame::Hello{1, "mesh.tavo.loc", 2}));
  // mesh_ip 10.0.0.1 as uint 32; sid 5 as a fixint; port 443 as uint 16.
  const Bytes ok = encode_frame(frame::HelloOk{167772161, 1, std::nullopt});
  // 167772161 is 0x0A000001, and CE marks a uint 32.
  const Bytes ip = hex("CE 0A 00 00 01");
  EXPECT_NE(std::search(ok.begin(), ok.end(), ip.begin(), ip.end()), ok.end());
  const Bytes open = encode_frame(frame::Open{5, 1, 1, 443, 443, std::nullopt});
  const Bytes sid5 = hex("A3 73 69 64 05");
  // 443 is 0x01BB behind the uint 16 marker CD. Both ports of the Open are 443, so a match on
  // either one satisfies the search.
  const Bytes port = hex("CD 01 BB");
  EXPECT_NE(std::search(open.begin(), open.end(), sid5.begin(), sid5.end()), open.end());
  EXPECT_NE(std::search(open.begin(), open.end(), port.begin(), port.end()), open.end());
}

TEST(MeshFrame, EveryVariantRoundTrips) {
  // The values also cross integer and length widths: 300 data bytes exceed a one-byte length,
  // 65536 needs more than 16 bits and 1 << 40 more than 32.
  const std::vector<Frame> frames = {frame::Hello{1, "a", 2},
                                     frame::HelloOk{7, 9, 2},
                                     frame::HelloErr{7, "full"},
                                     frame::Ping{},
                                     frame::Pong{},
                                     frame::Signal{3, {1, 2, 3}},
                                     frame::Open{1, 2, 2, 5, 6, std::nullopt},
                                     frame::OpenOk{3, 2},
                                     frame::OpenErr{5, 4},
                                     frame::Data{7, Bytes(300, 0xAB)},
                                     frame::WindowUpdate{9, 65536},
                                     frame::CreditRequest{1, 1ull << 40},
                                     frame::CreditGrant{1, 2},
                                     frame::CreditConsumed{1, 3},
                                     frame::Close{11, 13}};
  for (const auto& f : frames) {
    auto back = decode_frame(encode_frame(f));
    // Taking the string out of a decoded frame would throw, but gtest evaluates the streamed
    // message only when the assertion fails.
    ASSERT_TRUE(std::holds_alternative<Frame>(back)) << frame_name(f) << ": " << std::get<std::string>(back);
    EXPECT_EQ(std::get<Frame>(back), f) << frame_name(f);
  }
}

TEST(MeshFrame, ReaderRules) {
  struct Case {
    const char* name;
    Bytes body;
    std::string expect;  // "ok" or the decoder's message
  };
  // The sid comes before the tag, so the decoder must cope with fields whose variant it does not
  // know yet. The extra value is an array holding a map, which means skipping has to walk nested
  // containers. OpenOk's second value is absent and still accepted.
  mp::Writer tag_last;
  tag_last.map_header(3);
  tag_last.str("sid");
  tag_last.uint(4);
  tag_last.str("extra");
  tag_last.array_header(1);
  tag_last.map_header(0);
  tag_last.str("t");
  tag_last.str("OpenOk");
  mp::Writer by_index;
  by_index.map_header(3);
  by_index.str("t");
  // With fifteen variants the indices run from 0 to 14, so this is the last valid one and the 15
  // below is the first refused.
  by_index.uint(14);
  by_index.str("sid");
  by_index.uint(1);
  by_index.str("code");
  by_index.uint(0);
  mp::Writer bad_index;
  bad_index.map_header(1);
  bad_index.str("t");
  bad_index.uint(15);
  mp::Writer unknown;
  unknown.map_header(1);
  unknown.str("t");
  unknown.str("Nope");
  mp::Writer dup;
  dup.map_header(4);
  dup.str("t");
  dup.str("Close");
  dup.str("sid");
  dup.uint(1);
  dup.str("sid");
  dup.uint(2);
  dup.str("code");
  dup.uint(0);
  mp::Writer missing;
  missing.map_header(2);
  missing.str("t");
  missing.str("Close");
  missing.str("sid");
  missing.uint(1);
  // In array form the tag is the first element and the fields follow by position, so Open takes 1
  // + 6 = 7 elements.
  mp::Writer array_open;
  array_open.array_header(7);
  array_open.str("Open");
  for (int v : {1, 2, 1, 80, 81, 2}) array_open.uint(v);
  mp::Writer short_array;
  // Five elements are the tag and four fields. The error counts the fields alone, hence "invalid
  // length 4".
  short_array.array_header(5);
  short_array.str("Open");
  for (int v : {1, 2, 1, 80}) short_array.uint(v);
  mp::Writer wide;
  wide.map_header(3);
  wide.str("t");
  wide.str("Close");
  wide.str("sid");
  wide.uint(1);
  wide.str("code");
  // 70000 does not fit in 16 bits; the field must refuse it, not truncate it.
  wide.uint(70000);
  mp::Writer ping_extra;
  ping_extra.map_header(2);
  ping_extra.str("x");
  ping_extra.uint(1);
  ping_extra.str("t");
  ping_extra.str("Ping");

  const std::vector<Case> cases = {
      {"tag last, extra key skipped", tag_last.take(), "ok"},
      {"tag by index", by_index.take(), "ok"},
      {"ping with an extra key", ping_extra.take(), "ok"},
      {"index out of range", bad_index.take(),
       "invalid value: integer `15`, expected variant index 0 <= i < 15"},
      {"unknown variant", unknown.take(), "unknown variant"},
      {"duplicate field", dup.take(), "duplicate field `sid`"},
      {"missing field", missing.take(), "missing field `code`"},
      {"array form", array_open.take(), "ok"},
      {"short array", short_array.take(),
       "invalid length 4, expected struct variant Frame::Open with 6 elements"},
      {"integer too wide", wide.take(), "invalid value"},
      {"empty body", Bytes{}, "unexpected end"},
  };
  for (const auto& c : cases) {
    const std::string got = decode_error(c.body);
    // A substring is enough, so an entry can give just the part of the message that matters.
    EXPECT_NE(got.find(c.expect), std::string::npos) << c.name << ": " << got;
  }
}

TEST(MeshFrame, NestingLimitIs1024) {
  // The arrays hang under a key Ping does not have, so depth is limited for skipped values too.
  // The outer map adds a level: 1022 arrays make 1023 nested containers, 1024 make 1025.
  const auto nested = [](int depth) {
    mp::Writer w;
    w.map_header(2);
    w.str("t");
    w.str("Ping");
    w.str("deep");
    for (int i = 0; i < depth; ++i) w.array_header(1);
    w.uint(0);
    return w.take();
  };
  EXPECT_EQ(decode_error(nested(1022)), "ok");
  EXPECT_NE(decode_error(nested(1024)), "ok");
}

TEST(MeshFrame, FrameSizeLimit) {
  // A Data frame whose body is exactly 32,768 bytes, and one byte more.
  const std::size_t overhead = encode_frame(frame::Data{1, Bytes(20000)}).size() - 20000;
  Bytes out;
  ASSERT_FALSE(write_frame(frame::Data{1, Bytes(kMaxFrameBody - overhead)}, out));
  EXPECT_EQ(out.size(), 2 + kMaxFrameBody);
  Bytes none;
  auto err = write_frame(frame::Data{1, Bytes(kMaxFrameBody - overhead + 1)}, none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "frame too large: 32769");
  // A refused frame leaves the output untouched, without even a prefix.
  EXPECT_TRUE(none.empty());
}

// A byte stream over fixed bytes that counts what was read.
class FixedStream final : public ByteStream {
 public:
  explicit FixedStream(asio::any_io_executor ex, Bytes b) : ex_(ex), b_(std::move(b)) {}
  asio::any_io_executor get_executor() override { return ex_; }
  // Hands out as much as fits the buffer. Once the bytes run out it returns 0, which the reader
  // takes as the end of the stream.
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t>) override { co_return; }
  asio::awaitable<void> shutdown_write() override { co_return; }
  void close() noexcept override {}
  // Public so that a test can compare it with the expected consumption. It never passes the size
  // of the bytes, which keeps the subtraction in read_some from wrapping.
  std::size_t pos_ = 0;

 private:
  asio::any_io_executor ex_;
  Bytes b_;
};

TEST(MeshFrame, ReadingTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expect;
    std::size_t consumed;
  };
  Bytes full;
  write_frame(frame::Data{1, Bytes(100)}, full);
  // The prefix 0x8001 is 32769, one over the limit. Plenty of bytes follow, so a consumed count of
  // 2 shows that the length is refused before any of the body is read.
  Bytes big = {0x80, 0x01};
  big.resize(40000);
  // An end inside the prefix counts as a closed stream, while an end inside the body is an early
  // eof: 20 bytes are the prefix and 18 of the body. A zero length is read normally and fails in
  // the decoder.
  const std::vector<Case> cases = {
      {"one byte of prefix", {0x00}, "stream closed", 1},
      {"prefix 32769", big, "frame too large: 32769", 2},
      {"body cut short", Bytes(full.begin(), full.begin() + 20), "io: early eof", 20},
      {"empty body", {0x00, 0x00}, "decode: ", 2},
      {"whole frame", full, "Data", full.size()},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    FixedStream s(io.get_executor(), c.bytes);
    auto fut = asio::co_spawn(io, read_frame(s), asio::use_future);
    // The context stays stopped after a run that ended for lack of work. Without the restart the
    // next run would return at once and the future would never become ready.
    io.restart();
    io.run();
    auto r = fut.get();
    const std::string got =
        std::holds_alternative<Frame>(r) ? frame_name(std::get<Frame>(r)) : std::get<ChannelError>(r).text();
    EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.name;
    EXPECT_EQ(s.pos_, c.consumed) << c.name;
  }
}

TEST(MeshSignal, PayloadAndCandidates) {
  SignalPayload p;
  p.kind = SignalPayload::Kind::Offer;
  p.ufrag = "uf";
  p.pwd = "pw";
  for (int i = 0; i < 32; ++i) p.cert_fp.push_back(static_cast<std::uint8_t>(i * 8));
  p.candidates = {
      host_candidate(*parse_socket_address("192.0.2.1:4500")),
      srflx_candidate(*parse_socket_address("[2001:db8::1]:4500"), *parse_socket_address("10.0.0.2:5"))};
  const Bytes enc = encode_signal_payload(p);
  // The fingerprint goes out as an array of integers: the key "cert_fp", then DC 00 20, an array
  // 16 header for 32 elements.
  const Bytes fp_head = hex("A7 63 65 72 74 5F 66 70 DC 00 20");
  EXPECT_NE(std::search(enc.begin(), enc.end(), fp_head.begin(), fp_head.end()), enc.end());
  EXPECT_EQ(std::get<SignalPayload>(decode_signal_payload(enc)), p);
  EXPECT_EQ(p.candidates[0], (IceCandidate{"host", "192.0.2.1:4500", "192.0.2.1:4500"}));
  EXPECT_EQ(p.candidates[1].addr, "[2001:db8::1]:4500");
  // The second address has no port, so the candidate yields no address pair.
  EXPECT_FALSE(candidate_addresses(IceCandidate{"host", "192.0.2.1:1", "192.0.2.1"}));
  EXPECT_TRUE(candidate_addresses(p.candidates[1]));

  // The fingerprint sent as bin is refused.
  mp::Writer w;
  w.map_header(5);
  w.str("k");
  w.str("Answer");
  w.str("ufrag");
  w.str("u");
  w.str("pwd");
  w.str("p");
  w.str("cert_fp");
  w.bin(Bytes(32, 1));
  w.str("candidates");
  w.array_header(0);
  EXPECT_TRUE(std::holds_alternative<std::string>(decode_signal_payload(w.take())));
  mp::Writer idx;
  idx.map_header(2);
  idx.str("k");
  // Kinds have indices 0 to 2. The bad index is what gets reported, although other fields are
  // missing as well.
  idx.uint(3);
  idx.str("candidates");
  idx.array_header(0);
  auto r = decode_signal_payload(idx.take());
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("variant index 0 <= i < 3"), std::string::npos);
}

TEST(MeshStreamOpen, RoundTripAndArrayForm) {
  // The dataplane writes the header a direct stream begins with; the mesh reads it.
  const StreamOpen s{1, 40000, 443};
  const Bytes header = dataplane::encode_stream_open(s.proto, s.src_port, s.dst_port);
  ASSERT_GE(header.size(), 2u);
  EXPECT_EQ((std::size_t(header[0]) << 8) | header[1], header.size() - 2);
  // The decoder takes the body alone, so the two length bytes are cut off first.
  EXPECT_EQ(std::get<StreamOpen>(decode_stream_open(std::span(header).subspan(2))), s);
  mp::Writer w;
  // Two elements where three are needed: the array form is recognised, then refused for its
  // length.
  w.array_header(2);
  w.uint(1);
  w.uint(2);
  auto r = decode_stream_open(w.take());
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_NE(std::get<std::string>(r).find("struct StreamOpen with 3 elements"), std::string::npos);
}

}  // namespace
}  // namespace corvel::mesh
