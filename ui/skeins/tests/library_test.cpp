/*
 * Checks how the application library is put together and how its sheet behaves. Catalogue entries
 * and the user's own applications are merged into one ordered item list; categories are derived
 * from that list, and both feed the sections shown for a filter or a search. The remaining cases
 * cover the guard against adding one name twice at a time and the sheet's size during a drag and
 * on release.
 */
#include "ui/skeins/library.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::skeins {
namespace {

AppCatalogItem app(std::string name, std::int64_t classify, std::string category, bool available = true,
                   std::vector<std::string> aliases = {}) {
  AppCatalogItem a;
  a.name = std::move(name);
  a.classify = classify;
  a.classifyName = std::move(category);
  a.available = available;
  a.aliases = std::move(aliases);
  return a;
}

// A plus marks the user's own applications, so order and membership are compared together.
std::vector<std::string> names(const std::vector<AppLibraryItem>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.name + (r.isAdded ? "+" : ""));
  return out;
}

TEST(AppLibraryItems, MergesTheCatalogueWithTheUsersListByCategoryRank) {
  const std::vector<AppCatalogItem> cat{app("Zoom", 3, "Work"), app("Maps", 9, "Travel"), app("Hidden", 3, "Work", false),
                                        app("Mail", 3, "Work", true, {"post"}), app("Atlas", 9, "Travel")};
  // Hidden is unavailable in the catalogue but belongs to the user, so it is still listed; lacking
  // a category, it goes last.
  const std::vector<UserAppEntry> mine{{"Mail", "https://i/m.png", 3, "Work", "US"},
                                       {"Hidden", "", std::nullopt, "", "Auto"}};
  const auto items = buildLibraryItems(cat, AppCatalogStatus::ready, mine);
  // Work (rank 0) before Travel (rank 1); rows without a category last.
  EXPECT_EQ(names(items), (std::vector<std::string>{"Mail+", "Zoom", "Atlas", "Maps", "Hidden+"}));
  EXPECT_EQ(items[0].aliases, std::vector<std::string>{"post"});  // still searchable
  EXPECT_EQ(items[0].routeLabel, "US");
  // The route label comes from the user's entry, so an application not added has none.
  EXPECT_FALSE(items[1].routeLabel);

  // Without a usable catalogue only the user's own applications are listed.
  EXPECT_EQ(names(buildLibraryItems(cat, AppCatalogStatus::failed, mine)), (std::vector<std::string>{"Mail+", "Hidden+"}));
  EXPECT_EQ(buildLibraryItems(cat, AppCatalogStatus::loading, mine).size(), 5u);
}

TEST(AppLibraryItems, UnrankedCategoriesFollowAStrictOrder) {
  // Categories the catalogue lacks, mixing numbers and texts ("2" < "10" < "1a" < "2" was no
  // order at all): numbers by value, then texts, then rows without a category.
  std::vector<UserAppEntry> mine;
  // With an empty catalogue no category has a rank, so the numbers decide: -4, 1, 2, 2, 10, then
  // the row without one. The two rows with 2 are ordered by name.
  const std::pair<const char*, std::optional<std::int64_t>> rows[] = {{"c", 10}, {"a", 2}, {"d", std::nullopt},
                                                                       {"b", 2},  {"e", 1}, {"f", -4}};
  for (const auto& [n, id] : rows) mine.push_back({n, "", id, "", ""});
  const auto items = buildLibraryItems({}, AppCatalogStatus::ready, mine);
  EXPECT_EQ(names(items), (std::vector<std::string>{"f+", "e+", "a+", "b+", "c+", "d+"}));
  // Many rows in random order sort without fault and the same every time.
  std::vector<UserAppEntry> many;
  // 37 shares no factor with 200, so the 200 names are distinct, while thirteen category numbers
  // leave many ties to settle by name.
  for (int i = 0; i < 200; ++i) many.push_back({"n" + std::to_string((i * 37) % 200), "", (i * 7) % 13, "", ""});
  EXPECT_EQ(buildLibraryItems({}, AppCatalogStatus::ready, many), buildLibraryItems({}, AppCatalogStatus::ready, many));
}

