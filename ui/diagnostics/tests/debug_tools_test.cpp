/*
 * Runs the debug actions against hooks that answer from fixture fields and note what they were
 * asked in one list of strings, so a test checks calls and their order by comparing that list. A
 * callback given to a hook is called before the hook returns, unless a wipe step is told to wait
 * or throw, so an action is normally over when its call returns. The log upload works on a real
 * file in a temporary directory. The icon style tests stand apart: one saves through a plain
 * callback, the other through the preferences store over an in-memory platform.
 */
#include "ui/diagnostics/debug_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::diagnostics {
namespace {

namespace fs = std::filesystem;

// The hooks read these fields at the moment they are called, so a test can change an answer
// between two actions without building the tools again. Wipe steps differ: they are handed over at
// construction, so new ones need a new object.
struct DebugTools : ::testing::Test {
  fs::path root;
  std::vector<std::string> events;
  std::vector<FeedbackUpload> uploads;
  std::optional<fs::path> hostLog;
  // Goes into the upload's response: 0 ends without a notice, 3 ends with an error notice that
  // carries the response's message.
  std::optional<std::int64_t> serviceCode = 0;
  bool confirmAnswer = true;
  bool hostDeletes = true;
  // A balance, not a count: showing adds one and hiding takes one away, so 0 after an action means
  // that each show had its hide, and a negative value would mean a hide too many.
  int overlay = 0;
  std::optional<std::string> typedRoute;
  bool mounted = true;
  bool autoOpt = true;
  // Stays empty until the hook runs, so comparing it with false also proves that the call was
  // made.
  std::optional<bool> debugEnabled;
  int quits = 0;
  std::unique_ptr<DebugToolsActions> tools;

  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's
    // directory. An earlier run may have had the same id, hence the removal before the directory
    // is created.
    root = fs::temp_directory_path() / ("tavo-debugtools-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // The stream is a temporary, so the line is flushed and the file closed at the end of this
    // statement, before an action can compress it.
    std::ofstream(root / "net.log") << "a line\n";
    hostLog = root / "net.log";
    tools = std::make_unique<DebugToolsActions>(deps({}));
  }
  // Every hook recorded on the fixture; the wipe's operations as given.
  DebugToolsDeps deps(std::vector<WipeStep> wipeSteps) {
    return DebugToolsDeps{
        .log =
            {
                .translate = [](const std::string& k) { return k; },
                .showOverlay = [this] { ++overlay; },
                .hideOverlay = [this] { --overlay; },
                .getNetworkLog = [this](auto done) { done(hostLog); },
                .getNetworkLogContent =
                    [this](auto done) { done(hostLog ? std::optional<std::string>("log text") : std::nullopt); },
                .compressLogFile = [this](const fs::path& f, auto done) { done(compressLogFile(f, root, 7)); },
                .upload =
                    [this](const FeedbackUpload& u, auto done) {
                      // The check that follows runs in the middle of the upload: the gzip must
                      // still exist here, while the tests look for its absence once the action is
                      // over. The 7 given to compressLogFile is what makes the name log_7.gz.
                      uploads.push_back(u);
                      EXPECT_TRUE(fs::exists(root / "log_7.gz"));
                      ApiResponse resp;
                      resp.httpStatus = 200;
                      resp.code = serviceCode;
                      resp.message = "denied";
                      done(resp, "");
                    },
                .notify = [this](const std::string& t, const std::string& kind) { events.push_back(kind + ":" + t); },
                .mounted = [this] { return mounted; },
                .openLogViewer = [this](const std::string& t) { events.push_back("log_view:" + t); },
            },
        .deleteNetworkLog =
            [this](auto done) {
              events.push_back("delete.network.log");
              done(hostDeletes);
            },
        .confirm =
            [this](const std::string& m, auto done) {
              events.push_back("confirm:" + m);
              done(confirmAnswer);
            },
        .translateWith = [](const std::string& k,
                            const TextParams& p) { return k + "(" + p.at(0).first + "=" + p.at(0).second + ")"; },
        .askRoute =
            [this](auto done) {
              events.push_back("ask");
              done(typedRoute);
            },
        .pushRoute =
            [this](const std::string& route) {
              // Throws before the event is noted, so a route that fails to open leaves no "push:"
              // entry.
              if (route == "/nowhere") throw std::runtime_error("no such route");
              events.push_back("push:" + route);
            },
        .autoOptimize = [this] { return autoOpt; },
        .setAutoOptimize =
            [this](bool v, auto done) {
              events.push_back(std::string("set_auto_optimize:") + (v ? "true" : "false"));
              done();
            },
        .setDebugToolsEnabled = [this](bool v) { debugEnabled = v; },
        .wipeSteps = std::move(wipeSteps),
        .quitApp = [this] { ++quits; },
    };
  }
  void TearDown() override { fs::remove_all(root); }
};

// The events are not cleared between the first two calls, so the later count of 2 is the refused
// confirmation plus the accepted one, which leaves no room for a success notice.
TEST_F(DebugTools, UploadAsksThenSendsDevUploadAndDeletesTheGzip) {
  confirmAnswer = false;
  tools->uploadLatestLog();
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"confirm:Are you sure to upload the latest log? \nConfirm means consent"}));
  confirmAnswer = true;
  tools->uploadLatestLog();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].desc, "Dev upload");
  EXPECT_EQ(uploads[0].scene, "manual");
  EXPECT_FALSE(uploads[0].email);
  EXPECT_FALSE(uploads[0].logBytes.empty());
  EXPECT_FALSE(fs::exists(root / "log_7.gz"));
  EXPECT_EQ(events.size(), 2u);  // success: no notice
  // The HTTP status stays 200, so the error notice comes from the service code alone. The gzip has
  // to go after a denied upload too.
  serviceCode = 3;
  tools->sendNetworkLog();
  EXPECT_EQ(events.back(), "error:denied");
  EXPECT_FALSE(fs::exists(root / "log_7.gz"));
  // No log on the host: nothing sent and no notice at all.
  hostLog.reset();
  events.clear();
  tools->sendNetworkLog();
  // Still the two uploads from before, one accepted and one denied. The empty event list also
  // shows that sendNetworkLog asks for no confirmation, unlike uploadLatestLog.
  EXPECT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(overlay, 0);
}

