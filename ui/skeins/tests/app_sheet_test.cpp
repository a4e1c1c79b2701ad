// The application sheet: what its rows show for an application, and the removal from it.
#include "ui/skeins/app_sheet.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ui/shell/logger.hpp"
#include "ui/skeins/tests/recording_shell.hpp"

namespace tavo::ui::skeins {
namespace {

// Base state for the sheet and feedback tests: connected, with two applications and no stored
// route for either. Mail and Tube differ by the flag and the region list, and the cases below
// expect allowDirect for Mail but not for Tube.
VpnSnapshot snapshot() {
  VpnSnapshot s;
  s.connect.status = ConnectStatus::connected;
  s.view.mode = VpnMode::advance;
  s.routing.effective.apps = true;
  VpnApp mail;
  mail.name = "Mail";
  mail.flag57 = true;
  VpnRegion japan;
  japan.code = "jp";
  japan.name = "Japan";
  mail.regions.push_back(japan);
  VpnApp tube;
  tube.name = "Tube";
  s.catalog.apps = {mail, tube};
  return s;
}

TEST(AppSheet, RowsFollowTheApplicationsRoute) {
  using R = AppSheetView::Route;
  struct Case {
    const char* what;
    std::function<void(VpnSnapshot&)> edit;
    std::string app;
    R route;
    std::string autoNode, region;
    bool allowDirect, green;
  };
  const Case cases[] = {
      {"no route", [](VpnSnapshot&) {}, "Mail", R::none, "", "", true, true},
      {"ready is no route", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "Ready"; }, "Mail", R::none, "", "", true, true},
      {"automatic with its node",
       [](VpnSnapshot& s) {
         s.view.appCodes["Mail"] = "intelligent";
         s.view.appAutoCodes["Mail"] = "us-3";
         s.autoNode.appAuto["Mail"] = "x\u30FBNew York";
       },
       "Mail", R::automatic, "New York", "", true, true},
      {"fastest highlights the automatic row", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "FASTEST"; }, "Mail",
       R::automatic, "", "", true, true},
      {"direct", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "direct"; }, "Mail", R::direct, "", "", true, true},
      {"a region of its own list", [](VpnSnapshot& s) { s.view.appCodes["Mail"] = "JP"; }, "Mail", R::region, "", "Japan",
       true, true},
      {"disconnected marks in white",
       [](VpnSnapshot& s) {
         // Connecting does not count as connected, so the mark is not green.
         s.connect.status = ConnectStatus::connecting;
         s.view.appCodes["Tube"] = "de";
         // Tube has no regions in the catalogue, so the name Germany has to come from this stored
         // entry.
         s.view.appNames["Tube"] = "Germany";
       },
       "Tube", R::region, "", "Germany", false, false},
      {"removed meanwhile: shown by its name", [](VpnSnapshot&) {}, "Gone", R::none, "", "", false, true},
  };
  for (const auto& c : cases) {
    VpnSnapshot s = snapshot();
    c.edit(s);
    const AppSheetView v = appSheetView(s, c.app);
    EXPECT_EQ(v.name, c.app) << c.what;
    EXPECT_EQ(v.route, c.route) << c.what;
    EXPECT_EQ(v.autoNode, c.autoNode) << c.what;
    EXPECT_EQ(v.regionName, c.region) << c.what;
    EXPECT_EQ(v.allowDirect, c.allowDirect) << c.what;
    EXPECT_EQ(v.connected, c.green) << c.what;
  }
  VpnSnapshot s = snapshot();
  s.routing.effective.international = true;
  EXPECT_TRUE(appSheetView(s, "Mail").international);
}

// Stands in for the application shell and writes its visible effects as text into one list. The
// dialog recorder gets the same list, so the order between overlay, notices and dialog can be
// compared as a whole.
struct Shell : SkeinsShell {
  bool user = true;
  std::vector<std::string> events;
  bool signedIn() const override { return user; }
  void showLoading() override { events.push_back("overlay on"); }
  void hideLoading() override { events.push_back("overlay off"); }
  void notice(const ActionNotice& n) override {
    // A literal text wins over the key, and the parameters follow it: the key home_app_deleted
    // with app set to Mail is logged as "notice home_app_deleted app=Mail".
    std::string e = "notice " + (n.text ? *n.text : n.key);
    for (const auto& [k, v] : n.params) e += " " + k + "=" + v;
    events.push_back(e);
  }
  void goLogin() override { events.push_back("/login"); }
  void refreshTrayMenu() override { events.push_back("tray"); }
  void reloadCatalogue() override {}
  void refreshConnectStatus() override {}
  bool appDiscovery() const override { return true; }
};

