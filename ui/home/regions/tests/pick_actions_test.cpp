/*
 * Runs home-screen region, node and favourite picks against a fake port that writes each command
 * it receives into one text log. The tests compare the log as a whole, so an expected value fixes
 * which commands are sent, in what order, and which ones must be absent. The fake answers
 * selection callbacks inside the call itself, so a complete pick, with its follow-up commands, is
 * over when the tested function returns. Unless a test changes it, the user is signed in,
 * disconnected and has the list open. The last test is separate and checks layout widths and text
 * keys at their boundaries.
 */
#include "ui/home/regions/pick_actions.hpp"

#include <gtest/gtest.h>

#include "ui/home/page/body_layout.hpp"

namespace tavo::ui::home::regions {
namespace {

// The VPN side as the picks see it: each command is recorded and answered by the test.
class FakePickPort : public RegionPickPort {
 public:
  bool signedInValue = true, shown = true;
  ConnectStatus status = ConnectStatus::disconnected;
  // The region each lane has before a pick. A successful selectRegion does not change this map, so
  // a second pick in the same test is compared with the same starting code. Lane::app has no
  // entry: codes[lane] then adds and returns an empty string, which differs from the codes the
  // tests pick.
  std::map<Lane, std::string> codes{{Lane::global, "intelligent"}, {Lane::foreign, "jp"}, {Lane::local, "cn"}};
  RegionSelectResult selectResult = RegionSelectResult::selected;
  bool nodeResult = true, clearResult = true;
  std::vector<std::string> log;

