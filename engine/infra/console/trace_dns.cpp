/*
 * Cuts a TCP byte stream into whole DNS messages and puts the length in front of answers going
 * back. Bytes of an unfinished message stay in pending_ between calls, so a message may be split
 * anywhere, even inside its prefix, and one call may give several messages or none.
 */
#include "engine/infra/console/trace_dns.hpp"

#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"

namespace corvel::infra::console {

std::vector<std::vector<std::uint8_t>> TraceDnsFramer::feed(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t pos = 0;
  while (pending_.size() - pos >= 2) {
    std::size_t len = (std::size_t{pending_[pos]} << 8) | pending_[pos + 1];
    // The prefix stays unread until its whole body is there: 00 1D waits for 29 more bytes.
    if (pending_.size() - pos - 2 < len) break;
    auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(pos + 2);
    auto reservation = memory::reserve_budget(len);
    if (!reservation) {
      memory::memory_model().headroom_denied.fetch_add(1);
      ++dropped_;
    } else {
      out.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(len));
      memory::release_budget(*reservation);
    }
    // A refused message is skipped as well, which keeps pos on the next length prefix.
    pos += 2 + len;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

std::optional<std::vector<std::uint8_t>> TraceDnsFramer::frame_answer(std::span<const std::uint8_t> answer) {
  if (answer.size() > 0xffff) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(answer.size() + 2);
  out.push_back(static_cast<std::uint8_t>(answer.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(answer.size() & 0xff));
  out.insert(out.end(), answer.begin(), answer.end());
  return out;
}

}  // namespace corvel::infra::console
