// What a punching peer can make an ICE agent do: candidates from its signalling, raw STUN
// datagrams, and Binding requests and responses it signs with the password it knows. The
// input is a script of steps; a signed step builds its message from the fuzzed fields and
// writes it with the right MESSAGE-INTEGRITY (a response takes the transaction id of one of
// the agent's own checks), so what the fuzzer varies reaches past the integrity check into
// the agent's pairs, nominations and role conflicts.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <variant>

#include "engine/mesh/frame.hpp"
#include "engine/mesh/ice.hpp"
#include "engine/mesh/punch_runtime.hpp"
#include "engine/mesh/stun.hpp"

namespace {

using namespace corvel::mesh;
using namespace std::chrono_literals;

struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  bool done() const { return at >= in.size(); }
  std::uint8_t byte() { return at < in.size() ? in[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, in.size() - std::min(at, in.size()));
    auto s = in.subspan(at, n);
    at += n;
    return s;
  }
  std::string text(std::size_t n) {
    auto s = bytes(n);
    return std::string(s.begin(), s.end());
  }
};

const ice::IceCredentials kLocal{"LocalUfragLocalU", "LocalPasswordLocalPass"};
const ice::IceCredentials kRemote{"PeerUfragPeerUfr", "PeerPasswordPeerPasswo"};

struct World {
  ice::IceAgent agent{kLocal};
  ice::Addr local{asio::ip::make_address("10.0.0.1"), 4000};
  ice::Time now = ice::Time() + std::chrono::hours(1);
  std::deque<stun::TransactionId> sent;  // the agent's newest checks
  std::uint8_t buffer[1500];

  void drain() {
    while (auto t = agent.poll_transmit()) {
      auto parsed = stun::parse_stun_message(t->contents);
      if (auto* m = std::get_if<stun::StunMessage>(&parsed); m && m->cls == stun::StunClass::Request) {
        sent.push_back(m->transaction_id);
        if (sent.size() > 32) sent.pop_front();
      }
    }
    while (agent.poll_event()) {
    }
  }

  ice::Addr source(Reader& r) {
    const auto& remotes = agent.remote_candidates();
    const auto pick = r.byte();
    if (!remotes.empty() && pick < 0xF0) return remotes[pick % remotes.size()].addr;
    std::array<std::uint8_t, 4> v4{};
    for (auto& b : v4) b = r.byte();
    return ice::Addr(asio::ip::address_v4(v4), r.u16());
  }

  void deliver(std::span<const std::uint8_t> datagram, const ice::Addr& from) {
    auto parsed = stun::parse_stun_message(datagram);
    if (auto* m = std::get_if<stun::StunMessage>(&parsed))
      agent.handle_receive(now, *m, ice::Protocol::Udp, from, local);
    drain();
  }

  void candidate(Reader& r) {
    IceCandidate c;
    c.kind = r.byte() & 1 ? "srflx" : "host";
    c.addr = r.text(r.byte() % 48);
    c.base = r.text(r.byte() % 48);
    if (auto candidate = candidate_from_signal(c, false)) agent.add_remote_candidate(std::move(*candidate));
    drain();
  }

  void raw(Reader& r) {
    const auto from = source(r);
    auto datagram = r.bytes(r.u16() % 1200);
    deliver(datagram, from);
  }

  void signed_message(Reader& r) {
    stun::StunMessage m;
    const auto kind = r.byte();
    const auto flags = r.byte();
    m.method = kind & 0x80 ? stun::StunMethod::Allocate : stun::StunMethod::Binding;
    m.cls = static_cast<stun::StunClass>(kind & 3);
    const bool request = m.cls == stun::StunClass::Request || m.cls == stun::StunClass::Indication;
    if (!request && !sent.empty()) {
      m.transaction_id = sent[r.byte() % sent.size()];
    } else {
      for (auto& b : m.transaction_id) b = r.byte();
    }
    auto& a = m.attributes;
    switch (flags & 3) {
      case 0: a.username = kLocal.ufrag + ":" + kRemote.ufrag; break;
      case 1: a.username = kLocal.ufrag + ":" + r.text(r.byte() % 24); break;
      case 2: a.username = r.text(r.byte() % 40); break;
      default: break;
    }
    if (flags & 0x04) a.ice_controlling = r.u64();
    if (flags & 0x08) a.ice_controlled = r.u64();
    if (flags & 0x10) a.priority = static_cast<std::uint32_t>(r.u64());
    a.use_candidate = flags & 0x20;
    if (flags & 0x40) {
      std::array<std::uint8_t, 4> v4{};
      for (auto& b : v4) b = r.byte();
      a.xor_mapped_address = ice::Addr(asio::ip::address_v4(v4), r.u16());
    }
    if (m.cls == stun::StunClass::ErrorResponse) {
      const auto code = r.byte();
      a.error_code = stun::ErrorCodeAttr{static_cast<std::uint16_t>(code & 1 ? 487 : 300 + code), "e"};
    }
    const auto from = source(r);
    // The password the agent checks it with, or (flag) a wrong one.
    const bool wrong = flags & 0x80;
    const std::string& password = request ? kLocal.pass : kRemote.pass;
    stun::DefaultSha1HmacProvider hmac;
    auto written = stun::write_stun_message(m, wrong ? std::string_view("wrong") : std::string_view(password),
                                            buffer, hmac);
    if (const auto* n = std::get_if<std::size_t>(&written)) deliver(std::span(buffer, *n), from);
  }

  void time(Reader& r) {
    now += std::chrono::milliseconds(r.byte()) * 20;
    agent.handle_timeout(now);
    drain();
  }

  // The peer's credentials arriving after its first requests (those were buffered).
  void credentials() {
    agent.set_remote_credentials(kRemote);
    drain();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{std::span(data, size)};
  World w;
  const auto setup = r.byte();
  w.agent.set_tie_breaker(0x0123456789ABCDEF);
  w.agent.set_controlling(setup & 1);
  if (setup & 2) w.agent.set_remote_credentials(kRemote);
  w.agent.add_local_candidate(ice::Candidate::host(w.local));
  if (setup & 4)
    w.agent.add_local_candidate(ice::Candidate::server_reflexive(
        ice::Addr(asio::ip::make_address("203.0.113.7"), 40000), w.local));
  w.agent.handle_timeout(w.now);
  w.drain();
  for (int steps = 0; !r.done() && steps < 256; ++steps) {
    switch (r.byte() % 5) {
      case 0: w.candidate(r); break;
      case 1: w.raw(r); break;
      case 2: w.signed_message(r); break;
      case 3: w.time(r); break;
      default: w.credentials(); break;
    }
  }
  // The agent's own schedule to its end: checks retransmitted, pairs timed out.
  for (int i = 0; i < 64; ++i) {
    const auto next = w.agent.poll_timeout();
    if (!next) break;
    w.now = std::max(*next, w.now + 1ms);
    w.agent.handle_timeout(w.now);
    w.drain();
  }
  return 0;
}