// The HTTP status is 200 whatever the code, so the outcome rests on the code alone: 0 is success,
// 20001 an expired sign-in, 5 and 500 are refusals with a message.
ApiResponse answer(std::optional<std::int64_t> code, std::string message = "") {
  ApiResponse r;
  r.httpStatus = 200;
  r.code = code;
  r.message = std::move(message);
  return r;
}
ApiResponse answer0() { return answer(0); }

AppDialogRequest removal() {
  AppDialogRequest r;
  r.title = "Remove Mail?";
  r.destructive = true;
  return r;
}

// Confirming runs the action and the reply decides what follows. Success gives the notice and
// refreshes the tray before the dialog closes; an expired sign-in closes the dialog first and then
// opens the login; failures leave the dialog open and send no result yet.
TEST(AppSheet, RemovalAnswersOnceByTheResponse) {
  appLogger().resetForTests();
  using H = HomeAppRemovalResult;
  struct Case {
    const char* what;
    bool block;
    std::optional<ActionReply> reply;  // none: the action raises
    std::optional<H> want;             // none: the dialog stays open
    std::vector<std::string> events;
  };
  // Once a reply has arrived, the overlay goes away before the notice and the dialog steps. When
  // the action raises, the dialog becomes idle first and the overlay is taken down after it.
  const Case cases[] = {
      {"removed", false, ActionReply::of(answer(0)), H::removed,
       {"dialog Remove Mail?", "overlay on", "overlay off", "notice home_app_deleted app=Mail", "tray", "dialog closed"}},
      {"blocked", true, ActionReply::of(answer(0)), H::removed,
       {"dialog Remove Mail?", "overlay on", "overlay off", "notice home_app_blocked_location app=Mail", "tray",
        "dialog closed"}},
      {"sign-in expired", false, ActionReply::of(answer(20001)), H::unauthorized,
       {"dialog Remove Mail?", "overlay on", "overlay off", "dialog closed", "/login"}},
      {"refused: its message, the dialog stays for another try", true, ActionReply::of(answer(5, "busy")), std::nullopt,
       {"dialog Remove Mail?", "overlay on", "overlay off", "notice busy", "dialog idle"}},
      {"no response", false, ActionReply::raised("gone"), std::nullopt,
       {"dialog Remove Mail?", "overlay on", "overlay off", "notice global_error", "dialog idle"}},
      {"the action raises", false, std::nullopt, std::nullopt,
       {"dialog Remove Mail?", "overlay on", "dialog idle", "overlay off", "notice global_error"}},
  };
  for (const auto& c : cases) {
    Shell shell;
    fakes::RecordingDialogs dialogs(shell.events);
    std::vector<H> results;
    std::vector<std::pair<std::string, bool>> sent;
    removeFromAppSheet(
        shell, dialogs, removal(), "Mail", c.block,
        [&](std::function<void(ActionReply)> done) {
          if (!c.reply) throw std::runtime_error("not ready");
          sent.emplace_back("Mail", c.block);
          // Answers inside the call, so the full list of events is there when confirm returns.
          done(*c.reply);
        },
        [&](H r) { results.push_back(r); });
    EXPECT_TRUE(results.empty()) << c.what;  // nothing before the confirm
    dialogs.confirm();
    EXPECT_EQ(shell.events, c.events) << c.what;
    if (c.want) {
      EXPECT_EQ(results, std::vector<H>{*c.want}) << c.what;
    } else {
      // Still open: cancelling it now answers failed, and the app sheet stays.
      EXPECT_TRUE(results.empty()) << c.what;
      // A failed attempt must not use up the result: the caller is still waiting and gets failed
      // from this cancel.
      dialogs.cancel();
      EXPECT_EQ(results, std::vector<H>{H::failed}) << c.what;
    }
    if (c.reply) {
      EXPECT_EQ(sent, (std::vector<std::pair<std::string, bool>>{{"Mail", c.block}})) << c.what;
    }
  }
}

// With a sign-in the dialog opens and cancelling it answers failed. Without one the flow goes
// straight to the login and answers unauthorized, and the later cancel finds no dialog and adds
// nothing.
TEST(AppSheet, RemovalCancelledOrWithoutSignInSendsNothing) {
  for (const bool user : {true, false}) {
    Shell shell;
    shell.user = user;
    fakes::RecordingDialogs dialogs(shell.events);
    int sent = 0;
    std::vector<HomeAppRemovalResult> results;
    removeFromAppSheet(
        shell, dialogs, removal(), "Mail", true, [&](auto) { ++sent; },
        [&](HomeAppRemovalResult r) { results.push_back(r); });
    dialogs.cancel();
    EXPECT_EQ(sent, 0) << user;
    EXPECT_EQ(shell.events, user ? (std::vector<std::string>{"dialog Remove Mail?", "dialog closed"})
                                 : std::vector<std::string>{"/login"})
        << user;
    EXPECT_EQ(results, std::vector<HomeAppRemovalResult>{user ? HomeAppRemovalResult::failed
                                                              : HomeAppRemovalResult::unauthorized})
        << user;
  }
}

