#pragma once
// The home screen's store (`homeUiControllerProvider`), the pending home shortcut and the state
// of one shown home page: its reactions, the first-home animation step, the connect dispatch
// with its retry after a frame, and the settle steps around a connect attempt.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/home/runtime_monitors.hpp"

namespace tavo::ui::home {

// ---- home screen state ----

struct HomeUiState {
  std::string text;
  std::optional<std::string> regionChoice;
  std::optional<std::string> application;
  // Nine flags. The first and the ninth are one-copy marks: every copy clears them.
  bool firstMark = false;
  bool flag2 = false;  // the home sheet stands above its threshold
  bool flag3 = false;  // the home sheet is fully open
  bool flag4 = false;  // layout A: toggled by the tap strip above the sheet's header
  bool busy = false;
  bool panelDragging = false;
  bool showRegionLabels = false;  // the mode tiles read their lanes' regions, not the modes
  bool flag8 = false;
  bool lastMark = false;
  // Seven integers.
  std::int64_t revision = 0;
  std::int64_t connectRequest = 0;
  std::int64_t lowerSheetRequests = 0;  // a closed home panel: the page lowers a raised sheet
  std::int64_t restSheetRequests = 0;   // a pick in a home panel: the sheet goes to its open rest size
  std::int64_t selectorScrollRequests = 0;  // the region list scrolls to the selected region
  std::int64_t searchRequest = 0;
  std::int64_t connectToggle = 0;

  HomeUiState copy() const {
    HomeUiState c = *this;
    c.firstMark = false;
    c.lastMark = false;
    return c;
  }
  bool operator==(const HomeUiState&) const = default;
};

class HomeUiController : public Store<HomeUiState> {
 public:
  HomeUiController() : Store(HomeUiState{}) {}
  void setBusy(bool v);
  void bumpRevision();
  // Command+K / Control+K: the home search field takes the focus.
  void requestSearch();
  // The route chip was tapped: the region list scrolls to the selected region.
  void requestSelectorScroll();
  // Command+Enter / Control+Enter: connect when disconnected, else disconnect.
  void toggleConnection();
  // A region or node choice of the home: the home page connects.
  void requestConnect(std::optional<std::string> regionChoice);
  void requestLowerSheet();
  void requestRestSheetOpen();
  void setPanelDragging(bool v);
  void clearFirstMark();
  // The home sheet's reports: each replaces the state only when the value changes.
  void setSheetAboveThreshold(bool v);
  void setSheetAtTop(bool v);
  void toggleSheetFlag();
  // A tap on the mode dock beside its tiles.
  void toggleRegionLabels();
};
extern const Provider<HomeUiController> homeUiControllerProvider;

// ---- pending home shortcut ----

using PendingShortcut = Store<std::optional<std::string>>;
extern const Provider<PendingShortcut> pendingHomeShortcutProvider;
std::optional<std::string> takePendingHomeShortcut(ProviderContainer& c);

// ---- mode switch record of the home page B ----

struct SwitchModeRequest {
  VpnCommandSource source = VpnCommandSource::homeB;
  VpnMode mode = VpnMode::global;
  bool apply = true;
  bool fromUser = true;
  bool operator==(const SwitchModeRequest&) const = default;
};
SwitchModeRequest newSwitchModeRequest(VpnMode mode);

// A new handle through which a state reaches one child view; never 0.
std::uint64_t newViewHandle();

// ---- views the page state reaches ----

struct Cubic {
  double a, b, c, d;
  bool operator==(const Cubic&) const = default;
};
inline constexpr Cubic kPanelCurve{0.215, 0.61, 0.355, 1.0};
inline constexpr int kPanelAnimationMs = 300;

class HomePanelView {
 public:
  virtual ~HomePanelView() = default;
  virtual bool attached() const = 0;  // the sheet controller is attached to a sheet
  virtual double currentSize() const = 0;
  virtual double minSize() const = 0;
  virtual double middleSize() const = 0;
  virtual double maxSize() const = 0;
  virtual void animateTo(double size, int durationMs, Cubic curve, std::function<void()> done) = 0;
  // done follows once the sheet stands at the size (not when a later move takes it over).
  virtual void raiseTo(double size, std::function<void()> done) = 0;
};

// The phone home's sheet and the services around it.
class HomePageHost {
 public:
  virtual ~HomePageHost() = default;
  virtual bool mounted() = 0;
  virtual std::string routerLocation() = 0;
  virtual bool rootCanPop() = 0;
  virtual bool nearestCanPop() = 0;
  virtual Subscription listenRouter(std::function<void()>) = 0;
  virtual HomePanelView* panel() = 0;
  virtual void unfocus() = 0;
  // UI preferences.
  virtual bool homeQuickSelectionCollapsed() = 0;
  virtual bool needHomeFirstAnimation() = 0;
  virtual void clearNeedHomeFirstAnimation() = 0;
  // Screens' steps and services.
  virtual void scheduleAppLibraryOnboardingCheck(bool allowRetry) = 0;
};

class HomePageState : public std::enable_shared_from_this<HomePageState> {
 public:
  // Creates the state and registers its reactions.
  static std::shared_ptr<HomePageState> create(ProviderContainer& c, HomePageHost& host);
  ~HomePageState();
  void dispose();

  bool firstHomeAnimationDone() const { return firstHomeAnimationDone_; }
  bool firstHomeAnimationCancelled() const { return firstHomeAnimationCancelled_; }
  std::uint64_t fireworkViewKey = 0, panelKey = 0;

  // A pointer went down on the home body.
  void cancelFirstHomeAnimation() { firstHomeAnimationCancelled_ = true; }
  void onFirstHomeAnimationDone();
  bool isFirstHomeAnimationDue();
  static bool isPanelAtSnapSize(const HomePanelView& panel);
  void syncHomePanelExtent(HomePanelView& panel);
  void syncHomePanelExtent(HomePanelView& panel, std::function<void()> after);
  const HomeUiState& homeUiState() const { return controller_->state(); }
  void onHomeLocationChanged();
  void onAppLibraryOnboardingCheckChanged() { host_.scheduleAppLibraryOnboardingCheck(true); }
  void onAppCatalogStatusChanged() { host_.scheduleAppLibraryOnboardingCheck(false); }

  static constexpr std::int64_t kFirstAnimationLimitMs = 3000;
  static constexpr std::int64_t kFirstAnimationPauseMs = 600;
  // The longest wait for the raise to end before the pause that follows it.
  static constexpr std::int64_t kFirstAnimationRaiseLimitMs = 700;
  static constexpr double kFirstAnimationRaise = 0.6;

 private:
  HomePageState(ProviderContainer& c, HomePageHost& host);
  void attach();
  void onFirstFrame();
  void runFirstHomeAnimationStep();
  void runFirstHomeAnimation(std::function<void()> completed);
  void onControllerState(const HomeUiState& s);

  ProviderContainer& container_;
  HomePageHost& host_;
  std::shared_ptr<RuntimeDeps> deps_;
  std::shared_ptr<HomeUiController> controller_;
  HomeUiState seen_;
  bool firstHomeAnimationDone_ = false;
  bool firstHomeAnimationCancelled_ = false;
  bool disposed_ = false;
  // The page's watches on the longer-lived stores end with the page.
  Subscription controllerWatch_;
  Subscription router_;
};

}  // namespace tavo::ui::home
