/*
 * Drives a PromptBroker through fake dependencies and checks which dialogs reach the view, in what
 * order, and which answer each caller gets. The fixture's lambdas record into plain vectors and
 * counters, so a test asks for a dialog, takes its id from the recorded list, answers it and then
 * reads the results. One switch takes the root view away and another makes the view throw, which
 * covers the paths where no dialog appears. The cases run from the two system prompts through
 * queued confirmations to dialogs that stay open while their action runs.
 */
#include "ui/settings/desktop/prompts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavo::ui::settings {
namespace {

// The lambdas capture this and read the members at each call, so a test can flip a switch halfway
// through. The broker is declared last and so destroyed first, while everything its callbacks
// touch is still alive.
struct PromptsTest : ::testing::Test {
  bool mounted = true, failShow = false;
  std::vector<PromptDialog> shown;
  // Counts the closes the broker asks for itself. An ordinary answer does not raise it, only a
  // close or withdrawal of the dialog being shown.
  int closed = 0;
  std::vector<int> ended;
  std::vector<std::string> urls, notices;
  std::unique_ptr<PromptBroker> b;
  void SetUp() override {
    PromptDeps d{
        .rootMounted = [this] { return mounted; },
        .show =
            [this](const PromptDialog& p) {
              // Thrown before the dialog is recorded, so a failed show leaves no entry in shown.
              if (failShow) throw std::runtime_error("no dialog");
              shown.push_back(p);
            },
        .closeShown = [this] { ++closed; },
        .actionEnded = [this](int id) { ended.push_back(id); },
        .launchUrl =
            [this](const std::string& u) {
              urls.push_back(u);
              return true;
            },
        .postNotice =
            [this](const UiNotice& n) { notices.push_back(n.key + "/" + n.titleKey + "/" + n.presentation); },
    };
    b = std::make_unique<PromptBroker>(std::move(d));
  }
};

TEST_F(PromptsTest, VpnConfigPromptAnswersOnceAndALateAllowShowsANotice) {
  std::vector<UiVpnConfigPromptResult> got;
  bool waiting = true;
  // The return value tells the broker whether anyone was still waiting. On false the result is
  // dropped here, and a late allow becomes visible only as a notice.
  auto complete = [&](UiVpnConfigPromptResult r) {
    if (!waiting) return false;
    got.push_back(r);
    return true;
  };
  ASSERT_TRUE(b->showVpnConfigPrompt(complete));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].titleKey, "vpn_config_tip_title");
  EXPECT_EQ(shown[0].messageKey, "vpn_config_tip_content");
  EXPECT_EQ(shown[0].confirmKey, "allow");
  b->answer(shown[0].id, true);
  b->answer(shown[0].id, true);  // answered once
  EXPECT_EQ(got, (std::vector<UiVpnConfigPromptResult>{UiVpnConfigPromptResult::confirmed}));
  ASSERT_TRUE(b->showVpnConfigPrompt(complete));
  b->answer(shown[1].id, false);
  EXPECT_EQ(got.back(), UiVpnConfigPromptResult::cancelled);
  // The connect gave up waiting; allowing afterwards tells the user to try again.
  ASSERT_TRUE(b->showVpnConfigPrompt(complete));
  waiting = false;
  b->answer(shown[2].id, true);
  // The fixture joins key, titleKey and presentation with slashes. A single entry also shows that
  // the earlier allow and the cancel posted nothing.
  EXPECT_EQ(notices, (std::vector<std::string>{"failed_please_try_again/tip/toast"}));
  // No root view: not shown; a dialog that fails to show answers unavailable.
  mounted = false;
  EXPECT_FALSE(b->showVpnConfigPrompt(complete));
  mounted = true;
  waiting = true;
  failShow = true;
  // True means only that the request was taken. The show then throws, and the failure reaches the
  // caller through complete.
  ASSERT_TRUE(b->showVpnConfigPrompt(complete));
  EXPECT_EQ(got.back(), UiVpnConfigPromptResult::unavailable);
  // The dialog that failed must not remain the current one, or it would hold up whatever is queued
  // after it.
  EXPECT_FALSE(b->shown());
}

