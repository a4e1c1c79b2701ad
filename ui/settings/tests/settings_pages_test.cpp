/*
 * Checks the logic of the settings pages: the rows they offer, the SOCKS5 and mesh switches, the
 * language choice, the region retry, the debug unlock, and the help, licence and legal content.
 * The switch tests use the VPN settings store over an in-memory platform, while a fake host queues
 * each call with its reply callback; a test acts, looks at what was asked, and then answers.
 * Time-dependent tests move a virtual scheduler by hand. The language and retry tests log their
 * dependency calls into one list, because the order of those calls is what they check.
 */
#include "ui/settings/settings_pages.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>

#include "ui/home/tests/fake_host.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::settings {
namespace {

using home::testing::FakeHost;
using tavo::ui::testing::MemPlatform;
using Strings = std::vector<std::string>;

// ---- rows ----

TEST(SettingsRows, FollowSignInAndDebugTools) {
  // Signing in appends "account" to the page, but on the TV list "account" comes first in every
  // case and signing in adds "invite" instead. The debug flag inserts "socks5" and "mesh" in both
  // lists, then "advanced" on the page and "debug" at the end of the TV list. Row order is part of
  // the comparison.
  struct Case {
    bool signedIn, debug;
    Strings page, tv;
  } cases[] = {
      {false, false,
       {"language", "vpn", "networkLock", "appsServices", "blockList", "homeDisplay", "liveTraffic"},
       {"account", "homeDisplay", "appsServices", "language", "help", "about"}},
      {true, false,
       {"language", "vpn", "networkLock", "appsServices", "blockList", "homeDisplay", "liveTraffic", "account"},
       {"account", "homeDisplay", "appsServices", "language", "invite", "help", "about"}},
      {false, true,
       {"language", "vpn", "networkLock", "socks5", "mesh", "appsServices", "blockList", "homeDisplay", "liveTraffic",
        "advanced"},
       {"account", "homeDisplay", "appsServices", "socks5", "mesh", "language", "help", "about", "debug"}},
      {true, true,
       {"language", "vpn", "networkLock", "socks5", "mesh", "appsServices", "blockList", "homeDisplay", "liveTraffic",
        "advanced", "account"},
       {"account", "homeDisplay", "appsServices", "socks5", "mesh", "language", "invite", "help", "about", "debug"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settingsPageRows(c.signedIn, c.debug), c.page) << c.signedIn << c.debug;
    EXPECT_EQ(tvSettingsItems(c.signedIn, c.debug), c.tv) << c.signedIn << c.debug;
  }
  // A current row no longer offered (debug switched off) falls back to the account row.
  EXPECT_EQ(tvCurrentItem("debug", tvSettingsItems(true, false)), "account");
  // A row that is still offered stays the current one.
  EXPECT_EQ(tvCurrentItem("mesh", tvSettingsItems(true, true)), "mesh");
}

// ---- SOCKS5 ----

struct Socks5Test : ::testing::Test {
  // The order of these members matters: kv is built from platform and vpn from kv, and members are
  // initialised in the order of their declaration.
  std::shared_ptr<MemPlatform> platform = std::make_shared<MemPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  VpnSettingsStore vpn{kv};
  FakeHost host;
  int invalidations = 0;
  std::vector<UiNotice> notices;
  // The result only points back into the fixture, so a fresh one can be made for each call and all
  // of them feed the same counters.
  Socks5Deps deps() {
    Socks5Deps d{
        .vpn = &vpn,
        .host = &host,
        .invalidateLive = [this] { ++invalidations; },
        .postUiEvent = [this](const UiNotice& n) { notices.push_back(n); },
    };
    return d;
  }
  // The call is taken out of the queue before its reply runs, so the queue is already up to date
  // if the reply leads to another host call. Calling front() on an empty queue is undefined, which
  // is why the tests assert the size first.
  void answerSet(const std::string& reply) {
    auto call = std::move(host.socksSet.front());
    host.socksSet.pop_front();
    call.second(reply);
  }
};

TEST_F(Socks5Test, SwitchingOnAcceptsTheRunningAndPendingReplies) {
  struct Case {
    std::string reply;
    bool accepted;
  } cases[] = {{"v4v6", true}, {"v4", true}, {"v6", true}, {"pending", true},
               {"failure", false}, {"unknown", false}, {"stopped", false}, {"V4", false}};
  // All replies run against one fixture, so the counters are reset for each case, while the switch
  // stays on from the first case onwards.
  for (const auto& c : cases) {
    notices.clear();
    invalidations = 0;
    // An optional tells a callback that never ran from one that reported false.
    std::optional<bool> result;
    socks5SetEnabled(deps(), true, [&](bool ok) { result = ok; });
    ASSERT_EQ(host.socksSet.size(), 1u);
    EXPECT_TRUE(host.socksSet.front().first);
    answerSet(c.reply);
    EXPECT_EQ(result, c.accepted) << c.reply;
    // The live state is invalidated exactly once for each switch, for refused replies as well as
    // accepted ones.
    EXPECT_EQ(invalidations, 1);
    // A refusal is toasted and the stored switch stays on.
    EXPECT_TRUE(vpn.state().socks5Enabled);
    if (c.accepted) {
      EXPECT_TRUE(notices.empty()) << c.reply;
    } else {
      ASSERT_EQ(notices.size(), 1u) << c.reply;
      EXPECT_EQ(notices[0].key, "socks5_proxy_error");
      EXPECT_EQ(notices[0].category, "tip");
      EXPECT_EQ(notices[0].presentation, "toast");
    }
  }
  // The switch was written once, however often it was turned on.
  EXPECT_EQ(platform->items.size(), 1u);
}

TEST_F(Socks5Test, SwitchingOffStopsAndNeverFails) {
  vpn.setSocks5Enabled(true);
  std::optional<bool> result;
  socks5SetEnabled(deps(), false, [&](bool ok) { result = ok; });
  EXPECT_FALSE(vpn.state().socks5Enabled);
  ASSERT_EQ(host.socksSet.size(), 1u);
  EXPECT_FALSE(host.socksSet.front().first);
  // The same reply is refused when switching on. When switching off, the callback still gets true
  // and no notice is posted.
  answerSet("failure");
  EXPECT_EQ(result, true);
  EXPECT_TRUE(notices.empty());
}

TEST(Socks5Addresses, SplitByTheStacksTheHostReports) {
  using R = Socks5Runtime;
  using S = Socks5Stacks;
  struct Case {
    R runtime;
    S stacks;
    Strings addresses, usable, unusable;
  } cases[] = {
      {R::running, S::v6Only, {"192.168.1.20"}, {}, {"192.168.1.20"}},
      {R::running, S::v4Only, {"192.168.1.20"}, {"192.168.1.20"}, {}},
      {R::running, S::v4Only, {"10.0.0.2", "2001:db8::5"}, {"10.0.0.2"}, {"2001:db8::5"}},
      {R::running, S::both, {"2001:db8::5"}, {"2001:db8::5"}, {}},
      {R::pending, S::v6Only, {"192.168.1.20"}, {"192.168.1.20"}, {}},
      {R::failed, S::v4Only, {"2001:db8::5"}, {"2001:db8::5"}, {}},
  };
  for (const auto& c : cases) {
    const auto split = splitSocks5Addresses(home::Socks5State{c.runtime, c.stacks, c.addresses});
    EXPECT_EQ(split.usable, c.usable);
    EXPECT_EQ(split.unusable, c.unusable);
  }
  // The flag chooses between the socks5h URL and the spaced display form. An IPv6 address gets
  // brackets in both, since its own colons would otherwise run into the one before the port.
  EXPECT_EQ(socks5AddressText("192.168.1.20", true), "socks5h://192.168.1.20:10800");
  EXPECT_EQ(socks5AddressText("2001:db8::5", true), "socks5h://[2001:db8::5]:10800");
  EXPECT_EQ(socks5AddressText("2001:db8::5", false), "[2001:db8::5] : 10800");
  EXPECT_EQ(socks5AddressText("10.0.0.2", false), "10.0.0.2 : 10800");
}

// ---- mesh ----

struct MeshTest : ::testing::Test {
  home::VirtualScheduler vs;
  FakeHost host;
  home::testing::FakeBattery battery;
  ProviderContainer c;
  std::shared_ptr<MemPlatform> platform = std::make_shared<MemPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  VpnSettingsStore vpn{kv};
  std::shared_ptr<home::RuntimeDeps> deps;
  void SetUp() override {
    // The mesh switch is the VPN settings store's.
    auto hooks = home::testing::idleRuntimeHooks(vs, host, battery);
    // The hook reads the store each time it is asked instead of copying the value, so a change of
    // the switch during a test is seen without installing the hooks again.
    hooks.meshEnabled = [this] { return vpn.state().meshEnabled; };
    home::installRuntimeHooks(c, std::move(hooks));
    deps = c.read(home::runtimeDepsProvider);
  }
};

TEST_F(MeshTest, SwitchingOnWhileConnectedShowsRegisteringAtOnce) {
  // The connection has to be up before the switch is turned on: that is what leads to registering
  // and polling at once. The next test leaves this out and the status stays stopped.
  deps->connection->replace(ConnectStatus::connected);
  auto mesh = c.read(home::meshCoordinatorProvider);
  meshSetEnabled(vpn, *mesh, true);
  EXPECT_TRUE(vpn.state().meshEnabled);
  ASSERT_EQ(host.meshSet.size(), 1u);
  EXPECT_TRUE(host.meshSet.front().first);
  EXPECT_EQ(mesh->state().status, MeshRuntimeStatus::registering);
  EXPECT_TRUE(mesh->polling());
  // The card has no word of its own for registering; it reads as connecting.
  EXPECT_EQ(meshCardState(true, true, mesh->state().status), "connecting");
  // The poll then shows what the host reports.
  ASSERT_FALSE(host.mesh.empty());
  // A reply with status 2 is taken as ready. The address is a 32-bit number with its first part in
  // the highest byte: 0x0A070001 splits into 0A, 07, 00 and 01, which gives 10.7.0.1.
  FakeHost::answer(host.mesh, std::optional<home::MeshStatusReply>(home::MeshStatusReply{2, 0x0A070001, ""}));
  EXPECT_EQ(mesh->state().status, MeshRuntimeStatus::ready);
  EXPECT_EQ(meshAddressText(mesh->state().meshIp), "10.7.0.1");
  // Switching off: stopped at once, no poll, nothing to show.
  meshSetEnabled(vpn, *mesh, false);
  // Comparing with a default state also proves that the address is gone, not just the status.
  EXPECT_EQ(mesh->state(), home::MeshState{});
  EXPECT_FALSE(mesh->polling());
  EXPECT_FALSE(host.meshSet.back().first);
  EXPECT_EQ(meshCardState(vpn.state().meshEnabled, true, mesh->state().status), "");
}

TEST_F(MeshTest, SwitchingOnWhileNotConnectedOnlyStoresAndAsks) {
  auto mesh = c.read(home::meshCoordinatorProvider);
  meshSetEnabled(vpn, *mesh, true);
  // Repeating the switch asks the host again, giving two calls, while the unchanged setting is
  // written only once.
  meshSetEnabled(vpn, *mesh, true);
  EXPECT_EQ(platform->items.size(), 1u);
  EXPECT_EQ(host.meshSet.size(), 2u);
  EXPECT_EQ(mesh->state().status, MeshRuntimeStatus::stopped);
  EXPECT_FALSE(mesh->polling());
  EXPECT_EQ(meshCardState(true, false, mesh->state().status), "pending");
}

TEST(MeshText, DottedAddressAndCardStates) {
  // Zero stands for having no address and gives an empty text, not 0.0.0.0.
  EXPECT_EQ(meshAddressText(0), "");
  // The bytes C0, A8, 01 and 14 are 192, 168, 1 and 20.
  EXPECT_EQ(meshAddressText(0xC0A80114), "192.168.1.20");
  EXPECT_EQ(meshAddressText(0xFFFFFFFF), "255.255.255.255");
  // With the switch on and the VPN connected, a stopped mesh is shown as still connecting.
  EXPECT_EQ(meshCardState(true, true, MeshRuntimeStatus::stopped), "connecting");
  EXPECT_EQ(meshCardState(true, true, MeshRuntimeStatus::failed), "failed");
  EXPECT_EQ(meshCardState(true, true, MeshRuntimeStatus::ready), "ready");
  // A missing connection outranks the mesh status, so even a ready mesh reads as pending.
  EXPECT_EQ(meshCardState(true, false, MeshRuntimeStatus::ready), "pending");
}

// ---- language ----

TEST(LanguageLabel, FollowSystemChosenAndUnknown) {
  const std::vector<std::pair<std::string, std::string>> offered{{"en", "English"}, {"zh-Hant", "繁體中文"}};
  // Following the system wins although "en" is an offered language with a label of its own.
  EXPECT_EQ(languageSettingLabel(true, "en", "Follow system", offered), "Follow system");
  EXPECT_EQ(languageSettingLabel(false, "zh-Hant", "Follow system", offered), "繁體中文");
  // A chosen locale that is not offered gives an empty label; the bare code is not shown.
  EXPECT_EQ(languageSettingLabel(false, "ko", "Follow system", offered), "");
  const auto choices = languageChoices("Follow system", offered);
  // The two offered languages come after an added first entry, which has an empty locale and the
  // follow-system label.
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].locale, "");
  EXPECT_EQ(choices[0].label, "Follow system");
  EXPECT_EQ(choices[2].label, "繁體中文");
}

