// Feeds outside bytes to where the engine's DNS queries enter, and the
// upstream's answer to what the pipeline does with it: the datagram intake
// (with the 0-RTT path a shard tries first), the stream intake with its
// 2-byte framing, and the reply of the proxy group or of a direct server
// (checked, cached, given synthetic addresses, cut and handed back).
//
// Input: [mode][query length, 2 bytes big-endian][query][the upstream's reply]
//   mode bits 0-1: the name's route: proxy, direct (no upstream), abort, or
//                  direct to a server on loopback, which answers the datagram
//                  with the reply, then with an empty answer of its own (so a
//                  reply the client does not take ends no wait in a timeout),
//                  and answers over TCP (where a cut reply sends the client)
//                  with the reply
//   mode bit 2:    0-RTT answers on
//   mode bit 3:    the query comes over a stream (the rest is its framed input)
//   mode bit 4:    the reply keeps its own id (else it gets the query's)
//   mode bit 5:    the group fails instead of answering
//   mode bit 6:    the answer validator refuses addresses
//   mode bit 7:    names are sanitized through the group first
// Every answer handed back to a client must be a DNS message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "engine/dns/tests/fakes.hpp"
#include "lib/io/scripted_stream.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;

namespace {

class AnyNameRouter : public DnsRouter {
 public:
  DnsRoute route;
  std::shared_ptr<ProxyGroup> sanitizer;
  bool sanitize = false;
  asio::awaitable<DnsRoute> route_name(std::string) override { co_return route; }
  std::shared_ptr<ProxyGroup> sanitize_group() override { return sanitizer; }
  bool needs_sanitize(const std::string&) override { return sanitize; }
  bool in_geoip_ranges(const asio::ip::address&) override { return false; }
};

void require_message(const Bytes& answer) {
  if (!dns::parse(answer)) std::abort();
}

// The answers the datagram intake hands back for one query.
std::vector<Bytes> datagram_answers(Harness& h, const Bytes& query) {
  auto answers = std::make_shared<std::vector<Bytes>>();
  run(h.io, dns_query_task(h.ctx, query, [answers](Bytes a) -> asio::awaitable<void> {
        answers->push_back(std::move(a));
        co_return;
      }));
  return std::move(*answers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t qlen = std::min<std::size_t>(static_cast<std::size_t>(data[1] << 8 | data[2]), size - 3);
  const Bytes query(data + 3, data + 3 + qlen);
  const Bytes reply(data + 3 + qlen, data + size);

  // Log lines are formatted as in the engine, then dropped.
  static tavo::log::ScopedBackend quiet([](LogLevel, std::string_view, std::string_view) {}, LogLevel::Debug);
  Harness h;
  auto router = std::make_shared<AnyNameRouter>();
  h.ctx.router = router;
  auto group = std::make_shared<FakeGroup>();
  group->answer = [&](const Bytes& q) {
    if (mode & 0x20) return ProxyDnsResult{std::nullopt, std::string("node down"), std::nullopt};
    Bytes r = reply;
    if (!(mode & 0x10) && r.size() >= 2 && q.size() >= 2) std::copy_n(q.begin(), 2, r.begin());
    return ProxyDnsResult{std::move(r), std::nullopt, std::string("node-a")};
  };
  std::optional<LoopbackDns> server;
  switch (mode & 3) {
    case 1: router->route = DnsRoute{RouteKind::Direct, nullptr, std::nullopt}; break;
    case 2: router->route = DnsRoute{RouteKind::Abort, nullptr, std::nullopt}; break;
    case 3: {
      router->route = DnsRoute{RouteKind::Direct, nullptr, std::nullopt};
      auto with_id = [&](const Bytes& q) {
        Bytes r = reply;
        if (!(mode & 0x10) && r.size() >= 2 && q.size() >= 2) std::copy_n(q.begin(), 2, r.begin());
        return r;
      };
      server.emplace(h.io, asio::ip::make_address("127.0.0.1"), [&, with_id](const Bytes& q) {
        std::vector<std::pair<Bytes, bool>> out{{with_id(q), false}};
        if (dns::parse(q)) out.push_back({answer_for(q, {}), false});
        return out;
      });
      server->tcp_handler = with_id;
      h.servers({server->endpoint()});
      break;
    }
    default: router->route = DnsRoute{RouteKind::Proxy, group, std::string("fuzz.app")}; break;
  }
  router->sanitize = mode & 0x80;
  router->sanitizer = group;
  h.validator->accept = !(mode & 0x40);
  set_dns_zero_rtt_mode(mode & 4 ? 1 : 0);

  if (mode & 8) {
    // Over a stream the query bytes are the client's whole input, framing
    // included; the reply comes back framed.
    tavo::io::ScriptedStream stream(h.io.get_executor(), query, 7);
    run(h.io, dns_stream_exchange(stream, h.ctx));
    if (stream.written.size() >= 2) {
      const std::size_t n = stream.written[0] << 8 | stream.written[1];
      if (n != stream.written.size() - 2) std::abort();
      require_message(Bytes(stream.written.begin() + 2, stream.written.end()));
    }
    return 0;
  }

  // A shard tries the 0-RTT answer first; the pipeline takes what it leaves.
  if (auto quick = quick_zero_rtt_answer(query, h.ctx)) {
    if (*quick) require_message(**quick);
  }
  // The same question twice: the second meets what the first left in the caches.
  for (int round = 0; round < 2; ++round) {
    for (const auto& a : datagram_answers(h, query)) require_message(a);
  }
  return 0;
}