TEST(AppSheet, ConfirmationTextsByKind) {
  EXPECT_EQ(appRemovalTexts(true).titleKey, "home_app_block_title_location");
  EXPECT_EQ(appRemovalTexts(true).confirmKey, "home_app_delete_block_location");
  EXPECT_EQ(appRemovalTexts(false).bodyKey, "app_remove_description");
  EXPECT_EQ(appRemovalTexts(false).confirmKey, "app_library_remove");
}

TEST(RoutesSheet, DragsBetweenItsStopsAndKeepsOrCloses) {
  // A drag moves the sheet by its share of the available height, within 0.35 and 0.78.
  EXPECT_DOUBLE_EQ(routesSheetDrag(0.78, 100, 1000), 0.68);
  // Upward drags are negative and enlarge the sheet: 0.68 + 50/1000 = 0.73. Past a stop the size
  // is held there: 0.40 - 0.30 = 0.10 becomes 0.35.
  EXPECT_DOUBLE_EQ(routesSheetDrag(0.68, -50, 1000), 0.73);
  EXPECT_DOUBLE_EQ(routesSheetDrag(0.78, -200, 1000), 0.78);
  EXPECT_DOUBLE_EQ(routesSheetDrag(0.40, 300, 1000), 0.35);
  // Without a height the share cannot be computed, so the size stays.
  EXPECT_DOUBLE_EQ(routesSheetDrag(0.60, 100, 0), 0.60);
  // The sheet stays when its size is at least 0.55 and the velocity at most 700; both limits count
  // as staying. An upward fling does not rescue a small sheet: 0.35 at -500 closes.
  struct Case {
    double size, velocity;
    bool keeps;
  };
  const Case cases[] = {
      {0.78, 0, true}, {0.55, 700, true}, {0.549, 0, false}, {0.35, -500, false}, {0.78, 701, false}, {0.70, -2000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(routesSheetKeeps(c.size, c.velocity), c.keeps) << c.size << " " << c.velocity;
}

TEST(AppFeedback, TextLinesAndEmail) {
  VpnSnapshot s = snapshot();
  // Nothing is stored for Tube, so the route reads ready and the missing node is a dash.
  EXPECT_EQ(skeinsFeedbackText(s, "Tube", "speed"),
            "Skeins: Tube / speed\nRoute: ready; auto node: -\nIssue: Slow speed\nVPN: connected");
  s.view.appCodes["Mail"] = "intelligent";
  s.view.appAutoCodes["Mail"] = "us-3";
  s.connect.status = ConnectStatus::disconnected;
  EXPECT_EQ(skeinsFeedbackText(s, "Mail", "access"),
            "Skeins: Mail / access\nRoute: intelligent; auto node: us-3\nIssue: Unable to access the app\nVPN: disconnected");
  EXPECT_EQ(skeinsFeedbackText(s, "Mail", "support").substr(0, 22), "Skeins: Mail / support");
  EXPECT_NE(skeinsFeedbackText(s, "Mail", "support").find("Issue: Node does not support this app"), std::string::npos);
  // A kind without its own wording is passed through as it is; the line break in the search makes
  // sure nothing follows it.
  EXPECT_NE(skeinsFeedbackText(s, "Mail", "other").find("Issue: other\n"), std::string::npos);
  // Stored login types: email 0, googleplay 1, apple 2.
  EXPECT_EQ(feedbackEmail(0, "a@b.c"), "a@b.c");
  EXPECT_EQ(feedbackEmail(1, "a@b.c"), "a@b.c");
  // An apple sign-in gives no address even when one is stored; an empty address or an unknown
  // login type gives none either.
  EXPECT_EQ(feedbackEmail(2, "a@b.c"), std::nullopt);
  EXPECT_EQ(feedbackEmail(0, ""), std::nullopt);
  EXPECT_EQ(feedbackEmail(std::nullopt, "a@b.c"), std::nullopt);
}

// Collects the steps and uploads of a feedback run and scripts its answers. The callbacks hold a
// pointer to the fixture, so the deps must not be used after it is gone.
struct Feedback : ::testing::Test {
  std::vector<std::string> events;
  std::vector<diagnostics::FeedbackUpload> uploads;
  std::optional<std::filesystem::path> logFile;
  std::optional<std::filesystem::path> compressed;
  // Has to be set before an upload: calling an empty std::function raises std::bad_function_call,
  // which could be taken for a failed send.
  std::function<void(std::function<void(std::optional<ApiResponse>, std::string)>)> reply;
  AppFeedbackDeps deps(bool withLog) {
    AppFeedbackDeps d{
        .showOverlay = [this] { events.push_back("overlay on"); },
        .hideOverlay = [this] { events.push_back("overlay off"); },
        .withLog = withLog,
        .email = "a@b.c",
        .getNetworkLog =
            [this](auto done) {
              events.push_back("log");
              done(logFile);
            },
        .compressLogFile = [this](const std::filesystem::path&) { return compressed; },
        .upload =
            [this](const diagnostics::FeedbackUpload& u, auto done) {
              uploads.push_back(u);
              reply(done);
            },
        .mounted = [] { return true; },
        .closeTop = [this] { events.push_back("close"); },
        .notice = [this](const ActionNotice& n) { events.push_back("notice " + (n.text ? *n.text : n.key)); },
    };
    return d;
  }
};

// On success the overlay is taken down, the sheet closed and the receipt announced, in that order.
// The failures below leave the sheet open, and the sent callback gets one answer per attempt.
TEST_F(Feedback, UploadsWithTheSceneAppAndAnswersByCode) {
  appLogger().resetForTests();
  reply = [](auto done) { done(answer0(), ""); };
  std::vector<bool> sent;
  uploadAppFeedback(deps(false), "text", [&](bool s) { sent.push_back(s); });
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].scene, "app");
  EXPECT_EQ(uploads[0].desc, "text");
  EXPECT_EQ(uploads[0].email, "a@b.c");
  EXPECT_TRUE(uploads[0].logBytes.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"overlay on", "overlay off", "close", "notice report_feedback_received"}));
  EXPECT_EQ(sent, std::vector<bool>{true});

  events.clear();
  reply = [](auto done) { done(tavo::ui::skeins::answer(500, "down"), ""); };
  uploadAppFeedback(deps(false), "text", [&](bool s) { sent.push_back(s); });
  EXPECT_EQ(events, (std::vector<std::string>{"overlay on", "overlay off", "notice down"}));
  events.clear();
  // Without a response the general error is shown; the text "refused" does not reach the user.
  reply = [](auto done) { done(std::nullopt, "refused"); };
  uploadAppFeedback(deps(false), "text", [&](bool s) { sent.push_back(s); });
  EXPECT_EQ(events, (std::vector<std::string>{"overlay on", "overlay off", "notice global_error"}));
  events.clear();
  // An exception from the upload ends the same way, so the overlay does not stay up.
  reply = [](auto) { throw std::runtime_error("no client"); };
  uploadAppFeedback(deps(false), "text", [&](bool s) { sent.push_back(s); });
  EXPECT_EQ(events, (std::vector<std::string>{"overlay on", "overlay off", "notice global_error"}));
  EXPECT_EQ(sent, (std::vector<bool>{true, false, false, false}));
}

