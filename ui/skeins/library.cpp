/*
 * Turns the catalogue and the user's list into the rows, tabs and sections of the application
 * library. buildLibraryItems merges and orders the rows, libraryCategories derives the tabs from
 * them, and librarySections filters and groups them for one tab and query. The section step keeps
 * the incoming order unless there is a query, so it relies on rows that are already sorted. The
 * last functions choose the empty state's button and the bottom sheet's size.
 */
#include "ui/skeins/library.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "ui/kit/app_request_lookup.hpp"

namespace tavo::ui::skeins {

namespace {

// The whole text has to be a number: "12" gives 12, while "12a" and the empty text give none.
std::optional<double> numericValue(const std::string& s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<AppLibraryItem> buildLibraryItems(const std::vector<AppCatalogItem>& catalogue, AppCatalogStatus status,
                                              const std::vector<UserAppEntry>& userApps) {
  std::map<std::string, const UserAppEntry*> mine;
  // The map points into userApps, which outlives it; only the presence of a name is used.
  for (const auto& e : userApps) mine[e.name] = &e;
  const bool useCatalogue = status == AppCatalogStatus::ready || status == AppCatalogStatus::loading;
  static const std::vector<AppCatalogItem> kNone;
  const auto& items = useCatalogue ? catalogue : kNone;
  std::map<std::string, const std::vector<std::string>*> aliases;
  for (const auto& c : items) aliases.emplace(c.name, &c.aliases);

  std::vector<AppLibraryItem> rows;
  for (const auto& c : items) {
    // Applications of the user are skipped because the next loop adds them, so a name in both
    // lists gives no second row.
    if (!c.available || mine.count(c.name)) continue;
    rows.push_back({c.name, false, c.faviconUrl.value_or(""), std::to_string(c.classify), c.classifyName, c.aliases,
                    std::nullopt, c.blocked});
  }
  for (const auto& e : userApps) {
    AppLibraryItem r;
    r.name = e.name;
    r.isAdded = true;
    r.iconUrl = e.iconUrl;
    if (e.categoryId) r.classify = std::to_string(*e.categoryId);
    r.classifyName = e.categoryName;
    // The user's entries carry no alternative names, so these come from the catalogue, even from
    // an item that is not available there.
    if (auto it = aliases.find(e.name); it != aliases.end()) r.aliases = *it->second;
    r.routeLabel = e.routeLabel;
    rows.push_back(std::move(r));
  }

  // Category rank: first appearance in the catalogue; ids it lacks rank after all of them.
  std::map<std::string, std::size_t> rank;
  // A repeated id leaves the map unchanged, so the ranks have no gaps: categories 7, 3, 7, 5 give
  // 7 rank 0, 3 rank 1 and 5 rank 2, and unranked becomes 3.
  for (const auto& c : items) rank.emplace(std::to_string(c.classify), rank.size());
  const std::size_t unranked = rank.size();
  // One key per row, compared as a tuple (a strict weak order): the rank, then for unranked
  // rows the numeric ids before the other texts and rows without an id last, then the name.
  // Rows of one unranked category stay together because equal ids give equal keys.
  using Key = std::tuple<std::size_t, int, double, std::string, std::string>;
  // With three ranked categories, an unknown id "9" gets {3, 0, 9, "9", name}, an id "abc" {3, 1,
  // 0, "abc", name} and a row without an id {3, 2, 0, "", name}.
  const auto keyOf = [&](const AppLibraryItem& r) -> Key {
    std::size_t k = unranked;
    if (r.classify)
      if (auto it = rank.find(*r.classify); it != rank.end()) k = it->second;
    if (k != unranked) return {k, 0, 0.0, std::string(), r.name};
    if (!r.classify) return {k, 2, 0.0, std::string(), r.name};
    if (auto n = numericValue(*r.classify)) return {k, 0, *n, *r.classify, r.name};
    return {k, 1, 0.0, *r.classify, r.name};
  };
  std::vector<std::pair<Key, AppLibraryItem>> keyed;
  keyed.reserve(rows.size());
  // The key is complete before the row is moved from, since std::move is only a cast until the
  // pair is constructed.
  for (auto& r : rows) keyed.emplace_back(keyOf(r), std::move(r));
  // Rows with equal keys, the same category and name, keep the order in which they were added.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AppLibraryItem> out;
  out.reserve(keyed.size());
  for (auto& [k, r] : keyed) out.push_back(std::move(r));
  return out;
}

CategoryMap libraryCategories(const std::vector<AppLibraryItem>& items) {
  CategoryMap m;
  for (const auto& r : items) {
    if (!r.classify || r.classifyName.empty()) continue;
    // The first name seen for an id stays. The linear search over a vector is what preserves the
    // first-seen order.
    if (std::none_of(m.begin(), m.end(), [&](const auto& e) { return e.first == *r.classify; }))
      m.emplace_back(*r.classify, r.classifyName);
  }
  return m;
}

std::string normaliseAppQuery(const std::string& text) { return kit::collapseWhitespace(text); }

// The query must be normalised already; only the item's own texts are normalised here, so a raw
// query with capitals would find nothing.
bool itemMatches(const AppLibraryItem& item, const std::string& q) {
  if (q.empty()) return true;
  if (normaliseAppQuery(item.name).find(q) != std::string::npos) return true;
  return std::any_of(item.aliases.begin(), item.aliases.end(),
                     [&](const std::string& a) { return normaliseAppQuery(a).find(q) != std::string::npos; });
}

std::vector<LibrarySection> librarySections(const std::vector<AppLibraryItem>& items, const CategoryMap& categories,
                                            const std::optional<std::string>& category, const std::string& query,
                                            bool discoveryCardShown) {
  const std::string q = normaliseAppQuery(query);
  std::vector<AppLibraryItem> rows;
  for (const auto& r : items) {
    // The category filters only while the query is empty; a search runs across all categories. A
    // row without an id differs from a chosen category and is left out.
    if (q.empty() && category && r.classify != category) continue;
    if (itemMatches(r, q)) rows.push_back(r);
  }
  // Search results are ordered by name alone, which gives up the category order of the input.
  if (!q.empty())
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  std::vector<LibrarySection> out;
  if (q.empty() && !category) {
    for (const auto& [id, name] : categories) {
      LibrarySection s;
      s.title = name;
      for (const auto& r : rows)
        if (r.classify == id) s.rows.push_back(r);
      if (!s.rows.empty()) out.push_back(std::move(s));
    }
    // Collects the rows whose id has no tab, for example because their category came without a
    // name, so that they do not vanish from the full list.
    LibrarySection rest;
    for (const auto& r : rows)
      if (!r.classify || std::none_of(categories.begin(), categories.end(),
                                      [&](const auto& e) { return e.first == *r.classify; }))
        rest.rows.push_back(r);
    if (!rest.rows.empty()) out.push_back(std::move(rest));
  } else if (!rows.empty()) {
    out.push_back({std::nullopt, std::move(rows), false});
  }
  // An untitled section loses its gap only when it is first and no discovery card stands above it;
  // after titled sections it is spaced either way.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!out[i].title) out[i].spaced = !(i == 0 && !discoveryCardShown);
  return out;
}

std::optional<std::string> emptyStateAction(const std::string& query, const std::optional<std::string>& category) {
  // The query is judged first, so clearing the search is offered even when a category is chosen
  // too. A query of blanks counts as empty.
  if (!normaliseAppQuery(query).empty()) return "app_library_clear_search";
  if (category) return "app_library_clear_filters";
  return std::nullopt;
}

double sheetReleaseTarget(double size, double downwardSpeed) {
  // Both comparisons are strict: 0.47 at 700 opens again, 0.6 at 900 closes.
  return size < kSheetCloseBelow || downwardSpeed > kSheetCloseSpeed ? 0.0 : kSheetOpenSize;
}

double sheetDragSize(double size, double dy, double height) {
  // Written as a negation so that a height that is not a number is refused as well. From 0.94, 200
  // points over 800 give 0.69, which reopens on a slow release; 400 points give 0.44, which
  // closes.
  if (!(height > 0)) return size;
  return std::clamp(size - dy / height, 0.0, kSheetOpenSize);
}

}  // namespace tavo::ui::skeins
