// Packet builders, a packet parser and a driven stack instance for the stack's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/dataplane/netstack/stack.hpp"

namespace corvel::lwip::test {

using Bytes = std::vector<uint8_t>;

struct Addr {
  bool v6 = false;
  uint8_t b[16] = {};
  static Addr v4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d);
  static Addr parse6(const char* text);
  ip_addr_t ip() const;
};

Bytes ip4_packet(const Addr& src, const Addr& dst, uint8_t proto, const Bytes& payload, uint8_t ttl = 64,
                 uint16_t id = 0, uint16_t frag = 0);
Bytes ip6_packet(const Addr& src, const Addr& dst, uint8_t nexth, const Bytes& payload, uint8_t hop = 64);
Bytes ip_packet(const Addr& src, const Addr& dst, uint8_t proto, const Bytes& payload);

struct TcpOpts {
  uint16_t mss = 0;  // 0: no option
  uint16_t wnd = 65535;
};
Bytes tcp_packet(const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack,
                 uint8_t flags, const Bytes& payload = {}, TcpOpts o = {});
Bytes udp_packet(const Addr& src, const Addr& dst, uint16_t sport, uint16_t dport, const Bytes& payload);

struct Parsed {
  bool ok = false;
  bool v6 = false;
  Addr src, dst;
  uint8_t proto = 0, ttl = 0;
  uint16_t id = 0, frag = 0;  // IPv4 flags/offset word
  bool ip4_csum_ok = false;
  // transport
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t wnd = 0, mss = 0;
  bool l4_csum_ok = false;
  uint8_t icmp_type = 0, icmp_code = 0;
  uint32_t icmp_data = 0;
  Bytes payload;  // transport payload (ICMP: after the 8-byte header; IP payload for other protocols)
  size_t total = 0;
};
Parsed parse(const Bytes& pkt);

// One stack instance with a manual clock; output is collected.
struct Harness {
  LwipContext* ctx = nullptr;
  uint32_t now = 0;
  std::vector<Bytes> out;
  bool keep_router_solicitations = false;  // the interface's own periodic messages
  Harness();
  ~Harness();
  void input(const Bytes& pkt);
  // advances the clock in 250 ms steps, running the timeouts at each step
  void advance(uint32_t ms);
  std::vector<Bytes> take();
};

}  // namespace corvel::lwip::test
