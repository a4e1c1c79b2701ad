/*
 * Runs an HTTP/1 client exchange against canned replies and checks the parsed result or the error
 * text. Each run gets its own io_context and a scripted stream that holds the reply and records
 * what was sent. One table covers the ways a body can be framed and whether the connection may be
 * reused afterwards; the other pairs malformed or oversized replies with the exact message
 * expected.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <string>

#include "lib/io/http1.hpp"
#include "lib/io/scripted_stream.hpp"

using namespace tavo::io;

namespace {

struct Outcome {
  std::optional<Http1Reply> reply;
  std::string error;
};

// Turns the coroutine's result into plain data: a reply when it finished, or the exception's text
// when it threw. Tests can then compare both without handling exceptions themselves.
Outcome run_exchange(const std::string& reply, std::size_t limit, std::size_t piece = 7) {
  asio::io_context io;
  ScriptedStream s(io.get_executor(), std::vector<std::uint8_t>(reply.begin(), reply.end()), piece);
  Outcome out;
  asio::co_spawn(io, http1_exchange(s, "GET / HTTP/1.1\r\nhost: x\r\n\r\n", limit),
                 [&](std::exception_ptr e, Http1Reply r) {
                   if (!e) {
                     out.reply = std::move(r);
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     out.error = ex.what();
                   }
                 });
  // Runs until no work is left, so the handler has filled out before it is read. The stream and
  // out are locals used by reference, and must outlive this call.
  io.run();
  EXPECT_EQ(std::string(s.written.begin(), s.written.end()), "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  return out;
}

std::string body_of(const Http1Reply& r) { return std::string(r.body.begin(), r.body.end()); }

}  // namespace

TEST(Http1Exchange, FramingsOfTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
    bool reusable;
  };
  // The first case keeps 5 bytes of "helloEXTRA" and still counts as reusable. In the chunked case
  // the extension "x=y" and the trailer "T: 1" are consumed without reaching the body, which is 3
  // + 2 = 5 bytes.
  const std::vector<Case> cases = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello", true},
      {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       201, "abcde", true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nthe end", 200, "the end", false},
      {"interim reply skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false},
      {"body exactly at the limit", "HTTP/1.1 200 OK\r\ncontent-length: 8\r\n\r\n12345678", 200, "12345678", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_exchange(c.reply, 8);
    ASSERT_TRUE(out.reply) << out.error;
    EXPECT_EQ(out.reply->status, c.status);
    EXPECT_EQ(body_of(*out.reply), c.body);
    EXPECT_EQ(out.reply->reusable, c.reusable);
  }
  auto named = run_exchange("HTTP/1.1 200 OK\r\nX-Etag:  v1 \r\ncontent-length: 0\r\n\r\n", 8);
  ASSERT_TRUE(named.reply);
  ASSERT_EQ(named.reply->headers.size(), 2u);
  // Header names come back in lower case and the spaces around a value are removed, so "X-Etag:
  // v1 " becomes "x-etag" and "v1".
  EXPECT_EQ(named.reply->headers[0], (std::pair<std::string, std::string>{"x-etag", "v1"}));
}

TEST(Http1Exchange, BrokenOrOversizedRepliesFail) {
  // The limit is 8 bytes. In the chunked case neither chunk breaks it alone, but 5 + 4 = 9 does,
  // so the sum must be checked. The long run of f digits is a chunk size that does not fit in 64
  // bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\n123456789", "response body too large"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n1234\r\n0\r\n\r\n",
       "response body too large"},
      {"HTTP/1.1 200 OK\r\n\r\n123456789", "response body too large"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nffffffffffffffffff\r\n", "invalid chunk size"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nabX\r\n", "invalid chunk end"},
      {"HTTP/1.1 200 OK\r\ncontent-length: -1\r\n\r\n", "invalid content-length"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nab", "connection closed before message completed"},
      {"SPDY/3 200 OK\r\n\r\n", "invalid status line"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "invalid status line"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "invalid header line"},
      {"HTTP/1.1 200 OK\r\nx: " + std::string(70000, 'a'), "response line too long"},
      {"", "connection closed before message completed"},
  };
  for (const auto& [reply, error] : cases) {
    SCOPED_TRACE(reply.substr(0, 60));
    auto out = run_exchange(reply, 8, 4096);
    EXPECT_FALSE(out.reply);
    EXPECT_EQ(out.error, error);
  }
}
