#pragma once
// The session store: the account fields of the signed-in user that are not part of the auth
// state (code countdown start, VLESS user ids, invitation flags). Each setter writes its
// preference key first and then replaces the state; a key that cannot be written raises
// std::runtime_error after the state was left unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/prefs.hpp"
#include "ui/shell/providers.hpp"

namespace tavo::ui::account {

struct SessionState {
  std::optional<std::int64_t> countdownStartMs;
  std::vector<std::int64_t> vlessUserIds;
  bool invited = false;
  std::int64_t registerTime = 0;
  std::int64_t inviteDeadline = 0;
};

SessionState loadSessionState(const KeyValueStore& kv);

class SessionStore : public Store<SessionState> {
 public:
  explicit SessionStore(KeyValueStore& kv) : Store(loadSessionState(kv)), kv_(kv) {}
  void setCountdownStart(std::optional<std::int64_t> ms);
  void setVlessUserIds(const std::vector<std::int64_t>& ids);
  // The key is removed and the list emptied.
  void removeVlessUserIds();
  void setInvited(bool v);
  void setRegisterTime(std::int64_t v);
  void setInviteDeadline(std::int64_t v);

 private:
  KeyValueStore& kv_;
};

inline constexpr const char* kVlessUserIdKey = "com.tavo.cc/vlessUserId";

}  // namespace tavo::ui::account