TEST_F(Feedback, TheLogGoesAlongCompressedAndItsCopyIsRemoved) {
  reply = [](auto done) { done(answer0(), ""); };
  // No log: sent without one.
  uploadAppFeedback(deps(true), "t");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].logBytes.empty());
  // Index 0 is the overlay, so it is already up while the log is fetched.
  EXPECT_EQ(events.at(1), "log");
  // A log that cannot be compressed: sent without one.
  logFile = std::filesystem::path("/nonexistent/network.log");
  // The log path is not opened here: compressed is still empty, and that alone stands for a failed
  // compression.
  uploadAppFeedback(deps(true), "t");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[1].logBytes.empty());
  // The compressed copy is read and removed.
  const auto dir = std::filesystem::temp_directory_path() / ("tavo-feedback-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  compressed = dir / "log.gz";
  { std::ofstream(*compressed, std::ios::binary) << "GZ"; }
  // The stream above was a temporary, closed at the end of its statement, so both bytes are on
  // disk by now.
  uploadAppFeedback(deps(true), "t");
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2].logBytes, (std::vector<std::uint8_t>{'G', 'Z'}));
  EXPECT_FALSE(std::filesystem::exists(*compressed));
  // An unreadable copy: nothing is sent, the feedback failed.
  events.clear();
  // compressed still names the file that the previous upload removed, so reading it fails before
  // anything is sent.
  uploadAppFeedback(deps(true), "t");
  EXPECT_EQ(uploads.size(), 3u);
  EXPECT_EQ(events.back(), "notice global_error");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavo::ui::skeins