TEST(LanguageSelect, AppliesUnderTheOverlayThenRefreshesOnce) {
  Strings seen;
  std::function<void()> applied;
  LanguageSelectDeps d{
      .loading = [&](bool on) { seen.push_back(on ? "overlay on" : "overlay off"); },
      .apply =
          [&](const std::string& l, std::function<void()> done) {
            seen.push_back("apply " + l);
            // The completion is kept and not called, so the test decides when the language counts
            // as applied and can look at the calls made before that.
            applied = std::move(done);
          },
      .refreshNodeRegions = [&] { seen.push_back("regions"); },
      .reloadAppConfig = [&] { seen.push_back("config"); },
  };
  selectLanguage(d, "zh-Hant");
  // Nothing more until the language is in use (a remote pack may still be loading).
  EXPECT_EQ(seen, (Strings{"overlay on", "apply zh-Hant"}));
  applied();
  EXPECT_EQ(seen, (Strings{"overlay on", "apply zh-Hant", "overlay off", "regions", "config"}));
  seen.clear();
  // The empty locale of the follow-system entry takes the same path and is handed to apply
  // unchanged.
  selectLanguage(d, "");
  applied();
  EXPECT_EQ(seen, (Strings{"overlay on", "apply ", "overlay off", "regions", "config"}));
}