struct LibraryView : ::testing::Test {
  std::vector<AppLibraryItem> items = buildLibraryItems(
      {app("Google Maps", 9, "Travel", true, {"gmaps"}), app("Mail", 3, "Work"), app("Slack", 3, "Work"),
       app("Googlemaps Lite", 9, "Travel"), app("Other", 5, "")},
      AppCatalogStatus::ready, {});
  // Built from items, which therefore has to be declared first.
  CategoryMap cats = libraryCategories(items);
  // Flattens a section to its title, or a dash without one, followed by the row names.
  static std::vector<std::vector<std::string>> shape(const std::vector<LibrarySection>& v) {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : v) {
      out.push_back({s.title.value_or("-") + (s.spaced ? " spaced" : "")});
      for (const auto& r : s.rows) out.back().push_back(r.name);
    }
    return out;
  }
};

TEST_F(LibraryView, SectionsPerCategoryAndOneUntitledRest) {
  EXPECT_EQ(cats, (CategoryMap{{"9", "Travel"}, {"3", "Work"}}));
  using V = std::vector<std::vector<std::string>>;
  // Other has an empty category name, so it is missing from cats and lands in the untitled section
  // at the end.
  EXPECT_EQ(shape(librarySections(items, cats, std::nullopt, "", true)),
            (V{{"Travel", "Google Maps", "Googlemaps Lite"}, {"Work", "Mail", "Slack"}, {"- spaced", "Other"}}));
  EXPECT_EQ(shape(librarySections(items, cats, std::string("3"), "", false)), (V{{"-", "Mail", "Slack"}}));
}

TEST_F(LibraryView, QueriesAreNormalisedAndSearchAllCategories) {
  using V = std::vector<std::vector<std::string>>;
  // Three blanks and capitals match one blank; the words written together do not match.
  EXPECT_EQ(shape(librarySections(items, cats, std::string("3"), "  GOOGLE   maps ", true)),
            (V{{"- spaced", "Google Maps"}}));
  EXPECT_EQ(shape(librarySections(items, cats, std::nullopt, "gmaps", true)), (V{{"- spaced", "Google Maps"}}));
  EXPECT_TRUE(librarySections(items, cats, std::nullopt, "nothing", true).empty());
  // A search of blanks counts as none, so the second case offers to clear the category filter
  // instead.
  EXPECT_EQ(emptyStateAction(" x ", std::nullopt), "app_library_clear_search");
  EXPECT_EQ(emptyStateAction("  ", std::string("3")), "app_library_clear_filters");
  EXPECT_EQ(emptyStateAction("", std::nullopt), std::nullopt);
}

TEST(AppLibraryItems, AnUnavailableItemIsNeverListed) {
  const auto items = buildLibraryItems({app("Secret", 1, "X", false)}, AppCatalogStatus::ready, {});
  EXPECT_TRUE(items.empty());
}

TEST(AppLibraryAdd, OneAddPerNameAtATime) {
  AddGuard g;
  EXPECT_TRUE(g.begin("Mail"));
  EXPECT_FALSE(g.begin("Mail"));
  EXPECT_TRUE(g.begin("Maps"));
  // A name stays taken until end is called for it; other names are not held up meanwhile.
  g.end("Mail");
  EXPECT_FALSE(g.busy("Mail"));
  EXPECT_TRUE(g.begin("Mail"));
}

TEST(AppLibrarySheet, ReleaseSnapsOpenOrClosed) {
  // From 0.47, half of 0.94, the sheet opens fully unless it is released faster than 700
  // downwards: 0.9 at 701 closes, at 700 it opens.
  const struct {
    double size, speed, target;
  } cases[] = {{0.5, 100, 0.94}, {0.4, 0, 0.0}, {0.9, 701, 0.0}, {0.9, 700, 0.94}, {0.47, 0, 0.94}, {0.469, 0, 0.0},
               {0.6, -2000, 0.94}};
  for (const auto& c : cases) EXPECT_EQ(sheetReleaseTarget(c.size, c.speed), c.target) << c.size << " " << c.speed;
  EXPECT_DOUBLE_EQ(sheetDragSize(0.94, 100, 1000), 0.84);
  EXPECT_DOUBLE_EQ(sheetDragSize(0.94, -100, 1000), 0.94);
  // 0.1 - 500/1000 would be -0.4 and is held at 0.
  EXPECT_DOUBLE_EQ(sheetDragSize(0.1, 500, 1000), 0.0);
}

}  // namespace
}  // namespace tavo::ui::skeins
