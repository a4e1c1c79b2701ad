// Packet input: every IP packet from the provider is keyed by flow, hashed
// with SipHash-1-3 under a zero key and queued to one of the netstack shards,
// so that all packets of one flow reach one stack instance in order.
//
// IPv4 packets are keyed by protocol, addresses and ports (ports 0 for every
// fragment, so the fragments of one datagram meet in one shard). IPv6 packets
// are keyed by their real addresses, the transport protocol after the
// extension headers and the ports (0 for fragments), never by traffic class
// or flow label, so a flow keeps its shard when the sender relabels it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/async/channel.hpp"

namespace corvel::dataplane {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kShardCount = 4;
inline constexpr std::size_t kInputQueueCapacity = 512;
inline constexpr std::size_t kOutputBatchMax = 64;

struct FlowKey {
  std::uint8_t protocol = 0;
  bool v6 = false;
  std::array<std::uint8_t, 16> src{};  // IPv4 uses the first 4 bytes
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
};

// SipHash-1-3 with a 128-bit key.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);

// Nothing for packets shorter than 20 bytes (they go to the first shard).
bool flow_key_of(std::span<const std::uint8_t> packet, FlowKey& key);
// The hash message: protocol, address length (u64 LE), source, address
// length, destination, ports little-endian; the IPv4 form is 29 bytes.
std::vector<std::uint8_t> flow_hash_message(const FlowKey& key);
std::uint64_t flow_hash(const FlowKey& key);
// Hash of the packet's key (0 without a key).
std::uint64_t packet_hash(std::span<const std::uint8_t> packet);

using InputQueue = tavo::async::Channel<Bytes>;

// The sending ends of the shards' input queues, in shard order.
class InputQueueTable {
 public:
  explicit InputQueueTable(std::vector<std::shared_ptr<InputQueue>> queues) : queues_(std::move(queues)) {}
  ~InputQueueTable();
  // Copies the packet into the queue its hash selects; a full or closed queue
  // drops it. Never waits.
  void dispatch_packet(std::span<const std::uint8_t> packet) const;
  std::size_t size() const { return queues_.size(); }

 private:
  std::vector<std::shared_ptr<InputQueue>> queues_;
};

}  // namespace corvel::dataplane
