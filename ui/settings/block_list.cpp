/*
 * Turns the core's asynchronous answers into the sheet's loading, failed and list states. Both
 * requests work alike: a finish callback takes the reply, or nullopt when the call threw, and
 * touches the state only once a weak_ptr has shown that it still exists. Changes reach the screen
 * through updated() and notice().
 */
#include "ui/settings/block_list.hpp"

#include <algorithm>
#include <exception>

#include "ui/shell/logger.hpp"

namespace tavo::ui::settings {

void BlockListSheetState::load() {
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive](std::optional<BlockListReply> reply) {
    // alive is tested first because port_ is read through this, which may be gone when the reply
    // comes.
    if (alive.expired() || !port_.mounted()) return;
    if (reply && reply->response.code && handleSessionErrorCode(port_.route(), *reply->response.code)) return;
    loading_ = false;
    // No reply, a reply without a code and a nonzero code all count as failed; only code 0
    // replaces items_.
    failed_ = !reply || !reply->response.code || *reply->response.code != 0;
    if (!failed_) items_ = std::move(reply->items);
    port_.updated();
  };
  try {
    port_.getBlockList([finish](BlockListReply r) mutable { finish(std::move(r)); });
  } catch (const std::exception& e) {
    logError("[Skeins] load block list failed", e.what());
    finish(std::nullopt);
  }
}

void BlockListSheetState::retry() {
  loading_ = true;
  failed_ = false;
  port_.updated();
  load();
}

void BlockListSheetState::unblockConfirmed(const std::string& app) {
  if (!port_.mounted()) return;
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive, app](std::optional<ApiResponse> r) {
    if (alive.expired()) return;
    // Switched off before the mounted check, so a sheet that was closed while its state still
    // exists does not leave the loading display on.
    port_.showLoading(false);
    if (!port_.mounted()) return;
    if (!r) {
      port_.notice(port_.translate("notice_global_error", app), "error");
      return;
    }
    if (r->code && handleSessionErrorCode(port_.route(), *r->code)) return;
    if (!r->code || *r->code != 0) {
      port_.notice(r->message, "error");
      return;
    }
    std::erase_if(items_, [&](const BlockedApp& b) { return b.name == app; });
    port_.updated();
    port_.notice(port_.translate("notice_home_app_unblocked_location", app), "info");
  };
  port_.showLoading(true);
  try {
    port_.unblockApp(app, [finish](ApiResponse r) mutable { finish(std::move(r)); });
  } catch (const std::exception& e) {
    logError("[Skeins] unblock app failed", e.what());
    finish(std::nullopt);
  }
}

const char* unblockQuestionKey(bool discoveryOn) {
  return discoveryOn ? "home_app_unblock_confirm_location" : "home_app_unblock_confirm_discovery_off";
}

}  // namespace tavo::ui::settings