TEST_F(PromptsTest, ApprovalPromptResults) {
  std::vector<UiSystemExtensionApprovalResult> got;
  auto request = [&](std::string url) {
    bridges::ApprovalRequest r;
    r.descriptionKey = "sysext_approval_desc_login_items";
    r.url = std::move(url);
    r.answer = [&](UiSystemExtensionApprovalResult x) { got.push_back(x); };
    return r;
  };
  ASSERT_TRUE(b->showSystemExtensionApprovalPrompt(request("https://example.test/a")));
  EXPECT_EQ(shown.back().titleKey, "sysext_approval_title");
  EXPECT_EQ(shown.back().messageKey, "sysext_approval_desc_login_items");
  EXPECT_EQ(shown.back().confirmKey, "open_system_settings");
  b->answer(shown.back().id, true);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.test/a"}));
  ASSERT_TRUE(b->showSystemExtensionApprovalPrompt(request("https://example.test/b")));
  b->answer(shown.back().id, false);
  ASSERT_TRUE(b->showSystemExtensionApprovalPrompt(request("https://example.test/c")));
  // Closes the prompt from the program's side: the view is told to close it and the requester gets
  // resolved instead of cancelled.
  b->closeApprovalPrompt();
  EXPECT_EQ(closed, 1);
  b->closeApprovalPrompt();  // nothing open: nothing happens
  mounted = false;
  // The call returns false and still runs the answer callback, which adds the unavailable at the
  // end of the list below.
  EXPECT_FALSE(b->showSystemExtensionApprovalPrompt(request("x")));
  // Four requests give four results in the order they were made, so the second closeApprovalPrompt
  // added none.
  EXPECT_EQ(got, (std::vector<UiSystemExtensionApprovalResult>{
                     UiSystemExtensionApprovalResult::openedSettings, UiSystemExtensionApprovalResult::cancelled,
                     UiSystemExtensionApprovalResult::resolved, UiSystemExtensionApprovalResult::unavailable}));
  // Only the confirmed request opened its address. The cancelled, closed and unshown ones did not.
  EXPECT_EQ(urls.size(), 1u);
}

TEST_F(PromptsTest, DialogsShowOneAtATimeInOrder) {
  std::vector<std::string> done;
  // The fourth argument arrives as destructive and the fifth as focusConfirm. The two calls set
  // opposite values, so a swap would be noticed.
  b->showConfirmDialog("delete", "delete_title", "delete_message", true, false, [&](bool ok) { done.push_back(ok ? "a+" : "a-"); });
  b->showConfirmDialog("ok", "t", "m", false, true, [&](bool ok) { done.push_back(ok ? "b+" : "b-"); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].destructive);
  // The count includes the dialog on screen: one shown plus one queued makes 2.
  EXPECT_EQ(b->waiting(), 2u);
  b->answer(shown[0].id + 1, true);  // not the one shown: ignored
  EXPECT_TRUE(done.empty());
  // The next dialog is shown within this call, so shown already has two entries on the following
  // line.
  b->answer(shown[0].id, false);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[1].focusConfirm);
  b->answer(shown[1].id, true);
  EXPECT_EQ(done, (std::vector<std::string>{"a-", "b+"}));
  mounted = false;
  b->showConfirmDialog("ok", "t", "m", false, false, [&](bool ok) { done.push_back(ok ? "c+" : "c-"); });
  // Without a root view the caller is told no at once instead of being left without an answer.
  EXPECT_EQ(done.back(), "c-");
}

// A page's own confirmation queues behind the root's prompts, keeps its texts as given and is
// answered by its id; a page that goes away withdraws it, shown or waiting.
TEST_F(PromptsTest, PageConfirmationsShareTheQueueAndCanBeWithdrawn) {
  std::vector<std::string> done;
  // The tag is copied into the returned callback, which outlives this call. The copied pointer
  // stays valid because string literals are passed.
  auto note = [&](const char* tag) { return [&done, tag](bool ok) { done.push_back(std::string(tag) + (ok ? "+" : "-")); }; };
  // Takes the only place on screen, so the three confirmations below have to queue.
  b->showVpnConfigPrompt([&](UiVpnConfigPromptResult) { done.push_back("vpn"); return true; });
  PromptDialog wipe;
  wipe.titleKey = "Tip";
  wipe.messageKey = "Clear all local data?";
  wipe.confirmKey = "confirm";
  wipe.destructive = true;
  const int a = b->askConfirm(wipe, note("a"));
  const int c = b->askConfirm(PromptDialog{}, note("c"));
  const int d = b->askConfirm(PromptDialog{}, note("d"));
  // A real id is above 0, because 0 is what askConfirm returns for a dialog that will not be
  // shown.
  ASSERT_GT(a, 0);
  EXPECT_NE(a, c);
  ASSERT_EQ(shown.size(), 1u);  // the VPN prompt first
  b->answer(shown[0].id, false);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].id, a);
  // wipe sets neither kind nor literal, yet the view receives both.
  EXPECT_EQ(shown[1].kind, "confirm");
  EXPECT_TRUE(shown[1].literal);
  EXPECT_EQ(shown[1].titleKey, "Tip");
  EXPECT_EQ(shown[1].confirmKey, "confirm");
  b->withdraw(c);  // waiting: dropped without showing
  // Withdrawing answers no to its own caller right away, so c is answered before a although a was
  // asked first.
  EXPECT_EQ(done, (std::vector<std::string>{"vpn", "c-"}));
  EXPECT_EQ(closed, 0);
  b->withdraw(a);  // shown: closed, the next one follows
  EXPECT_EQ(closed, 1);
  ASSERT_EQ(shown.size(), 3u);
  // The third dialog shown is d, because the withdrawn c is skipped.
  EXPECT_EQ(shown[2].id, d);
  b->answer(a, true);  // too late: nothing
  b->answer(d, true);
  b->withdraw(d);  // answered already: nothing
  EXPECT_EQ(done, (std::vector<std::string>{"vpn", "c-", "a-", "d+"}));
  mounted = false;
  EXPECT_EQ(b->askConfirm(PromptDialog{}, note("e")), 0);
  EXPECT_EQ(done.back(), "e-");
}

