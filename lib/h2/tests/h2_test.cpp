/*
 * Exercises the HTTP/2 client against an in-process server over real loopback sockets. Except for
 * the header checks, the tests hand a coroutine to run(), which drives client and server on one
 * io_context and one thread, so the server side advances while the test is suspended in a
 * co_await. Most serve echo, which picks its behaviour from the request path; the streaming test
 * serves stream_echo, which answers chunk by chunk. The last two tests turn on credit_on_read and
 * fetch the /big body, which is larger than the window under test, to see when flow-control credit
 * returns.
 */
#include "lib/async/select.hpp"
#include "lib/h2/client.hpp"
#include "lib/h2/server.hpp"
#include "lib/h2/tls.hpp"

#include <gtest/gtest.h>

using namespace tavo::h2;
using namespace tavo::async::awaitable_operators;

namespace {

// Runs `body` on a fresh io_context and returns once it finished.
template <class F>
void run(F body) {
  // The closure passed as body lives in this frame until io is gone. That matters because a
  // coroutine lambda reads its captures through the closure object, even after a suspension.
  asio::io_context io;
  std::exception_ptr err;
  bool done = false;
  // The exception is kept for later instead of being thrown inside the io_context. Without
  // io.stop(), work still pending on the server side could keep io.run() from returning after the
  // test body has ended.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    err = e;
    done = true;
    io.stop();
  });
  io.run();
  // done stays false if the io_context runs out of work while the body is still suspended, for
  // example on a wait that nothing will complete.
  ASSERT_TRUE(done);
  if (err) std::rethrow_exception(err);
}

asio::awaitable<ServerResponse> echo(ServerRequest r) {
  ServerResponse out;
  out.headers.emplace_back("x-method", r.method);
  out.headers.emplace_back("x-path", r.path);
  // The match is case-sensitive and relies on HTTP/2 carrying field names in lower case: a
  // client's "X-Token" arrives as "x-token" and goes back as "echo-x-token".
  for (auto& [n, v] : r.headers)
    if (n.rfind("x-", 0) == 0) out.headers.emplace_back("echo-" + n, v);
  if (r.path == "/big") {
    // 3 MiB is 3,145,728 bytes, far above the default 65,535-byte windows, so the body can only be
    // delivered if the client keeps returning credit.
    out.body.resize(3u << 20);
    // The pattern makes a byte's value depend on its position: at index 12345 the product 86415 is
    // cut to 143.
    for (std::size_t i = 0; i < out.body.size(); ++i) out.body[i] = static_cast<std::uint8_t>(i * 7);
  } else if (r.path == "/drop") {
    out.action = ServerResponse::Action::drop_connection;
  } else if (r.path == "/reset") {
    out.action = ServerResponse::Action::reset_stream;
  } else if (r.path == "/never") {
    // An hour outlasts the tests, so this request can end only by cancellation or teardown. The
    // wait suspends this coroutine alone; other requests are still served.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  } else {
    out.status = r.path == "/missing" ? 404 : 200;
    out.body = r.body;
  }
  co_return out;
}

// Connects on the caller's executor, so client and server share the io_context of run(). The
// socket moves into the stream, and the stream into the connection.
asio::awaitable<std::shared_ptr<ClientConnection>> connect_plain(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return ClientConnection::start(std::make_unique<tavo::io::TcpStream>(std::move(s)));
}

// Leaves the method at the Request default, which the round-trip test expects to arrive as "GET".
Request get(std::string path) {
  Request r;
  r.authority = "localhost";
  r.path = std::move(path);
  return r;
}

}  // namespace

TEST(H2, GetAndPostRoundTrip) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Server srv(io.get_executor(), echo);
    auto c = co_await connect_plain(srv.port());
    auto r = get("/a?b=1");
    r.headers.emplace_back("X-Token", "abc");
    auto resp = co_await c->fetch(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
    // The whole list is compared in order, so a header that is added, lost or moved fails the
    // test: method and path first, then the echoed request header.
    Headers want{{"x-method", "GET"}, {"x-path", "/a?b=1"}, {"echo-x-token", "abc"}};
    EXPECT_EQ(resp.headers, want);

    Request p = get("/post");
    p.method = "POST";
    p.body = std::make_shared<Bytes>(Bytes{1, 2, 3, 4, 5});
    auto pr = co_await c->fetch(p);
    EXPECT_EQ(pr.body, (Bytes{1, 2, 3, 4, 5}));
    auto miss = co_await c->fetch(get("/missing"));
    EXPECT_EQ(miss.status, 404);
    // Three fetches with one accepted TCP connection show that the connection is reused.
    EXPECT_EQ(srv.accepted(), 1u);
  });
}