  bool signedIn() override { return signedInValue; }
  bool panelShown() override { return shown; }
  void goLocation(const std::string& l) override { log.push_back("go " + l); }
  ConnectStatus connectStatus() override { return status; }
  std::string laneCode(Lane lane, const std::string&) override { return codes[lane]; }
  // Runs done before returning, so whatever the caller does on the answer is logged directly after
  // this line. With an empty appId the text keeps both blanks, as in "region global  jp Japan";
  // expected logs must contain the double blank.
  void selectRegion(Lane lane, const std::string& appId, const std::string& code, const std::string& name,
                    std::function<void(RegionSelectResult)> done) override {
    log.push_back("region " + valueName(lane) + " " + appId + " " + code + " " + name);
    done(selectResult);
  }
  // The application id is not part of the logged text, here and in clearNode, so a node log cannot
  // show which application was passed.
  void selectNode(Lane lane, const std::string&, const std::string& code, const std::string& node,
                  std::function<void(bool)> done) override {
    log.push_back("node " + valueName(lane) + " " + code + " " + node);
    done(nodeResult);
  }
  void clearNode(Lane lane, const std::string&, const std::string& code, std::function<void(bool)> done) override {
    log.push_back("clear " + valueName(lane) + " " + code);
    done(clearResult);
  }
  void setFavoriteRegion(const std::string& code, bool fav, Lane lane, const std::string& appId) override {
    log.push_back("favorite " + code + (fav ? " on " : " off ") + valueName(lane) + " " + appId);
  }
  void syncRulesFromHome() override { log.push_back("sync"); }
  void bumpRevision() override { log.push_back("revision"); }
  void requestConnect() override { log.push_back("connect"); }
  void trackSwitchRegion(const std::string& v) override { log.push_back("track " + v); }
  void showSelectNodeFailed() override { log.push_back("notice"); }
};

// name and transName get the same text, so the logs do not tell which of the two a pick hands to
// selectRegion.
RegionListTile region(const std::string& code, const std::string& name) {
  RegionListTile t;
  t.code = code;
  t.name = name;
  t.transName = name;
  return t;
}

using Log = std::vector<std::string>;

TEST(RegionPicks, GlobalRegionSelectsConnectsAndTracks) {
  struct Case {
    std::string code;
    ConnectStatus status;
    RegionSelectResult result;
    bool answer;
    Log log;
  };
  // Codes are compared without regard to case: "Intelligent" is the lane's "intelligent", so no
  // region command is sent. "jp" differs, and its success gives revision, then connect if
  // disconnected, then track. When the selection fails, the log ends at the region command, with
  // no revision, connect or track after it.
  for (const auto& c : std::vector<Case>{
           // The selected region while disconnected only asks to connect.
           {"Intelligent", ConnectStatus::disconnected, RegionSelectResult::selected, true, {"connect"}},
           {"intelligent", ConnectStatus::connected, RegionSelectResult::selected, false, {}},
           {"jp", ConnectStatus::disconnected, RegionSelectResult::selected, true,
            {"region global  jp Japan", "revision", "connect", "track global-jp"}},
           {"jp", ConnectStatus::connected, RegionSelectResult::selected, true,
            {"region global  jp Japan", "revision", "track global-jp"}},
           {"jp", ConnectStatus::disconnected, RegionSelectResult::failed, false, {"region global  jp Japan"}},
       }) {
    FakePickPort port;
    port.status = c.status;
    port.selectResult = c.result;
    // Starts empty so that a callback that was never run fails the comparison, even in the rows
    // that expect false.
    std::optional<bool> answer;
    selectGlobalRegion(port, region(c.code, "Japan"), [&](bool v) { answer = v; });
    EXPECT_EQ(answer, c.answer) << c.code;
    EXPECT_EQ(port.log, c.log) << c.code;
  }
  // Signed out, the pick goes to the sign-in page before any region command, and the callback
  // still runs, with false, so a caller waiting for the answer is not left hanging.
  FakePickPort out;
  out.signedInValue = false;
  std::optional<bool> answer;
  selectGlobalRegion(out, region("jp", "Japan"), [&](bool v) { answer = v; });
  EXPECT_EQ(answer, false);
  EXPECT_EQ(out.log, Log{"go /login"});
}

TEST(RegionPicks, LaneRegionNeedsTheApplicationForTheApplicationLane) {
  FakePickPort port;
  std::optional<bool> answer;
  // With no application id the pick is refused at the start: not even the track line is written.
  selectLaneRegion(port, Lane::app, "", region("us", "USA"), [&](bool v) { answer = v; });
  EXPECT_EQ(answer, false);
  EXPECT_TRUE(port.log.empty()) << "an application pick fell into another lane";
  // The switch is reported before the selection: an application's code in lower case, a
  // foreign lane's as it is.
  selectLaneRegion(port, Lane::app, "com.example", region("US", "USA"), [&](bool v) { answer = v; });
  EXPECT_EQ(answer, true);
  // Only the tracked value is put in lower case; the region command keeps "US". No connect follows
  // although the port is disconnected, unlike the global pick.
  EXPECT_EQ(port.log, (Log{"track app-us", "region app com.example US USA", "revision"}));
  port.log.clear();
  selectLaneRegion(port, Lane::foreign, "", region("DE", "Germany"), [&](bool v) { answer = v; });
  EXPECT_EQ(port.log, (Log{"track foreign-DE", "region foreign  DE Germany", "revision"}));
  port.log.clear();
  // " JP " equals the lane's "jp" once blanks and case are ignored, so this counts as no change:
  // the answer is false and nothing is tracked.
  selectLaneRegion(port, Lane::foreign, "", region(" JP ", "Japan"), [&](bool v) { answer = v; });
  EXPECT_EQ(answer, false);  // unchanged
  EXPECT_TRUE(port.log.empty());
  // Signed out: the lane's own region does nothing, another one goes to the sign-in.
  port.signedInValue = false;
  // Clears the false left by the unchanged pick, so the next check can pass only if the callback
  // runs again.
  answer.reset();
  selectLaneRegion(port, Lane::foreign, "", region("jp", "Japan"), [&](bool v) { answer = v; });
  EXPECT_EQ(answer, false);
  EXPECT_EQ(port.log, Log{});
  selectLaneRegion(port, Lane::local, "", region("hk", "Hong Kong"), [&](bool v) { answer = v; });
  EXPECT_EQ(answer, false);
  EXPECT_EQ(port.log, Log{"go /login"});
}

TEST(RegionPicks, AListPickThatTheServiceRefusesShowsTheNotice) {
  struct Case {
    Lane lane;
    std::string code;
    RegionSelectResult result;
    bool shown;
    bool answer;
    Log log;
  };
  // The lanes track at different moments: a foreign pick before its region command, a global one
  // after success. That is why the refused foreign row still holds a track line and the refused
  // global row has none.
  for (const auto& c : std::vector<Case>{
           {Lane::global, "jp", RegionSelectResult::failed, true, false, {"region global  jp Japan", "notice"}},
           {Lane::foreign, "us", RegionSelectResult::failed, true, false, {"track foreign-us", "region foreign  us Japan", "notice"}},
           // The list is gone before the answer: no notice.
           {Lane::global, "jp", RegionSelectResult::failed, false, false, {"region global  jp Japan"}},
           {Lane::global, "jp", RegionSelectResult::selected, true, true,
            {"region global  jp Japan", "revision", "connect", "track global-jp"}},
           // Already the lane's region while connected: false, yet nothing was refused.
           {Lane::global, "intelligent", RegionSelectResult::failed, true, false, {}},
       }) {
    SCOPED_TRACE(valueName(c.lane) + " " + c.code);
    FakePickPort port;
    // The row for the lane's own region has to be connected: while disconnected, the same pick
    // would ask to connect and answer true.
    port.status = c.code == "intelligent" ? ConnectStatus::connected : ConnectStatus::disconnected;
    port.selectResult = c.result;
    port.shown = c.shown;
    std::optional<bool> answer;
    pickFromRegionList(port, c.lane, "", region(c.code, "Japan"), [&](bool v) { answer = v; });
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(port.log, c.log);
  }
}

TEST(RegionPicks, DesktopNodePickOrderAndNotice) {
  {  // The lane's own region: no region selection; disconnected: connect after the node.
    FakePickPort port;
    int closed = 0;
    // closed is counted apart from the log, so the test fixes that the sheet closes once, but not
    // where closing falls among the commands.
    desktopNodePick(port, Lane::foreign, "", region("jp", "Japan"), "jp-2", [&] { ++closed; });
    EXPECT_EQ(port.log, (Log{"node foreign jp jp-2", "connect"}));
    EXPECT_EQ(closed, 1);
  }
  {  // Another region first; connected: no connect.
    FakePickPort port;
    port.status = ConnectStatus::connected;
    int closed = 0;
    desktopNodePick(port, Lane::foreign, "", region("us", "USA"), "us-1", [&] { ++closed; });
    // The node command waits for the region's answer, since the node belongs to that region. There
    // is no "track foreign-us" here, although the same region picked through selectLaneRegion
    // writes one.
    EXPECT_EQ(port.log, (Log{"region foreign  us USA", "revision", "node foreign us us-1"}));
    EXPECT_EQ(closed, 1);
  }
  {  // A failed region selection: one notice, no node selection, the sheet stays.
    FakePickPort port;
    port.selectResult = RegionSelectResult::failed;
    int closed = 0;
    desktopNodePick(port, Lane::foreign, "", region("us", "USA"), "us-1", [&] { ++closed; });
    EXPECT_EQ(port.log, (Log{"region foreign  us USA", "notice"}));
    EXPECT_EQ(closed, 0);
  }
  {  // Signed out: closed, to the sign-in page, nothing sent.
    FakePickPort port;
    port.signedInValue = false;
    int closed = 0;
    // Unlike a failed selection, which leaves closed at 0, being signed out closes the sheet,
    // because the user is taken to another page.
    desktopNodePick(port, Lane::foreign, "", region("us", "USA"), "us-1", [&] { ++closed; });
    EXPECT_EQ(port.log, Log{"go /login"});
    EXPECT_EQ(closed, 1);
  }
}

TEST(RegionPicks, TvPanelNodeAutoAndFavourite) {
  {  // Node of another region: the region first; success closes once, later picks are dropped.
    FakePickPort port;
    std::vector<bool> closes;
    auto panel = std::make_shared<TvRegionPanelActions>(port, TvRegionLane::global, region("us", "USA"),
                                                        [&](bool r) { closes.push_back(r); });
    panel->pickNode("us-1");
    // Neither revision nor connect appears, although the port is disconnected. The panel's own
    // commands end with the node, and success reaches the owner as the true passed to the close
    // callback.
    EXPECT_EQ(port.log, (Log{"region global  us USA", "node global us us-1"}));
    EXPECT_EQ(closes, std::vector<bool>{true});
    panel->pickAuto();
    // Two is the region and node commands of the first pick; a pickAuto that still acted would
    // have added a third line.
    EXPECT_EQ(port.log.size(), 2u);
  }
  {  // Auto on the selected region: the node choice is cleared first, no region selection.
    FakePickPort port;
    std::vector<bool> closes;
    auto panel = std::make_shared<TvRegionPanelActions>(port, TvRegionLane::foreign, region("JP", "Japan"),
                                                        [&](bool r) { closes.push_back(r); });
    panel->pickAuto();
    // "JP" matches the lane's "jp" for the comparison, but the clear command gets the tile's code
    // as written.
    EXPECT_EQ(port.log, Log{"clear foreign JP"});
    EXPECT_EQ(closes, std::vector<bool>{true});
  }
  {  // A failed region check shows the notice once and sends no node selection.
    FakePickPort port;
    port.selectResult = RegionSelectResult::failed;
    auto panel = std::make_shared<TvRegionPanelActions>(port, TvRegionLane::foreign, region("us", "USA"), [](bool) {});
    panel->pickNode("us-1");
    EXPECT_EQ(port.log, (Log{"region foreign  us USA", "notice"}));
  }
  {  // Favourite: the shown mark flips at once; signed out it leaves for the sign-in page.
    FakePickPort port;
    auto panel = std::make_shared<TvRegionPanelActions>(port, TvRegionLane::foreign, region("us", "USA"), [](bool) {});
    panel->toggleFavorite();
    EXPECT_TRUE(panel->shownFavorite());
    // The text ends in a blank because the application id is empty. There is no sync line, unlike
    // the free toggleFavorite function.
    EXPECT_EQ(port.log, Log{"favorite us on foreign "});
    FakePickPort out;
    out.signedInValue = false;
    std::vector<bool> closes;
    auto gone = std::make_shared<TvRegionPanelActions>(out, TvRegionLane::foreign, region("us", "USA"),
                                                       [&](bool r) { closes.push_back(r); });
    gone->toggleFavorite();
    EXPECT_FALSE(gone->shownFavorite());
    EXPECT_EQ(out.log, Log{"go /login"});
    // The panel closes with false, as no pick was made, and the mark stays unflipped because no
    // favourite command was sent.
    EXPECT_EQ(closes, std::vector<bool>{false});
  }
  {  // The user's mark holds until the store reports the same value, then the store's mark shows.
    FakePickPort port;
    auto panel = std::make_shared<TvRegionPanelActions>(port, TvRegionLane::foreign, region("us", "USA"), [](bool) {});
    panel->toggleFavorite();
    panel->storedFavorite(false);  // an older store state: the user's mark stays
    EXPECT_TRUE(panel->shownFavorite());
    panel->storedFavorite(true);
    EXPECT_TRUE(panel->shownFavorite());
    // The same false was ignored three steps earlier. In between, the store's true matched the
    // user's mark and ended the hold, so this time false is taken over.
    panel->storedFavorite(false);  // changed elsewhere afterwards: the store's mark shows
    EXPECT_FALSE(panel->shownFavorite());
  }
}

TEST(RegionPicks, FavouriteToggleAndLaneEntries) {
  FakePickPort port;
  auto jp = region("jp", "Japan");
  // The tile is changed in place, so jp itself carries the new mark. The application id "ignored"
  // does not reach the port for the global lane: the logged text ends in a blank. The sync comes
  // before the favourite command.
  toggleFavorite(port, jp, Lane::global, "ignored");
  EXPECT_TRUE(jp.isFavorite);
  EXPECT_EQ(port.log, (Log{"sync", "favorite jp on global "}));
  FakePickPort out;
  out.signedInValue = false;
  toggleFavorite(out, jp, Lane::global, "");
  // Still true from the first toggle; a signed-out toggle that flipped the tile would have made it
  // false.
  EXPECT_TRUE(jp.isFavorite);
  EXPECT_EQ(out.log, Log{"go /login"});

  VpnSnapshot s;
  VpnRegion r;
  r.code = "jp";
  r.name = "Japan";
  // One and the same region is put in each list, so the results below differ only by the entries
  // laneEntries adds itself.
  s.catalog.globalRegions = {r};
  s.catalog.localRegions = {r};
  s.catalog.foreignRegions = {r};
  VpnApp app;
  app.name = "com.example";
  app.regions = {r};
  s.catalog.apps = {app};
  const Translate tr = [](const std::string& k) { return k; };
  // Turns a list into one letter per tile, in order: A for auto, D for direct, R for the rest.
  // "RDA" is thus a region, then direct, then auto, and a wrong order fails as well as a missing
  // entry.
  const auto kinds = [](const std::vector<RegionListTile>& v) {
    std::string out;
    for (const auto& t : v) out += t.kind == EntryKind::autoEntry ? 'A' : t.kind == EntryKind::direct ? 'D' : 'R';
    return out;
  };
  // Auto comes last in these lists. The flag adds the direct entry in the application lane,
  // turning "RA" into "RDA"; the foreign lane has no direct entry even with the flag set, and the
  // local lane has one without it.
  EXPECT_EQ(kinds(laneEntries(s, Lane::local, "", false, tr)), "RDA");
  EXPECT_EQ(kinds(laneEntries(s, Lane::foreign, "", true, tr)), "RA");
  EXPECT_EQ(kinds(laneEntries(s, Lane::app, "com.example", false, tr)), "RA");
  EXPECT_EQ(kinds(laneEntries(s, Lane::app, "com.example", true, tr)), "RDA");
  // Safe mode: Auto named after the node in use only while connected in Auto.
  s.view.globalCode = "intelligent";
  s.view.globalName = "Auto・Tokyo 3";
  // tr returns the key it is given, so "auto" is the translation key. The node's name is already
  // in the view here, but the status is not yet connected.
  EXPECT_EQ(safeModeEntries(s, tr).back().transName, "auto");
  s.connect.status = ConnectStatus::connected;
  EXPECT_EQ(safeModeEntries(s, tr).back().transName, "Auto・Tokyo 3");
}

TEST(HomeBodyLayout, WidthsAndQuickGrid) {
  using home::AppLayout;
  using home::BodyLayout;
  using home::HomePlatform;
  using home::SizeClass;
  // 720 is the first desktop width with the side layout. Just below it, at 719, the app layout
  // decides between sheet and landscape. On mobile, width does not lead to the side layout: 1200
  // still gives a sheet.
  EXPECT_EQ(home::bodyLayoutOf(HomePlatform::desktop, 719, false, AppLayout::phone), BodyLayout::sheet);
  EXPECT_EQ(home::bodyLayoutOf(HomePlatform::desktop, 719, false, AppLayout::splitLandscape), BodyLayout::landscape);
  EXPECT_EQ(home::bodyLayoutOf(HomePlatform::desktop, 720, false, AppLayout::phone), BodyLayout::desktopSide);
  EXPECT_EQ(home::bodyLayoutOf(HomePlatform::mobile, 1200, false, AppLayout::tabletPortrait), BodyLayout::sheet);
  // 720 and 1040 fall in different size classes, as the pane grows from 340 to 380 with the same
  // flags. The second argument of sizeClassOf makes even 720 wide.
  EXPECT_EQ(home::desktopLeftPaneWidth(home::sizeClassOf(720, false), false), 340);
  EXPECT_EQ(home::desktopLeftPaneWidth(home::sizeClassOf(720, false), true), 350);
  EXPECT_EQ(home::desktopLeftPaneWidth(home::sizeClassOf(1040, false), false), 380);
  EXPECT_EQ(home::sizeClassOf(720, true), SizeClass::wide);
  EXPECT_EQ(home::desktopHeaderTop(SizeClass::wide, true, true), 40);
  EXPECT_EQ(home::desktopHeaderTop(SizeClass::wide, true, false), 14);
  // The step from five columns to six is exactly at 640; the step from four to five lies somewhere
  // above 449.
  EXPECT_EQ(home::quickAppColumns(449), 4);
  EXPECT_EQ(home::quickAppColumns(639), 5);
  EXPECT_EQ(home::quickAppColumns(640), 6);

  // The region code is compared without regard to case, so "ru" counts like "RU". With the first
  // argument false the region no longer matters: "RU" gets the apps-only text.
  EXPECT_EQ(home::fastModeSubtitleKey(true, "ru"), "smart_mode_outside_region_description");
  EXPECT_EQ(home::fastModeSubtitleKey(true, "CN"), "smart_mode_outside_region_description");
  EXPECT_EQ(home::fastModeSubtitleKey(true, "JP"), "smart_mode_description");
  EXPECT_EQ(home::fastModeSubtitleKey(false, "RU"), "smart_mode_apps_only_description");
  EXPECT_EQ(home::modePanelTitleKey(VpnMode::global, {}), "home_app_location");
  EXPECT_EQ(home::modePanelTitleKey(VpnMode::advance, {true, true, true, false}), "advance_foreign_title");
  // Only the fourth flag differs from the line above, and it alone removes the title, giving
  // nullopt instead of a key.
  EXPECT_EQ(home::modePanelTitleKey(VpnMode::advance, {true, true, true, true}), std::nullopt);
}

}  // namespace
}  // namespace tavo::ui::home::regions