TEST_F(PromptsTest, AppDialogStaysOpenWhileItsActionRunsAndUntilTheActionClosesIt) {
  std::vector<std::string> got;
  std::vector<AppDialogContext> contexts;
  std::vector<std::function<void()>> ends;
  AppDialogRequest r;
  r.title = "Clear My apps?";
  r.confirmLabel = "Clear";
  r.destructive = true;
  b->showAppDialog(
      r,
      [&](const AppDialogContext& c, std::function<void()> e) {
        contexts.push_back(c);
        ends.push_back(std::move(e));
      },
      [&](bool byAction) { got.push_back(byAction ? "closed by action" : "cancelled"); });
  ASSERT_EQ(shown.size(), 1u);
  // A copy, because shown grows later and a reference into the vector could dangle.
  const PromptDialog d = shown[0];
  EXPECT_EQ(d.kind, "action");
  EXPECT_TRUE(d.literal);
  EXPECT_EQ(d.titleKey, "Clear My apps?");
  EXPECT_TRUE(d.destructive);
  EXPECT_EQ(d.image, "");
  EXPECT_EQ(d.cancelLabel, "");
  EXPECT_TRUE(d.showCancel);
  // A confirmation asked meanwhile waits behind it.
  bool confirmAnswer = true;
  // confirmAnswer starts as true, so the false read further down proves that this callback ran.
  b->showConfirmDialog("yes", "confirm_sign_out", "", false, false, [&](bool ok) { confirmAnswer = ok; });
  EXPECT_EQ(shown.size(), 1u);

  // Confirming an action dialog starts its action and leaves the dialog open, where answer() would
  // finish a plain confirmation.
  b->confirmAction(d.id);
  b->confirmAction(d.id);  // busy: one run at a time
  b->answer(d.id, false);  // busy: cannot be cancelled
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_TRUE(contexts[0].mounted());
  EXPECT_EQ(b->shown()->id, d.id);
  // A refused action ends and leaves it open: busy clears, another try runs.
  ends[0]();
  ends[0]();  // once
  // The dialog view is told once that the run is over, although the end function was called twice.
  EXPECT_EQ(ended, std::vector<int>{d.id});
  b->confirmAction(d.id);
  ASSERT_EQ(contexts.size(), 2u);
  // The action closes it: the closed answer, then the next dialog shows; a late end or close
  // of the gone dialog does nothing.
  contexts[1].close();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(got, std::vector<std::string>{"closed by action"});
  EXPECT_FALSE(contexts[1].mounted());
  ends[1]();
  contexts[1].close();
  // Still 1: the second run's end came after its dialog had closed, so it was not reported.
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(closed, 1);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].kind, "confirm");
  b->answer(shown[1].id, false);
  EXPECT_FALSE(confirmAnswer);

  // Cancelled while idle; without a root view it is not shown and answers at once.
  b->showAppDialog(r, [&](const AppDialogContext&, std::function<void()>) { got.push_back("ran"); },
                   [&](bool byAction) { got.push_back(byAction ? "closed by action" : "cancelled"); });
  b->answer(shown.back().id, false);
  mounted = false;
  b->showAppDialog(r, [&](const AppDialogContext&, std::function<void()>) { got.push_back("ran"); },
                   [&](bool byAction) { got.push_back(byAction ? "closed by action" : "cancelled"); });
  // The word "ran" is absent: neither the cancel nor the missing root view started the action.
  EXPECT_EQ(got, (std::vector<std::string>{"closed by action", "cancelled", "cancelled"}));
  EXPECT_EQ(b->waiting(), 0u);
}

// An app dialog's icon, picture, cancel label and cancel button reach the dialog view as given.
TEST_F(PromptsTest, AppDialogCarriesItsPictureAndCancelButton) {
  AppDialogRequest r;
  r.title = "Sign out?";
  r.icon = "!";
  r.image = "qrc:/assets/images/profile/logout_logo.png";
  r.confirmLabel = "Yes";
  r.cancelLabel = "Not now";
  // Set against the default of true seen in the test above, so a value that was not passed on
  // would show.
  r.showCancel = false;
  b->showAppDialog(r, [](const AppDialogContext& c, std::function<void()> e) { c.close(); e(); }, [](bool) {});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].icon, "!");
  EXPECT_EQ(shown[0].image, "qrc:/assets/images/profile/logout_logo.png");
  EXPECT_EQ(shown[0].cancelLabel, "Not now");
  EXPECT_FALSE(shown[0].showCancel);
}

}  // namespace
}  // namespace tavo::ui::settings
