/*
 * Covers managing the application list: the menu options, the selection held while editing several
 * applications, and the confirmed runs that change or clear the list. The selection hands out a
 * copy when a submit begins and refuses a second submit until the first has ended. The runs open a
 * dialog, start the action on confirm and decide from the reply whether the dialog closes or
 * becomes idle for another try. Dialog, shell and page callbacks write to one event list, so the
 * tests fix their relative order.
 */
#include "ui/skeins/manage.hpp"

#include <gtest/gtest.h>

#include "ui/shell/logger.hpp"
#include "ui/skeins/tests/recording_shell.hpp"

namespace tavo::ui::skeins {
namespace {

using fakes::RecordingShell;

// The code is required here, because a run without a reply is modelled by an action that throws.
ApiResponse response(std::int64_t code, std::string message = "") {
  ApiResponse r;
  r.httpStatus = 200;
  r.code = code;
  r.message = std::move(message);
  return r;
}

TEST(ManageMenu, OptionsInOrderAndEnabledByTheList) {
  // Both states are tried with the same expectations, so the options keep their number and order;
  // only the enabled flags of the first and last follow the list.
  for (bool hasApps : {false, true}) {
    const auto options = manageMenuOptions(hasApps);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].value, "select");
    EXPECT_EQ(options[0].labelKey, "my_apps_batch_edit");
    EXPECT_EQ(options[0].enabled, hasApps);
    EXPECT_EQ(options[1].value, "excluded");
    EXPECT_EQ(options[1].labelKey, "home_app_blacklist_location");
    EXPECT_EQ(options[1].subtitleKey, std::optional<std::string>("home_app_blacklist_summary"));
    EXPECT_TRUE(options[1].enabled) << "the block list is offered with an empty list too";
    EXPECT_EQ(options[2].value, "clear");
    EXPECT_EQ(options[2].labelKey, "my_apps_clear_list_action");
    EXPECT_EQ(options[2].enabled, hasApps);
    EXPECT_TRUE(options[2].destructive);
    EXPECT_FALSE(options[0].destructive || options[1].destructive);
    // Only the rising order of the groups is fixed, not their numbers: each option has to sit in a
    // later group than the one before it.
    EXPECT_LT(options[0].group, options[1].group);
    EXPECT_LT(options[1].group, options[2].group);
  }
}

std::vector<BatchItem> items(std::initializer_list<const char*> names) {
  std::vector<BatchItem> out;
  for (const char* n : names) out.push_back({n, "", std::nullopt});
  return out;
}

// An empty list must not count as fully selected, although zero of zero rows would satisfy a plain
// comparison of counts. Toggling all of nothing changes nothing, and beginSubmit returns an empty
// result instead of an empty set.
TEST(BatchEdit, WithoutApplicationsNothingCanBeSelectedOrSubmitted) {
  BatchEditState s(items({}));
  EXPECT_EQ(s.count(), 0u);
  EXPECT_FALSE(s.allSelected());
  s.toggleAll();
  EXPECT_EQ(s.count(), 0u);
  EXPECT_FALSE(s.actionsEnabled());
  EXPECT_FALSE(s.beginSubmit());
}

TEST(BatchEdit, SelectingEveryRowTurnsTheTitleButtonAndDeselectingOneTurnsItBack) {
  BatchEditState s(items({"Mail", "Tube", "Chat"}));
  s.toggle("Mail");
  s.toggle("Tube");
  // Two of three rows are selected: not all, but enough to enable the actions.
  EXPECT_FALSE(s.allSelected());
  EXPECT_TRUE(s.actionsEnabled());
  s.toggle("Chat");
  EXPECT_TRUE(s.allSelected());
  s.toggle("Tube");
  EXPECT_FALSE(s.allSelected());
  EXPECT_EQ(s.count(), 2u);
  s.toggleAll();  // selects all, keeping the two already selected
  EXPECT_TRUE(s.allSelected());
  s.toggleAll();  // clears
  EXPECT_EQ(s.count(), 0u);
  EXPECT_FALSE(s.actionsEnabled());
}

// Follows one submit from start to end: beginSubmit returns the selection and disables the
// actions, and endSubmit enables them again without clearing anything.
TEST(BatchEdit, ASubmitRunsOnceAndKeepsItsCopyOfTheSelection) {
  BatchEditState s(items({"Mail", "Tube"}));
  s.toggle("Mail");
  // The set returned must be independent of the live selection, as the confirmation and the
  // request go on using it while the rows can still be tapped.
  const auto first = s.beginSubmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::set<std::string>{"Mail"}));
  EXPECT_FALSE(s.actionsEnabled());
  EXPECT_FALSE(s.beginSubmit()) << "a second tap while busy submits again";
  s.toggle("Tube");  // later taps do not change what was submitted
  EXPECT_EQ(*first, (std::set<std::string>{"Mail"}));
  s.endSubmit();  // the confirmation was cancelled: the sheet stays with its selection
  EXPECT_TRUE(s.actionsEnabled());
  // Tube was toggled while the submit was busy and still counts, so the sheet now holds Mail and
  // Tube although only Mail was submitted.
  EXPECT_EQ(s.count(), 2u);
}

