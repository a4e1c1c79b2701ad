/*
 * Checks the three steps a navigation goes through: matchLocation turns a location into a route,
 * its parameters and a page name for the UI variant, routeRedirect decides from the session
 * signals whether to go elsewhere, and resolveNavigation combines them into the final location and
 * page. Small helpers that read a page's inputs from the result are covered last. Most cases are
 * tables, so a new rule usually means a new row.
 */
#include "ui/shell/router.hpp"

#include <gtest/gtest.h>

using namespace tavo::ui;

namespace {

// The redirect inputs of a navigation that names no data-collection link: neither hook runs.
struct Signals {
  // The defaults describe a signed-out user with nothing blocking, so a test names just the
  // signals it changes.
  bool mustUpgrade = false;
  bool isForbidRegion = false;
  std::string sessionToken;
  bool haveSkipLogin = false;
};
// ADD_FAILURE records a failure without stopping the test, so a hook that runs by mistake is
// reported while the remaining rows still run.
RedirectInputs inputs(Signals s) {
  return RedirectInputs{
      .mustUpgrade = s.mustUpgrade,
      .isForbidRegion = s.isForbidRegion,
      .sessionToken = std::move(s.sessionToken),
      .haveSkipLogin = s.haveSkipLogin,
      .setDataCollectionSwitch = [](bool) { ADD_FAILURE() << "data collection switched"; },
      .setDataCollectionLink = [](const std::string&) { ADD_FAILURE() << "data-collection link kept"; },
  };
}

}  // namespace

TEST(Router, MatchesPathsAndParameters) {
  auto m = matchLocation("/acknowledgement/asio", UiVariant::desktop);
  ASSERT_TRUE(m.spec);
  EXPECT_EQ(m.spec->name, "acknowledgement_item");
  EXPECT_EQ(m.pathParams["package"], "asio");
  EXPECT_EQ(matchLocation("/acknowledgement", UiVariant::desktop).spec->name, "acknowledgement");
  // The parameter after the slash is empty, which counts as no match at all, not as a match with
  // an empty value.
  EXPECT_EQ(matchLocation("/protocol/", UiVariant::desktop).spec, nullptr);
  EXPECT_EQ(matchLocation("/nowhere", UiVariant::desktop).spec, nullptr);
  auto q = matchLocation("/node_select?lane=app&app=com.x%20y", UiVariant::desktop);
  EXPECT_EQ(q.query["lane"], "app");
  // Query values are percent-decoded: %20 arrives as a space.
  EXPECT_EQ(q.query["app"], "com.x y");
  EXPECT_EQ(matchLocation("/home", UiVariant::desktop).page, "DesktopHomePage");
  EXPECT_EQ(matchLocation("/delete_account", UiVariant::tv).page, "TvDeleteAccountPage");
  EXPECT_EQ(matchLocation("/report", UiVariant::tv).page, "TvReportPage");
  EXPECT_EQ(matchLocation("/report", UiVariant::desktop).page, "ReportPage");
  EXPECT_EQ(matchLocation("/login/email/2", UiVariant::desktop).page, "EmailCodePage");
  EXPECT_EQ(matchLocation("/login/email/1", UiVariant::desktop).page, "EmailEntryPage");
  EXPECT_EQ(matchLocation("/login/email/x", UiVariant::desktop).page, "SignInChoicePage");
  // A step number has meaning for email alone; another method, or a step that is not known, falls
  // back to the choice page.
  EXPECT_EQ(matchLocation("/login/apple/2", UiVariant::desktop).page, "SignInChoicePage");
  EXPECT_EQ(matchLocation("/login", UiVariant::tv).page, "TvSignInPage");
  // The TV has a single sign-in page, whatever method and step the path names.
  EXPECT_EQ(matchLocation("/login/email/2", UiVariant::tv).page, "TvSignInPage");
  EXPECT_EQ(matchLocation("/login", UiVariant::mobile).page, "SignInChoicePage");
}

TEST(Router, AppFrame) {
  for (const char* p : {"/splash", "/login", "/login/email/1", "/unavailable_country", "/must_update"})
    EXPECT_FALSE(usesAppFrame(p)) << p;
  for (const char* p : {"/home", "/setting", "/share"}) EXPECT_TRUE(usesAppFrame(p)) << p;
}