TEST(H2, LargeBodiesAndManyConcurrentStreams) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Server srv(io.get_executor(), echo);
    auto c = co_await connect_plain(srv.port());
    auto big = co_await c->fetch(get("/big"));
    EXPECT_EQ(big.body.size(), 3u << 20);
    EXPECT_EQ(big.body[12345], static_cast<std::uint8_t>(12345 * 7));

    // A large upload crosses the flow-control windows too.
    Request up = get("/up");
    up.method = "POST";
    // echo returns these 6 MiB whole, so one request needs window credit in both directions.
    auto body = std::make_shared<Bytes>(Bytes(6u << 20, 0x5a));
    up.body = body;
    auto echoed = co_await c->fetch(up);
    EXPECT_EQ(echoed.body.size(), body->size());

    // Asio coroutines start only when awaited, so the three requests are merely prepared here. The
    // && below awaits them together, letting them share the connection as concurrent streams.
    auto a = c->fetch(get("/1"));
    auto b = c->fetch(get("/2"));
    auto d = c->fetch(get("/3"));
    auto [r1, r2, r3] = co_await (std::move(a) && std::move(b) && std::move(d));
    EXPECT_EQ(r1.status + r2.status + r3.status, 600);
    EXPECT_EQ(srv.accepted(), 1u);
  });
}

// The order of the steps matters: the first three failures must leave the connection usable for
// the next step, while /drop ends it and therefore comes last.
TEST(H2, FailuresSurfaceAsErrors) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Server srv(io.get_executor(), echo);
    auto c = co_await connect_plain(srv.port());

    // Stream reset by the peer.
    try {
      co_await c->fetch(get("/reset"));
      ADD_FAILURE() << "reset stream should fail";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("stream reset"), std::string::npos) << e.what();
    }
    // A reset ends one stream; the connection must survive it.
    EXPECT_TRUE(c->is_open());

    // Body limit.
    try {
      // The limit of 1000 bytes is passed early in the 3 MiB body, so the fetch must fail instead
      // of returning a cut body.
      co_await c->fetch(get("/big"), 1000);
      ADD_FAILURE() << "over-limit body should fail";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "response body too large");
    }

    // Header values with CR or LF never reach the wire.
    auto bad = get("/x");
    // Written out as text, this value would end its line after "v" and begin a second header, so
    // the client has to refuse it before sending.
    bad.headers.emplace_back("x-a", "v\r\nx-injected: 1");
    try {
      co_await c->fetch(bad);
      ADD_FAILURE() << "CRLF in a header value must be rejected";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("invalid request"), std::string::npos);
    }

    // The peer drops the connection: the request fails and no new one is taken.
    try {
      co_await c->fetch(get("/drop"));
      ADD_FAILURE() << "dropped connection should fail";
    } catch (const Error&) {
    }
    // The client must already have marked itself closed when the failed fetch returns, so that the
    // next fetch is turned down at once.
    EXPECT_FALSE(c->is_open());
    try {
      co_await c->fetch(get("/after"));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "connection was not ready");
    }
  });
}

TEST(H2, CancelledRequestLeavesConnectionUsable) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Server srv(io.get_executor(), echo);
    auto c = co_await connect_plain(srv.port());
    asio::steady_timer t(io, std::chrono::milliseconds(50));
    // Index 0 would mean the fetch finished, index 1 that the 50 ms timer did. The timer wins
    // against the hour-long handler, and the losing fetch is cancelled.
    auto res = co_await (c->fetch(get("/never")) || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(res.index(), 1u);
    auto ok = co_await c->fetch(get("/ok"));
    EXPECT_EQ(ok.status, 200);
  });
}

