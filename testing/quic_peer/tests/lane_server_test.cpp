/*
 * Exercises the header encoding on its own, then a LaneServer over real loopback sockets with a
 * QUIC client in the same process. The command test drives client, server and echo peers from one
 * io_context on the test thread, collects results in local buffers and checks them once the client
 * coroutine has finished. The destruction test runs the io_context on a second thread instead and
 * uses promises to pass progress back. In both, the sockets and endpoints that coroutines refer to
 * must outlive the running of the io_context.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <future>
#include <thread>

#include "testing/quic_peer/lane_server.hpp"

using namespace tavo;
using namespace tavo::testing;

namespace {

// Echoes each accepted connection in a task of its own until the acceptor is closed. It keeps a
// reference to acc, which therefore has to exist until this coroutine has ended.
asio::awaitable<void> tcp_echo(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    std::error_code ec;
    auto s = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The lambda itself is handed over, not the result of calling it, so co_spawn keeps it and the
    // captured socket alive for as long as the coroutine runs.
    asio::co_spawn(acc.get_executor(), [s = std::move(s)]() mutable -> asio::awaitable<void> {
      std::vector<std::uint8_t> b(4096);
      for (;;) {
        std::error_code e;
        auto n = co_await s.async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, e));
        if (e) break;
        co_await asio::async_write(s, asio::buffer(b.data(), n), asio::redirect_error(asio::use_awaitable, e));
      }
      std::error_code e;
      // Passing the end of input back lets the server's copy from TCP finish, and with it the
      // client's read_all.
      s.shutdown(asio::ip::tcp::socket::shutdown_send, e);
    }, asio::detached);
  }
}

asio::awaitable<void> udp_echo(asio::ip::udp::socket& u) {
  std::vector<std::uint8_t> b(2048);
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    auto n = co_await u.async_receive_from(asio::buffer(b), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    u.send_to(asio::buffer(b.data(), n), from, 0, ec);
  }
}

// Prefixes the header with its big-endian 16-bit length, the form serve_stream reads; 300 bytes
// would give 0x01 0x2C.
quic::Bytes framed_header(const StreamHeaderFields& h) {
  auto enc = encode_stream_header(h);
  quic::Bytes out{static_cast<std::uint8_t>(enc.size() >> 8), static_cast<std::uint8_t>(enc.size())};
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

asio::awaitable<quic::Bytes> read_all(io::ByteStream& s) {
  quic::Bytes got, buf(4096);
  try {
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const std::exception&) {
    // A failed read replaces whatever had arrived, so a reset stream can be told from one that
    // ended normally with no data.
    got = {'R', 'S', 'T'};
  }
  co_return got;
}

}  // namespace

TEST(QuicLaneHeader, EncodesAddressesAsTheClientsDo) {
  StreamHeaderFields h;
  h.command = "tcp";
  h.token = "t";
  h.addr = asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 443);
  auto enc = encode_stream_header(h);
  // Read as MessagePack: a map of one, the string "V4", an array of two, an array of four, the
  // octets and the port. 192 is above 127 and so needs the 0xCC prefix, while 0, 2 and 1 are
  // single bytes; 443 is 0xCD 0x01 0xBB.
  const std::uint8_t addr[] = {0x81, 0xA2, 0x56, 0x34, 0x92, 0x94, 0xCC, 0xC0, 0x00, 0x02, 0x01, 0xCD, 0x01, 0xBB};
  EXPECT_NE(std::search(enc.begin(), enc.end(), std::begin(addr), std::end(addr)), enc.end());
  EXPECT_EQ(enc[0], 0x84);  // four entries without host
  auto back = decode_stream_header(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->command, "tcp");
  EXPECT_EQ(back->addr, h.addr);
  EXPECT_FALSE(back->lane_id);
  h.host = "example.com:443";
  h.addr = asio::ip::udp::endpoint(asio::ip::make_address("2001:db8::1"), 53);
  enc = encode_stream_header(h);
  EXPECT_EQ(enc[0], 0x85);
  back = decode_stream_header(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, h.host);
  EXPECT_EQ(back->addr, h.addr);
  // MessagePack never assigns 0xC1, so unpacking throws and the decoder has to turn that into
  // nullopt.
  EXPECT_FALSE(decode_stream_header(std::vector<std::uint8_t>{0xc1, 0x00}));
}

TEST(QuicLaneServer, TcpUdpAndDnsCommandsOnOneLane) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket uecho(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, tcp_echo(acc), asio::detached);
  asio::co_spawn(io, udp_echo(uecho), asio::detached);

  LaneServerConfig cfg;
  ASSERT_EQ(quic::make_self_signed("lanes.internal", cfg.identity), quic::IdentityError::None);
  // Reversing the query makes each DNS answer predictable and different from its question, so a
  // mere echo would not pass.
  cfg.resolver = [](const quic::Bytes& q) { return quic::Bytes(q.rbegin(), q.rend()); };
  // The name is only a lookup key and is not resolved; the connection goes to the acceptor's port
  // on 127.0.0.1.
  cfg.hosts["echo.example:7"] = acc.local_endpoint().port();
  LaneServer server(io, cfg);

  auto csock = std::make_shared<quic::UdpDatagramSocket>(
      asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  auto ep = quic::Endpoint::create(io.get_executor(), csock);
  csock->start_receiving(ep);

  quic::Bytes tcp_reply, host_reply, bad_token_reply, udp_answer, dgram, dns1, dns2;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    quic::ClientConfig cc;
    cc.server_name = "lanes.internal";
    cc.alpn = {"tavo-lane"};
    cc.peer.pinned = cfg.identity.fingerprint;
    auto r = co_await ep->connect(server.endpoint(), cc);
    EXPECT_EQ(r.error, quic::QuicError::None) << r.detail;
    if (!r.connection) co_return;
    auto conn = r.connection;

    // Runs one complete exchange. Header and payload go out in a single write, which also checks
    // that the server takes no payload bytes as header. Shutting the write side sends the end
    // through the relay and the echo, and so lets read_all return.
    auto tcp_via = [&](StreamHeaderFields h, quic::Bytes& out) -> asio::awaitable<void> {
      auto o = co_await conn->open_bidi();
      auto msg = framed_header(h);
      const char* hello = "hello lane";
      msg.insert(msg.end(), hello, hello + 10);
      co_await o.stream->write_all(msg);
      co_await o.stream->shutdown_write();
      out = co_await read_all(*o.stream);
    };
    StreamHeaderFields h{"tcp", "test-token", asio::ip::udp::endpoint(acc.local_endpoint().address(),
                                                                      acc.local_endpoint().port()),
                         std::nullopt, std::nullopt};
    co_await tcp_via(h, tcp_reply);
    StreamHeaderFields byname{"tcp", "test-token", std::nullopt, std::nullopt, std::string("echo.example:7")};
    co_await tcp_via(byname, host_reply);
    // The target stays valid and only the token changes, so the refusal can come from nothing
    // else. This is the one refusal the counter is expected to show.
    h.token = "wrong";
    co_await tcp_via(h, bad_token_reply);

    // UDP lane 7
    auto u = co_await conn->open_bidi();
    StreamHeaderFields uh{"udp", "test-token", uecho.local_endpoint(), std::uint8_t{7}, std::nullopt};
    co_await u.stream->write_all(framed_header(uh));
    udp_answer.resize(2);
    std::size_t got = 0;
    while (got < 2) got += co_await u.stream->read_some(std::span(udp_answer).subspan(got));
    std::uint8_t d[] = {7, 'x', 'y'};
    EXPECT_EQ(conn->send_datagram(d), quic::QuicError::None);
    // The echo returns "xy" without the lane byte, and the server puts the 7 back in front.
    auto back = co_await conn->receive_datagram();
    if (back) dgram = *back;

    // DNS: two exchanges on one stream
    auto dn = co_await conn->open_bidi();
    StreamHeaderFields dh{"dns", "test-token", std::nullopt, std::nullopt, std::nullopt};
    auto msg = framed_header(dh);
    // Both queries travel in one write as 00 03 01 02 03 00 02 09 08, so the server has to split
    // them by their length prefixes.
    for (quic::Bytes q : {quic::Bytes{1, 2, 3}, quic::Bytes{9, 8}}) {
      msg.push_back(0);
      msg.push_back(static_cast<std::uint8_t>(q.size()));
      msg.insert(msg.end(), q.begin(), q.end());
    }
    co_await dn.stream->write_all(msg);
    co_await dn.stream->shutdown_write();
    auto all = co_await read_all(*dn.stream);
    // The expected answer is 00 03 03 02 01 00 02 08 09, nine bytes with bodies at offsets 2 and
    // 7. With another size both results stay empty and the checks below fail, without indexing
    // past the end.
    if (all.size() == 2 + 3 + 2 + 2) {
      dns1.assign(all.begin() + 2, all.begin() + 5);
      dns2.assign(all.begin() + 7, all.end());
    }
    conn->close();
    done = true;
  }, asio::detached);
  // Allows at most 600 slices of 50 ms, 30 seconds, so a stalled exchange fails the test instead
  // of hanging it.
  for (int i = 0; i < 600 && !done; ++i) io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done);
  EXPECT_EQ(std::string(tcp_reply.begin(), tcp_reply.end()), "hello lane");
  EXPECT_EQ(std::string(host_reply.begin(), host_reply.end()), "hello lane");
  EXPECT_EQ(std::string(bad_token_reply.begin(), bad_token_reply.end()), "RST");
  EXPECT_EQ(server.refused(), 1);
  EXPECT_EQ(std::string(udp_answer.begin(), udp_answer.end()), "OK");
  EXPECT_EQ(dgram, (quic::Bytes{7, 'x', 'y'}));
  EXPECT_EQ(dns1, (quic::Bytes{3, 2, 1}));
  EXPECT_EQ(dns2, (quic::Bytes{8, 9}));
  // Closing makes the pending accepts and receives fail, and the last short run lets those
  // coroutines finish while the acceptor and echo socket they refer to still exist.
  ep->close();
  csock->close();
  acc.close();
  uecho.close();
  io.run_for(std::chrono::milliseconds(50));
}

// The server may go while its io_context runs with a connection and a stream
// open: its tasks end on their own without touching the destroyed object.
TEST(QuicLaneServer, DestroyedWhileItsIoContextRuns) {
  asio::io_context io;
  // Keeps run() from returning whenever there happens to be no pending work, so the context is
  // still running when the server is destroyed.
  auto work = asio::make_work_guard(io);
  LaneServerConfig cfg;
  ASSERT_EQ(quic::make_self_signed("lanes.internal", cfg.identity), quic::IdentityError::None);
  auto server = std::make_unique<LaneServer>(io, cfg);
  auto csock = std::make_shared<quic::UdpDatagramSocket>(
      asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  auto ep = quic::Endpoint::create(io.get_executor(), csock);
  csock->start_receiving(ep);

  std::promise<void> echoed;
  std::promise<quic::Bytes> ended;
  // This lambda is called on the spot, so what the coroutine needs is passed as parameters;
  // captures would vanish with the temporary. The promises go by reference and belong to the test
  // function, which joins the thread before they leave scope.
  asio::co_spawn(io, [](std::shared_ptr<quic::Endpoint> ep, asio::ip::udp::endpoint to, quic::Fingerprint pin,
                        std::promise<void>& echoed, std::promise<quic::Bytes>& ended) -> asio::awaitable<void> {
    quic::ClientConfig cc;
    cc.server_name = "lanes.internal";
    cc.alpn = {"tavo-lane"};
    cc.peer.pinned = pin;
    auto r = co_await ep->connect(to, cc);
    if (!r.connection) {
      echoed.set_value();
      ended.set_value({});
      co_return;
    }
    auto conn = r.connection;
    auto o = co_await conn->open_bidi();
    StreamHeaderFields h;
    // With no mesh_port configured this selects the echo. The client does not shut its write side,
    // so the server's copy is still waiting for input when the server goes away.
    h.command = "mesh";
    h.token = "test-token";
    auto msg = framed_header(h);
    msg.push_back('m');
    co_await o.stream->write_all(msg);
    quic::Bytes one(1);
    // One echoed byte proves that connection and stream are being served before the test destroys
    // the server.
    co_await o.stream->read_some(one);
    echoed.set_value();
    // The stream stays open until the server side goes away.
    ended.set_value(co_await read_all(*o.stream));
    conn->close();
  }(ep, server->endpoint(), cfg.identity.fingerprint, echoed, ended), asio::detached);
  std::thread th([&io] { io.run(); });

  EXPECT_EQ(echoed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The context is running on the other thread, so the destructor posts the close and returns
  // without waiting for it.
  server.reset();
  auto f = ended.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  asio::post(io, [&] {
    ep->close();
    csock->close();
  });
  work.reset();
  io.stop();
  // Nothing runs on the context after the join, so the locals that handlers refer to can then be
  // destroyed.
  th.join();
}