// The rows also fix the precedence. A required upgrade wins over sign-in, so /home without a token
// goes to /must_update and not to /login. A forbidden region also comes before sign-in, but a
// session token lifts it. Skipping login opens /home and /setting, while /share and /report still
// ask for a session. During an upgrade /splash, /log_view and /network_setting stay reachable,
// even without a token.
TEST(Router, RedirectTable) {
  struct Case {
    const char* location;
    bool mustUpgrade, forbid, skipped;
    const char* token;
    const char* want;  // "" = no redirect
  } cases[] = {
      {"/home", false, false, false, "", "/login"},
      {"/login/email/1", false, false, false, "", ""},
      {"/home", false, false, true, "", ""},
      {"/setting", false, false, true, "", ""},
      {"/share", false, false, true, "", "/login"},
      {"/report", false, false, true, "", "/login"},
      {"/share", false, false, false, "tok", ""},
      {"/home", true, false, false, "tok", "/must_update"},
      {"/home", true, false, false, "", "/must_update"},
      {"/log_view", true, false, false, "", ""},
      {"/splash", true, true, false, "", ""},
      {"/network_setting", true, false, false, "", ""},
      {"/home", false, true, false, "", "/unavailable_country"},
      {"/home", false, true, false, "tok", ""},
  };
  for (const auto& c : cases) {
    const auto in = inputs({.mustUpgrade = c.mustUpgrade,
                            .isForbidRegion = c.forbid,
                            .sessionToken = c.token,
                            .haveSkipLogin = c.skipped});
    auto r = routeRedirect(c.location, in);
    // No redirect and an empty string compare alike here, which lets the table write "" for
    // staying put.
    EXPECT_EQ(r.value_or(""), c.want) << c.location;
  }
}

TEST(Router, DataCollectionLinks) {
  // Optional, so that a hook that was not called can be told from one called with false.
  std::optional<bool> sent;
  std::string link;
  const RedirectInputs in{
      .sessionToken = "tok",
      .setDataCollectionSwitch = [&](bool v) { sent = v; },
      .setDataCollectionLink = [&](const std::string& l) { link = l; },
  };
  // "On" is left to the user's own press in the settings: the location changes nothing.
  EXPECT_EQ(routeRedirect("tavo://tavo.ios/data_c011ecti0n_0n", in).value_or(""), "/splash");
  EXPECT_FALSE(sent);
  EXPECT_EQ(link, "");
  EXPECT_EQ(routeRedirect("tavo://tavo.android/data_c011ecti0n_0ff", in).value_or(""), "/splash");
  EXPECT_EQ(sent, std::optional<bool>(false));
  EXPECT_EQ(link, "data_c011ecti0n_0ff");
  // Cleared so that the value left by the "off" link cannot be mistaken for a call made by the
  // next location.
  sent.reset();
  EXPECT_FALSE(routeRedirect("tavo://tavo.ios/other", in));
  EXPECT_FALSE(sent);
}

TEST(Router, NavigationEndsOnTheRedirectTarget) {
  Signals upgrade;
  upgrade.mustUpgrade = true;
  // This session has no token either, so the result also shows that the upgrade page is final and
  // is not redirected on to /login.
  auto r = resolveNavigation("/share", inputs(upgrade), UiVariant::desktop);
  EXPECT_EQ(r.location, "/must_update");
  EXPECT_EQ(r.match.page, "MustUpdatePage");
  EXPECT_FALSE(r.redirectLimit);
  // An empty location stands for the start of the app and resolves to the splash page.
  EXPECT_EQ(resolveNavigation("", inputs({}), UiVariant::desktop).location, "/splash");
}

TEST(Router, PageInputsFromTheNavigation) {
  struct Case {
    const char* location;
    TvRegionLane lane;
  } cases[] = {
      {"/node_select", TvRegionLane::global},
      {"/node_select?lane=foreign&app=com.x", TvRegionLane::foreign},
      {"/node_select?lane=app", TvRegionLane::app},
      {"/node_select?lane=moon", TvRegionLane::global},
  };
  // A missing or unknown lane falls back to global, so a mistyped link still opens a usable page.
  for (const auto& c : cases) EXPECT_EQ(laneFromQuery(matchLocation(c.location, UiVariant::tv)), c.lane) << c.location;
  EXPECT_EQ(pathParamOrEmpty(matchLocation("/acknowledgement/zlib", UiVariant::desktop), "package"), "zlib");
  EXPECT_EQ(pathParamOrEmpty(matchLocation("/acknowledgement", UiVariant::desktop), "package"), "");
  EXPECT_FALSE(matchLocation("/protocol/", UiVariant::desktop).spec);
  EXPECT_EQ(extraText(nlohmann::json("log text")), "log text");
  // Only JSON strings count as text; the number 5 gives an empty string, not "5".
  EXPECT_EQ(extraText(nlohmann::json(5)), "");
  EXPECT_EQ(extraText(std::nullopt), "");
}