// The result takes its order from the list and its members from the selection. A selected name
// that has left the list is dropped: Mail and Gone give Mail, and Gone alone gives an empty
// result, so a caller must be ready for nothing to do.
TEST(BatchEdit, TargetsFollowTheListOrderAndDropWhatIsGone) {
  const std::vector<std::string> list{"Chat", "Mail", "Tube"};
  struct Case {
    std::set<std::string> selection;
    std::vector<std::string> want;
  } cases[] = {
      {{"Tube", "Chat"}, {"Chat", "Tube"}},
      {{"Mail", "Gone"}, {"Mail"}},
      {{"Gone"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(batchTargets(list, c.selection), c.want);
}

// True asks for the removal texts and marks the action destructive; false asks for the automatic
// route, which is not destructive.
TEST(BatchEdit, ConfirmationKeysByAction) {
  const auto remove = batchConfirmKeys(true);
  EXPECT_EQ(remove.title, "my_apps_batch_remove_title");
  EXPECT_EQ(remove.body, "my_apps_batch_remove_body");
  EXPECT_EQ(remove.action, "my_apps_batch_remove_action");
  EXPECT_TRUE(remove.destructive);
  const auto automatic = batchConfirmKeys(false);
  EXPECT_EQ(automatic.title, "my_apps_batch_auto_title");
  EXPECT_EQ(automatic.action, "my_apps_batch_auto_action");
  EXPECT_FALSE(automatic.destructive);
}

// The dialogs hold a reference to the shell's event list, so `shell` has to be declared before
// `dialogs` to be constructed first and destroyed last.
struct BatchRun : ::testing::Test {
  RecordingShell shell;
  fakes::RecordingDialogs dialogs{shell.events};
  AppDialogRequest request() {
    AppDialogRequest r;
    // The title becomes part of the first event, which is why each expected list starts with
    // "dialog Remove 2 apps?".
    r.title = "Remove 2 apps?";
    return r;
  }
  void SetUp() override { appLogger().resetForTests(); }
  void TearDown() override { appLogger().resetForTests(); }
};

// Removal refreshes the connection status and the tray, while setting to automatic refreshes the
// tray only. An expired sign-in still closes dialog and sheet, and opens the login after them. A
// refusal or an exception leaves both open. In the successful and expired cases the done callback
// runs before the sheet closes.
TEST_F(BatchRun, OutcomesAsTheUserSeesThem) {
  struct Case {
    const char* name;
    bool remove;
    std::optional<std::int64_t> code;  // none: the action raised
    std::vector<std::string> events;
  } cases[] = {
      {"removed",
       true,
       0,
       {"dialog Remove 2 apps?", "overlay on", "overlay off", "refresh status", "tray", "dialog closed", "done",
        "close sheet"}},
      {"set to automatic",
       false,
       0,
       {"dialog Remove 2 apps?", "overlay on", "overlay off", "tray", "dialog closed", "done", "close sheet"}},
      {"sign-in expired",
       true,
       20001,
       {"dialog Remove 2 apps?", "overlay on", "overlay off", "dialog closed", "done", "close sheet", "/login"}},
      {"unauthorized",
       false,
       401,
       {"dialog Remove 2 apps?", "overlay on", "overlay off", "dialog closed", "done", "close sheet", "/login"}},
      // A refusal leaves the dialog open and no longer busy: the sheet's submit ends only with it.
      {"refused", true, 500, {"dialog Remove 2 apps?", "overlay on", "overlay off", "notice", "dialog idle"}},
      {"raised", false, std::nullopt, {"dialog Remove 2 apps?", "overlay on", "dialog idle", "overlay off", "notice"}},
  };
  for (const auto& c : cases) {
    shell.events.clear();
    shell.notices.clear();
    runBatchApps(
        shell, dialogs, request(), c.remove,
        [&](std::function<void(ActionReply)> finish) {
          // Thrown after the overlay is shown and before `finish` is called, so runBatchApps
          // itself must clean up. In this path the dialog becomes idle before the overlay goes;
          // after a refusal it is the other way round.
          if (!c.code) throw std::runtime_error("the VPN actions are not ready");
          finish(ActionReply::of(response(*c.code, "not now")));
        },
        [this] { shell.events.push_back("close sheet"); }, [this] { shell.events.push_back("done"); });
    // The action answers inside this call, so the whole sequence has been recorded when it
    // returns.
    dialogs.confirm();
    EXPECT_EQ(shell.events, c.events) << c.name;
    // An absent code compares unequal to 500, so the raised case skips this block. A refusal shows
    // the text of the reply, whereas an exception shows a general key.
    if (c.code == 500) {
      EXPECT_EQ(shell.notices.at(0).text, std::optional<std::string>("not now")) << c.name;
    }
    if (!c.code) {
      EXPECT_EQ(shell.notices.at(0).key, "global_error") << c.name;
    }
    // Closes the dialog that a refused or raised run left open, so the next case starts without
    // it. Events added here are cleared at the top of the loop.
    dialogs.cancel();  // what stayed open
  }
}

// Callbacks are collected so that the test can act between confirm and reply. While a run is
// pending, confirm and cancel are both ignored; after a refusal both work again.
TEST_F(BatchRun, ARefusedChangeCanBeTriedAgainOrCancelledButNotWhileItRuns) {
  std::vector<std::function<void(ActionReply)>> answers;
  runBatchApps(
      shell, dialogs, request(), true, [&](auto finish) { answers.push_back(std::move(finish)); },
      [this] { shell.events.push_back("close sheet"); }, [this] { shell.events.push_back("done"); });
  dialogs.confirm();
  dialogs.confirm();  // busy: no second run
  dialogs.cancel();   // busy: stays
  // One entry after two confirms proves that the second one started nothing. The cancel is checked
  // by the retry below, which needs the dialog to be still open.
  ASSERT_EQ(answers.size(), 1u);
  answers[0](ActionReply::of(response(500, "not now")));
  dialogs.confirm();  // the retry
  ASSERT_EQ(answers.size(), 2u);
  answers[1](ActionReply::of(response(500, "still not")));
  // Cancelling after the refusals closes the dialog and reports done, but does not close the
  // sheet: "close sheet" is missing from the expected events.
  dialogs.cancel();
  EXPECT_EQ(shell.events, (std::vector<std::string>{"dialog Remove 2 apps?", "overlay on", "overlay off", "notice",
                                                    "dialog idle", "overlay on", "overlay off", "notice", "dialog idle",
                                                    "dialog closed", "done"}));
  ASSERT_EQ(shell.notices.size(), 2u);
  EXPECT_EQ(shell.notices[1].text, std::optional<std::string>("still not"));
}

// The overlay belongs to the shell and not to the dialog, so it must still be removed. Everything
// else is dropped, even though the reply is a success: no tray refresh, no done and no closing of
// the sheet.
TEST_F(BatchRun, AReplyAfterTheDialogWentShowsNothing) {
  std::function<void(ActionReply)> answer;
  runBatchApps(
      shell, dialogs, request(), true, [&](auto finish) { answer = std::move(finish); },
      [this] { shell.events.push_back("close sheet"); }, [this] { shell.events.push_back("done"); });
  dialogs.confirm();
  dialogs.open.reset();  // the root view went away with it
  answer(ActionReply::of(response(0)));
  EXPECT_EQ(shell.events, (std::vector<std::string>{"dialog Remove 2 apps?", "overlay on", "overlay off"}));
}

// The last argument of runClearApps is asked whether the section still exists. It decides only
// about the status refresh; the tray is refreshed either way after a success, and neither happens
// after an expired sign-in.
TEST_F(BatchRun, ClearingTheListRefreshesTheStatusAndTheTray) {
  // Captured by reference, so a change between two calls of `clear` is seen by the next run.
  bool section = true;
  auto clear = [&](std::int64_t code) {
    shell.events.clear();
    runClearApps(
        shell, dialogs, request(), [code](auto finish) { finish(ActionReply::of(response(code))); },
        [&] { return section; });
    dialogs.confirm();
  };
  clear(0);
  EXPECT_EQ(shell.events, (std::vector<std::string>{"dialog Remove 2 apps?", "overlay on", "overlay off",
                                                    "refresh status", "tray", "dialog closed"}));
  section = false;  // the section went away meanwhile: the tray only
  clear(0);
  EXPECT_EQ(shell.events,
            (std::vector<std::string>{"dialog Remove 2 apps?", "overlay on", "overlay off", "tray", "dialog closed"}));
  clear(20001);
  EXPECT_EQ(shell.events,
            (std::vector<std::string>{"dialog Remove 2 apps?", "overlay on", "overlay off", "dialog closed", "/login"}));
  // Cancelled: nothing is sent.
  shell.events.clear();
  int sent = 0;
  // The action only counts its calls and never answers. Opening the dialog must not start it, and
  // cancelling leaves the count at zero.
  runClearApps(shell, dialogs, request(), [&](auto) { ++sent; }, [] { return true; });
  dialogs.cancel();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(shell.events, (std::vector<std::string>{"dialog Remove 2 apps?", "dialog closed"}));
}

}  // namespace
}  // namespace tavo::ui::skeins
