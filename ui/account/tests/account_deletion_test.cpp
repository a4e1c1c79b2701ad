// The deletion page's three actions against a scripted service: which replies move the page
// between its steps, what is sent, and that a closed page is never touched again.
#include "ui/account/account_deletion.hpp"

#include <gtest/gtest.h>

#include "ui/account/tests/account_test_support.hpp"


namespace tavo::ui::account {
namespace {

using testing::reply;

// Runs a real AccountDeletionFlow on a virtual clock, with the service replaced by a script.
// Requests are logged in `sent` and answered from `next`, while the page's effects land in
// `errors`, `locations` and `focused`. The callbacks hold a pointer to the fixture and read its
// members when called, so a test can change the email or the reply between steps.
struct DeletionFixture : ::testing::Test {
  std::string email = "me@example.com";
  std::vector<std::string> sent;
  std::vector<std::string> errors;
  std::vector<std::string> locations;
  int focused = 0;
  home::VirtualScheduler sched;
  std::optional<ApiResponse> next;  // none: the reply is held in `held`
  ServiceReply held;
  std::unique_ptr<AccountDeletionFlow> flow;

  void SetUp() override { flow = std::make_unique<AccountDeletionFlow>(deps()); }
  // A scripted reply arrives before the request call returns, so tests can check the state right
  // after it. `next` is not used up: it answers later requests too until it is replaced or reset.
  // With none set, the test calls `held` itself at the moment it wants the reply.
  void answer(const ServiceReply& done) {
    if (next) done(next, "");
    else held = done;
  }
  AccountDeletionDeps deps() {
    AccountDeletionDeps d{
        .accountEmail = [this] { return email; },
        .requestCode =
            [this](ServiceReply done) {
              // Logged before answering, because the answer runs the flow's own handler at once.
              sent.push_back("request");
              answer(done);
            },
        .verifyCode =
            [this](std::int64_t challenge, std::int64_t code, ServiceReply done) {
              sent.push_back("verify " + std::to_string(challenge) + " " + std::to_string(code));
              answer(done);
            },
        .confirm =
            [this](const std::string& token, ServiceReply done) {
              sent.push_back("confirm " + token);
              answer(done);
            },
        .goLocation = [this](const std::string& l) { locations.push_back(l); },
        .showError = [this](const std::string& m) { errors.push_back(m); },
        .focusCode = [this] { ++focused; },
        .sched = &sched,
        .changed = [] {},
    };
    return d;
  }
  // Brings the flow to the code step with challenge 77. The frame must run here, or the pending
  // focus would be counted in the test's later steps.
  void toCodeStep() {
    flow->start();
    next = reply(0, {{"challenge_id", 77}, {"expire", 600}});
    flow->requestDeletionCode();
    sched.frame();  // the code field takes the focus after the frame
  }
  // The reply has to be in place before verifying, since it is delivered during that call.
  void typeAndVerify(const std::string& code, ApiResponse r) {
    flow->setCode(code);
    next = std::move(r);
    flow->verifyDeletionCode();
  }
};

TEST_F(DeletionFixture, AnAccountWithoutAnEmailCannotLeaveTheIntroduction) {
  email.clear();
  flow->start();
  EXPECT_EQ(flow->state().step, 0);
  EXPECT_FALSE(flow->canStart());
}

// Follows one deletion through its steps: the request's challenge goes out again with the code,
// and the token from that reply goes out with the confirmation.
TEST_F(DeletionFixture, TheHappyPathSendsTheParsedCodeAndEndsOnLogin) {
  toCodeStep();
  EXPECT_EQ(flow->state().step, 1);
  EXPECT_EQ(flow->state().challengeId, 77);
  // The reply says expire 600, yet the countdown is 30: it times the resend link, not the life of
  // the code.
  EXPECT_EQ(flow->state().countdown, 30);
  EXPECT_EQ(focused, 1);
  EXPECT_FALSE(flow->canRequestCode());  // the resend link waits for the countdown
  typeAndVerify("012345", reply(0, {{"deletion_token", "del-tok"}, {"expire", 600}}));
  EXPECT_EQ(sent.back(), "verify 77 12345");  // a leading zero is dropped by the integer
  EXPECT_EQ(flow->state().step, 2);
  // The typed code is cleared once it has been accepted.
  EXPECT_EQ(flow->state().code, "");
  EXPECT_EQ(flow->state().deletionToken, "del-tok");
  next = reply(0);
  flow->confirmDeletion();
  EXPECT_EQ(sent.back(), "confirm del-tok");
  EXPECT_EQ(locations, std::vector<std::string>{"/login"});
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(flow->state().busy);
}

// Too short, too long, a letter, nothing, and a space inside. The last has six characters, so
// checking the length alone would let it through.
TEST_F(DeletionFixture, CodesThatAreNotSixDigitsSendNothing) {
  toCodeStep();
  // toCodeStep has already logged its own request, so the count is compared with this one and not
  // with 0.
  const auto before = sent.size();
  for (const char* typed : {"12345", "1234567", "12a456", "", "12 456"}) {
    flow->setCode(typed);
    flow->verifyDeletionCode();
  }
  EXPECT_EQ(sent.size(), before);
}

// A wrong code (20002) keeps the challenge and marks the field without an error message. An
// expired one (20012) drops the challenge, so a new code must be requested. Other failures keep
// the challenge and show the service's message, and a success whose token is empty is handled like
// them, even though its message is empty.
TEST_F(DeletionFixture, ServiceAnswersMoveThePageAsTheyShould) {
  struct Case {
    const char* name;
    ApiResponse verifyReply;
    int step;
    bool challengeKept, codeError;
    std::vector<std::string> errors;
  } cases[] = {
      {"wrong code", reply(20002, {}, "wrong"), 1, true, true, {}},
      {"expired code", reply(20012, {}, "expired"), 1, false, false, {"expired"}},
      {"other failure", reply(500, {}, "boom"), 1, true, false, {"boom"}},
      {"success without a token", reply(0, {{"deletion_token", ""}}, ""), 1, true, false, {""}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Replaces the flow for each case. The rest of the fixture carries over, which is why the
    // errors are cleared and the focus count is taken anew.
    SetUp();
    errors.clear();
    // The comma operator runs toCodeStep first, so the number read already includes the focus from
    // entering the step.
    const int focusBefore = (toCodeStep(), focused);
    typeAndVerify("123456", k.verifyReply);
    EXPECT_EQ(flow->state().step, k.step);
    EXPECT_EQ(flow->state().challengeId.has_value(), k.challengeKept);
    EXPECT_EQ(flow->state().codeError, k.codeError);
    EXPECT_EQ(errors, k.errors);
    if (k.codeError) {
      EXPECT_EQ(flow->state().code, "");
      // The focus is requested for after the frame, so it can't be counted before this call.
      sched.frame();
      EXPECT_EQ(focused, focusBefore + 1);
      EXPECT_EQ(flow->state().countdown, 30);  // the countdown runs on
    }
    if (!k.challengeKept) {
      // Losing the challenge ends the wait as well; otherwise the user would have no valid code
      // and no way to ask for another.
      EXPECT_EQ(flow->state().countdown, 0);
      EXPECT_TRUE(flow->canRequestCode());  // "delete_email_send" is offered again
    }
  }
}

// At the final step the same reply code, 20012, ends both token and challenge, so the page goes
// back to ask for a new code. Any sign-out location would be wrong here, as no confirmation
// succeeded.
TEST_F(DeletionFixture, AnExpiredTokenReturnsToTheCodeStepWithoutAChallenge) {
  toCodeStep();
  typeAndVerify("123456", reply(0, {{"deletion_token", "del-tok"}}));
  next = reply(20012, {}, "token expired");
  flow->confirmDeletion();
  EXPECT_EQ(flow->state().step, 1);
  EXPECT_FALSE(flow->state().challengeId);
  EXPECT_FALSE(flow->state().deletionToken);
  EXPECT_EQ(errors, std::vector<std::string>{"token expired"});
  next = reply(503, {}, "");
  // Starts the used flow over and brings it to the final step again, this time for a failure that
  // is not an expiry.
  toCodeStep();
  typeAndVerify("123456", reply(0, {{"deletion_token", "del-tok"}}));
  next = reply(503, {}, "");
  flow->confirmDeletion();
  EXPECT_EQ(flow->state().step, 2);  // other failures stay on the final step
  EXPECT_EQ(errors.back(), "");
  EXPECT_TRUE(locations.empty());
}

// A success whose challenge_id is 0 counts as a failure and shows its message, here empty. The
// second request goes out because the first has cleared `busy`, which the two logged errors prove.
TEST_F(DeletionFixture, ARefusedOrBrokenCodeRequestKeepsTheStep) {
  flow->start();
  next = reply(0, {{"challenge_id", 0}});
  flow->requestDeletionCode();
  next = reply(429, {}, "slow down");
  flow->requestDeletionCode();
  EXPECT_EQ(errors, (std::vector<std::string>{"", "slow down"}));
  EXPECT_FALSE(flow->state().challengeId);
  EXPECT_FALSE(flow->state().busy);
}

TEST_F(DeletionFixture, TheCountdownTicksToZeroThenOffersTheResend) {
  toCodeStep();
  // One tick a second takes 30 to 1 in 29 seconds, one second before the resend is offered.
  sched.advance(29'000);
  EXPECT_EQ(flow->state().countdown, 1);
  EXPECT_FALSE(flow->canRequestCode());
  sched.advance(1'000);
  EXPECT_EQ(flow->state().countdown, 0);
  // The timer must end itself at zero, or it would go on ticking on an idle page.
  EXPECT_EQ(sched.liveTimers(), 0u);
  EXPECT_TRUE(flow->canRequestCode());
  sched.advance(5'000);
  EXPECT_EQ(flow->state().countdown, 0);  // never below 0
}

TEST_F(DeletionFixture, OneActionAtATimeAndAClosedPageIsLeftAlone) {
  flow->start();
  // With no scripted reply the request stays open, which keeps the flow busy.
  next.reset();
  flow->requestDeletionCode();
  EXPECT_TRUE(flow->state().busy);
  flow->requestDeletionCode();
  EXPECT_EQ(sent.size(), 1u);  // busy: the second press sends nothing
  flow.reset();                // the page closes
  // The reply handler outlives the flow it was made by, so it has to notice that the page is gone
  // before touching anything. The frame and the 31 seconds, one more than a full countdown, would
  // reveal a focus or a tick left behind.
  held(reply(0, {{"challenge_id", 5}}), "");
  sched.frame();
  sched.advance(31'000);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(focused, 0);
  EXPECT_EQ(sched.liveTimers(), 0u);
}

// stepBack returns true just when the page should close and false when it has moved a step itself.
// Going from step 2 to 1 drops the token but keeps the challenge and its countdown, so the user
// can verify again without a new mail; going from 1 to 0 drops the challenge too.
TEST_F(DeletionFixture, BackFromTheFinalStepKeepsTheChallenge) {
  toCodeStep();
  typeAndVerify("123456", reply(0, {{"deletion_token", "del-tok"}}));
  EXPECT_FALSE(flow->stepBack());
  EXPECT_EQ(flow->state().step, 1);
  EXPECT_EQ(flow->state().challengeId, 77);
  EXPECT_EQ(flow->state().countdown, 30);
  EXPECT_FALSE(flow->state().deletionToken);
  typeAndVerify("654321", reply(0, {{"deletion_token", "del-2"}}));
  EXPECT_EQ(sent.back(), "verify 77 654321");  // the same challenge
  // Leaves the final step once more, so the next call starts from the code step.
  flow->stepBack();
  EXPECT_FALSE(flow->stepBack());
  EXPECT_EQ(flow->state().step, 0);
  EXPECT_FALSE(flow->state().challengeId);
  EXPECT_TRUE(flow->stepBack());  // the introduction closes the page
}

TEST(AccountDeletionRecords, TheTokenNeverShowsInItsLogText) {
  ApiResponse r = reply(0, {{"deletion_token", "very-secret"}, {"expire", 99}});
  const auto t = parseAccountDeletionToken(r);
  EXPECT_EQ(t.deletionToken, "very-secret");
  EXPECT_EQ(t.expire, 99);
  EXPECT_EQ(t.logText().find("very-secret"), std::string::npos);
  // The placeholder shows that the log text still reports a token, just not its value.
  EXPECT_NE(t.logText().find("<secret-token>"), std::string::npos);
  // A reply without the field reads as 0, the value that the request treats as no challenge.
  EXPECT_EQ(parseAccountDeletionChallenge(reply(0)).challengeId, 0);
  // A whole number sent as a floating-point one is accepted.
  EXPECT_EQ(parseAccountDeletionChallenge(reply(0, {{"challenge_id", 12.0}})).challengeId, 12);
}

}  // namespace
}  // namespace tavo::ui::account
