/*
 * Runs a UDP responder as one coroutine on its own runtime. The constructor binds the socket and
 * spawns the serving task, which checks each datagram, updates the owner's counters, reads the
 * mode and sends back what reply builds. The owner's atomics are what a test and that task share
 * while it runs. Destruction has to close the socket on the runtime's executor and wait for the
 * task's promise before it releases state and runtime.
 */
#include "testing/punch_server/punch_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <future>

#include "engine/mesh/punch.hpp"

namespace tavo::testing {

using corvel::mesh::kPunchMagic;

struct PunchServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, PunchServerConfig c, PunchServer& o)
      : config(std::move(c)), socket(ex, config.bind), owner(o) {}
  PunchServerConfig config;
  asio::ip::udp::socket socket;
  PunchServer& owner;
  std::promise<void> done;

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    // Fulfils the promise on whichever path the coroutine leaves by. It is declared after self, so
    // it is destroyed first and the promise it refers to still exists.
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } finished{done};
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const auto n =
          co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec) continue;
      const std::span<const std::uint8_t> d(buf.data(), n);
      // The size test comes first because the later operands index into the datagram. The type
      // sits at byte 8, the nonce at 17 to 24 and the credential from 25, so a 24-byte credential
      // ends exactly at byte 49.
      const bool valid = n == corvel::mesh::kPunchRequestSize &&
                         std::equal(kPunchMagic.begin(), kPunchMagic.end(), d.begin()) && d[8] == 0x01 &&
                         std::equal(config.credential.begin(), config.credential.end(), d.begin() + 25);
      if (!valid) {
        ++owner.ignored;
        continue;
      }
      ++owner.requests;
      const auto mode = owner.mode.load();
      if (mode == Mode::Silent) continue;
      std::array<std::uint8_t, 8> nonce{};
      std::copy_n(d.begin() + 17, 8, nonce.begin());
      // The nonce changes before reply computes the tag, so the tag still matches the altered
      // content. WrongTag instead flips one bit afterwards and leaves the rest correct.
      if (mode == Mode::WrongNonce) nonce[0] ^= 0xFF;
      auto out = reply(nonce, from, config.reply_key);
      if (mode == Mode::WrongTag) out.back() ^= 0x01;
      co_await socket.async_send_to(asio::buffer(out), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

std::vector<std::uint8_t> PunchServer::reply(const std::array<std::uint8_t, 8>& nonce,
                                             const asio::ip::udp::endpoint& seen,
                                             const std::vector<std::uint8_t>& reply_key) {
  std::vector<std::uint8_t> out(kPunchMagic.begin(), kPunchMagic.end());
  out.push_back(0x02);
  out.insert(out.end(), nonce.begin(), nonce.end());
  if (seen.address().is_v4()) {
    out.push_back(4);
    const auto b = seen.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    const auto b = seen.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(seen.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(seen.port()));
  // The tag skips the magic and type, 9 bytes in all. For an IPv4 source it covers 8 nonce, 1
  // family, 4 address and 2 port bytes, 15 together; only the first 8 of the 32 MAC bytes are
  // sent.
  const auto mac = hmac_sha256(reply_key, std::span<const std::uint8_t>(out).subspan(9));
  out.insert(out.end(), mac.begin(), mac.begin() + 8);
  return out;
}

namespace {
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}
}  // namespace

std::array<std::uint8_t, 32> PunchServer::hmac_sha256(std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> message) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> k{};
  // A key longer than a block is replaced by its 32-byte hash. Shorter ones keep their bytes and
  // the zeros already in k pad them, so 16 key bytes are followed by 48 zeros.
  if (key.size() > kBlock) {
    const auto hashed = sha256(key, {});
    std::copy(hashed.begin(), hashed.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<std::uint8_t, kBlock> inner_pad{}, outer_pad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = k[i] ^ 0x36;
    outer_pad[i] = k[i] ^ 0x5c;
  }
  const auto inner = sha256(inner_pad, message);
  return sha256(outer_pad, inner);
}

PunchServer::PunchServer(PunchServerConfig config)
    : runtime_(std::make_unique<tavo::async::Runtime>("punch-server", 1)),
      impl_(std::make_shared<Impl>(runtime_->executor(), std::move(config), *this)) {
  asio::co_spawn(impl_->socket.get_executor(), impl_->serve(), asio::detached);
}

PunchServer::~PunchServer() {
  // The serving task ends first, then the socket goes, then its runtime.
  auto ended = impl_->done.get_future();
  asio::post(impl_->socket.get_executor(), [impl = impl_] {
    std::error_code ec;
    impl->socket.close(ec);
  });
  ended.wait();
  impl_.reset();
  runtime_.reset();
}

asio::ip::udp::endpoint PunchServer::endpoint() const { return impl_->socket.local_endpoint(); }

}  // namespace tavo::testing
