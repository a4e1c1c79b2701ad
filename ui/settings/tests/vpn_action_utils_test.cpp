/*
 * Checks the helpers that act on the result of a VPN command: session errors that lead to sign-in,
 * navigation tied to a shown page, and the translation of an outcome into a response. The page
 * double writes closes and navigations into a single log, so their order can be compared.
 */
#include "ui/settings/vpn_action_utils.hpp"

#include <gtest/gtest.h>

#include "ui/bridges/vpn_actions.hpp"

namespace tavo::ui::settings {
namespace {

struct Page {
  bool mounted = true;
  std::vector<std::string> log;
  PageRoute route() {
    // The callbacks capture this page, so a route must not outlive it.
    return {[this] { return mounted; }, [this] { log.push_back("close"); }, [this](const std::string& l) { log.push_back("go " + l); }};
  }
};

TEST(VpnActionUtils, SessionErrorCodesCloseThePageAndSignIn) {
  for (std::int64_t code : {401, 20001}) {
    Page p;
    EXPECT_TRUE(handleSessionErrorCode(p.route(), code));
    EXPECT_EQ(p.log, (std::vector<std::string>{"close", "go /login"})) << code;
  }
  // 20000 is included as the direct neighbour of 20001, to show that codes are matched exactly and
  // not by range.
  for (std::int64_t code : {0, 403, 500, 20000}) {
    Page p;
    EXPECT_FALSE(handleSessionErrorCode(p.route(), code));
    EXPECT_TRUE(p.log.empty()) << code;
  }
}

TEST(VpnActionUtils, GoToRouteOnlyFromAShownPage) {
  Page p;
  goToRoute(p.route(), "/home");
  EXPECT_EQ(p.log, (std::vector<std::string>{"close", "go /home"}));
  p.mounted = false;
  goToRoute(p.route(), "/settings");
  // Still the two entries of the first call: an unmounted page is neither closed nor left.
  EXPECT_EQ(p.log.size(), 2u);
}

TEST(VpnActionUtils, OutcomeToResponseTable) {
  // Wrapping the key in brackets tells a translated text from a message passed through as it is.
  const auto tr = [](const std::string& k) { return "<" + k + ">"; };
  // A done outcome gives 0 whatever its code, as with 42. Code -1 gives no code and status 200.
  // Another code such as 20038 is used for both.
  struct Case {
    VpnOutcome outcome;
    std::int32_t code;
    std::string message, key;
    std::optional<std::int64_t> wantCode;
    int wantHttp;
    std::string wantMessage;
  } cases[] = {
      {VpnOutcome::failed, 0, "", "", 500, 500, "<notice_failed_please_try_again>"},
      // Any status but done with error code 0 and no texts asks to try again.
      {VpnOutcome::busy, 0, "", "", 500, 500, "<notice_failed_please_try_again>"},
      {VpnOutcome::done, 42, "", "", 0, 0, ""},
      {VpnOutcome::busy, -1, "still busy", "", std::nullopt, 200, "still busy"},
      {VpnOutcome::failed, 20038, "", "app_limit", 20038, 20038, "<app_limit>"},
      {VpnOutcome::failed, -1, "", "", std::nullopt, 200, ""},
  };
  for (const auto& c : cases) {
    bridges::VpnCommandResult r;
    r.requestId = 7;
    r.outcome = c.outcome;
    r.code = c.code;
    r.message = c.message;
    r.messageKey = c.key;
    const auto got = bridges::vpnOutcomeToResponse(r, "op", tr);
    EXPECT_EQ(got.code, c.wantCode) << toText(c.outcome) << " " << c.code;
    EXPECT_EQ(got.httpStatus, c.wantHttp) << toText(c.outcome) << " " << c.code;
    EXPECT_EQ(got.message, c.wantMessage) << toText(c.outcome) << " " << c.code;
    EXPECT_EQ(got.id, 7);
    EXPECT_EQ(got.name, "op");
  }
}

}  // namespace
}  // namespace tavo::ui::settings