TEST(UnavailableRegion, RetryGoesHomeOnlyWhenServedAndShown) {
  // Going home needs both conditions: the region is no longer forbidden and the page is still
  // shown when the forced load completes.
  struct Case {
    bool forbidden, shown, home;
  } cases[] = {{true, true, false}, {false, true, true}, {false, false, false}};
  for (const auto& c : cases) {
    Strings seen;
    std::function<void()> pending;
    RegionRetryDeps d{
        .loading = [&](bool on) { seen.push_back(on ? "overlay on" : "overlay off"); },
        .loadAppConfigForced =
            [&](std::function<void()> done) {
              seen.push_back("config");
              pending = std::move(done);
            },
        .isForbidRegion = [&] { return c.forbidden; },
        .pageShown = [&] { return c.shown; },
        .goHome = [&] { seen.push_back("home"); },
    };
    retryRegionCheck(d);
    EXPECT_EQ(seen, (Strings{"overlay on", "config"}));
    ASSERT_TRUE(pending);
    pending();
    // The overlay comes down in every case, and before any navigation.
    Strings want{"overlay on", "config", "overlay off"};
    if (c.home) want.push_back("home");
    EXPECT_EQ(seen, want) << c.forbidden << c.shown;
  }
}

// ---- about ----

TEST(DebugUnlock, ThreeTapsWithinTheFirstTapsWindow) {
  home::VirtualScheduler vs;
  DebugUnlockCounter u(vs);
  EXPECT_FALSE(u.tap());
  vs.advance(2000);
  EXPECT_FALSE(u.tap());
  vs.advance(2900);
  EXPECT_TRUE(u.tap());  // 4.9 s after the first
  // Reaching three taps resets the counter and ends the window, so the next tap counts as the
  // first again.
  EXPECT_EQ(u.count(), 0);
  EXPECT_FALSE(u.windowRunning());
  // The tap right after the prompt starts a new window.
  EXPECT_FALSE(u.tap());
  EXPECT_EQ(u.count(), 1);
}

