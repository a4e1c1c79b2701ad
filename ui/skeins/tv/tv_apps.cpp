/*
 * Computes what the TV application pages show from plain values, leaving drawing and loading to
 * the caller. The free functions keep no state: they turn catalogue, user list and route into
 * ordered cards, rows and focus positions. TvManagePanel is the stateful part, and a load in it is
 * a pair of calls: openBlockList() or retry() marks it running, and loaded() ends it. Routes are
 * trimmed and lower-cased before they are compared, so stored spelling does not affect marks or
 * focus.
 */
#include "ui/skeins/tv/tv_apps.hpp"

#include <algorithm>
#include <cctype>

#include "ui/skeins/library.hpp"

namespace tavo::ui::skeins {

namespace {
std::string lower(std::string s) {
  // The cast to unsigned char is required, because std::tolower is undefined for negative char
  // values such as UTF-8 bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string trimmedLower(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Blank input ends here; otherwise b and e are both valid, so " JP " gives b = 1, e = 2 and
  // "jp".
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return lower(s.substr(b, e - b + 1));
}
bool isAuto(const std::string& route) {
  const std::string r = trimmedLower(route);
  return r == "intelligent" || r == "fastest";
}
}  // namespace

// With count 4 and quick {2, 9, 2, 0} the result is {2, 0, 1, 3}: 9 is out of range and the second
// 2 is already taken.
std::vector<std::size_t> tvAppsOrder(std::size_t count, const std::vector<std::uint32_t>& quick) {
  std::vector<std::size_t> out;
  std::vector<bool> taken(count, false);
  for (auto q : quick) {
    // The range test has to come first, as it guards the access to `taken`.
    if (q >= count || taken[q]) continue;
    taken[q] = true;
    out.push_back(q);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!taken[i]) out.push_back(i);
  return out;
}

int tvFocusAfterRemoval(int position, std::size_t shownCount) {
  if (shownCount == 0 || position < 0) return -1;
  // Cast before subtracting, so the comparison is between signed numbers. Position 4 with 4 tiles
  // left gives 3.
  return std::min(position, static_cast<int>(shownCount) - 1);
}

std::vector<AppCatalogItem> tvAddResults(const std::vector<AppCatalogItem>& catalogue, AppCatalogStatus status,
                                         const std::set<std::string>& userApps,
                                         const std::set<std::string>& addedThisVisit, const std::string& query) {
  std::vector<AppCatalogItem> out;
  // Loading passes too, so cards already in the catalogue can stay visible during a load.
  if (status != AppCatalogStatus::ready && status != AppCatalogStatus::loading) return out;
  const std::string q = normaliseAppQuery(query);
  for (const auto& item : catalogue) {
    if (!item.available || item.blocked) continue;
    // An application added on this visit keeps its card, which can then show the added state
    // instead of vanishing under the focus.
    if (userApps.count(item.name) && !addedThisVisit.count(item.name)) continue;
    if (!q.empty()) {
      bool hit = normaliseAppQuery(item.name).find(q) != std::string::npos;
      for (const auto& a : item.aliases) hit = hit || normaliseAppQuery(a).find(q) != std::string::npos;
      if (!hit) continue;
    }
    out.push_back(item);
  }
  // Names compare byte by byte; items with equal names keep their catalogue order.
  std::stable_sort(out.begin(), out.end(), [](const AppCatalogItem& a, const AppCatalogItem& b) { return a.name < b.name; });
  return out;
}

TvAddArea tvAddArea(std::size_t results, AppCatalogStatus status) {
  // Results win over the status, so a load that already has cards shows the grid and not the
  // loading state.
  if (results > 0) return TvAddArea::grid;
  if (status == AppCatalogStatus::idle || status == AppCatalogStatus::loading) return TvAddArea::loading;
  if (status == AppCatalogStatus::failed) return TvAddArea::failed;
  return TvAddArea::empty;
}

std::vector<std::string> tvBlockList(const std::vector<AppCatalogItem>& catalogue) {
  std::vector<std::string> out;
  for (const auto& i : catalogue)
    if (i.blocked && i.display) out.push_back(i.name);
  return out;
}

TvManagePanel::Outcome TvManagePanel::back() {
  if (view_ == View::main || openBlockList_) return Outcome::close;
  view_ = View::main;
  return Outcome::toMain;
}

// Unlike back(), this does not look at the current view, since the tile belongs to the block list.
TvManagePanel::Outcome TvManagePanel::closeTile() {
  if (openBlockList_) return Outcome::close;
  view_ = View::main;
  return Outcome::toMain;
}

bool TvManagePanel::openBlockList() {
  if (busy_) return false;
  view_ = View::blacklist;
  // Stays set until loaded() is called, and retry() is refused for as long.
  loading_ = true;
  failed_ = false;
  return true;
}

bool TvManagePanel::retry() {
  // Also refuses before the first loaded(), because a new panel starts out as loading.
  if (loading_) return false;
  loading_ = true;
  failed_ = false;
  return true;
}

void TvManagePanel::loaded(AppCatalogStatus status, const std::vector<AppCatalogItem>& catalogue) {
  loading_ = false;
  failed_ = status != AppCatalogStatus::ready;
  // A failed load leaves the earlier list in place.
  if (!failed_) blockList_ = tvBlockList(catalogue);
}

// Removing the last of three entries (index 2) moves the focus to 1. The result is -1 both for an
// unknown name and for a list that is now empty.
int TvManagePanel::unblocked(const std::string& name) {
  auto it = std::find(blockList_.begin(), blockList_.end(), name);
  if (it == blockList_.end()) return -1;
  const int at = static_cast<int>(it - blockList_.begin());
  blockList_.erase(it);
  return tvFocusAfterRemoval(at, blockList_.size());
}

// Suggested jp, us, de with route "DE" gives de, jp; a route that matches none gives jp, us.
std::vector<VpnRegion> tvRouteRegions(const std::vector<VpnRegion>& suggested, const std::string& route) {
  std::vector<VpnRegion> out;
  const std::string r = trimmedLower(route);
  for (const auto& s : suggested)
    if (trimmedLower(s.code) == r) {
      out.push_back(s);
      break;
    }
  for (const auto& s : suggested) {
    if (out.size() >= 2) break;
    // Keeps the region of the current route from being listed a second time.
    if (std::any_of(out.begin(), out.end(), [&](const VpnRegion& o) { return o.code == s.code; })) continue;
    out.push_back(s);
  }
  return out;
}

// Blanks and case make no change, so " JP" against "jp" is false, and so is "" against "ready".
bool tvRouteChanges(const std::string& current, const std::string& code) {
  auto norm = [](const std::string& s) {
    std::string t = trimmedLower(s);
    return t.empty() ? std::string("ready") : t;
  };
  return norm(current) != norm(code);
}

std::vector<TvRouteRow> tvRouteRows(const TvRoutePanelInput& in, const TvTranslate& tr, int* initialFocus) {
  using K = TvRouteRow::Kind;
  std::vector<TvRouteRow> rows;
  const std::string route = trimmedLower(in.route);
  rows.push_back({K::heading, "location", tr("home_app_location"), "", false, false, ""});
  const int autoAt = static_cast<int>(rows.size());
  rows.push_back({K::route, "auto", isAuto(route) ? in.fullLabel : tr("auto"), "", isAuto(route), true, "intelligent"});
  // Stays -1 unless a row for the current route is added. With direct allowed, route "jp" and jp
  // suggested, the rows are heading 0, auto 1, direct 2 and region-jp 3, so the focus is 3.
  int focus = -1;
  if (in.allowDirect) {
    if (route == "direct") focus = static_cast<int>(rows.size());
    rows.push_back({K::route, "direct", tr("direct"), "", route == "direct", true, "direct"});
  }
  for (const auto& r : tvRouteRegions(in.suggested, route)) {
    const bool on = trimmedLower(r.code) == route;
    if (on) focus = static_cast<int>(rows.size());
    rows.push_back({K::route, "region-" + r.code, r.transName.empty() ? r.name : r.transName, "", on, true, r.code});
  }
  // Covers the automatic route, "ready" and any route without a row of its own.
  if (focus < 0) focus = autoAt;
  rows.push_back({K::changeLocation, "change", tr("app_library_change_location"), "", false, false, ""});
  rows.push_back({K::heading, "more", tr("home_app_more"), "", false, false, ""});
  rows.push_back({K::feedback, "feedback", tr("home_app_feedback"), tr("home_app_feedback_hint"), false, false, ""});
  rows.push_back({K::remove, "remove", tr("app_library_remove"), tr("app_remove_hint"), false, false, ""});
  rows.push_back({K::block, "block", tr("home_app_delete_block_location"), tr("home_app_block_hint_location"), false,
                  false, ""});
  if (initialFocus) *initialFocus = focus;
  return rows;
}

std::vector<TvRouteRow> tvFeedbackRows(const std::string& app, const TvTranslate& tr,
                                       const std::function<std::string(const std::string&, const std::string&)>& trApp) {
  using K = TvRouteRow::Kind;
  std::vector<TvRouteRow> rows;
  rows.push_back({K::heading, "feedbackFor", trApp("home_app_feedback_for", app), "", false, false, ""});
  // One word builds the object name, the translation key and the code: "speed" gives "kind-speed"
  // and "home_app_feedback_speed".
  for (const char* kind : {"speed", "support", "access"})
    rows.push_back({K::feedbackKind, std::string("kind-") + kind, tr(std::string("home_app_feedback_") + kind), "", false,
                    false, kind});
  return rows;
}

}  // namespace tavo::ui::skeins
