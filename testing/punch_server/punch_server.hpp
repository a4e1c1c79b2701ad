// A punch server stand-in on a loopback (or given) UDP address: a 49-byte
// request with the punch magic, type 0x01 and the configured credential is
// answered with the source address and port it came from, under the reply
// key's tag (its own HMAC-SHA256, not the engine's); other datagrams are ignored. Scriptable: a wrong nonce, a wrong
// tag, or silence.
#pragma once

#include <asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/async/runtime.hpp"

namespace tavo::testing {

struct PunchServerConfig {
  std::vector<std::uint8_t> credential = std::vector<std::uint8_t>(24, 0xC1);
  std::vector<std::uint8_t> reply_key = std::vector<std::uint8_t>(16, 0x4B);
  asio::ip::udp::endpoint bind{asio::ip::address_v4::loopback(), 0};
};

class PunchServer {
 public:
  enum class Mode : std::uint8_t { Answer, WrongNonce, WrongTag, Silent };
  explicit PunchServer(PunchServerConfig config = {});
  ~PunchServer();
  PunchServer(const PunchServer&) = delete;
  PunchServer& operator=(const PunchServer&) = delete;

  asio::ip::udp::endpoint endpoint() const;
  std::atomic<Mode> mode{Mode::Answer};
  std::atomic<int> requests{0};  // valid requests seen
  std::atomic<int> ignored{0};   // anything else

  // The reply a server sends for `seen` to a request with `nonce`.
  static std::vector<std::uint8_t> reply(const std::array<std::uint8_t, 8>& nonce, const asio::ip::udp::endpoint& seen,
                                         const std::vector<std::uint8_t>& reply_key);
  // HMAC-SHA256 as a server computes it: the construction of RFC 2104 written out over a
  // plain SHA-256, apart from the engine's own tag, so that the two check each other.
  static std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> message);

 private:
  struct Impl;
  std::unique_ptr<tavo::async::Runtime> runtime_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavo::testing
