#pragma once
// The block list of the current location as the settings' sheet shows it: loading, failed (with
// a retry) or the blocked applications with the day each was added; unblocking one (after the
// user confirmed) asks the core and drops it from the list without a reload. A reply saying the
// sign-in is no longer valid closes the sheet and leaves for "/login". Every step after a wait
// first checks that the sheet is still shown.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/settings/vpn_action_utils.hpp"
#include "ui/shell/api_client.hpp"

namespace tavo::ui::settings {

struct BlockedApp {
  std::string name;
  std::int64_t addedAt = 0;  // Unix time in seconds
  bool operator==(const BlockedApp&) const = default;
};

struct BlockListReply {
  std::vector<BlockedApp> items;
  ApiResponse response;
};

class BlockListPort {
 public:
  virtual ~BlockListPort() = default;
  virtual bool mounted() = 0;
  // May throw; done runs once with the core's answer.
  virtual void getBlockList(std::function<void(BlockListReply)> done) = 0;
  virtual void unblockApp(const std::string& app, std::function<void(ApiResponse)> done) = 0;
  virtual void showLoading(bool on) = 0;
  // A notice: `text` is shown as it is (already translated).
  virtual void notice(const std::string& text, const std::string& kind) = 0;
  virtual std::string translate(const std::string& key, const std::string& app) = 0;
  // The sheet's route: shown, closing it, and the router (an expired session leaves for "/login").
  virtual PageRoute route() = 0;
  virtual void updated() = 0;
};

class BlockListSheetState {
 public:
  explicit BlockListSheetState(BlockListPort& port) : port_(port) {}
  ~BlockListSheetState() { *alive_ = false; }
  BlockListSheetState(const BlockListSheetState&) = delete;
  BlockListSheetState& operator=(const BlockListSheetState&) = delete;

  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  const std::vector<BlockedApp>& items() const { return items_; }

  // Loads the list; on a failure the items shown before stay.
  void load();
  // The failed view's retry: loading again from the start.
  void retry();
  // The user confirmed unblocking `app`.
  void unblockConfirmed(const std::string& app);

 private:
  BlockListPort& port_;
  bool loading_ = true, failed_ = false;
  std::vector<BlockedApp> items_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The body of the unblock question: the discovery text when application discovery is off.
const char* unblockQuestionKey(bool discoveryOn);

}  // namespace tavo::ui::settings
