// Segmentation offload on a TUN opened with IFF_VNET_HDR: every read and write carries a
// virtio-net header in front of the IP packet. The kernel hands over TCP super-packets of up
// to 64 KiB and packets whose checksum it left to us; `VnetSplitter` turns each frame into
// plain IP packets of the segment size with complete checksums. In the other direction,
// `VnetCoalescer` merges runs of back-to-back TCP segments of one connection into one
// super-packet the kernel takes whole, so a batch of answers costs few writes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavo::platform {

// struct virtio_net_hdr, in host byte order (linux/virtio_net.h does not compile as C++).
struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
};
inline constexpr std::size_t kVnetHdrLen = 10;
static_assert(sizeof(VnetHeader) == kVnetHdrLen);
inline constexpr std::uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kVnetGsoNone = 0, kVnetGsoTcp4 = 1, kVnetGsoUdp = 3, kVnetGsoTcp6 = 4, kVnetGsoUdpL4 = 5,
                              kVnetGsoEcn = 0x80;
// The largest frame a read may return: header plus the largest IP packet.
inline constexpr std::size_t kVnetMaxFrame = kVnetHdrLen + 65535;

// The internet checksum (RFC 1071) of `data`, added to `initial` (a folded or unfolded
// partial sum); not complemented.
std::uint16_t checksum_fold(std::span<const std::uint8_t> data, std::uint64_t initial = 0);

// Where split packets go: each is appended with its length and then written in place; the
// last one can be taken back.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Appends a packet of `len` bytes and returns its (writable) bytes.
  virtual std::span<std::uint8_t> append(std::size_t len) = 0;
  // Removes the last packet.
  virtual void pop_back() = 0;
};

// Packets laid end to end in one buffer (few allocations per batch).
class PacketList final : public PacketSink {
 public:
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + begin, ends_[i] - begin};
  }
  std::span<std::uint8_t> append(std::size_t len) override {
    const std::size_t begin = bytes_.size();
    bytes_.resize(begin + len);
    ends_.push_back(bytes_.size());
    return {bytes_.data() + begin, len};
  }
  void append(std::span<const std::uint8_t> pkt) {
    auto out = append(pkt.size());
    if (!pkt.empty()) std::copy(pkt.begin(), pkt.end(), out.begin());
  }
  // Lengthens the last packet by `extra` bytes and returns them.
  std::span<std::uint8_t> grow_last(std::size_t extra) {
    const std::size_t begin = bytes_.size();
    bytes_.resize(begin + extra);
    ends_.back() = bytes_.size();
    return {bytes_.data() + begin, extra};
  }
  std::span<std::uint8_t> last() {
    const std::size_t begin = ends_.size() < 2 ? 0 : ends_[ends_.size() - 2];
    return {bytes_.data() + begin, ends_.back() - begin};
  }
  void pop_back() override {
    ends_.pop_back();
    bytes_.resize(ends_.empty() ? 0 : ends_.back());
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// Splits frames read from a vnet-header TUN.
class VnetSplitter {
 public:
  // Appends the IP packets of `frame` (header included) to `out`. A frame that is malformed
  // or of a kind the interface was not allowed to send is dropped whole: false, `out`
  // unchanged.
  static bool split(std::span<const std::uint8_t> frame, PacketSink& out);
};

// Builds the frames for a batch of plain IP packets (complete checksums, as a stack emits
// them): in-order TCP segments of one connection with equal headers, each of the first's
// payload size (the last may be shorter), become one GSO frame; every other packet gets a
// header that asks for nothing.
class VnetCoalescer {
 public:
  void build(std::span<const std::span<const std::uint8_t>> packets);
  const PacketList& frames() const { return frames_; }

 private:
  struct Run {
    std::size_t frame = 0;  // index in frames_
    std::size_t l4 = 0, headers = 0;
    std::uint32_t next_seq = 0;
    std::uint16_t gso_size = 0;
    std::size_t count = 0;
    bool v6 = false;
    bool open = false;
  };
  bool extend(std::span<const std::uint8_t> pkt);
  void start(std::span<const std::uint8_t> pkt);
  void finish();
  PacketList frames_;
  Run run_;
};

}  // namespace tavo::platform
