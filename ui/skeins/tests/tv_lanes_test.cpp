/*
 * Checks the lane logic of the TV layout without a view: which selections reach the core, what the
 * connect button does, how region pages are ordered and filtered, and which hint a card shows.
 * Regions come from one builder, and a fake port stands in for login, page and core. That port
 * stores the callback of a connect, so a test decides when and with what result the core answers.
 * Translation is the identity function, which makes expected texts equal to their keys.
 */
#include "ui/skeins/tv/tv_lanes.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::skeins {
namespace {

using home::regions::EntryKind;

// An empty name falls back to the code. Without a node the ingress list stays empty, which is how
// a test gets a region that cannot be probed.
VpnRegion region(std::string code, std::string name = {}, bool favorite = false, bool withNode = true) {
  VpnRegion r;
  r.code = std::move(code);
  r.name = name.empty() ? r.code : std::move(name);
  r.isFavorite = favorite;
  if (withNode) {
    VpnNode n;
    n.type = "h2";
    n.addr = "10.0.0.1:443";
    r.ingress.push_back(VpnIngress{r.code + "-1", {n}});
  }
  return r;
}

// Reduces tiles to their codes, so that one comparison covers both membership and order.
std::vector<std::string> codesOf(const std::vector<RegionListTile>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t.code);
  return out;
}

// The fingerprint must follow the node address and be equal for equal regions, since
// TvRegionSpeedTest::collect() tests a region again whenever it differs from the recorded one.
TEST(TvLanes, SpeedRegionHasAnEndpointOnlyWithANodeCandidate) {
  const auto with = tvSpeedRegionOf(region("jp"));
  const auto without = tvSpeedRegionOf(region("it", "Italy", false, false));
  EXPECT_TRUE(with.hasEndpoint);
  EXPECT_FALSE(without.hasEndpoint);
  auto moved = region("jp");
  moved.ingress[0].nodes[0].addr = "10.0.0.9:443";
  EXPECT_NE(tvSpeedRegionOf(moved).fingerprint, with.fingerprint);
  EXPECT_EQ(tvSpeedRegionOf(region("jp")).fingerprint, with.fingerprint);
}

// Counts what the selection asks for and answers nothing by itself.
struct FakeSelectPort : TvLaneSelectPort {
  bool in = true, isMounted = true;
  int logins = 0, failures = 0;
  VpnSnapshot s;
  std::vector<std::tuple<TvRegionLane, std::string, std::string, std::string>> sent;
  std::function<void(RegionSelectResult)> pending;
  bool signedIn() override { return in; }
  void goLogin() override { ++logins; }
  bool mounted() override { return isMounted; }
  const VpnSnapshot& snapshot() override { return s; }
  void connect(TvRegionLane lane, const std::string& code, const std::string& label, const std::string& app,
               std::function<void(RegionSelectResult)> done) override {
    sent.emplace_back(lane, code, label, app);
    // Holds just the latest callback; a second connect replaces the one before it.
    pending = std::move(done);
  }
  void showSelectFailed() override { ++failures; }
};

