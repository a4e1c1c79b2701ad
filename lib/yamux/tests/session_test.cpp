/*
 * Runs client and server sessions in memory, with no socket and no waiting on a real clock. Output
 * that one session has queued is taken with take_output and given to the other's feed, by pump for
 * a well-behaved pair, or by hand where a test plays a peer that breaks the rules with raw bytes
 * from frame. Nothing reaches the far side until those bytes are moved, so a test pumps before it
 * checks an effect there.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "lib/yamux/session.hpp"

using namespace tavo::yamux;

namespace {

// Moves pending output between two sessions until both are quiet.
void pump(Session& a, Session& b) {
  // The count bounds the exchange: two sessions that kept answering each other would leave the
  // loop after 10000 rounds instead of hanging the test.
  for (int i = 0; i < 10000 && (a.has_output() || b.has_output()); ++i) {
    auto oa = a.take_output();
    // feed may take only part of what it is given, so the rest is offered again from off. Each
    // call has to take at least one byte for the loop to end.
    std::size_t off = 0;
    while (off < oa.size()) off += b.feed(std::span(oa).subspan(off));
    auto ob = b.take_output();
    off = 0;
    while (off < ob.size()) off += a.feed(std::span(ob).subspan(off));
  }
}

// len is what the header states and payload is how many bytes follow it. They are separate because
// a window update or a ping carries a number in the length field with no bytes behind it, while a
// well-formed data frame needs both equal.
std::vector<std::uint8_t> frame(FrameType t, std::uint16_t fl, std::uint32_t id, std::uint32_t len,
                                std::size_t payload = 0) {
  std::vector<std::uint8_t> v;
  append_header(v, FrameHeader{t, fl, id, len});
  v.resize(v.size() + payload, 0xab);
  return v;
}

Config small(std::uint32_t streams) {
  Config c;
  c.max_streams = streams;
  // The smallest total that validate accepts for this many streams: for 8 it is 8 x 262144 =
  // 2097152 bytes.
  c.max_connection_receive_window = std::uint64_t{kDefaultStreamWindow} * streams;
  return c;
}

std::string read_all(Session& s, std::uint32_t id) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = s.read(id, buf);
    // A read of zero bytes does not tell a drained buffer from the end of the stream, so callers
    // that care read once more and look at eof.
    if (r.n == 0) break;
    out.append(reinterpret_cast<char*>(buf), r.n);
  }
  return out;
}

}  // namespace

// The 12 bytes are version, type, two of flags, four of stream id and four of length, high byte
// first. Each rejected row spoils one thing, so the expected error names the check that caught it.
// Pings and go-aways belong to stream 0, data to any other stream.
TEST(YamuxFrame, HeaderValidation) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    HeaderError want;
  } cases[] = {
      {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}, HeaderError::None},        // data SYN stream 1
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, HeaderError::BadVersion},  // version 1
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, HeaderError::BadType},     // type 4
      {{0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0}, HeaderError::BadFlags}, // flag 0x10
      {{0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, HeaderError::BadStreamId}, // ping on a stream
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, HeaderError::BadStreamId}, // data on stream 0
      {{0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, HeaderError::None},        // go-away
  };
  for (const auto& c : cases) {
    FrameHeader h;
    EXPECT_EQ(decode_header(c.bytes, h), c.want);
  }
  // The bytes of the id and of the length all differ, so a swapped or dropped byte would show, and
  // the length has its top bit set to catch a sign extension.
  FrameHeader h{FrameType::WindowUpdate, flags::Syn | flags::Fin, 0x01020304, 0xa0b0c0d0}, back;
  std::uint8_t b[kHeaderSize];
  encode_header(h, b);
  ASSERT_EQ(decode_header(b, back), HeaderError::None);
  EXPECT_EQ(back.type, h.type);
  EXPECT_EQ(back.flags, h.flags);
  EXPECT_EQ(back.stream_id, h.stream_id);
  EXPECT_EQ(back.length, h.length);
}

TEST(YamuxConfig, WindowMustCoverEveryStream) {
  Config c;
  c.max_streams = 8;
  c.max_connection_receive_window = 2097152;  // exactly 8 x 256 KiB
  EXPECT_EQ(validate(c), ConfigError::None);
  // One byte short of 8 full stream windows is already refused.
  c.max_connection_receive_window = 2097151;
  EXPECT_EQ(validate(c), ConfigError::WindowTooSmall);
  // The constructor does not throw on a bad configuration. The session starts out ended, keeps the
  // reason in error() and refuses to open streams.
  Session s(Mode::Client, c);
  EXPECT_EQ(s.error(), SessionError::InvalidConfig);
  EXPECT_EQ(s.open_stream().error, OpenError::SessionClosed);
  EXPECT_EQ(validate(Config{}), ConfigError::None);
}

TEST(YamuxSession, StreamRoundTripWithHalfClose) {
  Session c(Mode::Client, Config{}), s(Mode::Server, Config{});
  auto o = c.open_stream();
  ASSERT_EQ(o.error, OpenError::None);
  // Clients open odd ids, which is why the raw frames sent to a server in later tests use 1, 17
  // and 41.
  EXPECT_EQ(o.id % 2, 1u);
  const std::string msg = "hello through yamux";
  EXPECT_EQ(c.write(o.id, std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())).n, msg.size());
  // Closes the client's direction only; the server's reply further down still has to get through.
  EXPECT_EQ(c.close_write(o.id), StreamError::None);
  pump(c, s);
  auto in = s.accept();
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, o.id);
  EXPECT_EQ(read_all(s, *in), msg);
  // The end of the stream shows up after the buffered text has been read, not in place of it.
  std::uint8_t b[8];
  EXPECT_TRUE(s.read(*in, b).eof);
  // the server can still answer on its side
  const std::string reply = "reply";
  EXPECT_EQ(s.write(*in, std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size())).n, 5u);
  s.close_write(*in);
  pump(c, s);
  EXPECT_EQ(read_all(c, o.id), reply);
  EXPECT_TRUE(c.read(o.id, b).eof);
  c.release(o.id);
  s.release(*in);
  EXPECT_EQ(c.stream_count(), 0u);
  EXPECT_EQ(s.stream_count(), 0u);
  EXPECT_FALSE(c.ended());
  EXPECT_FALSE(s.ended());
}

TEST(YamuxSession, FlowControlStopsWriterUntilReaderConsumes) {
  Session c(Mode::Client, Config{}), s(Mode::Server, Config{});
  auto id = c.open_stream().id;
  // 262144 + 1000 bytes: the first write takes 262144 and leaves 1000 for the last line of the
  // test.
  std::vector<std::uint8_t> big(kDefaultStreamWindow + 1000, 7);
  auto w = c.write(id, big);
  EXPECT_EQ(w.n, kDefaultStreamWindow);  // the window is all the peer granted
  EXPECT_FALSE(c.writable(id));
  pump(c, s);
  auto in = *s.accept();
  EXPECT_EQ(s.buffered(in), kDefaultStreamWindow);
  std::vector<std::uint8_t> sink(kDefaultStreamWindow);
  // Reading is what returns credit. The first pump delivered the data and left the client blocked;
  // after this read the second pump carries the window update back.
  EXPECT_EQ(s.read(in, sink).n, kDefaultStreamWindow);
  pump(c, s);
  EXPECT_TRUE(c.writable(id));
  EXPECT_EQ(c.send_window(id), kDefaultStreamWindow);
  EXPECT_EQ(c.write(id, std::span(big).subspan(w.n)).n, 1000u);
}

TEST(YamuxSession, StreamLimitRefusesOpenAndResetsExcessInbound) {
  Session c(Mode::Client, small(8)), s(Mode::Server, small(8));
  // These take ids 1, 3, 5 and so on up to 15, so 17 is the next one a client would use. The ninth
  // SYN is built by hand since the client's own session refuses to send it.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(c.open_stream().error, OpenError::None);
  EXPECT_EQ(c.open_stream().error, OpenError::StreamLimit);
  pump(c, s);
  EXPECT_EQ(s.pending_inbound(), 8u);
  // A peer that ignores the limit gets its ninth stream reset.
  auto syn = frame(FrameType::WindowUpdate, flags::Syn, 17, 0);
  s.feed(syn);
  auto out = s.take_output();
  // Exactly one header: pump had emptied the server's output before, so the reset is all that is
  // queued.
  ASSERT_EQ(out.size(), kHeaderSize);
  FrameHeader h;
  ASSERT_EQ(decode_header(out, h), HeaderError::None);
  EXPECT_EQ(h.stream_id, 17u);
  EXPECT_TRUE(h.flags & flags::Rst);
  EXPECT_EQ(s.stream_count(), 8u);
  // Releasing one frees a slot.
  c.release(1);
  EXPECT_EQ(c.open_stream().error, OpenError::None);
}

TEST(YamuxSession, PeerIgnoringWindowIsCutOffAndMemoryStaysBounded) {
  Session s(Mode::Server, small(8));
  // The SYN rides on a data frame that fills the 262144-byte window to the last byte, which is
  // still allowed.
  auto syn = frame(FrameType::Data, flags::Syn, 1, kDefaultStreamWindow, kDefaultStreamWindow);
  EXPECT_EQ(s.feed(syn), syn.size());
  EXPECT_EQ(s.buffered(1), kDefaultStreamWindow);
  // One more byte than granted.
  auto extra = frame(FrameType::Data, 0, 1, 1, 1);
  s.feed(extra);
  EXPECT_EQ(s.error(), SessionError::WindowExceeded);
  EXPECT_EQ(s.buffered(1), 0u);
  // Everything else is swallowed without growth.
  auto flood = frame(FrameType::Data, 0, 1, 1 << 20, 1 << 20);
  // An ended session reports all its input as taken, so a caller that loops on feed, as pump does,
  // still finishes.
  EXPECT_EQ(s.feed(flood), flood.size());
  EXPECT_EQ(s.buffered(1), 0u);
  auto out = s.take_output();
  FrameHeader h;
  // Only the first frame of the output is examined, hence at least one header and not exactly one.
  ASSERT_GE(out.size(), kHeaderSize);
  ASSERT_EQ(decode_header(out, h), HeaderError::None);
  EXPECT_EQ(h.type, FrameType::GoAway);
  EXPECT_EQ(h.length, static_cast<std::uint32_t>(GoAwayCode::ProtocolError));
}

// Each ping asks for a 12-byte answer, so 1200 bytes of pending output hold 100 answers. feed then
// stops early and the caller keeps the rest: 100 pings go in, the output is taken, and 100 more go
// in, which makes 200 of the 1000.
TEST(YamuxSession, PingFloodIsBackPressured) {
  Config cfg;
  cfg.max_pending_output = 1200;
  Session s(Mode::Server, cfg);
  std::vector<std::uint8_t> pings;
  for (int i = 0; i < 1000; ++i) {
    auto p = frame(FrameType::Ping, flags::Syn, 0, i);
    pings.insert(pings.end(), p.begin(), p.end());
  }
  std::size_t used = s.feed(pings);
  EXPECT_LT(used, pings.size());
  EXPECT_LE(s.pending_output(), cfg.max_pending_output + kHeaderSize);
  s.take_output();
  used += s.feed(std::span(pings).subspan(used));
  EXPECT_EQ(used, 200 * kHeaderSize);  // a second batch once the first was taken
  EXPECT_FALSE(s.ended());
}

TEST(YamuxSession, ProtocolViolationsEndTheSession) {
  // Every row is valid up to the one fault it names. Stream 2 is even and so the server's own to
  // open; 41 has the client's parity, which leaves the missing SYN as its only fault. A go-away
  // with code 2 ends the session, unlike the normal one in the next test.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    SessionError want;
  } cases[] = {
      {"bad version", {9, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, SessionError::Protocol},
      {"SYN with our parity", frame(FrameType::WindowUpdate, flags::Syn, 2, 0), SessionError::Protocol},
      {"data on a stream never opened", frame(FrameType::Data, 0, 41, 3, 3), SessionError::Protocol},
      {"window overflow", [] {
         // Stream 1 starts with a send window of 262144, and adding 4294967295 to it no longer
         // fits in 32 bits.
         auto a = frame(FrameType::WindowUpdate, flags::Syn, 1, 0);
         auto b = frame(FrameType::WindowUpdate, 0, 1, 0xffffffffu);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(), SessionError::Protocol},
      {"data after FIN", [] {
         // One byte and the FIN arrive together. The second byte is far within the window, so it
         // is refused for coming after the FIN.
         auto a = frame(FrameType::Data, flags::Syn | flags::Fin, 1, 1, 1);
         auto b = frame(FrameType::Data, 0, 1, 1, 1);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(), SessionError::Protocol},
      {"error go-away", frame(FrameType::GoAway, 0, 0, 2), SessionError::RemoteGoAway},
  };
  for (const auto& c : cases) {
    // A new session for each row, because an ended one would keep the error of the row before.
    Session s(Mode::Server, Config{});
    s.feed(c.bytes);
    EXPECT_EQ(s.error(), c.want) << c.name;
  }
}

TEST(YamuxSession, ResetAndNormalGoAway) {
  Session c(Mode::Client, Config{}), s(Mode::Server, Config{});
  auto id = c.open_stream().id;
  pump(c, s);
  auto in = *s.accept();
  s.reset(in);
  pump(c, s);
  std::uint8_t b[4];
  EXPECT_EQ(c.read(id, b).error, StreamError::Reset);
  EXPECT_EQ(c.write(id, std::span<const std::uint8_t>(b, 4)).error, StreamError::Reset);
  // A normal go-away stops new streams but does not end the session on the side that receives it.
  s.go_away();
  pump(c, s);
  EXPECT_TRUE(c.remote_went_away());
  EXPECT_EQ(c.open_stream().error, OpenError::GoingAway);
  EXPECT_FALSE(c.ended());
}

TEST(YamuxSession, KeepAliveTimesOutWithoutPong) {
  using namespace std::chrono;
  Config cfg;
  cfg.keepalive_interval = seconds(30);
  // Time is passed in by hand. Starting an hour past the clock's zero keeps t0 distinct from a
  // default time_point.
  auto t0 = steady_clock::time_point{} + hours(1);
  Session c(Mode::Client, cfg, t0), s(Mode::Server, Config{}, t0);
  ASSERT_TRUE(c.next_deadline());
  c.tick(t0 + seconds(30));
  pump(c, s);  // answered
  // The ping of second 30 was answered, so this tick only sends the next one. That one is thrown
  // away below, and at second 90 it is still unanswered, which ends the session.
  c.tick(t0 + seconds(60));
  EXPECT_FALSE(c.ended());
  c.take_output();  // this ping is lost
  c.tick(t0 + seconds(90));
  EXPECT_EQ(c.error(), SessionError::KeepAliveTimeout);
}
