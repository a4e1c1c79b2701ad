/*
 * Keeps the punch tables and values behind separate mutexes, with getters that return copies.
 * Direct paths are moved or copied out under the lock and then queried, closed or released after
 * it, so their code can call back into this state without deadlock. Attempts are matched by id and
 * paths by pointer, so late clean-up by an ended attempt spares its successor. The free functions
 * at the end filter a local address and decode the credential's keys.
 */
#include "engine/mesh/punch_state.hpp"

#include "lib/encoding/base64.hpp"

namespace corvel::mesh {

void PunchState::set_own_address(std::uint32_t ip) {
  std::lock_guard lk(own_mu_);
  own_ = ip;
}

std::uint32_t PunchState::own_address() const {
  std::lock_guard lk(own_mu_);
  return own_;
}

void PunchState::register_direct_path(std::uint32_t peer, std::shared_ptr<DirectPath> path) {
  // Declared outside the locked block, so a last reference to the replaced path is dropped only
  // after the mutex is free.
  std::shared_ptr<DirectPath> old;
  {
    std::lock_guard lk(paths_mu_);
    old = std::exchange(paths_[peer], std::move(path));
  }
}

void PunchState::remove_direct_path(std::uint32_t peer, const DirectPath* only) {
  std::shared_ptr<DirectPath> old;
  {
    std::lock_guard lk(paths_mu_);
    auto it = paths_.find(peer);
    if (it == paths_.end() || (only && it->second.get() != only)) return;
    old = std::move(it->second);
    paths_.erase(it);
  }
}

std::shared_ptr<DirectPath> PunchState::direct_path(std::uint32_t peer) const {
  std::lock_guard lk(paths_mu_);
  auto it = paths_.find(peer);
  return it == paths_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::uint32_t, bool>> PunchState::direct_paths() const {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<DirectPath>>> copy;
  {
    std::lock_guard lk(paths_mu_);
    // The shared pointers keep the paths alive while is_open runs without the lock, even if an
    // entry is removed meanwhile.
    copy.assign(paths_.begin(), paths_.end());
  }
  std::vector<std::pair<std::uint32_t, bool>> out;
  for (const auto& [peer, path] : copy) out.emplace_back(peer, path && path->is_open());
  return out;
}

bool PunchState::insert_attempt(std::uint32_t peer, PunchAttempt attempt) {
  std::lock_guard lk(tasks_mu_);
  // emplace never overwrites, so a running attempt's token and queue stay reachable through its
  // entry.
  return attempts_.emplace(peer, std::move(attempt)).second;
}

std::optional<PunchAttempt> PunchState::attempt(std::uint32_t peer) const {
  std::lock_guard lk(tasks_mu_);
  auto it = attempts_.find(peer);
  if (it == attempts_.end()) return std::nullopt;
  return it->second;
}

void PunchState::remove_attempt(std::uint32_t peer, std::uint64_t id) {
  std::lock_guard lk(tasks_mu_);
  auto it = attempts_.find(peer);
  // If attempt 7 was revoked and 8 took its place, a late removal for 7 finds id 8 and leaves it.
  if (it != attempts_.end() && it->second.id == id) attempts_.erase(it);
}

bool PunchState::attempt_replaced(std::uint32_t peer, std::uint64_t id) const {
  std::lock_guard lk(tasks_mu_);
  auto it = attempts_.find(peer);
  // No entry at all counts as not replaced, as after a revocation with no successor.
  return it != attempts_.end() && it->second.id != id;
}

std::size_t PunchState::attempts() const {
  std::lock_guard lk(tasks_mu_);
  return attempts_.size();
}

void PunchState::store_punch_info(std::optional<PunchInfo> info) {
  if (!info) return;
  std::lock_guard lk(info_mu_);
  info_ = std::move(info);
}

std::optional<PunchInfo> PunchState::punch_info() const {
  std::lock_guard lk(info_mu_);
  return info_;
}

void PunchState::add_injected_srflx(asio::ip::udp::endpoint address) {
  std::lock_guard lk(srflx_mu_);
  srflx_.push_back(address);
}

void PunchState::clear_injected_srflx() {
  std::lock_guard lk(srflx_mu_);
  srflx_.clear();
}

void PunchState::set_punch_server_override(std::vector<asio::ip::udp::endpoint> servers) {
  std::lock_guard lk(override_mu_);
  // Stored as none and not as an empty list, so a present override has at least one server.
  if (servers.empty())
    servers_.reset();
  else
    servers_ = std::move(servers);
}

PunchState::Overrides PunchState::punch_overrides() const {
  // Both locks are held together for one consistent snapshot. No other method here takes two, so
  // the order cannot conflict; new code must keep it.
  std::lock_guard l1(override_mu_);
  std::lock_guard l2(srflx_mu_);
  return Overrides{servers_, srflx_};
}

void PunchState::revoke_direct_paths() {
  std::map<std::uint32_t, PunchAttempt> attempts;
  {
    std::lock_guard lk(tasks_mu_);
    attempts.swap(attempts_);
  }
  // Cancelled outside the lock, on entries already out of the table. Paths are collected
  // afterwards, so one registered up to that point is closed too.
  for (const auto& [peer, a] : attempts) a.token.cancel();
  attempts.clear();
  std::map<std::uint32_t, std::shared_ptr<DirectPath>> paths;
  {
    std::lock_guard lk(paths_mu_);
    paths.swap(paths_);
  }
  for (auto& [peer, path] : paths)
    if (path) path->close(0, kRevokedReason);
}

std::optional<asio::ip::address_v4> physical_ipv4(std::optional<asio::ip::address> local) {
  if (!local || !local->is_v4()) return std::nullopt;
  const auto v4 = local->to_v4();
  if (v4.is_unspecified() || (v4.to_uint() >> 24) == 127) return std::nullopt;
  return v4;
}

std::optional<Bytes> decode_base64(std::string_view text) {
  using namespace tavo::encoding;
  // "QQ==" is cut to "QQ" and gives one byte, while "QUJDR" leaves one character over and gives
  // nothing.
  auto bytes = base64_decode(text, {Base64Alphabet::Standard, Base64Padding::EndsText, false});
  if (auto* b = std::get_if<Bytes>(&bytes)) return std::move(*b);
  return std::nullopt;
}

// Both keys or nothing: one that fails to decode discards the other.
std::optional<PunchKeys> decode_punch_keys(const PunchInfo& info) {
  auto credential = decode_base64(info.credential);
  if (!credential) return std::nullopt;
  auto reply_key = decode_base64(info.reply_key);
  if (!reply_key) return std::nullopt;
  return PunchKeys{std::move(*credential), std::move(*reply_key)};
}

}  // namespace corvel::mesh