// The steps build on each other: the port, its list of sent requests and the collected results
// carry over from one to the next.
TEST(TvLanes, LaneSelectSendsOnlyWhatChangesTheLane) {
  FakeSelectPort p;
  // Upper case on purpose, as the selections below use the other case: "JP" against "jp" and "us"
  // against "US".
  p.s.view.globalCode = "JP";
  p.s.view.foreignCode = "intelligent";
  p.s.view.appCodes = {{"Mail", "us"}};
  VpnApp mail;
  mail.name = "Mail";
  p.s.catalog.apps = {mail};
  // An empty optional means the selection was not carried out, as opposed to a result of selected
  // or failed.
  std::vector<std::optional<RegionSelectResult>> got;
  auto record = [&](std::optional<RegionSelectResult> r) { got.push_back(r); };

  // The lane's own selection, without regard to case: selected, nothing sent.
  tvLaneSelect(p, "jp", TvRegionLane::global, "Japan", {}, record);
  tvLaneSelect(p, "US", TvRegionLane::app, "United States", "Mail", record);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], RegionSelectResult::selected);
  EXPECT_EQ(got[1], RegionSelectResult::selected);
  // An application that is not in the user's list: none, nothing sent.
  tvLaneSelect(p, "de", TvRegionLane::app, "Germany", "Radio", record);
  EXPECT_EQ(got.back(), std::nullopt);
  EXPECT_TRUE(p.sent.empty());

  // A new region goes to the core; a failure shows its notice.
  tvLaneSelect(p, "de", TvRegionLane::foreign, "Germany", {}, record);
  ASSERT_EQ(p.sent.size(), 1u);
  // The application field stays empty for a lane that is not an application's.
  EXPECT_EQ(p.sent[0], std::make_tuple(TvRegionLane::foreign, std::string("de"), std::string("Germany"), std::string()));
  p.pending(RegionSelectResult::failed);
  EXPECT_EQ(got.back(), RegionSelectResult::failed);
  EXPECT_EQ(p.failures, 1);
  // Gone meanwhile: no notice.
  tvLaneSelect(p, "de", TvRegionLane::app, "Germany", "Mail", record);
  p.isMounted = false;
  // Mail is on "us", so "de" was sent; its failure arrives after the page went and the count stays
  // at 1.
  p.pending(RegionSelectResult::failed);
  EXPECT_EQ(p.failures, 1);
  EXPECT_EQ(std::get<3>(p.sent.back()), "Mail");

  // Signed out: "/login", none, nothing sent.
  p.in = false;
  // Two requests were sent by now, so the count is compared with this value and not with zero.
  const auto before = p.sent.size();
  tvLaneSelect(p, "fr", TvRegionLane::global, "France", {}, record);
  EXPECT_EQ(p.logins, 1);
  EXPECT_EQ(got.back(), std::nullopt);
  EXPECT_EQ(p.sent.size(), before);
}

// A fixed location or "direct" brings the detail hint, while both words for the automatic route
// bring none, even with blanks and capitals around them.
TEST(TvLanes, HintAfterSelect) {
  EXPECT_EQ(tvHintAfterSelect("jp"), "tv_hint_ok_detail");
  EXPECT_EQ(tvHintAfterSelect("direct"), "tv_hint_ok_detail");
  EXPECT_EQ(tvHintAfterSelect("intelligent"), std::nullopt);
  EXPECT_EQ(tvHintAfterSelect(" Fastest "), std::nullopt);
}

// Being busy or still connecting ignores the press, and a signed-out user is sent to login. When
// connected, the step depends on whether the running mode belongs to the view: global goes with
// safe and advance with fast. A match disconnects, a mismatch switches the mode. When
// disconnected, a mismatch does not matter and the step is connect.
TEST(TvLanes, ConnectStep) {
  using S = ConnectStatus;
  using T = TvConnectStep;
  struct Case {
    bool in, busy;
    S status;
    std::optional<VpnMode> mode;
    TvModeView view;
    T want;
  };
  const Case cases[] = {
      {true, true, S::disconnected, VpnMode::global, TvModeView::safe, T::ignore},
      {false, false, S::disconnected, VpnMode::global, TvModeView::safe, T::login},
      {true, false, S::connecting, VpnMode::global, TvModeView::safe, T::ignore},
      {true, false, S::connected, VpnMode::global, TvModeView::safe, T::disconnect},
      {true, false, S::connected, VpnMode::advance, TvModeView::fast, T::disconnect},
      {true, false, S::connected, VpnMode::global, TvModeView::fast, T::switchMode},
      {true, false, S::connected, VpnMode::advance, TvModeView::safe, T::switchMode},
      {true, false, S::disconnected, VpnMode::advance, TvModeView::safe, T::connect},
  };
  for (const auto& c : cases) EXPECT_EQ(tvConnectStep(c.in, c.busy, c.status, c.mode, c.view), c.want);
}

