// What a notice on the UI event bus becomes: text, kind, time and where it shows.
#include "ui/account/notices.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::account {
namespace {

using kit::NoticeKind;

// Runs notices through the presenter code without a real UI: first single notices through
// presentNotice, then the key and parameter helpers, then events posted on a UiEventBus into
// presentUiEvent, whose callbacks write to a local log. This function stands in for the translator
// and wraps the key and its parameters in angle brackets. An expected text therefore shows which
// key was looked up and with what values, while text outside brackets, such as "Gone", was not
// translated.
std::string fakeTranslate(const std::string& key, const TextParams& params) {
  std::string out = "<" + key;
  for (const auto& [k, v] : params) out += " " + k + "=" + v;
  return out + ">";
}

TEST(Notices, KindTextAndTimeFollowTheTable) {
  // The notice and visible are the inputs; text, kind, seconds and native are what presentNotice
  // must return for them.
  struct Case {
    const char* name;
    UiNotice notice;
    bool visible;
    std::string text;
    NoticeKind kind;
    int seconds;
    bool native;
  };
  // A missing message and an empty one are different inputs: some_key without a message is an
  // info, but with "" it is an error shown 7 s, its text still being the key. The requested
  // seconds count only for some codes: some_key asks for 4 and gets 4, while home_app_deleted asks
  // for 9 and keeps its 3.
  auto n = [](std::string key, std::optional<std::string> message = std::nullopt, int seconds = 0,
              std::string presentation = "auto") {
    UiNotice u;
    u.key = std::move(key);
    u.message = std::move(message);
    u.displaySeconds = seconds;
    u.presentation = std::move(presentation);
    return u;
  };
  // Built apart from the table because the helper takes no second key. Both keys get the notice_
  // prefix and their texts are joined by a newline.
  UiNotice second = n("google_login_failed");
  second.secondKey = "google_login_failed_help";
  const Case cases[] = {
      {"success", n("home_app_deleted"), true, "<notice_home_app_deleted>", NoticeKind::success, 3, false},
      {"info", n("report_no_log"), true, "<notice_report_no_log>", NoticeKind::info, 5, false},
      {"warning", n("socks5_proxy_error"), true, "<notice_socks5_proxy_error>", NoticeKind::warning, 7, false},
      {"error", n("global_error"), true, "<notice_global_error>", NoticeKind::error, 7, false},
      {"unblocked is an info shown 7 s", n("home_app_unblocked_location"), true,
       "<notice_home_app_unblocked_location>", NoticeKind::info, 7, false},
      {"message wins, code keeps kind and time", n("home_app_deleted", "Gone", 9), true, "Gone",
       NoticeKind::success, 3, false},
      {"unknown code: its own key, info, its time", n("some_key", std::nullopt, 4), true, "<some_key>",
       NoticeKind::info, 4, false},
      {"unknown code with a message: error", n("some_key", ""), true, "<some_key>", NoticeKind::error, 7, false},
      {"unknown code of a named kind", [&] {
         // With no table entry for this code, the category decides: success gives the success kind
         // and 3 s, and the key is translated without the notice_ prefix.
         UiNotice u = n("app_library_success");
         u.category = "success";
         return u;
       }(), true, "<app_library_success>", NoticeKind::success, 3, false},
      {"second line", second, true, "<notice_google_login_failed>\n<notice_google_login_failed_help>",
       NoticeKind::error, 7, false},
      {"hidden window: desktop notification", n("global_error"), false, "<notice_global_error>",
       NoticeKind::error, 7, true},
      {"a toast stays a toast", n("global_error", std::nullopt, 0, "toast"), false, "<notice_global_error>",
       NoticeKind::error, 7, false},
      {"native alert asked for", n("global_error", std::nullopt, 0, "nativeAlert"), true,
       "<notice_global_error>", NoticeKind::error, 7, true},
  };
  for (const auto& k : cases) {
    // The EXPECT checks below carry on after a failure, so the trace is what tells which row a
    // message belongs to.
    SCOPED_TRACE(k.name);
    // Visibility matters only when the presentation is left at auto: hidden then means a native
    // alert. An explicit toast stays one while hidden, and nativeAlert applies even while visible.
    const auto d = presentNotice(k.notice, fakeTranslate, k.visible);
    EXPECT_EQ(d.text, k.text);
    EXPECT_EQ(d.kind, k.kind);
    EXPECT_EQ(d.seconds, k.seconds);
    EXPECT_EQ(d.nativeAlert, k.native);
    EXPECT_EQ(d.title, "<tip>");
  }
}

TEST(Notices, KeyParametersAreTranslatedIntoTheirBaseName) {
  // An empty name counts as unset, so the translated nameKey fills it. The nameKey entry itself is
  // gone from the result.
  EXPECT_EQ(translateNoticeParams({{"nameKey", "mesh_error"}, {"name", ""}}, fakeTranslate),
            (TextParams{{"name", "<notice_mesh_error>"}}));
  // A base value that is already filled wins over the key, yet nameKey is still dropped.
  EXPECT_EQ(translateNoticeParams({{"nameKey", "mesh_error"}, {"name", "kept"}}, fakeTranslate),
            (TextParams{{"name", "kept"}}));
  // The base entry need not exist beforehand: regionKey creates region. This key is looked up
  // bare, whereas mesh_error above gained the notice_ prefix.
  EXPECT_EQ(translateNoticeParams({{"regionKey", "plain_key"}}, fakeTranslate), (TextParams{{"region", "<plain_key>"}}));
  EXPECT_EQ(translateNoticeParams({{"url", "https://x"}}, fakeTranslate), (TextParams{{"url", "https://x"}}));
  // Ordinary parameters must also reach the translator through presentNotice, not just survive the
  // helper.
  UiNotice u;
  u.key = "failed_to_launch_url";
  u.params = {{"url", "https://x"}};
  EXPECT_EQ(presentNotice(u, fakeTranslate, true).text, "<notice_failed_to_launch_url url=https://x>");
}

TEST(Notices, KeysOfTheTable) {
  EXPECT_EQ(noticeKeyFor("copy_failed"), "notice_copy_failed");
  // A key that already has the prefix comes back unchanged, so applying the function twice does no
  // harm.
  EXPECT_EQ(noticeKeyFor("notice_copy_failed"), "notice_copy_failed");
  EXPECT_FALSE(noticeTableKind("nope"));
}

// Every kind of event the bus carries, through the bus to the presenter: notices and error details
// shown, the overlay on and off, the prompt dismissed, the route query answered once (and with an
// empty location while no router is mounted).
TEST(Notices, ThePresenterHandlesEachEventOfTheBus) {
  // The callbacks and the listener below hold references to these locals, so they must outlive
  // every post. Assigning route later changes what the next query is answered with.
  std::vector<std::string> did;
  std::optional<UiRouteLocation> route;
  NoticePresenterDeps d{
      .translate = fakeTranslate,
      .appVisible = [] { return false; },
      .show =
          [&](const NoticeDisplay& n) {
            // One entry holds the channel, text, seconds and numeric kind, so a single string
            // comparison covers them all.
            did.push_back((n.nativeAlert ? "alert " : "toast ") + n.text + " " + std::to_string(n.seconds) + " " +
                          std::to_string(static_cast<int>(n.kind)));
          },
      .showLoadingOverlay = [&] { did.push_back("overlay on"); },
      .hideLoadingOverlay = [&] { did.push_back("overlay off"); },
      .dismissPrompt = [&] { did.push_back("dismiss"); },
      .currentRoute = [&] { return route; },
  };
  // The supplied runner calls each function at once, so the log can be checked right after posting
  // without pumping a queue.
  UiEventBus bus([](std::function<void()> f) { f(); });
  bus.listen([&](const UiEvent& e) { presentUiEvent(e, d); });

  UiNotice hidden;
  hidden.key = "copy_failed";
  bus.postUiEvent(hidden);
  // The detail follows the translated title after a colon and is not translated; the second key
  // goes on its own line. It is logged as a toast although appVisible returns false, unlike the
  // plain notice before it.
  bus.postUiEvent(UiErrorDetailNotice{"report_upload_failed", "try_again", "HTTP 500"});
  bus.postUiEvent(UiLoadingOverlayEvent{true});
  bus.postUiEvent(UiLoadingOverlayEvent{false});
  bus.postUiEvent(UiDismissPromptEvent{});
  // Taken from the enum rather than written as a digit, so reordering the kinds does not break the
  // expected strings.
  const std::string error = std::to_string(static_cast<int>(NoticeKind::error));
  EXPECT_EQ(did, (std::vector<std::string>{"alert <notice_copy_failed> 7 " + error,
                                           "toast <notice_report_upload_failed>: HTTP 500\n<notice_try_again> 7 " + error,
                                           "overlay on", "overlay off", "dismiss"}));

  std::vector<UiRouteLocation> answers;
  // Returns the completer so that the same one can be posted or completed again after it has
  // answered.
  auto ask = [&] {
    auto c = std::make_shared<UiRouteCompleter>([&](const UiRouteLocation& l) { answers.push_back(l); });
    bus.postUiEvent(UiCurrentRouteQuery{c});
    return c;
  };
  ask();  // no router yet
  route = UiRouteLocation{"/share", {{"code", "AB12CD"}}};
  auto c = ask();
  bus.postUiEvent(UiCurrentRouteQuery{c});  // already completed: left alone
  // Completing it directly a second time must not reach the callback either, so answers stays at
  // two entries.
  c->complete({"/elsewhere", {}});
  // An ASSERT, because the lines below index both entries and must not run if one is absent.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].path, "");
  EXPECT_TRUE(answers[0].query.empty());
  EXPECT_EQ(answers[1].path, "/share");
  EXPECT_EQ(answers[1].query.at("code"), "AB12CD");
}

}  // namespace
}  // namespace tavo::ui::account
