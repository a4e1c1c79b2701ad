/*
 * Checks how typed text becomes a list of matching applications: normalising and ordering, cutting
 * by characters, and the debounced lookup. The lookup tests run on a virtual clock and collect
 * each started search in calls, so a test decides when and with what a search answers. An answer
 * is shown only if it belongs to the newest query and the field still holds that text.
 */
#include "ui/kit/app_request_lookup.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::kit {
namespace {

TEST(MatchApps, ContainsExactFirstThenName) {
  const std::vector<AppMatchCandidate> c{{"Telegram", "", {}, true}, {"Tele", "", {}, true},
                                         {"Tele Gram App", "", {}, true}, {"Signal", "", {"tele-signal"}, true}};
  auto r = matchApps(c, "tele", true);
  ASSERT_EQ(r.matches.size(), 4u);
  EXPECT_EQ(r.matches[0].name, "Tele");
  EXPECT_EQ(r.matches[1].name, "Signal");  // by name, case-sensitive: 'S' < 'T'
  EXPECT_TRUE(r.fromCatalogue);
  // The query collapses to "tele gram", which Telegram does not contain because it has no space.
  auto spaced = matchApps(c, "  Tele  Gram ", false);
  ASSERT_EQ(spaced.matches.size(), 1u);
  EXPECT_EQ(spaced.matches[0].name, "Tele Gram App");
  EXPECT_EQ(collapseWhitespace("  A \t  b\nC "), "a b c");
}

TEST(CutToCharacters, FirstHundred) {
  auto bytes = [](const std::string& s) {
    std::vector<std::string> g;
    for (char c : s) g.emplace_back(1, c);
    return g;
  };
  EXPECT_EQ(cutToCharacters(std::string(150, 'x'), 100, bytes).size(), 100u);
  EXPECT_EQ(cutToCharacters("abc", 100, bytes), "abc");
}

class RequestLookup : public ::testing::Test {
 protected:
  // Declared before lookup, so that the clock and the captured members still exist when lookup is
  // destroyed.
  home::VirtualScheduler sched;
  std::string field;
  std::vector<std::pair<std::string, std::function<void(std::optional<AppLookupResult>)>>> calls;
  int changes = 0;
  std::unique_ptr<AppRequestLookup> lookup = std::make_unique<AppRequestLookup>(
      sched, [this](const std::string& q, auto done) { calls.emplace_back(q, done); }, [this] { return field; },
      [this] { ++changes; });
  void type(const std::string& t) {
    // Keeps the field equal to the query, since an answer for any other text is dropped.
    field = t;
    lookup->debouncedRequestLookup(t);
  }
  static AppLookupResult one(const std::string& name) { return {{{name, "", {}, true}}, true}; }
};

TEST_F(RequestLookup, BurstLooksUpTheLastQueryOnce) {
  type("tel");
  sched.advance(200);
  type("tele");
  EXPECT_TRUE(lookup->state().searching);
  // The second query at 200 ms restarts the 250 ms wait, so the search is due at 450 ms and
  // nothing may have started at 449.
  sched.advance(249);
  EXPECT_TRUE(calls.empty());
  sched.advance(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "tele");
  calls[0].second(one("Telegram"));
  EXPECT_FALSE(lookup->state().searching);
  EXPECT_EQ(lookup->state().query, "tele");
  EXPECT_EQ(lookup->state().result->matches.at(0).name, "Telegram");
}

TEST_F(RequestLookup, BlankQueryStartsNothing) {
  type("   ");
  sched.advance(1000);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(lookup->state().searching);
  EXPECT_FALSE(lookup->state().result.has_value());
}

TEST_F(RequestLookup, StaleResultsAreDropped) {
  type("tele");
  sched.advance(250);
  type("teleg");  // a newer generation
  calls[0].second(one("Old"));
  EXPECT_FALSE(lookup->state().result.has_value());
  sched.advance(250);
  // The field changed meanwhile without a new lookup: the answer does not match it.
  field = "telegr";
  calls[1].second(one("Telegram"));
  EXPECT_FALSE(lookup->state().result.has_value());
}

TEST_F(RequestLookup, FailureShowsEmptyAndClosingDropsPending) {
  type("x");
  sched.advance(250);
  // A failed search gives a result with no matches, which is different from having no result.
  calls[0].second(std::nullopt);
  ASSERT_TRUE(lookup->state().result.has_value());
  EXPECT_TRUE(lookup->state().result->matches.empty());
  type("y");
  sched.advance(250);
  auto late = calls[1].second;
  lookup.reset();
  late(one("Y"));  // the dialog is gone: nothing happens
  EXPECT_EQ(sched.liveTimers(), 0u);
}

}  // namespace
}  // namespace tavo::ui::kit
