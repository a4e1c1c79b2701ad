// What a SOCKS5 client on the local network can send: the greeting, the login and the request
// of the TCP handshake (read in pieces as a socket gives them), and the header of a UDP
// ASSOCIATE datagram. The first byte picks the path and, for the handshake, whether a login
// is asked for, whether a matching login is refused (its client waiting after failed logins) and
// how small the pieces are.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "engine/dataplane/socks5/protocol.hpp"
#include "lib/io/scripted_stream.hpp"

namespace {

using namespace corvel::dataplane::socks5;

void handshake(std::span<const std::uint8_t> in, std::uint8_t mode) {
  asio::io_context io;
  tavo::io::ScriptedStream s(io.get_executor(), std::vector<std::uint8_t>(in.begin(), in.end()),
                             1 + (mode >> 4));
  std::optional<Credentials> creds;
  if (mode & 2) creds = Credentials{"user", "secret"};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The verdict after a matching login: taken, or refused as a client made to wait is.
        const LoginVerdict verdict = [refuse = (mode & 4) != 0](bool matched) { return matched && !refuse; };
        auto r = co_await socks5_handshake(s, creds, verdict);
        if (const auto* req = std::get_if<Socks5Request>(&r)) {
          Bytes out;
          if (!write_socks_addr(req->target, out)) {
            auto back = parse_socks_addr(out);
            if (!std::holds_alternative<std::pair<SocksAddr, std::size_t>>(back) ||
                std::get<0>(back).first != req->target)
              std::abort();
          }
          (void)req->target.text();
        } else {
          (void)std::get<HandshakeError>(r).text();
        }
      },
      asio::detached);
  io.run();
}

void udp_header(std::span<const std::uint8_t> in) {
  auto h = parse_udp_request_header(in);
  if (const auto* header = std::get_if<UdpRequestHeader>(&h)) {
    if (header->header_len > in.size()) std::abort();
    (void)encode_udp_reply_header(header->destination, in.subspan(header->header_len));
  }
  auto a = parse_socks_addr(in);
  if (const auto* e = std::get_if<Socks5Error>(&a)) (void)e->text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) udp_header(in);
  else {
    (void)select_method(in.first(std::min<std::size_t>(in.size(), 255)), data[0] & 2);
    handshake(in, data[0]);
  }
  return 0;
}
