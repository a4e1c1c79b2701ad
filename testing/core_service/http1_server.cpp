/*
 * Answers HTTP/1.1 requests over TLS on a loopback port with canned responses chosen by path. The
 * accept loop spawns one coroutine per connection, which reads a request head, stores it under the
 * shared mutex, writes one response and shuts TLS down. Those coroutines hold pointers to the
 * server's TLS context, mutex and head list, so the server must outlive them.
 */
#include "testing/core_service/http1_server.hpp"

#include <zlib.h>

namespace tavo::fixtures {

namespace {
std::string gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call finishes the stream because the buffer is at least deflateBound long; total_out then
  // gives the length to keep.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string answer(const std::string& path) {
  auto simple = [](int status, const std::string& reason, const std::string& extra, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
           "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
  };
  if (path == "/file") {
    auto z = gzip(Http1Server::file_text());
    std::string out = "HTTP/1.1 200 OK\r\ncontent-encoding: GZIP\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n";
    // Chunk sizes go out in hexadecimal: 250 compressed bytes become chunks headed 64, 64 and 32,
    // then the closing 0 chunk.
    for (std::size_t off = 0; off < z.size(); off += 100) {
      auto part = z.substr(off, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", part.size());
      out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  }
  if (path.rfind("/hop/", 0) == 0) {
    // atoi yields 0 for text that is no number, so such a path ends the chain with "done" like
    // /hop/0.
    int n = std::atoi(path.c_str() + 5);
    if (n <= 0) return simple(200, "OK", "", "done");
    return simple(302, "Found", "location: /hop/" + std::to_string(n - 1) + "\r\n", "");
  }
  if (path == "/to-http") return simple(302, "Found", "location: http://127.0.0.1:1/x\r\n", "");
  if (path == "/nolocation") return simple(302, "Found", "", "");
  if (path == "/badgzip") return simple(200, "OK", "content-encoding: gzip\r\n", "not gzip at all");
  if (path == "/denied") return simple(401, "Unauthorized", "", "no");
  return simple(404, "Not Found", "", "missing");
}

asio::awaitable<void> serve(asio::ip::tcp::socket s, asio::ssl::context* tls, Http1Server* self,
                            std::mutex* m, std::vector<std::string>* heads) {
  asio::ssl::stream<asio::ip::tcp::socket> ts(std::move(s), *tls);
  auto [ec] = co_await ts.async_handshake(asio::ssl::stream_base::server, io::use_nothrow);
  if (ec) co_return;
  std::string buf;
  char tmp[4096];
  // Reading stops at the blank line or at 64 KiB; in the latter case the whole buffer is taken as
  // the head.
  while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < 65536) {
    auto [rec, n] = co_await ts.async_read_some(asio::buffer(tmp), io::use_nothrow);
    if (rec) co_return;
    buf.append(tmp, n);
  }
  auto head = buf.substr(0, buf.find("\r\n\r\n"));
  {
    std::lock_guard l(*m);
    heads->push_back(head);
  }
  auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  // For "GET /file?x=1 HTTP/1.1" the spaces are at 3 and 13, so the target has 9 characters and
  // answer gets "/file".
  auto target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  auto out = answer(target.substr(0, target.find('?')));
  co_await asio::async_write(ts, asio::buffer(out), io::use_nothrow);
  co_await ts.async_shutdown(io::use_nothrow);
  (void)self;
}
}  // namespace

std::string Http1Server::file_text() {
  std::string s;
  for (int i = 0; i < 500; ++i) s += "line " + std::to_string(i) + " of the downloaded file\n";
  return s;
}

Http1Server::Http1Server(asio::any_io_executor ex, const h2::TestPki& pki)
    : tls_(h2::make_server_context(pki.leaf_pem, pki.leaf_key_pem, {"http/1.1"})),
      acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
  // The acceptor was bound to port 0, so the port the system chose has to be read back.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ex, accept_loop(), asio::detached);
}

std::vector<std::string> Http1Server::heads() {
  std::lock_guard l(m_);
  return heads_;
}

asio::awaitable<void> Http1Server::accept_loop() {
  for (;;) {
    auto [ec, s] = co_await acceptor_.async_accept(io::use_nothrow);
    if (ec) co_return;
    asio::co_spawn(s.get_executor(), serve(std::move(s), &tls_, this, &m_, &heads_), asio::detached);
  }
}

}  // namespace tavo::fixtures