TEST_F(DebugTools, DeleteAndView) {
  tools->deleteLatestLog();
  EXPECT_EQ(events.back(), "success:notice_log_deleted");
  hostDeletes = false;
  tools->deleteLatestLog();
  EXPECT_EQ(events.back(), "error:notice_log_delete_failed");
  confirmAnswer = false;
  events.clear();
  tools->deleteLatestLog();
  // Comparing the whole list proves that a refusal stops before the host is asked, as
  // "delete.network.log" would otherwise follow.
  EXPECT_EQ(events, (std::vector<std::string>{"confirm:Are you sure to delete the latest log? \nConfirm means consent"}));
  tools->openLogViewer();
  // The text comes from the content hook; the file on disk holds "a line" instead.
  EXPECT_EQ(events.back(), "log_view:log text");
  hostLog.reset();
  tools->openLogViewer();
  EXPECT_EQ(events.back(), "info:notice_no_logs");
  EXPECT_EQ(overlay, 0);
}

// Each row gives the typed route, whether the page is still mounted, and the exact events. For
// "/report" on an unmounted page, nothing is pushed and translateWith turns the key and its
// parameter into "notice_page_closed(route=/report)".
TEST_F(DebugTools, ToAnyPage) {
  struct Case {
    std::optional<std::string> typed;
    bool mounted;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, {"ask"}},  // dismissed
      {"", true, {"ask"}},            // empty field
      {"/log_view", true, {"ask", "push:/log_view"}},
      {" /report", true, {"ask", "push: /report"}},  // as typed, not trimmed
      {"/report", false, {"ask", "error:notice_page_closed(route=/report)"}},
      {"/nowhere", true, {"ask", "error:notice_page_open_failed(route=/nowhere)"}},
  };
  for (const auto& c : cases) {
    events.clear();
    typedRoute = c.typed;
    mounted = c.mounted;
    bool finished = false;
    tools->navigateToAnyPage([&] { finished = true; });
    // The completion has to run on each of these paths, including a dismissed prompt and a push
    // that throws.
    EXPECT_TRUE(finished);
    EXPECT_EQ(events, c.want) << (c.typed ? *c.typed : "<dismissed>");
  }
}

