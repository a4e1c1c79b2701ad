// Framing of the trace command's DNS-over-TCP responder: 2-byte big-endian length
// prefixes, each message's buffer reserved against the engine's heap budget while it is
// allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace corvel::infra::console {

class TraceDnsFramer {
 public:
  // Takes received bytes and gives the complete messages. A message the heap budget
  // refuses is dropped and counted as a headroom refusal.
  std::vector<std::vector<std::uint8_t>> feed(std::span<const std::uint8_t> bytes);
  std::size_t dropped() const { return dropped_; }

  // The answer preceded by its length; none when it does not fit a 2-byte length.
  static std::optional<std::vector<std::uint8_t>> frame_answer(std::span<const std::uint8_t> answer);

 private:
  std::vector<std::uint8_t> pending_;
  std::size_t dropped_ = 0;
};

}  // namespace corvel::infra::console
