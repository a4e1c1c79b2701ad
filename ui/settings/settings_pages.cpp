/*
 * Works out what the settings screens list, label and do, mostly in free functions that take their
 * inputs as arguments and reach the host, the stores and the pages through the hooks passed in.
 * The flows that wait for a host reply or a reload copy their hook struct into the callback, so
 * the caller's struct may be gone by the time the answer comes. Only the tap counter keeps
 * changing state between calls, in the form of a count and a scheduler timer.
 */
#include "ui/settings/settings_pages.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include "ui/shell/logger.hpp"

namespace tavo::ui::settings {

// ---- rows ----

std::vector<std::string> settingsPageRows(bool signedIn, bool debugTools) {
  std::vector<std::string> rows{"language", "vpn", "networkLock"};
  // The order of these inserts is the order on screen. Signed out and without debug tools the page
  // has seven rows; with both it has eleven.
  if (debugTools) rows.insert(rows.end(), {"socks5", "mesh"});
  rows.insert(rows.end(), {"appsServices", "blockList", "homeDisplay", "liveTraffic"});
  if (debugTools) rows.push_back("advanced");
  if (signedIn) rows.push_back("account");
  return rows;
}

std::vector<std::string> tvSettingsItems(bool signedIn, bool debugTools) {
  // "account" is offered even when signed out, unlike on the settings page, and tvCurrentItem
  // relies on that for its fallback.
  std::vector<std::string> items{"account", "homeDisplay", "appsServices"};
  if (debugTools) items.insert(items.end(), {"socks5", "mesh"});
  items.push_back("language");
  if (signedIn) items.push_back("invite");
  items.insert(items.end(), {"help", "about"});
  if (debugTools) items.push_back("debug");
  return items;
}

std::string tvCurrentItem(const std::string& wished, const std::vector<std::string>& offered) {
  // A wished item can drop out of the list, such as "invite" after a sign-out. The fallback itself
  // is not looked up in offered.
  return std::find(offered.begin(), offered.end(), wished) != offered.end() ? wished : "account";
}

// ---- SOCKS5 ----

bool socks5ReplyAccepted(const std::string& r) { return r == "v4v6" || r == "v4" || r == "v6" || r == "pending"; }

Socks5Split splitSocks5Addresses(const home::Socks5State& s) {
  Socks5Split out;
  const bool running = s.runtime == Socks5Runtime::running;
  for (const auto& a : s.addresses) {
    // A colon is enough to tell the families apart, since a dotted IPv4 address has none.
    const bool v6 = a.find(':') != std::string::npos;
    bool usable = true;
    if (running && s.stacks == Socks5Stacks::v4Only) usable = !v6;
    if (running && s.stacks == Socks5Stacks::v6Only) usable = v6;
    (usable ? out.usable : out.unusable).push_back(a);
  }
  return out;
}

std::string socks5AddressText(const std::string& address, bool withScheme) {
  // An IPv6 address needs brackets, or its own colons would run into the one before the port.
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  const std::string port = std::to_string(kSocks5Port);
  // The socks5h scheme makes the client leave host name lookup to the proxy.
  return withScheme ? "socks5h://" + host + ":" + port : host + " : " + port;
}

void socks5Apply(const Socks5Deps& d, std::function<void(bool)> done) {
  d.host->setSocks5(true, [d, done](std::string reply) {
    // The live state is dropped whatever the reply says, and before done runs, so that a caller
    // reading it from done does not get the old one.
    d.invalidateLive();
    if (socks5ReplyAccepted(reply)) {
      if (done) done(true);
      return;
    }
    UiNotice notice;
    notice.key = "socks5_proxy_error";
    notice.category = "tip";
    notice.presentation = "toast";
    d.postUiEvent(notice);
    if (done) done(false);
  });
}

void socks5SetEnabled(const Socks5Deps& d, bool enabled, std::function<void(bool)> done) {
  // The wish is stored before the host answers, and a refused start does not undo it: the caller
  // learns of it through done(false) and the toast.
  d.vpn->setSocks5Enabled(enabled);
  if (enabled) return socks5Apply(d, std::move(done));
  // The reply text to a stop is not examined; the arrival of any answer counts as done.
  d.host->setSocks5(false, [d, done](std::string) {
    d.invalidateLive();
    if (done) done(true);
  });
}

// ---- mesh ----

std::string meshAddressText(std::int64_t meshIp) {
  if (meshIp == 0) return "";
  const auto v = static_cast<std::uint32_t>(meshIp);
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

void meshSetEnabled(VpnSettingsStore& vpn, home::MeshCoordinator& mesh, bool enabled) {
  vpn.setMeshEnabled(enabled);
  mesh.setEnabled(enabled);
}

std::string meshCardState(bool enabled, bool connected, MeshRuntimeStatus status) {
  if (!enabled) return "";
  // The switch and the connection outrank the runtime status, so a leftover "ready" is not shown
  // while disconnected.
  if (!connected) return "pending";
  switch (status) {
    case MeshRuntimeStatus::ready: return "ready";
    case MeshRuntimeStatus::failed: return "failed";
    default: return "connecting";
  }
}

// ---- language ----

std::vector<LanguageChoice> languageChoices(const std::string& followSystemLabel,
                                            const std::vector<std::pair<std::string, std::string>>& offered) {
  // The empty locale is the same value that selectLanguage hands on to mean the system language.
  std::vector<LanguageChoice> out{{"", followSystemLabel}};
  for (const auto& [locale, name] : offered) out.push_back({locale, name});
  return out;
}

std::string languageSettingLabel(bool followSystem, const std::string& chosen, const std::string& followSystemLabel,
                                 const std::vector<std::pair<std::string, std::string>>& offered) {
  if (followSystem) return followSystemLabel;
  for (const auto& [locale, name] : offered)
    if (locale == chosen) return name;
  // Reached when the chosen locale is not among the offered ones.
  return "";
}

void selectLanguage(const LanguageSelectDeps& d, const std::string& locale) {
  d.loading(true);
  // The regions are asked for once the new language is in use: the core names them in it.
  d.apply(locale, [d] {
    // The overlay covers only the language change. Both reloads start after it is lifted, and
    // nothing here waits for them.
    d.loading(false);
    d.refreshNodeRegions();
    d.reloadAppConfig();
  });
}

void retryRegionCheck(const RegionRetryDeps& d) {
  d.loading(true);
  d.loadAppConfigForced([d] {
    d.loading(false);
    // The region is asked for only now, so the answer comes from the configuration just loaded.
    // The page check keeps a late reply from pulling a user home who has already moved elsewhere.
    if (!d.isForbidRegion() && d.pageShown()) d.goHome();
  });
}

// ---- about ----

DebugUnlockCounter::~DebugUnlockCounter() {
  // The timer callback holds a bare this, so it must not fire after destruction. If the scheduler
  // dies first, forgetTimer has to be called before this runs.
  if (timer_ != 0) scheduler_.cancelTimer(timer_);
}

bool DebugUnlockCounter::tap() {
  // Only a tap without a running window starts the timer. Taps at 0, 2 and 4 s unlock; with taps
  // at 0, 3 and 6 s the window ends at 5 s and the last tap counts as the first of a new one.
  if (timer_ == 0) {
    timer_ = scheduler_.startTimer(kWindowMs, false, [this] {
      // The one-shot timer has fired, so its id is cleared; otherwise the next tap would not open
      // a window.
      timer_ = 0;
      count_ = 0;
    });
  }
  ++count_;
  if (count_ <= 2) return false;
  // Without the cancel, the old timer would fire inside a later window and wipe its count.
  scheduler_.cancelTimer(std::exchange(timer_, 0));
  count_ = 0;
  return true;
}

bool debugCodeMatches(const std::string& entered, const std::string& digestHex) {
  // The length check comes first because the loop below reads indexes 0 to 63 without testing
  // them.
  if (digestHex.size() != 64) return false;
  std::array<unsigned char, 32> want{};
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      // Upper-case digits are accepted too. The cast to unsigned char is needed because tolower is
      // undefined for negative char values.
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digestHex[2 * i + k])));
      unsigned nib = 0;
      if (c >= '0' && c <= '9') nib = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') nib = static_cast<unsigned>(c - 'a' + 10);
      else return false;
      // The first digit is the high half of the byte: "4f" becomes 4 * 16 + 15 = 79.
      v = v * 16 + nib;
    }
    want[i] = static_cast<unsigned char>(v);
  }
  std::array<unsigned char, 32> got{};
  unsigned int len = 0;
  // A failed digest call counts as a wrong code, so got is compared only when it was filled
  // completely.
  if (EVP_Digest(entered.data(), entered.size(), got.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return false;
  return CRYPTO_memcmp(got.data(), want.data(), 32) == 0;
}

// ---- help ----

std::vector<FaqEntry> faqEntries() {
  std::vector<FaqEntry> out;
  for (int i = 1; i <= 11; ++i) out.push_back({"faq_question_" + std::to_string(i), "faq_answer_common"});
  return out;
}

// ---- acknowledgements ----

namespace {
using P = SupportedPlatform;
const char* platformName(P p) {
  switch (p) {
    case P::android: return "android";
    case P::ios: return "ios";
    case P::macos: return "macos";
    case P::windows: return "windows";
    default: return "native";
  }
}
}  // namespace

// The list is built on the first call and lives until the program ends, so references to it and
// pointers that findAcknowledgement returns from it stay valid.
const std::vector<Acknowledgement>& acknowledgementList() {
  // The open-source components of tavo-host with App, the core library and the tunnel daemon.
  static const std::vector<Acknowledgement> list{
      {"asio", "BSL-1.0 License", "https://think-async.com/Asio/", "Asynchronous I/O for C++.",
       "https://raw.githubusercontent.com/chriskohlhoff/asio/master/asio/LICENSE_1_0.txt", {P::native}},
      {"brotli", "MIT License", "https://github.com/google/brotli", "Brotli compression.",
       "https://raw.githubusercontent.com/google/brotli/master/LICENSE", {P::native}},
      {"curl", "curl License", "https://curl.se/", "Connectivity checks of the tunnel daemon.",
       "https://raw.githubusercontent.com/curl/curl/master/COPYING", {P::native}},
      {"fmt", "MIT License", "https://github.com/fmtlib/fmt", "Text formatting.",
       "https://raw.githubusercontent.com/fmtlib/fmt/master/LICENSE", {P::native}},
      {"gnutls", "LGPL-2.1 License", "https://www.gnutls.org/", "TLS for QUIC.",
       "https://gitlab.com/gnutls/gnutls/-/raw/master/LICENSE", {P::native}},
      {"icu", "Unicode License", "https://icu.unicode.org/", "Unicode case, patterns and dates.",
       "https://raw.githubusercontent.com/unicode-org/icu/main/LICENSE", {P::native}},
      {"libmnl", "LGPL-2.1 License", "https://netfilter.org/projects/libmnl/", "Netlink messages.",
       "https://git.netfilter.org/libmnl/plain/COPYING", {P::native}},
      {"libplist", "LGPL-2.1 License", "https://github.com/libimobiledevice/libplist", "Property lists.",
       "https://raw.githubusercontent.com/libimobiledevice/libplist/master/COPYING.LESSER", {P::native}},
      {"libsecret", "LGPL-2.1 License", "https://gitlab.gnome.org/GNOME/libsecret", "The desktop's secret store.",
       "https://gitlab.gnome.org/GNOME/libsecret/-/raw/master/COPYING", {P::macos, P::windows}},
      {"msgpack-cxx", "BSL-1.0 License", "https://github.com/msgpack/msgpack-c", "MessagePack values.",
       "https://raw.githubusercontent.com/msgpack/msgpack-c/cpp_master/LICENSE_1_0.txt", {P::native}},
      {"nghttp2", "MIT License", "https://nghttp2.org/", "HTTP/2 carriers and service calls.",
       "https://raw.githubusercontent.com/nghttp2/nghttp2/master/COPYING", {P::native}},
      {"ngtcp2", "MIT License", "https://github.com/ngtcp2/ngtcp2", "QUIC lanes and the mesh.",
       "https://raw.githubusercontent.com/ngtcp2/ngtcp2/main/COPYING", {P::native}},
      {"nlohmann-json", "MIT License", "https://github.com/nlohmann/json", "JSON for Modern C++.",
       "https://raw.githubusercontent.com/nlohmann/json/develop/LICENSE.MIT", {P::native}},
      {"openssl", "Apache License 2.0", "https://www.openssl.org/", "TLS and cryptography.",
       "https://raw.githubusercontent.com/openssl/openssl/master/LICENSE.txt", {P::native}},
      {"qt", "LGPL-3.0 License", "https://www.qt.io/", "The user interface toolkit.",
       "https://code.qt.io/cgit/qt/qtbase.git/plain/LICENSES/LGPL-3.0-only.txt", {P::macos, P::windows}},
      {"re2", "BSD-3-Clause License", "https://github.com/google/re2", "Rule expressions.",
       "https://raw.githubusercontent.com/google/re2/main/LICENSE", {P::native}},
      {"zlib", "zlib License", "https://zlib.net/", "Compression.",
       "https://raw.githubusercontent.com/madler/zlib/master/LICENSE", {P::native}},
  };
  return list;
}

std::vector<Acknowledgement> desktopAcknowledgements(const std::vector<Acknowledgement>& all) {
  std::vector<Acknowledgement> out;
  for (const auto& a : all) {
    const auto& ps = a.supportedPlatform;
    // One condition covers both marks, so an entry carrying native and macos is still added once.
    if (std::find(ps.begin(), ps.end(), P::native) != ps.end() || std::find(ps.begin(), ps.end(), P::macos) != ps.end())
      out.push_back(a);
  }
  return out;
}

// The result points into the vector passed in: do not pass a temporary, and do not keep the
// pointer across a change of the vector.
const Acknowledgement* findAcknowledgement(const std::vector<Acknowledgement>& all, const std::string& package) {
  for (const auto& a : all)
    if (a.package == package) return &a;
  return nullptr;
}

std::string toText(const Acknowledgement& a) {
  std::string platforms;
  for (std::size_t i = 0; i < a.supportedPlatform.size(); ++i)
    platforms += (i ? ", " : "") + std::string(platformName(a.supportedPlatform[i]));
  return "{package: " + a.package + ", license: " + a.license + ", url: " + a.url + ", link_text: " + a.linkText +
         ", license_url: " + a.licenseUrl + ", supported_platform: [" + platforms + "]}";
}

// ---- legal documents ----

std::optional<std::string> legalDocumentUrl(const std::string& name, const std::string& siteBase) {
  std::string base = siteBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  if (name == "terms_of_service") return base + "/legal/terms";
  if (name == "privacy_term") return base + "/legal/privacy";
  return std::nullopt;
}

std::string legalDocumentErrorText(const std::string& name, std::optional<int> httpStatus) {
  return "TvLegalDocumentException(name: " + name + ", httpStatus: " + (httpStatus ? std::to_string(*httpStatus) : "null") +
         ")";
}

std::string sanitizeMarkdown(const std::string& markdown) {
  // Images keep their alt text; raw HTML tags (and comments) are dropped.
  static const std::regex image(R"(!\[([^\]]*)\]\([^)]*\))");
  // A tag needs a letter right after "<" or "</", so "1 < 2" stays as it is. The class [\s\S] lets
  // a comment span several lines, which a plain dot would not.
  static const std::regex tag(R"(<!--[\s\S]*?-->|</?[A-Za-z][^<>]*>)");
  // Images are replaced first, so tags inside an alt text are removed as well: "![<b>x</b>](u)"
  // turns into "<b>x</b>" and then "x". Text between tags is kept.
  return std::regex_replace(std::regex_replace(markdown, image, "$1"), tag, "");
}

// ---- home frame helpers ----

TvModeView homeViewFromQuery(const std::string& viewParam, bool globalMode, bool safeFeature, bool fastFeature) {
  TvModeView view = viewParam == "safe"   ? TvModeView::safe
                    : viewParam == "fast" ? TvModeView::fast
                    : globalMode          ? TvModeView::safe
                                          : TvModeView::fast;
  // Each check returns at once, so a view is swapped at most one time. An empty parameter in the
  // global mode picks safe, and with safeFeature off the result is fast.
  if (view == TvModeView::safe && !safeFeature) return TvModeView::fast;
  if (view == TvModeView::fast && !fastFeature) return TvModeView::safe;
  return view;
}

}  // namespace tavo::ui::settings
