/*
 * Drives the block list sheet's state against a fake port that records calls and holds back the
 * core's answers. A test calls the sheet, may then change what the port reports, and only
 * afterwards delivers the answer, which makes the moment between request and reply testable.
 * Overlay, unblock, notice and navigation entries share one log, so comparing it checks their
 * order as well as their presence.
 */
#include "ui/settings/block_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavo::ui::settings {
namespace {

ApiResponse response(std::optional<std::int64_t> code, std::string message = {}) {
  ApiResponse r;
  r.code = code;
  r.message = std::move(message);
  return r;
}

// Holds the core's answers until the test gives them; records what the sheet did.
struct Port : BlockListPort {
  bool shown = true;
  bool throwOnLoad = false, throwOnUnblock = false;
  std::function<void(BlockListReply)> pendingLoad;
  std::function<void(ApiResponse)> pendingUnblock;
  std::vector<std::string> log;
  int updates = 0;

  bool mounted() override { return shown; }
  void getBlockList(std::function<void(BlockListReply)> done) override {
    // Throws before the callback is stored, so no answer can follow a failed call.
    if (throwOnLoad) throw std::runtime_error("no core");
    pendingLoad = std::move(done);
  }
  void unblockApp(const std::string& app, std::function<void(ApiResponse)> done) override {
    // Logged ahead of the throw, so the attempt is visible in the thrown case too.
    log.push_back("unblock " + app);
    if (throwOnUnblock) throw std::runtime_error("no core");
    pendingUnblock = std::move(done);
  }
  void showLoading(bool on) override { log.push_back(on ? "overlay on" : "overlay off"); }
  void notice(const std::string& text, const std::string& kind) override { log.push_back(kind + ": " + text); }
  std::string translate(const std::string& key, const std::string& app) override { return key + "(" + app + ")"; }
  PageRoute route() override {
    // The closures read shown when called, not when the route is made, so a test can take the
    // sheet away at any point.
    return {[this] { return shown; }, [this] { log.push_back("close"); },
            [this](const std::string& l) { log.push_back(l == "/login" ? "login" : "go " + l); }};
  }
  void updated() override { ++updates; }

