#pragma once
// The application library without a view: the rows made of the catalogue and the user's list,
// their order, the search over names and alternative names, the category tabs and sections,
// the per-name guard of the add action, and where the bottom sheet settles when let go.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::skeins {

using kit::AppCatalogItem;

struct AppLibraryItem {
  std::string name;  // also the row's key
  bool isAdded = false;
  std::string iconUrl;
  std::optional<std::string> classify;  // the category id as decimal text
  std::string classifyName;
  std::vector<std::string> aliases;
  std::optional<std::string> routeLabel;  // added rows: the compact route label
  bool blocked = false;
  bool operator==(const AppLibraryItem&) const = default;
};

// One application of the user's list as the library reads it.
struct UserAppEntry {
  std::string name, iconUrl;
  std::optional<std::int64_t> categoryId;
  std::string categoryName;
  std::string routeLabel;
};

// Available catalogue items not in the user's list, then the user's list; ordered by the rank
// of their category in the catalogue, then by name. The catalogue counts only while it is
// ready or loading.
std::vector<AppLibraryItem> buildLibraryItems(const std::vector<AppCatalogItem>& catalogue, AppCatalogStatus status,
                                              const std::vector<UserAppEntry>& userApps);

// Category id text -> name, in first-seen order over the items; entries with a name only.
using CategoryMap = std::vector<std::pair<std::string, std::string>>;
CategoryMap libraryCategories(const std::vector<AppLibraryItem>& items);

// Trimmed, lower-case, every run of white space one blank.
std::string normaliseAppQuery(const std::string& text);
bool itemMatches(const AppLibraryItem& item, const std::string& normalisedQuery);

struct LibrarySection {
  std::optional<std::string> title;  // none: the untitled section
  std::vector<AppLibraryItem> rows;
  bool spaced = false;               // untitled: 22 points above it
};
// The sections of one tab page (category none = all categories) for a query. Empty sections
// are left out.
std::vector<LibrarySection> librarySections(const std::vector<AppLibraryItem>& items, const CategoryMap& categories,
                                            const std::optional<std::string>& category, const std::string& query,
                                            bool discoveryCardShown);

// What the empty state's button offers: none, "app_library_clear_search" or
// "app_library_clear_filters".
std::optional<std::string> emptyStateAction(const std::string& query, const std::optional<std::string>& category);

// Names whose add is running: a second action on the same name is ignored.
class AddGuard {
 public:
  bool begin(const std::string& name) { return busy_.insert(name).second; }
  void end(const std::string& name) { busy_.erase(name); }
  bool busy(const std::string& name) const { return busy_.count(name) > 0; }

 private:
  std::set<std::string> busy_;
};

// The bottom sheet: open at 0.94 of the height, closed at 0.
inline constexpr double kSheetOpenSize = 0.94;
inline constexpr double kSheetCloseBelow = 0.47;
inline constexpr double kSheetCloseSpeed = 700;  // points per second, downwards
inline constexpr int kSheetSettleMs = 220;
// Where the sheet goes when the header is let go: 0 (close) below 0.47 of the height or on a
// downward fling faster than 700 pt/s, else 0.94.
double sheetReleaseTarget(double size, double downwardSpeed);
// The sheet's size after a drag of dy points (downwards positive) over `height` points.
double sheetDragSize(double size, double dy, double height);

}  // namespace tavo::ui::skeins