TEST(TvLanes, RegionPageEntriesAndFilters) {
  VpnSnapshot s;
  // Listed out of order on purpose: the page puts the favorite Germany first, then Austria and
  // Japan by name, all behind the automatic entry.
  s.catalog.globalRegions = {region("jp", "Japan"), region("de", "Germany", true), region("at", "Austria")};
  VpnApp mail;
  mail.name = "Mail";
  // Mail sets this flag and gets a "direct" entry below; Radio leaves it unset and gets none.
  mail.flag57 = true;
  mail.regions = {region("us", "United States"), region("jp", "Japan")};
  VpnApp radio;
  radio.name = "Radio";
  radio.regions = {region("fr", "France")};
  s.catalog.apps = {mail, radio};
  const home::regions::Translate tr = [](const std::string& k) { return k; };

  const auto global = tvRegionPageEntries(s, TvRegionLane::global, {}, tr);
  EXPECT_EQ(codesOf(global), (std::vector<std::string>{"intelligent", "de", "at", "jp"}));
  EXPECT_EQ(global[0].kind, EntryKind::autoEntry);
  EXPECT_EQ(codesOf(tvRegionPageEntries(s, TvRegionLane::app, "Mail", tr)),
            (std::vector<std::string>{"intelligent", "direct", "jp", "us"}));
  EXPECT_EQ(codesOf(tvRegionPageEntries(s, TvRegionLane::app, "Radio", tr)),
            (std::vector<std::string>{"intelligent", "fr"}));
  // An application that is not in the catalogue, or no name at all, gives an empty page without
  // even the automatic entry.
  EXPECT_TRUE(tvRegionPageEntries(s, TvRegionLane::app, "Banjo", tr).empty());
  EXPECT_TRUE(tvRegionPageEntries(s, TvRegionLane::app, "", tr).empty());

  struct Case {
    TvLocationFilter filter;
    std::string query;
    std::vector<std::string> want;
  };
  // The query counts only under the search filter, so "zz" hides nothing under `all`. A blank
  // query filters nothing, and " JAP " matches Japan after trimming and lower-casing. Favorites
  // keep the automatic entry, but a search that has text drops it.
  const Case cases[] = {
      {TvLocationFilter::all, "zz", {"intelligent", "de", "at", "jp"}},
      {TvLocationFilter::favorites, "", {"intelligent", "de"}},
      {TvLocationFilter::search, "   ", {"intelligent", "de", "at", "jp"}},
      {TvLocationFilter::search, " JAP ", {"jp"}},
      {TvLocationFilter::search, "a", {"de", "at", "jp"}},
      {TvLocationFilter::search, "moon", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codesOf(tvFilterEntries(global, c.filter, c.query)), c.want) << c.query;
}

TEST(TvLanes, CardSelectionAndHints) {
  VpnSnapshot s;
  s.catalog.globalRegions = {region("jp", "Japan")};
  const home::regions::Translate tr = [](const std::string& k) { return k; };
  const auto e = tvRegionPageEntries(s, TvRegionLane::global, {}, tr);
  // With a single region the page holds the automatic entry at 0 and the region at 1.
  const auto& autoCard = e[0];
  const auto& jp = e[1];
  EXPECT_TRUE(tvCardSelected(autoCard, "Fastest"));
  EXPECT_FALSE(tvCardSelected(autoCard, "jp"));
  EXPECT_TRUE(tvCardSelected(jp, "JP"));
  EXPECT_FALSE(tvCardSelected(jp, "intelligent"));
  // Region cards offer details in the global and foreign lanes: by OK when the flag is true, by
  // holding when it is false. In the app lane, and on the automatic card, true gives no hint and
  // false offers selection.
  EXPECT_EQ(tvCardHintKey(jp, TvRegionLane::global, true), "tv_hint_ok_detail");
  EXPECT_EQ(tvCardHintKey(jp, TvRegionLane::foreign, false), "tv_hint_hold_detail");
  EXPECT_EQ(tvCardHintKey(jp, TvRegionLane::app, true), "");
  EXPECT_EQ(tvCardHintKey(jp, TvRegionLane::app, false), "tv_hint_ok_select");
  EXPECT_EQ(tvCardHintKey(autoCard, TvRegionLane::global, true), "");
  EXPECT_EQ(tvCardHintKey(autoCard, TvRegionLane::global, false), "tv_hint_ok_select");
}

}  // namespace
}  // namespace tavo::ui::skeins