  void answerLoad(std::vector<BlockedApp> items, std::optional<std::int64_t> code) {
    // Moved out before the call, so an answer is delivered once and a new load started from within
    // it would not be overwritten.
    auto done = std::exchange(pendingLoad, nullptr);
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(done);
    done({std::move(items), response(code)});
  }
};

const std::vector<BlockedApp> kTwo{{"Mail", 1700000000}, {"Maps", 1700086400}};

TEST(BlockListSheet, LoadAnswersDecideTheView) {
  // A missing code is a failure just like a server error, while 401 and 20001 lead to the login
  // instead of the failed view.
  struct Case {
    const char* name;
    std::optional<std::int64_t> code;
    bool failed;
    bool login;
  } cases[] = {
      {"done", 0, false, false},
      {"server error", 500, true, false},
      {"no code", std::nullopt, true, false},
      {"expired token", 401, false, true},
      {"expired session", 20001, false, true},
  };
  for (const auto& c : cases) {
    Port port;
    BlockListSheetState sheet(port);
    EXPECT_TRUE(sheet.loading());
    sheet.load();
    port.answerLoad(kTwo, c.code);
    if (c.login) {
      EXPECT_EQ(port.log, (std::vector<std::string>{"close", "login"})) << c.name;
      continue;
    }
    EXPECT_FALSE(sheet.loading()) << c.name;
    EXPECT_EQ(sheet.failed(), c.failed) << c.name;
    EXPECT_EQ(sheet.items(), c.failed ? std::vector<BlockedApp>{} : kTwo) << c.name;
    // Counts from construction on: the first load and its answer together cause a single redraw.
    EXPECT_EQ(port.updates, 1) << c.name;
  }
}

TEST(BlockListSheet, AFailedRetryKeepsTheListShownBeforeAndASuccessfulOneReplacesIt) {
  Port port;
  BlockListSheetState sheet(port);
  sheet.load();
  port.answerLoad(kTwo, 0);
  sheet.retry();
  // The retry clears the failure at once, before any answer has come.
  EXPECT_TRUE(sheet.loading());
  EXPECT_FALSE(sheet.failed());
  port.answerLoad({}, 500);
  EXPECT_TRUE(sheet.failed());
  EXPECT_EQ(sheet.items(), kTwo);
  sheet.retry();
  port.answerLoad({{"Notes", 1}}, 0);
  EXPECT_EQ(sheet.items(), (std::vector<BlockedApp>{{"Notes", 1}}));
}

TEST(BlockListSheet, ALoadThatThrowsFailsAndAnAnswerAfterTheSheetWentChangesNothing) {
  Port thrown;
  thrown.throwOnLoad = true;
  BlockListSheetState a(thrown);
  a.load();
  // The exception must not leave load(); the sheet turns it into the failed state.
  EXPECT_TRUE(a.failed());
  EXPECT_FALSE(a.loading());

  Port gone;
  BlockListSheetState b(gone);
  b.load();
  gone.shown = false;
  // Code 401 would close the sheet and open the login if it were still shown. Here even that is
  // skipped, and loading stays true because the state is left untouched.
  gone.answerLoad(kTwo, 401);
  EXPECT_TRUE(b.loading());
  EXPECT_TRUE(b.items().empty());
  EXPECT_TRUE(gone.log.empty());
  EXPECT_EQ(gone.updates, 0);
}

TEST(BlockListSheet, UnblockAnswers) {
  struct Case {
    const char* name;
    bool throws;
    std::optional<std::int64_t> code;
    std::vector<std::string> tail;  // after "unblock Mail", "overlay on" and "overlay off"
    bool removed;
  } cases[] = {
      {"done", false, 0, {"info: notice_home_app_unblocked_location(Mail)"}, true},
      {"refused", false, 3, {"error: refused by the core"}, false},
      {"expired", false, 20001, {"close", "login"}, false},
      {"unauthorized", false, 401, {"close", "login"}, false},
      {"thrown", true, std::nullopt, {"error: notice_global_error(Mail)"}, false},
  };
  for (const auto& c : cases) {
    Port port;
    BlockListSheetState sheet(port);
    sheet.load();
    port.answerLoad(kTwo, 0);
    // Set only after the list has loaded, so each case starts with both apps present.
    port.throwOnUnblock = c.throws;
    sheet.unblockConfirmed("Mail");
    // In the thrown case the port holds no callback, and the outcome is already settled when
    // unblockConfirmed returns.
    if (!c.throws) {
      ASSERT_TRUE(port.pendingUnblock) << c.name;
      std::exchange(port.pendingUnblock, nullptr)(response(c.code, "refused by the core"));
    }
    // The overlay goes on before the core is called and off before the outcome is handled, in
    // every case including the thrown one.
    std::vector<std::string> want{"overlay on", "unblock Mail", "overlay off"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(port.log, want) << c.name;
    EXPECT_EQ(sheet.items(), (c.removed ? std::vector<BlockedApp>{{"Maps", 1700086400}} : kTwo)) << c.name;
  }
}

TEST(BlockListSheet, AnUnblockAnsweredAfterTheSheetClosedOnlyHidesTheOverlay) {
  Port port;
  BlockListSheetState sheet(port);
  sheet.load();
  port.answerLoad(kTwo, 0);
  sheet.unblockConfirmed("Mail");
  port.shown = false;
  std::exchange(port.pendingUnblock, nullptr)(response(0));
  EXPECT_EQ(port.log, (std::vector<std::string>{"overlay on", "unblock Mail", "overlay off"}));
  // Code 0 would remove Mail from a sheet still shown; after closing, the list stays as it was.
  EXPECT_EQ(sheet.items(), kTwo);
}

}  // namespace
}  // namespace tavo::ui::settings