TEST(H2, TlsWithAlpnAndVerifiedChain) {
  // The names cover both the host name and the address used below. The lambda captures pki by
  // reference, so it is created outside and outlives run().
  auto pki = make_test_pki({"localhost", "127.0.0.1"});
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    // Server keeps only a pointer to this context, so sctx is declared before srv and is destroyed
    // after it.
    auto sctx = make_server_context(pki.leaf_pem, pki.leaf_key_pem, {"h2"});
    Server srv(io.get_executor(), echo, &sctx);
    auto cctx = make_client_context({"h2"});
    cctx.add_certificate_authority(asio::buffer(pki.root_pem));
    cctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ip::tcp::socket s(io);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, asio::use_awaitable);
    auto tls = co_await client_handshake(std::move(s), cctx, "localhost");
    EXPECT_EQ(tls->alpn(), "h2");
    auto c = ClientConnection::start(std::move(tls));
    auto r = co_await c->fetch(get("/tls"));
    EXPECT_EQ(r.status, 200);

    // A client that does not trust the root fails the handshake.
    auto strict = make_client_context({"h2"});
    strict.set_verify_mode(asio::ssl::verify_peer);
    asio::ip::tcp::socket s2(io);
    co_await s2.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, asio::use_awaitable);
    bool failed = false;
    try {
      // The chain ends in a root this context does not know, so verification fails and
      // client_handshake throws the error code as std::system_error.
      co_await client_handshake(std::move(s2), strict, "localhost");
    } catch (const std::system_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
}

TEST(H2, HeaderChecks) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"x-a", "plain value", true},   {"x-a", "tab\tok", true},  {"x-a", "cr\rno", false},
      {"x-a", "lf\nno", false},       {"bad name", "v", false},  {"", "v", false},
      {"Upper-OK", "v", true},        {"x-a", "nul\0", true},
  };
  // check_header returns a value when it objects and nothing when the header is fine, hence the
  // negation.
  for (auto& c : cases)
    EXPECT_EQ(!check_header(c.name, c.value).has_value(), c.ok) << c.name << " / " << c.value;
  // Only the path changes between the checks. The last one passes, which shows that the earlier
  // refusals came from the path and not from another field.
  Request r;
  r.authority = "h";
  r.path = "/a b";
  EXPECT_TRUE(check_request(r).has_value());
  r.path = "no-slash";
  EXPECT_TRUE(check_request(r).has_value());
  r.path = "/ok";
  EXPECT_FALSE(check_request(r).has_value());
}

namespace {
// Responds before reading, so the client gets its headers while its own body is still open.
asio::awaitable<void> stream_echo(std::shared_ptr<ServerStream> s) {
  s->respond(200, {{"x-path", s->request().path}});
  for (;;) {
    auto chunk = co_await s->read();
    if (!chunk) break;
    Bytes out;
    // The marker shows where each chunk began: "a" and then "bc" come back as ">a" and ">bc",
    // whereas merged chunks would give a single marker.
    out.push_back('>');
    out.insert(out.end(), chunk->begin(), chunk->end());
    s->write(std::move(out));
  }
  s->finish();
}
}  // namespace

TEST(H2, StreamingBodiesBothWays) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    auto srv = Server::streaming(io.get_executor(), stream_echo);
    auto c = co_await connect_plain(srv->port());
    Request r = get("/stream");
    r.method = "POST";
    // Keeps the request body open after submit, to be filled by write_body and closed by end_body.
    r.streaming_body = true;
    auto rs = co_await c->submit(r);
    co_await rs.write_body(Bytes(1, 'a'));
    co_await rs.wait_headers();
    EXPECT_EQ(rs.status(), 200);
    auto first = co_await rs.next_data();
    Bytes want1(1, '>');
    want1.push_back('a');
    EXPECT_TRUE(first && *first == want1);
    Bytes bc(1, 'b');
    bc.push_back('c');
    co_await rs.write_body(bc);
    auto second = co_await rs.next_data();
    Bytes want2(1, '>');
    want2.push_back('b');
    want2.push_back('c');
    EXPECT_TRUE(second && *second == want2);
    // Ending the body makes the handler's read() return nullopt; it then calls finish(), which the
    // client sees as the end of the response.
    rs.end_body();
    auto end = co_await rs.next_data();
    EXPECT_FALSE(end.has_value());
    bool closed = false;
    try {
      co_await rs.write_body(Bytes(1, 'z'));
    } catch (const Error& e) {
      closed = std::string(e.what()) == "request body closed";
    }
    EXPECT_TRUE(closed);
  });
}

// A client with `settings` on a connection to `srv` on this machine.
asio::awaitable<std::shared_ptr<ClientConnection>> connect_to(Server& srv, const ClientSettings& settings) {
  // Both parameters are references used after suspensions, so the caller's objects must live until
  // this coroutine completes.
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), srv.port()}, asio::use_awaitable);
  co_return ClientConnection::start(std::make_unique<tavo::io::TcpStream>(std::move(s)), settings);
}

