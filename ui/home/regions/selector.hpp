#pragma once
// The region selector of one lane, without a view: its entries (Auto, Direct, regions), their
// order, the search, the sections and rows with their fixed extents, the side index, the
// scroll estimate, and the speed test that fills each region's latency figure.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/home/regions/probes.hpp"
#include "ui/home/regions/region_codes.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home::regions {

using Translate = std::function<std::string(const std::string& key)>;

enum class EntryKind { autoEntry, direct, region };

// One row of a region list.
struct RegionListTile {
  EntryKind kind = EntryKind::region;
  std::string code, name, transName;
  bool usable = false, isFavorite = false;
  int order = 10000;
  ProxyRegion group;  // region entries: the region with its nodes
  bool isRegion() const { return kind == EntryKind::region; }
};
// "RegionListTile(code: JP, name: Japan, transName: 日本, usable: true, isFavorite: false, order: 10000)"
std::string toText(const RegionListTile& v);

RegionListTile initAutoRegionEntry(const std::optional<std::string>& name, const Translate& tr);
RegionListTile directRegionEntry(const Translate& tr);
ProxyRegion proxyRegionOf(const VpnRegion& r);
RegionListTile regionEntryOf(const VpnRegion& r);

// Auto first, then favourites, then smaller order, then name without regard to case.
bool regionTileLess(const RegionListTile& a, const RegionListTile& b);
void sortRegionTiles(std::vector<RegionListTile>& tiles);
// Entries whose code, name or display name holds the query (both lower-cased; the query is
// not trimmed); all entries for an empty query. Sorted.
std::vector<RegionListTile> searchRegionTiles(const std::vector<RegionListTile>& entries, const std::string& query);

enum class RegionSection { search, top, favorite, all };

inline constexpr double kHeaderRowExtent = 47;
inline constexpr double kEntryRowExtent = 60;
inline constexpr double kRowDividerExtent = 0.5;
inline constexpr double kSlowBannerExtent = 43;

struct RegionRow {
  bool header = false;
  RegionSection section = RegionSection::all;
  std::string title;        // header rows
  std::size_t entry = 0;    // entry rows: position in the listed tiles
  bool isFirst = false, isLast = false;
  double extent() const { return header ? kHeaderRowExtent : kEntryRowExtent + (isLast ? 0 : kRowDividerExtent); }
  bool operator==(const RegionRow&) const = default;
};
// searching: the query is not empty (one untitled section with every tile).
std::vector<RegionRow> buildRegionRows(const std::vector<RegionListTile>& listed, bool searching, const Translate& tr);

// The side index: "⌕" at 0, "★" at the favourites, the first letter of each region's name;
// a label keeps its first offset. Empty when there are no rows.
std::vector<std::pair<std::string, double>> regionIndexOffsets(const std::vector<RegionRow>& rows,
                                                               const std::vector<RegionListTile>& listed, double base);
// The offset of the row of `code` (compared lower-cased) as the sum of the extents before
// it; none when no row holds it.
std::optional<double> estimateRowOffset(const std::vector<RegionRow>& rows, const std::vector<RegionListTile>& listed,
                                        const std::string& code, double base);

// What shows above the rows.
struct SelectorItems {
  std::optional<std::string> slowBannerKey;
  bool searchHint = false;
  bool noResults = false;
  bool listRows = true;
  double base() const { return slowBannerKey ? kSlowBannerExtent : 0; }
};
SelectorItems selectorItems(bool searchFocused, const std::string& query, bool resultsEmpty,
                            const std::optional<AccessLatency>& access);

// The alphabetical strip at the list's right edge.
class RegionIndexBar {
 public:
  explicit RegionIndexBar(std::vector<std::pair<std::string, double>> offsets = {}) : offsets_(std::move(offsets)) {}
  void setOffsets(std::vector<std::pair<std::string, double>> offsets) { offsets_ = std::move(offsets); }
  std::size_t size() const { return offsets_.size(); }
  // Cell height for the height available: min(18, H / n); 0 without labels.
  double cellHeight(double available) const;
  struct Jump {
    std::string label;
    std::optional<double> offset;  // clamped to [minExtent, maxExtent]; none when not attached
  };
  // The label under y; none when nothing changes (no labels, no height, same label).
  std::optional<Jump> selectAt(double y, double cell, std::optional<std::pair<double, double>> extents);
  void release() { current_.reset(); }
  const std::optional<std::string>& current() const { return current_; }
  // Top of the letter bubble beside the strip, for the current label.
  std::optional<double> bubbleTop(double cell) const;

 private:
  std::vector<std::pair<std::string, double>> offsets_;
  std::optional<std::string> current_;
};

// The state behind the selector's figures and entries. Everything runs on the UI loop.
class RegionSelectorState : public std::enable_shared_from_this<RegionSelectorState> {
 public:
  static constexpr std::int64_t kRefreshDirectLimitMs = 5000;

  struct Port {
    std::function<bool()> signedIn;
    std::function<bool()> shown;
    // The selector sits where it may measure (the desktop panel, a modal route or the fully
    // raised sheet).
    std::function<bool()> mayMeasure;
    // Asks the VPN service to refresh its direct addresses; answers true when done.
    std::function<void(std::function<void(bool)>)> refreshDirectAddrs;
    // Probes the regions and sends one "list" report; regionDone once per region, accessDone
    // with the access link's result, done at the end.
    std::function<void(std::vector<ProxyRegion>, std::function<void(const std::string&, Latency)> regionDone,
                       std::function<void(const AccessLatency&)> accessDone, std::function<void()> done)>
        measure;
    std::function<void(const std::string& code)> figureChanged;  // one row's figure
    std::function<void()> changed;                               // entries, query, banner, running
  };

  static std::shared_ptr<RegionSelectorState> create(RuntimeScheduler& sched, Port port);

  // The host's entries (unsorted); the Auto entry is added when missing.
  void setEntries(std::vector<RegionListTile> entries, const Translate& tr);
  const std::vector<RegionListTile>& entries() const { return entries_; }
  const std::vector<RegionListTile>& results() const { return results_; }
  void setQuery(std::string q);
  const std::string& query() const { return query_; }
  void setSearchFocused(bool f) { searchFocused_ = f; notify(); }
  bool searchFocused() const { return searchFocused_; }
  SelectorItems items() const;
  std::vector<RegionRow> rows(const Translate& tr) const;

  std::optional<RegionSpeedResult> figure(const std::string& code) const;
  const std::optional<AccessLatency>& accessLatency() const { return access_; }
  bool speedTestRunning() const { return running_; }

  void pickUntestedRegions();
  void checkRegionSpeed(std::vector<RegionListTile> regions);

 private:
  RegionSelectorState(RuntimeScheduler& sched, Port port) : sched_(sched), port_(std::move(port)) {}
  void notify() {
    if (port_.changed) port_.changed();
  }
  void setFigure(const std::string& code, RegionSpeedResult r);
  void finishRun();

  RuntimeScheduler& sched_;
  Port port_;
  std::vector<RegionListTile> entries_, results_;
  std::string query_;
  bool searchFocused_ = false;
  std::map<std::string, RegionSpeedResult> latencyByCode_;
  std::map<std::string, std::string> testedFingerprints_;
  std::optional<AccessLatency> access_;
  bool running_ = false;
};

}  // namespace tavo::ui::home::regions
