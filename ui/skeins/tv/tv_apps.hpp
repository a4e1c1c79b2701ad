#pragma once
// The TV layout's application pages without a view: the applications page's order and focus
// after a removal, the add page's results and card states, the manage panel's views and block
// list, and the rows of an application's route panel.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::skeins {

using kit::AppCatalogItem;

// Five tiles or cards per row: the width of one in a row of `available` points.
inline double tvGridTileWidth(double available) { return (available - 6 - 56) / 5; }
inline constexpr double kTvGridSpacing = 14;

// ---- Applications page ----

// Positions in the user's list in display order: the quick positions first (in their order;
// positions outside the list and repeats left out), then every other application in list
// order.
std::vector<std::size_t> tvAppsOrder(std::size_t count, const std::vector<std::uint32_t>& quick);

// Where the focus goes after the application at `position` left a grid that now holds
// `shownCount` tiles: that position, or the last tile; -1 when no tile is left (the library
// button takes it).
int tvFocusAfterRemoval(int position, std::size_t shownCount);

// ---- Add page ----

// The cards of the add page: available, unblocked catalogue items that are not in the user's
// list (unless added on this visit), by name, kept when the name or an alias contains the
// normalised query. Nothing unless the catalogue is ready or loading.
std::vector<AppCatalogItem> tvAddResults(const std::vector<AppCatalogItem>& catalogue, AppCatalogStatus status,
                                         const std::set<std::string>& userApps,
                                         const std::set<std::string>& addedThisVisit, const std::string& query);

enum class TvAddCardState { add, adding, added };
inline TvAddCardState tvAddCardState(bool inUserList, bool adding) {
  return inUserList ? TvAddCardState::added : adding ? TvAddCardState::adding : TvAddCardState::add;
}

// What the result area shows.
enum class TvAddArea { grid, loading, failed, empty };
TvAddArea tvAddArea(std::size_t results, AppCatalogStatus status);

// ---- Manage panel ----

// Names of the catalogue items that are blocked here and meant for display, in catalogue order.
std::vector<std::string> tvBlockList(const std::vector<AppCatalogItem>& catalogue);

// The manage panel's views and flags. Focus targets are named, the view places them.
class TvManagePanel {
 public:
  enum class View { main, blacklist };
  enum class Outcome { none, close, toMain };
  explicit TvManagePanel(bool openBlockList)
      : openBlockList_(openBlockList), view_(openBlockList ? View::blacklist : View::main) {}

  View view() const { return view_; }
  bool openedOnBlockList() const { return openBlockList_; }
  bool busy() const { return busy_; }
  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  const std::vector<std::string>& blockList() const { return blockList_; }

  // Back: allowed (close) in the main view; in the block list back to the main view, unless
  // the panel was opened on it.
  Outcome back();
  // The empty block list's "close" tile.
  Outcome closeTile();
  // The block-list tile of the main view: false while busy (nothing happens).
  bool openBlockList();
  // The retry tile: false while a load runs.
  bool retry();
  // A catalogue load ended (ready or not); the focus goes to the retry tile when failed, else to
  // the first entry.
  void loaded(AppCatalogStatus status, const std::vector<AppCatalogItem>& catalogue);
  // An unblock went through: the entry leaves; the index of the entry to focus, -1 for none.
  int unblocked(const std::string& name);
  bool beginBusy() {
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  void endBusy() { busy_ = false; }

 private:
  bool openBlockList_;
  View view_;
  bool busy_ = false, loading_ = true, failed_ = false;
  std::vector<std::string> blockList_;
};

// ---- Route panel ----

// The application's suggested regions that the panel offers: the one of the current route
// first, then the others in order, at most two.
std::vector<VpnRegion> tvRouteRegions(const std::vector<VpnRegion>& suggested, const std::string& route);

struct TvRouteRow {
  enum class Kind { heading, route, changeLocation, feedback, remove, block, feedbackKind };
  Kind kind = Kind::heading;
  std::string key;    // object name suffix: "auto", "direct", "region-<code>", ...
  std::string title;  // shown text
  std::string hint;
  bool mark = false;       // the selection mark (route rows)
  bool hasMark = false;    // a route row carries a mark at all
  std::string code;        // route rows: the code selected; feedback kinds: the kind
  bool operator==(const TvRouteRow&) const = default;
};

struct TvRoutePanelInput {
  std::string app;
  std::string route;          // the stored route, "ready" for none
  std::string fullLabel;      // the application's full route label
  bool allowDirect = false;
  std::vector<VpnRegion> suggested;
};
using TvTranslate = std::function<std::string(const std::string& key)>;

// The rows of the routes view and the index of the one that takes the focus first.
std::vector<TvRouteRow> tvRouteRows(const TvRoutePanelInput& in, const TvTranslate& tr, int* initialFocus);
// The rows of the feedback view (its first kind row takes the focus).
std::vector<TvRouteRow> tvFeedbackRows(const std::string& app, const TvTranslate& tr,
                                       const std::function<std::string(const std::string&, const std::string&)>& trApp);

// Whether selecting `code` changes anything (codes compared lower-cased; "" counts as "ready").
bool tvRouteChanges(const std::string& current, const std::string& code);

}  // namespace tavo::ui::skeins
