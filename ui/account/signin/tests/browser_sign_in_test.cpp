// The browser sign-in's authorization address and what a failed launch shows.
#include "ui/account/signin/browser_sign_in.hpp"

#include <gtest/gtest.h>

#include <vector>


namespace tavo::ui::account {
namespace {

// The callback address has a query of its own, so the test can see that its "?x=1" travels as
// "%3Fx%3D1" inside redirect_uri.
const BrowserSignInConfig kConfig{"appleid.example.com", "cc.tavo.web", "https://api.example.com/apple/callback?x=1"};

TEST(BrowserSignIn, AuthorizationAddressCarriesTheStateAndEncodesEveryValue) {
  EXPECT_EQ(appleAuthorizationUrl(kConfig, "a1b2"),
            "https://appleid.example.com/auth/authorize?response_type=code%20id_token&response_mode=form_post"
            "&client_id=cc.tavo.web&redirect_uri=https%3A%2F%2Fapi.example.com%2Fapple%2Fcallback%3Fx%3D1"
            "&scope=name%20email&state=a1b2");
  // The first four entries leave out the host, the client, the redirect and the state in turn. The
  // last two hosts hold characters that would change the address's meaning: after "/path?" the
  // fixed path would become query text, and "evil.example@x" would make "x" the host.
  const struct {
    BrowserSignInConfig config;
    std::string state;
  } none[] = {
      {{"", "c", "r"}, "s"},
      {{"h.example", "", "r"}, "s"},
      {{"h.example", "c", ""}, "s"},
      {kConfig, ""},
      {{"evil.example/path?", "c", "r"}, "s"},
      {{"evil.example@x", "c", "r"}, "s"},
  };
  for (const auto& c : none) EXPECT_FALSE(appleAuthorizationUrl(c.config, c.state)) << c.config.authHost;
}

// Records what one sign-in does through its dependencies. The callbacks from deps() hold a pointer
// to this object, so it must stay in place and outlive them.
struct SignInRun {
  std::vector<std::string> launched, toasts, network, first;
  LoadingOverlay overlay;
  int overlayChanges = 0;
  // Just the provider "apple" gets the state; another name would get an empty one and end in the
  // "no state value" failure, so the provider passed is checked as well.
  BrowserSignInDeps deps(bool launchOk, std::string state) {
    overlay.setListener([this](bool) { ++overlayChanges; });
    BrowserSignInDeps d{
        .recordFirstLoginOperation = [this](const std::string& op) { first.push_back(op); },
        .overlay = &overlay,
        .beginExternalSignIn =
            [state](const std::string& provider) { return provider == "apple" ? state : std::string(); },
        .launch =
            [this, launchOk](const std::string& url) {
              launched.push_back(url);
              return launchOk;
            },
        .addNetworkLog = [this](const std::string& l) { network.push_back(l); },
        .errorToast = [this](const std::string& k) { toasts.push_back(k); },
    };
    return d;
  }
};

// Covers one success and three failures. A missing client or an empty state stops before the
// launch (0 launches), while a refusing browser is asked once. The three failures share one toast,
// and the network log line alone tells their reasons apart.
TEST(BrowserSignIn, OpensTheBrowserOrReportsTheFailureWithThisPlatform) {
  const struct {
    const char* name;
    bool launchOk;
    std::string state;
    BrowserSignInConfig config;
    bool opened;
    int launches;
    std::string line;
  } cases[] = {
      {"opened", true, "s1", kConfig, true, 1, ""},
      {"browser refused", false, "s1", kConfig, false, 1,
       "[LoginFlow] failed to launch third-party login: provider=apple platform=linux"},
      {"not configured", true, "s1", {"appleid.example.com", "", ""}, false, 0,
       "[LoginFlow] failed to launch third-party login: provider=apple platform=linux (not configured)"},
      {"no state", true, "", kConfig, false, 0,
       "[LoginFlow] failed to launch third-party login: provider=apple platform=linux (no state value)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case starts the lists and the overlay count from nothing.
    SignInRun r;
    const bool opened = signInWithAppleInBrowser(r.deps(c.launchOk, c.state), c.config);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(static_cast<int>(r.launched.size()), c.launches);
    // The address is read just where a launch is expected, as the list is empty otherwise.
    if (c.launches) EXPECT_NE(r.launched[0].find("&state=" + c.state), std::string::npos);
    // The operation is recorded in every case, even when no browser is asked.
    EXPECT_EQ(r.first, std::vector<std::string>{"apple_sign_in"});
    // The overlay must be gone after a failure too, or it would keep covering the page.
    EXPECT_FALSE(r.overlay.shown());
    EXPECT_EQ(r.overlayChanges, 2);  // shown while the browser is asked, then gone
    if (c.opened) {
      EXPECT_TRUE(r.toasts.empty());
      EXPECT_TRUE(r.network.empty());
    } else {
      EXPECT_EQ(r.toasts, std::vector<std::string>{"notice_failed_to_launch"});
      EXPECT_EQ(r.network, std::vector<std::string>{c.line});
    }
  }
}

}  // namespace
}  // namespace tavo::ui::account