TEST(DebugUnlock, AnExpiredWindowStartsAgain) {
  home::VirtualScheduler vs;
  DebugUnlockCounter u(vs);
  EXPECT_FALSE(u.tap());
  vs.advance(1000);
  EXPECT_FALSE(u.tap());
  vs.advance(4100);  // the window ran out 5 s after the first tap
  // The taps came at 0 and 1000 ms and the clock now stands at 5100. The second tap did not extend
  // the window; counted from there, it would have run until 6000.
  EXPECT_EQ(u.count(), 0);
  EXPECT_FALSE(u.tap());
  EXPECT_EQ(u.count(), 1);
  // The new window began with the tap at 5100 ms, so at 9100 it is still open and the next two
  // taps are the second and third.
  vs.advance(4000);
  EXPECT_FALSE(u.tap());
  EXPECT_TRUE(u.tap());
}

// Gives the digest as lower-case hex, two characters for each byte with the high half first: a
// byte 0xAB becomes "ab". The 32 bytes of SHA-256 make 64 characters.
std::string sha256Hex(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

TEST(DebugUnlock, CodeComparedWithItsDigest) {
  const std::string code = "Ab3dEf6hIj9kLm2nOp";
  const std::string digest = sha256Hex(code);
  std::string upper = digest;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The letter case of the digest is ignored, but that of the entered code is not. A digest that
  // is one character short, or that holds characters which are not hex digits, matches nothing.
  struct Case {
    std::string entered, digest;
    bool ok;
  } cases[] = {
      {code, digest, true},
      {code, upper, true},
      {"ab3dEf6hIj9kLm2nOp", digest, false},  // one letter in the other case
      {code + " ", digest, false},             // no trimming
      {"", digest, false},
      {code, "", false},                       // no code configured
      {code, digest.substr(1), false},
      {code, "zz" + digest.substr(2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(debugCodeMatches(c.entered, c.digest), c.ok) << c.entered << " " << c.digest;
}

// ---- help, acknowledgements, legal ----

TEST(HelpCentre, ElevenQuestionsShareOneAnswer) {
  const auto faq = faqEntries();
  // The count is asserted, so the loop below is not reached with a list of another length.
  ASSERT_EQ(faq.size(), 11u);
  for (std::size_t i = 0; i < faq.size(); ++i) {
    // The keys count from 1 while the index counts from 0, so the entry at index 0 is
    // faq_question_1.
    EXPECT_EQ(faq[i].questionKey, "faq_question_" + std::to_string(i + 1));
    EXPECT_EQ(faq[i].answerKey, "faq_answer_common");
  }
}

TEST(Acknowledgements, DesktopShowsNativeAndDesktopEntriesInListOrder) {
  using P = SupportedPlatform;
  // Entry "a" is shown for native, "c" and "e" because they name macos and windows. An entry for
  // windows alone, such as "f", is left out, as are the ones for mobile platforms only.
  const std::vector<Acknowledgement> list{
      {"a", "MIT License", "", "", "", {P::native}},
      {"b", "MIT License", "", "", "", {P::android, P::ios}},
      {"c", "MIT License", "", "", "", {P::android, P::ios, P::macos, P::windows}},
      {"d", "MIT License", "", "", "", {P::android}},
      {"e", "MIT License", "", "", "", {P::macos, P::windows}},
      {"f", "MIT License", "", "", "", {P::windows}},
  };
  Strings shown;
  for (const auto& a : desktopAcknowledgements(list)) shown.push_back(a.package);
  EXPECT_EQ(shown, (Strings{"a", "c", "e"}));
  // The licence page finds hidden entries too, and nothing for an unknown name.
  ASSERT_NE(findAcknowledgement(list, "d"), nullptr);
  EXPECT_EQ(findAcknowledgement(list, "zz"), nullptr);
  // Empty fields keep their label and simply have nothing after it, and platforms are listed in
  // the order given.
  EXPECT_EQ(toText(list[1]),
            "{package: b, license: MIT License, url: , link_text: , license_url: , supported_platform: [android, ios]}");
  // Every built-in entry ships on the desktop, with https addresses.
  for (const auto& a : acknowledgementList()) {
    // Calling rfind with position 0 can only match at the start, which makes it a prefix test.
    EXPECT_EQ(a.licenseUrl.rfind("https://", 0), 0u) << a.package;
    EXPECT_EQ(a.url.rfind("https://", 0), 0u) << a.package;
  }
  // Equal counts mean that the desktop filter dropped none of the built-in entries.
  EXPECT_EQ(desktopAcknowledgements(acknowledgementList()).size(), acknowledgementList().size());
}

TEST(LegalDocuments, AddressesAndErrors) {
  // The base address may end in a slash or not; the path is joined with a single slash in both
  // cases.
  EXPECT_EQ(legalDocumentUrl("terms_of_service", "https://tavo.cc/"), "https://tavo.cc/legal/terms");
  EXPECT_EQ(legalDocumentUrl("privacy_term", "https://tavo.cc"), "https://tavo.cc/legal/privacy");
  // A document name that is not known gives no address at all.
  EXPECT_EQ(legalDocumentUrl("cookies", "https://tavo.cc"), std::nullopt);
  EXPECT_EQ(legalDocumentUrl("terms_of_service", ""), std::nullopt);
  EXPECT_EQ(legalDocumentErrorText("privacy_term", 404), "TvLegalDocumentException(name: privacy_term, httpStatus: 404)");
  EXPECT_EQ(legalDocumentErrorText("x", std::nullopt), "TvLegalDocumentException(name: x, httpStatus: null)");
}

TEST(LegalDocuments, MarkdownLosesRemoteImagesAndRawHtml) {
  // An image is replaced by its alternative text. Tags and comments are cut out without touching
  // the spaces around them, which is why "a  b" has two, and text between tags stays. A "<"
  // followed by a space is ordinary text, so the comparison in the last case survives, as does the
  // link.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"# Terms\n\nText *em*.", "# Terms\n\nText *em*."},
      {"see ![logo](https://evil.example/x.png) here", "see logo here"},
      {"a <img src=\"https://evil.example/t.gif\"> b", "a  b"},
      {"<script>alert(1)</script>ok", "alert(1)ok"},
      {"x <!-- hidden --> y", "x  y"},
      {"[link](https://tavo.cc) and 3 < 4 > 2", "[link](https://tavo.cc) and 3 < 4 > 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeMarkdown(c.in), c.out) << c.in;
}

// ---- home frame helpers ----

TEST(HomeFrame, HomeViewFromQuery) {
  // The view is chosen in two steps: the parameter names it, or the mode does if the parameter is
  // not a known view, and then the safe and fast flags are applied. The second step also covers
  // the default: in the global mode with safe off, no parameter leads to the fast view.
  struct Case {
    std::string param;
    bool global, safe, fast;
    TvModeView want;
  } cases[] = {
      // Without a view named, the mode's: safe in the global mode, fast otherwise.
      {"", true, true, true, TvModeView::safe},
      {"", false, true, true, TvModeView::fast},
      {"moon", true, true, true, TvModeView::safe},
      {"x", false, true, true, TvModeView::fast},
      // A named view wins over the mode.
      {"safe", false, true, true, TvModeView::safe},
      {"fast", true, true, true, TvModeView::fast},
      // A view whose feature is off gives way to the other.
      {"fast", true, true, false, TvModeView::safe},
      {"fast", false, true, false, TvModeView::safe},
      {"safe", true, false, true, TvModeView::fast},
      {"", true, false, true, TvModeView::fast},
  };
  for (const auto& c : cases)
    EXPECT_EQ(homeViewFromQuery(c.param, c.global, c.safe, c.fast), c.want) << c.param << " " << c.global;
}

}  // namespace
}  // namespace tavo::ui::settings
