/*
 * Checks the functions that run an application-list action and turn its reply into what the user
 * sees, plus the conversion of a VPN command result into the same response type. The shell and the
 * page callbacks append to one shared event list, so a test compares the complete order of
 * overlay, notices, closing and navigation across both. Replies are either held back and delivered
 * by the test or given at once inside the action. The tests reset the shell between steps, while
 * other state, such as the error log, builds up until the end.
 */
#include "ui/skeins/list_actions.hpp"

#include <gtest/gtest.h>

#include "ui/bridges/vpn_actions.hpp"
#include "ui/shell/logger.hpp"
#include "ui/skeins/tests/recording_shell.hpp"

namespace tavo::ui::skeins {
namespace {

using fakes::RecordingShell;

// The code is optional so that a case can leave it out; the HTTP status stays 200, which means
// these cases differ only in code and message.
ApiResponse response(std::optional<std::int64_t> code, std::string message = "") {
  ApiResponse r;
  r.httpStatus = 200;
  r.code = code;
  r.message = std::move(message);
  return r;
}

// Keeps page callbacks and shell calls in the same event list, which lets a test assert that, for
// example, the overlay goes away before the page closes.
struct Runner : ::testing::Test {
  RecordingShell shell;
  bool mounted = true;
  std::vector<std::string> errors;
  // The callbacks reach `mounted` and `shell` through `this` at call time. Tests can therefore
  // flip `mounted` or assign `shell = {}` without building the context again.
  ActionContext ctx{[this] { return mounted; }, [this] { shell.events.push_back("close true"); },
                    [this] { shell.events.push_back("close false"); }};
  void SetUp() override {
    // The logger is shared by the whole process, so it is reset before and after each test. The
    // listener below captures this fixture and must not be called once the fixture is gone.
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    appLogger().addListener([this](const AppLogRecord& r) {
      // Only records at error level are kept, so an outcome that is shown to the user but logged
      // at a lower level leaves `errors` unchanged.
      if (r.level.value == kLevelError.value) errors.push_back(r.message);
    });
  }
  void TearDown() override { appLogger().resetForTests(); }
  // Runs the action and answers it with `reply` (after the page may have gone).
  void run(ActionReply reply, bool goneBefore = false) {
    // The action stores its callback instead of calling it, which leaves a gap between start and
    // reply in which the page can disappear.
    std::function<void(ActionReply)> answer;
    runAppsAction(
        shell, ctx, "clear apps", [&](auto done) { answer = std::move(done); },
        [this] { shell.events.push_back("onSuccess"); }, [this] { shell.events.push_back("onDone"); });
    // This has to happen after the action has started and before the reply: the overlay is then
    // already shown and must still be taken down.
    if (goneBefore) mounted = false;
    answer(std::move(reply));
  }
};

// Code 0 runs the success callback, closes with true and then reports done. Codes 401 and 20001
// close with false, report done and go to the login last. Other failures show a notice and neither
// close nor report done, so the user can try again. When the page is gone, only the overlay is
// removed, even for code 0.
TEST_F(Runner, OutcomesAsTheUserSeesThem) {
  using E = std::vector<std::string>;
  struct Case {
    const char* what;
    ActionReply reply;
    bool gone;
    E events;
    // Empty when no notice is expected. Such cases need no extra check, because a notice would
    // also show up in the event list.
    std::optional<ActionNotice> notice;
  };
  const Case cases[] = {
      {"code 0", ActionReply::of(response(0)), false, E{"overlay on", "overlay off", "onSuccess", "close true", "onDone"},
       std::nullopt},
      {"401", ActionReply::of(response(401, "expired")), false,
       E{"overlay on", "overlay off", "close false", "onDone", "/login"}, std::nullopt},
      {"20001", ActionReply::of(response(20001)), false, E{"overlay on", "overlay off", "close false", "onDone", "/login"},
       std::nullopt},
      {"500 with an empty message", ActionReply::of(response(500)), false, E{"overlay on", "overlay off", "notice"},
       textNotice("", kit::NoticeKind::error)},
      {"absent code", ActionReply::of(response(std::nullopt, "no")), false, E{"overlay on", "overlay off", "notice"},
       textNotice("no", kit::NoticeKind::error)},
      {"exception", ActionReply::raised("boom"), false, E{"overlay on", "overlay off", "notice"},
       keyNotice("global_error", kit::NoticeKind::error)},
      {"page gone", ActionReply::of(response(0)), true, E{"overlay on", "overlay off"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears events and notices and restores the signed-in default. `errors` lives outside the
    // shell and keeps growing over all the cases.
    shell = {};
    mounted = true;
    run(c.reply, c.gone);
    EXPECT_EQ(shell.events, c.events) << c.what;
    if (c.notice) {
      ASSERT_EQ(shell.notices.size(), 1u) << c.what;
      EXPECT_EQ(shell.notices[0], *c.notice) << c.what;
      EXPECT_EQ(shell.notices[0].seconds, 7) << c.what;
    }
  }
  // Seven cases leave exactly one error, from the raised exception. A reply with code 500 or
  // without a code is shown to the user but not logged as an error.
  EXPECT_EQ(errors, std::vector<std::string>{"[Skeins] clear apps failed"});
}

TEST_F(Runner, AnActionThatThrowsHidesTheOverlay) {
  // The exception leaves the action before any callback is used, yet the events match those of a
  // raised reply: overlay off, then the notice. The two empty callbacks show that this path does
  // not need them.
  runAppsAction(shell, ctx, "batch apps", [](auto) { throw std::runtime_error("gone"); }, {}, {});
  EXPECT_EQ(shell.events, (std::vector<std::string>{"overlay on", "overlay off", "notice"}));
  EXPECT_EQ(errors, std::vector<std::string>{"[Skeins] batch apps failed"});
}

// Adding from the library shows no overlay. Code 0 also refreshes the tray, and 20038 shows the
// reply's own message and reloads the catalogue. For other failures the reply's text is replaced
// by a fixed key, so the "x" sent with 500 is not shown.
TEST_F(Runner, AddFromTheLibrary) {
  struct Case {
    const char* what;
    ActionReply reply;
    std::vector<std::string> events;
    ActionNotice notice;
  };
  const Case cases[] = {
      {"added", ActionReply::of(response(0)), {"notice", "tray", "done"},
       keyNotice("app_library_success", kit::NoticeKind::success, {{"app", "Mail"}})},
      {"20038 reloads the catalogue", ActionReply::of(response(20038, "not offered")),
       {"notice", "reload catalogue", "done"}, textNotice("not offered", kit::NoticeKind::error)},
      {"other code", ActionReply::of(response(500, "x")), {"notice", "done"},
       keyNotice("app_library_failed", kit::NoticeKind::error)},
      {"exception", ActionReply::raised("boom"), {"notice", "done"}, keyNotice("app_library_failed", kit::NoticeKind::error)},
  };
  for (const auto& c : cases) {
    shell = {};
    // The reply arrives inside the action, before addAppFromLibrary returns, so the function must
    // cope with being answered synchronously.
    addAppFromLibrary(shell, ctx, "mail", "Mail", [&](auto done) { done(c.reply); },
                      [this] { shell.events.push_back("done"); });
    EXPECT_EQ(shell.events, c.events) << c.what;
    ASSERT_EQ(shell.notices.size(), 1u) << c.what;
    EXPECT_EQ(shell.notices[0], c.notice) << c.what;
  }
  // The shell still holds the notice of the last case, the exception, because it is reset at the
  // top of the loop and not at the bottom.
  EXPECT_EQ(shell.notices[0].seconds, 7);
  shell = {};
  // The done callback is left out here. An expired sign-in closes the page first and then opens
  // the login, with no notice.
  addAppFromLibrary(shell, ctx, "mail", "Mail", [](auto done) { done(ActionReply::of(response(20001))); });
  EXPECT_EQ(shell.events, (std::vector<std::string>{"close false", "/login"}));

  shell = {};
  // Without a signed-in user the action must not be called at all; the user sees the same two
  // events as after an expired sign-in.
  shell.signedInUser = false;
  bool sent = false;
  addAppFromLibrary(shell, ctx, "mail", "Mail", [&](auto) { sent = true; });
  EXPECT_FALSE(sent);
  EXPECT_EQ(shell.events, (std::vector<std::string>{"close false", "/login"}));
}

// The third argument is the wanted value and the fourth the current one: wanting false while true
// is set sends a single false. Success refreshes the tray, since nothing else is recorded after
// the overlay goes.
TEST_F(Runner, DiscoverySwitch) {
  std::vector<bool> sent;
  // The setter captures this by reference, so assigning a new reply changes what the next call
  // receives.
  ActionReply next = ActionReply::of(response(0));
  auto setPrefs = [&](bool v, std::function<void(ActionReply)> done) {
    sent.push_back(v);
    done(next);
  };
  setAppDiscovery(shell, ctx, true, true, setPrefs);  // already on: nothing goes to the core
  EXPECT_TRUE(sent.empty());
  setAppDiscovery(shell, ctx, false, true, setPrefs);
  EXPECT_EQ(sent, std::vector<bool>{false});
  EXPECT_EQ(shell.events, (std::vector<std::string>{"overlay on", "overlay off", "tray"}));

  shell = {};
  next = ActionReply::of(response(401, "signed out"));
  setAppDiscovery(shell, ctx, false, true, setPrefs);
  // A 401 closes, goes to the login and then also shows a notice, unlike runAppsAction, which
  // shows none for that code.
  EXPECT_EQ(shell.events, (std::vector<std::string>{"overlay on", "overlay off", "close false", "/login", "notice"}));

  shell = {};
  shell.signedInUser = false;
  sent.clear();
  // Wanted and current value are equal here, yet the login still opens. The sign-in check
  // therefore comes before the check for an unchanged value.
  setAppDiscovery(shell, ctx, false, false, setPrefs);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(shell.events, std::vector<std::string>{"/login"});
}

TEST(VpnOutcomeToResponse, CodesAndMessages) {
  // Wraps the key in angle brackets so that a translated text can be told apart from a message
  // passed through unchanged.
  const auto tr = [](const std::string& k) { return "<" + k + ">"; };
  // One result is reused for all the steps, so each step also sees the fields set by the steps
  // before it.
  bridges::VpnCommandResult r;
  r.requestId = 9;
  r.outcome = VpnOutcome::done;
  auto a = bridges::vpnOutcomeToResponse(r, "addApp", tr);
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.httpStatus, 0);
  EXPECT_EQ(a.id, 9);
  EXPECT_EQ(a.name, "addApp");
  // A failure with neither code nor message falls back to 500 and the general text.
  r.outcome = VpnOutcome::failed;
  a = bridges::vpnOutcomeToResponse(r, "addApp", tr);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.message, "<notice_failed_please_try_again>");
  // A code of -1 comes out as no code at all, together with HTTP status 200. A caller that tests
  // for code 0 then treats it as a failure, and the text comes from the message key.
  r.code = -1;
  r.messageKey = "app_limit";
  a = bridges::vpnOutcomeToResponse(r, "addApp", tr);
  EXPECT_FALSE(a.code);
  EXPECT_EQ(a.httpStatus, 200);
  EXPECT_EQ(a.message, "<app_limit>");
  r.code = 20038;
  // The message key from the step before is still set, so this shows that a message in plain text
  // wins over the key.
  r.message = "not offered";
  a = bridges::vpnOutcomeToResponse(r, "addApp", tr);
  EXPECT_EQ(a.code, 20038);
  EXPECT_EQ(a.message, "not offered");
}

}  // namespace
}  // namespace tavo::ui::skeins
