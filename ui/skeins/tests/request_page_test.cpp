// The request page's state on virtual time: what it reads from the lookup, what submit sends,
// and its failure and success ends.
#include <gtest/gtest.h>

#include "ui/skeins/request_page.hpp"

namespace tavo::ui::skeins {
namespace {

using kit::AppLookupResult;
using kit::AppMatchCandidate;

// Holds a page together with everything it talks to. Lookups and uploads are recorded with their
// callbacks and stay unanswered until the test replies, and time moves only through `sched`. The
// callbacks capture `this`, so a rig must stay where it was built.
struct Rig {
  home::VirtualScheduler sched;
  // One entry per query sent, with its reply callback. The count shows whether a lookup started at
  // all, and an old entry stays when a newer one arrives.
  std::vector<std::pair<std::string, std::function<void(std::optional<AppLookupResult>)>>> lookups;
  std::vector<std::string> uploads;
  // Holds the callback of the latest upload only. An empty optional stands for an upload that
  // brought no response.
  std::function<void(std::optional<ApiResponse>)> pendingUpload;
  // A name means an application was chosen; an empty entry means the page closed without one, as
  // after a sent request.
  std::vector<std::optional<std::string>> closes;
  std::vector<std::string> notices;
  // Rises on show and falls on hide, so 0 means the calls are balanced and 2 would reveal a second
  // overlay.
  int overlays = 0;
  // Declared last so that it is destroyed first, while the scheduler and the lists its callbacks
  // write to still exist.
  std::unique_ptr<AppRequestPage> page;
  explicit Rig(const std::string& initial = "") {
    RequestPageDeps d{
        .lookup = [this](const std::string& q, auto done) { lookups.emplace_back(q, done); },
        .graphemes =
            [](const std::string& s) {
              // Splits by byte, which equals one character only for ASCII. The texts in these
              // tests are ASCII; others would need a real split.
              std::vector<std::string> g;
              for (char c : s) g.emplace_back(1, c);
              return g;
            },
        .upload =
            [this](const std::string& desc, auto done) {
              uploads.push_back(desc);
              pendingUpload = done;
            },
        .showOverlay = [this] { ++overlays; },
        .hideOverlay = [this] { --overlays; },
        .mounted = [] { return true; },
        .close = [this](std::optional<std::string> n) { closes.push_back(n); },
        .notify = [this](const std::string& k, const std::string&) { notices.push_back(k); },
        .changed = [] {},
    };
    page = std::make_unique<AppRequestPage>(sched, std::move(d), initial);
  }
  void answer(AppLookupResult r) {
    // Copied out of the list on purpose: the callback may start another lookup, and growing the
    // vector would invalidate a reference into it. At least one lookup must have been sent.
    auto f = lookups.back().second;
    f(std::move(r));
  }
  void typeAndLookUp(const std::string& t, AppLookupResult r) {
    page->setText(t);
    // A text change is looked up only after a delay. Advancing by 250 is enough for it to be sent,
    // so that `answer` finds an entry.
    sched.advance(250);
    answer(std::move(r));
  }
};

// The flag says that the catalogue could be read. An empty list with true means no match; with
// false it means that nothing is known.
AppLookupResult catalogue(std::vector<AppMatchCandidate> m) { return {std::move(m), true}; }

// 150 characters are cut to 100, and the lookup uses the cut text. Construction alone sends
// nothing; the lookup needs both the first frame and the delay.
TEST(AppRequestPage, InitialNameIsCutAndLookedUpAfterTheFirstFrame) {
  Rig r(std::string(150, 'x'));
  EXPECT_EQ(r.page->text().size(), 100u);
  EXPECT_TRUE(r.lookups.empty());
  r.page->firstFrame();
  r.sched.advance(250);
  ASSERT_EQ(r.lookups.size(), 1u);
  EXPECT_EQ(r.lookups[0].first, std::string(100, 'x'));
}

// Only an exact match blocks the submit. "  the  GRAM " equals the alias "The Gram" once outer
// blanks are removed, inner ones reduced and case ignored. A similar name still allows a request,
// and so does an unavailable catalogue, which also offers a retry.
TEST(AppRequestPage, LinesAndButtons) {
  struct Case {
    const char* what;
    std::string text;
    AppLookupResult result;
    const char* line;
    const char* button;
    bool canSubmit, retry;
  } cases[] = {
      {"no match", "Zed", catalogue({}), "app_request_no_match", "skeins_request_submit", true, false},
      {"similar", "Tele", catalogue({{"Telegram", "", {}, true}}), "app_request_similar", "skeins_request_submit", true, false},
      {"an alias, blanks and case aside", "  the  GRAM ", catalogue({{"Telegram", "", {"The Gram"}, true}}),
       "app_request_existing_hint", "app_request_already_exists", false, false},
      {"catalogue unavailable", "Mine", {{}, false}, "app_request_lookup_unavailable", "app_request_submit_anyway", true, true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.typeAndLookUp(c.text, c.result);
    EXPECT_EQ(r.page->lookupLineKey(), c.line) << c.what;
    EXPECT_EQ(r.page->submitKey(), c.button) << c.what;
    EXPECT_EQ(r.page->canSubmit(), c.canSubmit) << c.what;
    EXPECT_EQ(r.page->showRetry(), c.retry) << c.what;
  }
}

TEST(AppRequestPage, AtMostSixMatchesAndOnlyAvailableOnesChosen) {
  Rig r;
  std::vector<AppMatchCandidate> seven;
  // Only App1 is unavailable. Of the seven, six are kept; choosing position 1 is refused without
  // closing, and choosing 0 closes with "App0".
  for (int i = 0; i < 7; ++i) seven.push_back({"App" + std::to_string(i), "", {}, i != 1});
  r.typeAndLookUp("App", catalogue(seven));
  EXPECT_EQ(r.page->matches().size(), 6u);
  EXPECT_FALSE(r.page->choose(1));
  EXPECT_TRUE(r.page->choose(0));
  ASSERT_EQ(r.closes.size(), 1u);
  EXPECT_EQ(r.closes[0], "App0");
}

// The answer for "Zed" does not count for "Zed2": each edit blocks the submit until its own lookup
// has been answered.
TEST(AppRequestPage, SubmitWaitsForTheLookupOfTheCurrentText) {
  Rig r;
  r.page->setText("Zed");
  EXPECT_FALSE(r.page->canSubmit());
  EXPECT_EQ(r.page->lookupLineKey(), "app_request_checking");
  r.sched.advance(250);
  r.answer(catalogue({}));
  EXPECT_TRUE(r.page->canSubmit());
  r.page->setText("Zed2");
  EXPECT_FALSE(r.page->canSubmit());
  // Called although the button is disabled, to show that submit checks the condition itself and
  // does not rely on the button.
  r.page->submit();
  EXPECT_TRUE(r.uploads.empty());
}

// The outer blanks of the typed text are removed before it is sent. The second submit must neither
// upload nor show another overlay, hence one upload and a count of 1.
TEST(AppRequestPage, SubmitSendsTheLookedUpTextOnce) {
  Rig r;
  r.typeAndLookUp("  Zed Editor ", catalogue({}));
  r.page->submit();
  r.page->submit();  // busy: nothing more
  ASSERT_EQ(r.uploads.size(), 1u);
  EXPECT_EQ(r.uploads[0], "Skeins request: Zed Editor");
  EXPECT_TRUE(r.page->submitting());
  EXPECT_EQ(r.overlays, 1);
  ApiResponse ok;
  ok.code = 0;
  r.pendingUpload(ok);
  EXPECT_EQ(r.overlays, 0);
  ASSERT_EQ(r.closes.size(), 1u);
  EXPECT_EQ(r.closes[0], std::nullopt);
  EXPECT_EQ(r.notices, std::vector<std::string>{"notice_skeins_request_success"});
}

// An error reply and a missing response end alike: the page stays open, marked as failed, and can
// submit again without a new lookup because the text has not changed.
TEST(AppRequestPage, FailedSubmitKeepsThePage) {
  for (bool answered : {true, false}) {
    Rig r;
    r.typeAndLookUp("Zed", catalogue({}));
    r.page->submit();
    if (answered) {
      ApiResponse bad;
      bad.code = 500;
      bad.message = "busy";
      r.pendingUpload(bad);
    } else {
      r.pendingUpload(std::nullopt);
    }
    EXPECT_TRUE(r.page->failed()) << answered;
    EXPECT_FALSE(r.page->submitting());
    EXPECT_TRUE(r.closes.empty());
    EXPECT_TRUE(r.page->canSubmit());
    // An edit clears the failure.
    r.page->setText("Zed!");
    EXPECT_FALSE(r.page->failed());
  }
}

// A retry goes back to the checking state and, after the delay, sends the second lookup for the
// same text. That lookup is still unanswered when the text is cleared; an empty text has no line
// and starts no lookup, however far time advances.
TEST(AppRequestPage, ClearAndRetry) {
  Rig r;
  r.typeAndLookUp("Mine", {{}, false});
  r.page->retry();
  EXPECT_EQ(r.page->lookupLineKey(), "app_request_checking");
  r.sched.advance(250);
  EXPECT_EQ(r.lookups.size(), 2u);
  r.page->clear();
  EXPECT_EQ(r.page->text(), "");
  EXPECT_EQ(r.page->lookupLineKey(), "");
  r.sched.advance(1000);
  EXPECT_EQ(r.lookups.size(), 2u);
}

}  // namespace
}  // namespace tavo::ui::skeins
