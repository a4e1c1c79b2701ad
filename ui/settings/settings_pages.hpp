#pragma once
// What the settings pages decide without Qt: the rows offered by sign-in and debug tools, the
// SOCKS5 and mesh switches over the host, the address lines, the language label, the about
// page's hidden unlock, the help entries, the acknowledgements, the legal addresses, and the
// small home-frame helpers (quick-connect list, home view).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/home/runtime_monitors.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::settings {

// ---- rows ----

// The sections of the settings page, top to bottom: "language", "vpn", "networkLock", then
// "socks5" and "mesh" with the debug tools, "appsServices", "blockList", "homeDisplay",
// "liveTraffic", "advanced" with the debug tools, "account" when signed in.
std::vector<std::string> settingsPageRows(bool signedIn, bool debugTools);
// The TV settings list's items in order (account, homeDisplay, appsServices, socks5, mesh,
// language, invite, help, about, debug) as offered.
std::vector<std::string> tvSettingsItems(bool signedIn, bool debugTools);
// The current TV item: the wished one when offered, else "account".
std::string tvCurrentItem(const std::string& wished, const std::vector<std::string>& offered);

// ---- SOCKS5 ----

inline constexpr int kSocks5Port = 10800;
// Whether a "socks5.set" answer means the proxy runs or was accepted.
bool socks5ReplyAccepted(const std::string& reply);
struct Socks5Split {
  std::vector<std::string> usable, unusable;
  bool operator==(const Socks5Split&) const = default;
};
Socks5Split splitSocks5Addresses(const home::Socks5State& s);
// "socks5h://[2001:db8::5]:10800" for the card; "192.168.1.20 : 10800" for the TV panel.
std::string socks5AddressText(const std::string& address, bool withScheme);

struct Socks5Deps {
  Ref<VpnSettingsStore> vpn;
  Ref<home::HomeHostChannel> host;
  Hook<void()> invalidateLive;
  Hook<void(const UiNotice&)> postUiEvent;
};
// Stores the switch, then starts (apply) or stops the proxy; done(true) when the wished state
// was reached or requested.
void socks5SetEnabled(const Socks5Deps& d, bool enabled, std::function<void(bool)> done);
void socks5Apply(const Socks5Deps& d, std::function<void(bool)> done);

// ---- mesh ----

// Dotted form of the mesh address, most significant byte first; "" for 0.
std::string meshAddressText(std::int64_t meshIp);
// Stores the switch and starts or stops the mesh through the coordinator.
void meshSetEnabled(VpnSettingsStore& vpn, home::MeshCoordinator& mesh, bool enabled);
// What the mesh card shows below its switch: "" (switch off), "pending", "connecting",
// "ready" or "failed".
std::string meshCardState(bool enabled, bool connected, MeshRuntimeStatus status);

// ---- language ----

struct LanguageChoice {
  std::string locale;  // "" follows the system
  std::string label;
};
// The follow-the-system label, then each offered (locale, name) pair.
std::vector<LanguageChoice> languageChoices(const std::string& followSystemLabel,
                                            const std::vector<std::pair<std::string, std::string>>& offered);
// The TV language row's value: the follow-system label, the chosen locale's name, or "".
std::string languageSettingLabel(bool followSystem, const std::string& chosen,
                                 const std::string& followSystemLabel,
                                 const std::vector<std::pair<std::string, std::string>>& offered);

// A language choice ("" follows the system): under the loading overlay the locale changes,
// then the node regions and the configuration (forced) are loaded again, once each.
struct LanguageSelectDeps {
  Hook<void(bool)> loading;
  Hook<void(const std::string&, std::function<void()> done)> apply;  // done: the language is in use
  Hook<void()> refreshNodeRegions;
  Hook<void()> reloadAppConfig;
};
void selectLanguage(const LanguageSelectDeps& d, const std::string& locale);

// The unavailable-region page's retry: the configuration fetched again under the overlay;
// home once the region is served and the page still shown.
struct RegionRetryDeps {
  Hook<void(bool)> loading;
  Hook<void(std::function<void()> done)> loadAppConfigForced;
  Hook<bool()> isForbidRegion;
  Hook<bool()> pageShown;
  Hook<void()> goHome;
};
void retryRegionCheck(const RegionRetryDeps& d);

// ---- about: the hidden unlock ----

// Three taps of the logo within 5 s of the first open the code prompt. The window starts with
// the first tap and is never extended.
class DebugUnlockCounter {
 public:
  explicit DebugUnlockCounter(home::RuntimeScheduler& scheduler) : scheduler_(scheduler) {}
  ~DebugUnlockCounter();
  DebugUnlockCounter(const DebugUnlockCounter&) = delete;
  DebugUnlockCounter& operator=(const DebugUnlockCounter&) = delete;
  // True when this tap opens the prompt (the count is then back at 0).
  bool tap();
  int count() const { return count_; }
  bool windowRunning() const { return timer_ != 0; }
  // The scheduler went away (its timers with it): nothing is left to cancel.
  void forgetTimer() {
    timer_ = 0;
    count_ = 0;
  }
  static constexpr std::int64_t kWindowMs = 5000;

 private:
  home::RuntimeScheduler& scheduler_;
  home::RuntimeScheduler::TimerId timer_ = 0;
  int count_ = 0;
};
// Whether the entered code is the unlock code whose SHA-256 digest (64 hex digits) the
// configuration holds; compared in constant time. An empty or malformed digest unlocks nothing.
bool debugCodeMatches(const std::string& entered, const std::string& digestHex);

// ---- help ----

struct FaqEntry {
  std::string questionKey, answerKey;
};
std::vector<FaqEntry> faqEntries();

// ---- acknowledgements ----

enum class SupportedPlatform { android, ios, macos, windows, native };
struct Acknowledgement {
  std::string package, license, url, linkText, licenseUrl;
  std::vector<SupportedPlatform> supportedPlatform;
};
const std::vector<Acknowledgement>& acknowledgementList();
// The entries shown on the desktop: those that ship natively or with the desktop family.
std::vector<Acknowledgement> desktopAcknowledgements(const std::vector<Acknowledgement>& all);
const Acknowledgement* findAcknowledgement(const std::vector<Acknowledgement>& all, const std::string& package);
// The map form {package, license, url, link_text, license_url, supported_platform} as text.
std::string toText(const Acknowledgement& a);

// ---- legal documents ----

// "https://site/legal/terms" and "/legal/privacy" for the two documents; none otherwise.
std::optional<std::string> legalDocumentUrl(const std::string& name, const std::string& siteBase);
// The failure text of a TV download.
std::string legalDocumentErrorText(const std::string& name, std::optional<int> httpStatus);
// Markdown made safe to render: raw HTML tags and images are dropped (an image keeps its alt
// text), everything else stays.
std::string sanitizeMarkdown(const std::string& markdown);

// ---- home frame helpers ----

// The home view for a route's "view" parameter ("safe", "fast"; anything else follows the mode:
// safe in the global mode, fast otherwise); a view whose routing feature is off gives way to the
// other. The TV home passes the view chosen in its top bar as the parameter.
TvModeView homeViewFromQuery(const std::string& viewParam, bool globalMode, bool safeFeature, bool fastFeature);

}  // namespace tavo::ui::settings