// The request is the opposite of the published value: with autoOpt true it sends false. The hook
// leaves autoOpt alone, so the test plays the core's part by setting the field itself.
TEST_F(DebugTools, AutoOptimizeFlipsThePublishedValueAndHideSwitchesOff) {
  EXPECT_EQ(tools->autoOptimizeLabel(), "Auto Optimize: ON");
  tools->toggleAutoOptimize();
  EXPECT_EQ(events.back(), "set_auto_optimize:false");
  // The label follows only what the core publishes.
  EXPECT_EQ(tools->autoOptimizeLabel(), "Auto Optimize: ON");
  autoOpt = false;
  EXPECT_EQ(tools->autoOptimizeLabel(), "Auto Optimize: OFF");
  tools->toggleAutoOptimize();
  EXPECT_EQ(events.back(), "set_auto_optimize:true");
  tools->hideDebugTools();
  EXPECT_EQ(debugEnabled, false);
}

// Lets a test script how each wipe step ends. Fill how before calling build(), which makes one
// step per entry and replaces the tools that SetUp made with no steps.
struct DebugToolsWipe : DebugTools {
  // Completions of the "later" steps in the order they started, so the index here is not the
  // step's index.
  std::vector<std::function<void(std::optional<std::string>)>> pending;
  std::vector<std::string> started;
  // step index → how it ends: "ok", "fail", "throw" or "later"
  std::vector<std::string> how;

  void build() {
    std::vector<WipeStep> steps;
    for (std::size_t i = 0; i < how.size(); ++i) {
      // The index is captured by value because the step runs long after the loop has ended. The
      // outcome is looked up in how at that time, so how must not shrink before the wipe runs.
      steps.emplace_back("step" + std::to_string(i), [this, i](auto done) {
        started.push_back("step" + std::to_string(i));
        if (how[i] == "ok") done(std::nullopt);
        else if (how[i] == "fail") done(std::string("refused"));
        else if (how[i] == "throw") throw std::runtime_error("boom");
        else pending.push_back(done);
      });
    }
    tools = std::make_unique<DebugToolsActions>(deps(std::move(steps)));
  }
};

TEST_F(DebugToolsWipe, AllStepsStartInOrderAndAreAwaitedBeforeTheAppCloses) {
  how = {"ok", "later", "ok", "ok", "later", "ok", "ok", "ok", "ok", "ok"};
  build();
  confirmAnswer = false;
  tools->clearAllLocalData();
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "confirm:⚠️ High-risk action: This will clear all local data and exit the app. This cannot be undone.\n"
                        "Tip: On Android, VPN configuration files can only be deleted manually by the user.\n"
                        "By confirming, you acknowledge and accept the risk."}));
  events.clear();
  confirmAnswer = true;
  bool finished = false;
  tools->clearAllLocalData([&] { finished = true; });
  // Stops the test here on a wrong count, as the loop below indexes started up to 9.
  ASSERT_EQ(started.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(started[i], "step" + std::to_string(i));
  // Two steps still running: no notice, no close, the overlay stays.
  EXPECT_FALSE(finished);
  EXPECT_EQ(overlay, 1);
  // Steps 1 and 4 are the waiting ones, so this ends step 4 before step 1. Nine of ten are then
  // done and the app must stay open.
  pending[1](std::nullopt);
  EXPECT_EQ(quits, 0);
  pending[0](std::nullopt);
  pending[0](std::nullopt);  // a repeated completion counts once
  EXPECT_TRUE(finished);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(overlay, 0);
  EXPECT_EQ(events.back(), "info:notice_local_data_cleared");
}

// Step 3 goes wrong while step 9 still waits, which shows that a failure neither ends the wipe
// early nor skips the wait. The completion still runs at the end, so it means finished, not
// succeeded. quits is never reset, so its 0 covers both rounds.
TEST_F(DebugToolsWipe, AFailedOrThrowingStepKeepsTheAppOpenAfterAllFinished) {
  for (const std::string bad : {"fail", "throw"}) {
    how = {"ok", "ok", "ok", bad, "ok", "ok", "ok", "ok", "ok", "later"};
    started.clear();
    pending.clear();
    events.clear();
    build();
    bool finished = false;
    tools->clearAllLocalData([&] { finished = true; });
    EXPECT_EQ(started.size(), 10u) << bad;  // the steps after the failed one still start
    EXPECT_FALSE(finished);
    pending.at(0)(std::nullopt);
    EXPECT_TRUE(finished);
    EXPECT_EQ(quits, 0) << bad;
    EXPECT_EQ(overlay, 0);
    EXPECT_EQ(events.size(), 1u) << bad;  // the confirmation only, no notice
  }
}