// With credit on read, a piece taken as held gives no flow-control credit back: the
// server stops at the stream window until the reader gives back what it handed on,
// and then sends the rest.
TEST(H2, HeldDataGivesCreditOnlyWhenTheReaderGivesItBack) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Server srv(io.get_executor(), echo);
    auto ex = co_await asio::this_coro::executor;
    ClientSettings settings;
    settings.credit_on_read = true;
    settings.initial_stream_window = 65536;
    auto c = co_await connect_to(srv, settings);
    auto rs = co_await c->submit(get("/big"));
    co_await rs.wait_headers();
    std::size_t total = 0;
    // No credit is returned in this loop, so the pieces must add up to exactly 65,536; any
    // overshoot shows in the check below.
    while (total < 65536) {
      auto chunk = co_await rs.next_data_held();
      if (!chunk) break;
      total += chunk->size();
    }
    EXPECT_EQ(total, 65536u) << "the server sent past the stream window";
    // Nothing more comes while the window is used up.
    asio::steady_timer quiet(ex, std::chrono::milliseconds(300));
    auto more = co_await (rs.next_data_held() || quiet.async_wait(asio::use_awaitable));
    EXPECT_EQ(more.index(), 1u) << "data arrived beyond the credit given";
    // Should data arrive after all, it is still counted, so the credit returned below matches what
    // was taken.
    if (more.index() == 0) {
      if (auto& chunk = std::get<0>(more)) total += chunk->size();
    }
    // Giving the credit back lets the rest come.
    EXPECT_TRUE(rs.give_credit(total));
    for (;;) {
      auto chunk = co_await rs.next_data_held();
      if (!chunk) break;
      total += chunk->size();
      rs.give_credit(chunk->size());
    }
    EXPECT_EQ(total, 3u << 20);
  });
}

// With credit on read, a stream that its reader drops while data waits unread gives that
// data's credit back to the connection: else each such stream shrinks the connection's
// window for good, and once it is used up no stream of the connection moves any more.
TEST(H2, DroppedStreamGivesItsUnreadDataBackToTheConnection) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    Server srv(io.get_executor(), echo);
    auto ex = co_await asio::this_coro::executor;
    ClientSettings settings;
    settings.credit_on_read = true;
    // The stream window exceeds the 3 MiB body, which leaves the 65,535-byte connection window as
    // the only limit.
    settings.initial_stream_window = 4u << 20;
    settings.initial_connection_window = 65535;
    auto c = co_await connect_to(srv, settings);
    // Bounded: a stalled connection sends nothing more, and is closed after 30 s so
    // that the waits below fail.
    asio::steady_timer bound(ex, std::chrono::seconds(30));
    bool stalled = false;
    bound.async_wait([&](std::error_code ec) {
      if (ec) return;
      // Set before closing, so a timeout can be told apart from other errors, which the catch
      // below swallows.
      stalled = true;
      c->close();
    });
    std::size_t total = 0;
    try {
      // Each of these streams takes a first piece and is dropped with the rest of the
      // connection's window queued unread (or still arriving).
      for (int i = 0; i < 3; ++i) {
        // rs goes out of scope at the end of each round, which drops the stream. Only its first
        // piece was credited by hand.
        auto rs = co_await c->submit(get("/big"));
        co_await rs.wait_headers();
        auto first = co_await rs.next_data_held();
        if (first) rs.give_credit(first->size());
        // Let the connection's window fill with data nobody reads.
        asio::steady_timer fill(ex, std::chrono::milliseconds(100));
        co_await fill.async_wait(asio::use_awaitable);
      }
      // A new stream still receives its whole body.
      auto rs = co_await c->submit(get("/big"));
      // The body is 48 times the connection window, so it completes only if the dropped streams
      // gave their share back and next_data returns credit as it reads.
      co_await rs.wait_headers();
      while (auto chunk = co_await rs.next_data()) total += chunk->size();
    } catch (const Error&) {
    }
    // The cancelled wait completes with an error code, so the handler returns without touching the
    // flag or the connection.
    bound.cancel();
    EXPECT_FALSE(stalled) << "the connection stalled: dropped streams kept its window";
    EXPECT_EQ(total, 3u << 20);
  });
}
