#pragma once
// States of the television pages: the television home (start loads, focus tracking, section
// scrolling), the region list of one lane (first focus, selection code, speed-test report) and
// the arrow keys of the account-deletion page.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/home/focus.hpp"
#include "ui/home/home_state.hpp"

namespace tavo::ui::home {

inline constexpr Cubic kTvScrollCurve{0.2, 0.7, 0.2, 1.0};
inline constexpr int kTvScrollMs = 280;

// Offsets of one section in the page's scroll view: a puts its leading edge at the viewport's
// leading edge, b its trailing edge at the viewport's trailing edge.
struct SectionOffsets {
  double leading = 0;
  double trailing = 0;
};

class TvHomeView {
 public:
  virtual ~TvHomeView() = default;
  virtual bool mounted() { return true; }
  virtual bool scopeHasFocus() { return true; }
  virtual bool hasScrollPosition() { return true; }
  virtual double scrollOffset() { return 0; }
  virtual double maxScrollExtent() { return 0; }
  // None when the section's view is not built, not laid out or in no viewport.
  virtual std::optional<SectionOffsets> sectionOffsets(TvHomeSection) { return std::nullopt; }
  virtual void animateScroll(double /*target*/, int /*durationMs*/, Cubic) {}
  virtual void rebuild() {}
};

class TvHomeState : public std::enable_shared_from_this<TvHomeState> {
 public:
  static std::shared_ptr<TvHomeState> create(ProviderContainer& c, FocusManager& focus,
                                             TvHomeView& view, HomePageHost& services);
  ~TvHomeState();
  void dispose();

  std::vector<FocusNodePtr> topBarNodes;  // safe, fast, settings
  FocusNodePtr mainNode;
  std::map<TvHomeSection, std::uint64_t> sectionKeys;
  std::weak_ptr<FocusNode> lastContentFocus;
  bool topBarFocused = false;
  std::optional<TvTopBarPage> focusedTopBarPage;

  bool anyOfThree() const;
  void onTvHomeFocusChanged();
  void scrollTvHomeToSection(TvHomeSection section);
  bool disposed() const { return disposed_; }

 private:
  TvHomeState(ProviderContainer& c, FocusManager& focus, TvHomeView& view);
  std::shared_ptr<RuntimeDeps> deps_;
  FocusManager& focus_;
  TvHomeView& view_;
  Subscription focusListener_;
  bool disposed_ = false;
};

// ---- region list of one lane ----

struct TvRegionRow {
  enum class Kind { automatic, direct, region };
  Kind kind = Kind::region;
  std::string code;
  bool operator==(const TvRegionRow&) const = default;
};

// The selection codes of the VPN settings a lane reads.
struct LaneCodes {
  std::string globalCode = "intelligent";
  std::string foreignCode = "intelligent";
  std::map<std::string, std::string> appCodes;
};

template <class ProbeFuture>
struct SpeedTestReport {
  std::vector<std::pair<std::string, ProbeFuture>> items;
};

class TvRegionListView {
 public:
  virtual ~TvRegionListView() = default;
  virtual bool mounted() { return true; }
  virtual LaneCodes laneCodes() { return {}; }
  // Scrolls the view of an attached node into its scrollable's visible area.
  virtual void ensureVisible(const FocusNodePtr&, double /*alignment*/) {}
  virtual void tvLaneSpeedTest() {}
};

class TvRegionListState : public std::enable_shared_from_this<TvRegionListState> {
 public:
  static std::shared_ptr<TvRegionListState> create(RuntimeScheduler& sched, TvRegionListView& view,
                                                   TvRegionLane lane, std::string appId = {});

  TvRegionLane lane;
  std::string appId;
  std::vector<TvRegionRow> rows;
  std::vector<TvRegionRow> shownRows;
  std::map<std::string, FocusNodePtr> rowFocusNodes;
  FocusNodePtr fallbackFocusNode = FocusNode::make();
  bool laneTestRunning = false;

  std::vector<TvRegionRow> regionRows() const;
  static bool isAutoNodeSelection(const std::string& code);
  std::string lookupByRouteKey(const LaneCodes& codes) const;
  FocusNodePtr findWithDefault(const std::string& code);
  void focusSelectedRegionRow();
  template <class F>
  void registerProbeWithReport(SpeedTestReport<F>& report, const TvRegionRow& row, F probe) {
    report.items.emplace_back(row.code, std::move(probe));
  }

 private:
  TvRegionListState(TvRegionListView& view, TvRegionLane l, std::string id)
      : lane(l), appId(std::move(id)), view_(view) {}
  TvRegionListView& view_;
};

// ---- account deletion ----

enum class KeyResult { handled, ignored };
enum class KeyAction { down, up, repeat };
enum class LogicalKey { arrowUp, arrowDown, arrowLeft, arrowRight, select, enter, back, other };
enum class TraversalDirection { up, down, left, right };
struct KeyEvent {
  KeyAction action = KeyAction::down;
  LogicalKey key = LogicalKey::other;
};

class TvPageKeys {
 public:
  virtual ~TvPageKeys() = default;
  virtual KeyResult onTvSelectKey(const KeyEvent&) { return KeyResult::ignored; }
  // Moves the focus from the node in that direction; true when it moved.
  virtual bool moveFocus(const FocusNodePtr&, TraversalDirection) { return false; }
};

struct TvDeleteAccountState {
  FocusNodePtr inputFocusNode = FocusNode::make("tv-delete-primary");
};
KeyResult handleTvPageKey(TvPageKeys& keys, const FocusNodePtr& node, const KeyEvent& event);

}  // namespace tavo::ui::home
