/*
 * Keeps the account fields in memory in step with their preference keys. loadSessionState fills
 * the first state; after that each setter writes or removes its key, copies the current state,
 * changes one field and hands the copy to replace(), so the other fields carry over.
 */
#include "ui/account/session_store.hpp"

#include <stdexcept>

namespace tavo::ui::account {

namespace {
const std::string P = "com.tavo.cc/";
// Turns a false write result into an exception, which leaves the setter before it reaches
// replace().
void must(bool written, const std::string& key) {
  if (!written) throw std::runtime_error("preference " + key + " not written");
}
}  // namespace

SessionState loadSessionState(const KeyValueStore& kv) {
  SessionState s;
  try {
    // A stored value of the wrong type is taken as no countdown, and loading goes on with the
    // other fields.
    s.countdownStartMs = kv.read<std::int64_t>(P + "countdown");
  } catch (const StorageTypeError&) {
  }
  s.vlessUserIds = kv.readUserIds(kVlessUserIdKey);
  s.invited = kv.readOr<bool>(P + "invited", false);
  s.registerTime = kv.readOr<std::int64_t>(P + "registerTime", 0);
  s.inviteDeadline = kv.readOr<std::int64_t>(P + "inviteDeadline", 0);
  return s;
}

void SessionStore::setCountdownStart(std::optional<std::int64_t> ms) {
  // No value removes the key, so the next load finds no countdown rather than a start of 0.
  if (ms) must(kv_.write(P + "countdown", *ms), P + "countdown");
  else kv_.remove(P + "countdown");
  SessionState next = state();
  next.countdownStartMs = ms;
  replace(std::move(next));
}

void SessionStore::setVlessUserIds(const std::vector<std::int64_t>& ids) {
  must(kv_.writeUserIds(kVlessUserIdKey, ids), kVlessUserIdKey);
  SessionState next = state();
  next.vlessUserIds = ids;
  replace(std::move(next));
}

void SessionStore::removeVlessUserIds() {
  kv_.remove(kVlessUserIdKey);  // a key that was never there is fine
  SessionState next = state();
  next.vlessUserIds.clear();
  replace(std::move(next));
}

void SessionStore::setInvited(bool v) {
  must(kv_.write(P + "invited", v), P + "invited");
  SessionState next = state();
  next.invited = v;
  replace(std::move(next));
}

void SessionStore::setRegisterTime(std::int64_t v) {
  must(kv_.write(P + "registerTime", v), P + "registerTime");
  SessionState next = state();
  next.registerTime = v;
  replace(std::move(next));
}

void SessionStore::setInviteDeadline(std::int64_t v) {
  must(kv_.write(P + "inviteDeadline", v), P + "inviteDeadline");
  SessionState next = state();
  next.inviteDeadline = v;
  replace(std::move(next));
}

}  // namespace tavo::ui::account