TEST(IconStyleTile, OneSaveAtATimeAndAnErrorInPlaceOfTheSubtitle) {
  std::vector<bool> stored;
  bool fail = false;
  // The callback needs the tile before the tile exists, so it goes through a pointer that is set
  // right after construction and before the first save.
  IconStyleTile* self = nullptr;
  int nestedAttempts = 0;
  IconStyleTile tile([&](bool v) {
    // A second change while the first is saving is ignored.
    ++nestedAttempts;
    // If this were not ignored, each save would start another with the opposite value, without
    // end. The count of 1 after the first set shows that it stopped at once.
    self->set(!v);
    if (fail) throw std::runtime_error("disk full");
    stored.push_back(v);
  });
  self = &tile;
  int changes = 0;
  tile.changed = [&] { ++changes; };
  EXPECT_EQ(tile.subtitle(), "开启：首字母＋圆角灰底 · 关闭：原图标灰度\n应用列表、快捷设置与小组件同步切换");
  tile.set(true);
  EXPECT_EQ(stored, std::vector<bool>{true});
  EXPECT_EQ(nestedAttempts, 1);
  EXPECT_FALSE(tile.saving());
  EXPECT_EQ(changes, 2);
  fail = true;
  tile.set(false);
  EXPECT_EQ(tile.saveError(), std::optional<std::string>("样式保存未完成，请重试。"));
  EXPECT_EQ(tile.subtitle(), "样式保存未完成，请重试。");
  EXPECT_FALSE(tile.saving());
  fail = false;
  // A failed value can be tried again: the retry clears the error and is stored. The failed
  // attempt threw before reaching stored, so false appears there once.
  tile.set(false);
  EXPECT_FALSE(tile.saveError());
  EXPECT_EQ(stored, (std::vector<bool>{true, false}));
}

struct RefusingPlatform : ui::testing::MemPlatform {
  bool refuse = false;
  int writes = 0;
  // Refused writes are counted too, but never reach the stored items.
  bool write(const std::string& k, const PrefValue& v) override {
    ++writes;
    return refuse ? false : MemPlatform::write(k, v);
  }
};

// Over the app's store: the key is written first and the state follows (observers see the new
// value once it is stored), an unchanged value writes nothing, and a refused key is a failed save
// that leaves the old value.
TEST(IconStyleTile, SavesThroughTheUiPreferencesStore) {
  // Shared with the store, so the test can still switch refusal on and inspect the items
  // afterwards.
  auto platform = std::make_shared<RefusingPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  UiPrefsStore ui{kv};
  std::vector<std::pair<bool, int>> seen;  // the state's value and the platform writes so far
  auto sub = ui.subscribe([&](const UiPrefsState& s) { seen.emplace_back(s.useAppInitialIcons, platform->writes); });
  IconStyleTile tile(ui, kv);
  tile.set(true);
  // The observer saw one write already made when the state changed; had the state gone first, the
  // pair would be {true, 0}.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, int>>{{true, 1}}));  // the key is written before the state
  EXPECT_EQ(kv.read<bool>("com.tavo.cc/useAppInitialIcons"), true);
  // On the platform the key carries the prefix "tavoapp.", which reads through the store leave
  // out.
  EXPECT_EQ(platform->items["tavoapp.com.tavo.cc/useAppInitialIcons"], PrefValue(true));
  tile.set(true);
  EXPECT_EQ(platform->writes, 1);
  EXPECT_FALSE(tile.saveError());
  platform->refuse = true;
  tile.set(false);
  EXPECT_TRUE(ui.state().useAppInitialIcons);  // a refused write leaves the old value
  // Still the one entry from the first save, so observers hear nothing of a refused write.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(tile.saveError(), std::optional<std::string>(kIconStyleSaveError));
  EXPECT_FALSE(tile.saving());
  platform->refuse = false;
  tile.set(false);
  EXPECT_FALSE(tile.saveError());
  EXPECT_FALSE(ui.state().useAppInitialIcons);
  EXPECT_EQ(platform->items["tavoapp.com.tavo.cc/useAppInitialIcons"], PrefValue(false));
}

}  // namespace
}  // namespace tavo::ui::diagnostics
