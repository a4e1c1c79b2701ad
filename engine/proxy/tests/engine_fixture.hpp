// Pieces of the tests that drive the engine through corvel.h against the
// service stand-in: loopback servers behind the nodes (an HTTP server with one
// answer, a UDP echo), the engine made from the stand-in's route and
// authorization, and the local SOCKS5 proxy started on a port nobody else
// holds.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/lifecycle/corvel.h"
#include "testing/service/standin_c.h"

namespace corvel::proxy::testing {

using Bytes = std::vector<std::uint8_t>;

// Answers every HTTP request with one reply: 200 and the body, or a bare
// status line (204 for the probe target). A paced server writes the body in
// 16 KiB pieces, one every `pace`, so a download stays open for a known time
// however much the sockets on the way can buffer.
class HttpServer {
 public:
  HttpServer(asio::any_io_executor ex, Bytes body, int status = 200)
      : acc_(ex, {asio::ip::make_address("127.0.0.1"), 0}), body_(std::move(body)), status_(status) {
    asio::co_spawn(ex, accept(), asio::detached);
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  asio::ip::tcp::endpoint endpoint() const { return acc_.local_endpoint(); }
  void set_pace(std::chrono::milliseconds pace) { pace_ = pace; }
  void stop() {
    asio::post(acc_.get_executor(), [this] {
      std::error_code ec;
      acc_.close(ec);
    });
  }

 private:
  static constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kNothrow);
      if (ec) co_return;
      asio::co_spawn(acc_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    // The request head, whose lines may end with a bare LF (the probe's do).
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNothrow);
      if (ec) co_return;
      head.append(buf, n);
    }
    const std::string reply = status_ == 200 ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                                   "\r\nConnection: close\r\n\r\n"
                                             : "HTTP/1.1 " + std::to_string(status_) + " No Content\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(reply), kNothrow);
    const auto pace = pace_.load();
    if (status_ == 200 && pace.count() == 0) {
      co_await asio::async_write(s, asio::buffer(body_), kNothrow);
    } else if (status_ == 200) {
      asio::steady_timer timer(s.get_executor());
      for (std::size_t off = 0; off < body_.size(); off += 16384) {
        auto [w, sent] = co_await asio::async_write(
            s, asio::buffer(body_.data() + off, std::min<std::size_t>(16384, body_.size() - off)), kNothrow);
        if (w) co_return;
        timer.expires_after(pace);
        co_await timer.async_wait(kNothrow);
      }
    }
    std::error_code e;
    s.shutdown(asio::socket_base::shutdown_send, e);
  }
  asio::ip::tcp::acceptor acc_;
  Bytes body_;
  int status_;
  std::atomic<std::chrono::milliseconds> pace_{std::chrono::milliseconds(0)};
};

// Echoes every datagram on a loopback port.
class UdpEcho {
 public:
  explicit UdpEcho(asio::any_io_executor ex) : sock_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }
  asio::ip::udp::endpoint endpoint() const { return sock_.local_endpoint(); }
  // Closes the socket on its own executor (the echo task reads it there).
  void stop() {
    asio::post(sock_.get_executor(), [this] {
      std::error_code ec;
      sock_.close(ec);
    });
  }

 private:
  asio::awaitable<void> serve() {
    constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
    Bytes buf(2048);
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from, nothrow);
      if (ec) co_return;
      co_await sock_.async_send_to(asio::buffer(buf.data(), n), from, nothrow);
    }
  }
  asio::ip::udp::socket sock_;
};

inline bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Bytes random_blob(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// An engine made through corvel_new from the stand-in's API route, with the
// stand-in's authorization as its only header, and the stand-in's selection
// ("US" for everything) as its rules. Destroys the engine and its data folder.
class StandinEngine {
 public:
  ~StandinEngine() { stop(); }
  // Destroys the engine; its data folder goes too unless `keep_dir` (a failed test's
  // folder, kept for a look).
  void stop(bool keep_dir = false) {
    if (engine_) corvel_destroy(engine_);
    engine_ = nullptr;
    if (!dir_.empty() && dir_.find("XXXXXX") == std::string::npos) {
      if (keep_dir)
        std::fprintf(stderr, "kept %s\n", dir_.c_str());
      else
        sh("rm -rf " + dir_);
    }
    dir_.clear();
  }
  // Fails the test (fatally) when the engine or its rules are refused. The packets the
  // engine hands back go to `packets` (with `packets_ctx`) when given; `prepare` may put
  // saved state into the data folder before the engine starts.
  void start(const TavoStandin* standin, void (*packets)(void*, BytesIter) = nullptr, void* packets_ctx = nullptr,
             const std::function<void(const std::string& dir)>& prepare = {}) {
    dir_ = "/tmp/corvel_proxy_engine_XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    if (prepare) prepare(dir_);
    std::uint8_t route[256];
    const auto route_len = tavo_standin_api_route(standin, route, sizeof route);
    ASSERT_GT(route_len, 0u);
    std::uint8_t headers[512];
    std::size_t hl = 0;
    headers[hl++] = 0x81;  // a map of one header
    hl += put_str(headers + hl, "authorization");
    hl += put_str(headers + hl, tavo_standin_authorization());
    CorvelConfig cfg{route, route_len, dir_.c_str(), headers, hl};
    // TAVO_TEST_VERBOSE=1 shows the engine's notifications.
    CorvelCallbacks cb{packets_ctx,
                       [](void*, const char* text) {
                         if (std::getenv("TAVO_TEST_VERBOSE")) std::fprintf(stderr, "notify %s\n", text);
                       },
                       packets ? packets : +[](void*, BytesIter) {}};
    ASSERT_EQ(corvel_new(&cfg, &cb, &engine_), 0);
    std::uint8_t selection[64];
    const auto selection_len = tavo_standin_selection(selection, sizeof selection);
    ASSERT_EQ(corvel_update_rules(engine_, selection, selection_len), 0) << corvel_last_error(engine_);
  }
  CorvelHandle* handle() const { return engine_; }
  const std::string& dir() const { return dir_; }

  // Starts the local SOCKS5 proxy and returns its port. The port must be
  // named (0 is refused), so a random one below the kernel's ephemeral range
  // is tried, and another after a failed bind or when no IPv4 listener came
  // up: the engine then holds the port, and no other test can take it.
  std::optional<std::uint16_t> start_socks5() {
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<int> pick(20000, 31999);
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (corvel_fproxy_start(engine_, &port) != 0) continue;
      std::uint8_t status[3];
      if (corvel_fproxy_status(engine_, status) == 0 && status[0] == 1 && status[1] == 1) return port;
      corvel_fproxy_stop(engine_);
    }
    return std::nullopt;
  }

 private:
  static std::size_t put_str(std::uint8_t* out, const char* s) {
    const auto n = std::strlen(s);
    out[0] = 0xd9;  // str 8
    out[1] = static_cast<std::uint8_t>(n);
    std::memcpy(out + 2, s, n);
    return n + 2;
  }
  std::string dir_;
  CorvelHandle* engine_ = nullptr;
};

}  // namespace corvel::proxy::testing
