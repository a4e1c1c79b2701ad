#pragma once
// Stores of the root container that depend on the shared enumerations: the UI event bus,
// the top tip, the application-library onboarding check and the theme's seed.
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/providers.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui {

// A notice for the screens: a notice code or text key with its parameters (a parameter named
// "...Key" names a code whose text fills the parameter without the suffix), an optional text
// replacing the key's text, an optional second line's key, the desktop notification's title
// key, a display time (0: by kind) and where it shows.
struct UiNotice {
  std::string key;
  std::optional<std::string> message;
  std::string category = "tip";
  int displaySeconds = 0;
  std::string presentation = "auto";  // "auto", "toast" or "nativeAlert"
  std::vector<std::pair<std::string, std::string>> params;
  std::string secondKey;
  std::string titleKey = "tip";
};

// An error with its detail: the code's text, ": ", the detail, then the second code's text.
struct UiErrorDetailNotice {
  std::string key;
  std::string secondKey;
  std::string detail;
};
// The modal loading overlay on (show) or off.
struct UiLoadingOverlayEvent {
  bool show = true;
};
// Closes the system prompt the presenter has open (the VPN-configuration or approval prompt).
struct UiDismissPromptEvent {};
// The location shown: its path and query; an empty path when no router is mounted.
struct UiRouteLocation {
  std::string path;
  std::map<std::string, std::string> query;
};
// Asks for the location shown; the answer completes the query once (later answers are dropped).
class UiRouteCompleter {
 public:
  explicit UiRouteCompleter(std::function<void(const UiRouteLocation&)> done) : done_(std::move(done)) {}
  bool completed() const { return completed_; }
  void complete(const UiRouteLocation& l) {
    if (completed_) return;
    completed_ = true;
    if (done_) done_(l);
  }

 private:
  std::function<void(const UiRouteLocation&)> done_;
  bool completed_ = false;
};
struct UiCurrentRouteQuery {
  std::shared_ptr<UiRouteCompleter> completer;
};
using UiEvent = std::variant<UiNotice, UiErrorDetailNotice, UiLoadingOverlayEvent, UiDismissPromptEvent, UiCurrentRouteQuery>;

// The UI event bus: events reach the one listener at once, or wait (at most the latest 64)
// until a listener subscribes; waiting events are delivered by a flush that runs later,
// through the injected scheduler, oldest first.
class UiEventBus {
 public:
  static constexpr std::size_t kMaxPending = 64;
  using Listener = std::function<void(const UiEvent&)>;
  using Scheduler = std::function<void(std::function<void()>)>;
  explicit UiEventBus(Scheduler later) : later_(std::move(later)) {}
  ~UiEventBus() { dispose(); }
  bool postUiEvent(const UiEvent& event, bool queueWhenNoListener = true);
  void listen(Listener l);
  void unlisten();
  void dispose();
  std::size_t pendingCount() const { return pending_.size(); }
  bool flushScheduled() const { return flushScheduled_; }

 private:
  void append(const UiEvent& e);
  void flush();
  Scheduler later_;
  Listener listener_;
  std::vector<UiEvent> pending_;
  bool flushScheduled_ = false;
  bool closed_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

// One-shot timer as the stores use it (a QTimer in App, virtual in tests).
class StoreTimer {
 public:
  virtual ~StoreTimer() = default;
  virtual void start(std::int64_t delayMs, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

// The top tip: on when the connection status is connected, ready 10 s after turning on.
class VpnSnapshotStore;

// The top tip: from its creation it follows the connect part's top-tip counter (on while
// connected, else off); "on" turns "ready" ten seconds after it was last set.
class TopTipStore : public Store<TopTipStatus> {
 public:
  static constexpr std::int64_t kReadyAfterMs = 10'000;
  TopTipStore(StoreTimer& timer, VpnSnapshotStore& snapshot);
  ~TopTipStore();
  void set(TopTipStatus s);

 private:
  StoreTimer& timer_;
  Subscription counter_;
};

// The application-library onboarding check of the home page.
AppLibraryOnboardingCheck appLibraryOnboardingCheck(std::int64_t userId, bool featureOn,
                                                    const std::vector<std::int64_t>& onboardingUserIds,
                                                    std::int64_t settingsUserId, bool settingsListEmpty);

class AuthStore;
class UiPrefsStore;
class VpnSnapshotStore;

// The check's value as the stores stand: the signed-in user's id, the per-application routing
// feature, the onboarding mark list, the user id the core's application list belongs to (the
// view part's 64-bit value) and whether that list is empty. Recomputed on every change of the
// three stores; the watchers hear of it only when the result changes.
class AppLibraryOnboardingCheckStore : public Store<AppLibraryOnboardingCheck> {
 public:
  AppLibraryOnboardingCheckStore(AuthStore& auth, UiPrefsStore& uiPrefs, VpnSnapshotStore& snapshot);

 private:
  AppLibraryOnboardingCheck compute() const;
  void update();
  AuthStore& auth_;
  UiPrefsStore& uiPrefs_;
  VpnSnapshotStore& snapshot_;
  Subscription feeds_[3];
};

// The theme's seed colour (#AARRGGBB) and the tint of pressed controls.
inline constexpr std::uint32_t kThemeSeedColor = 0xFF16BD8C;
inline constexpr double kThemePressedOpacity = 0.2;

}  // namespace tavo::ui

namespace tavo::ui {

// The settings screen's network-lock switch.
struct NetworkLockDeps {
  Hook<bool()> requireSignedIn;  // false: it has led to "/login"
  Hook<void(bool)> showLoading;  // the modal loading overlay on or off
  // Host calls: "setNetworkLock" with the value, then "isNetworkLock"; an error text on failure.
  Hook<void(bool value, std::function<void(std::optional<std::string> error)>)> setNetworkLock;
  Hook<void(std::function<void(std::optional<bool> value, std::string error)>)> isNetworkLock;
  Hook<void(bool)> setNetworkLockChecked;  // the VPN settings' setter
};
// Calls done with the failure text, or nothing when the lock was set and read back.
void switchNetworkLock(const NetworkLockDeps& deps, bool value, std::function<void(std::optional<std::string>)> done);

}  // namespace tavo::ui
