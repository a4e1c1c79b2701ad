/*
 * Reads the app configuration reply into an AppConfig and derives from it what the app does next.
 * parseAppConfig checks the envelope and fills the fields, appConfigToMap writes them out, and
 * applyAppConfigValues stores the ones that routeAfterConfig and others read later from the
 * preferences. So the values must be applied before the route is asked for. A separate group picks
 * the upgrade address for a distribution channel and accepts a download URL from outside only if
 * its host matches known hosts. Two small helpers judge network status and cut the token out of
 * cached text.
 */
#include "ui/shell/app_config.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tavo::ui {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}
// A missing entry and one of another type both give empty text, so an optional field of the wrong
// type does not make the whole configuration fail.
std::string text(const OrderedJson& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a boolean true counts; missing entries, numbers and text give false.
bool flag(const OrderedJson& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}
}  // namespace

// Expects the fields at the map's top level, as apiResponseToMap lays them out. Only the envelope
// entries are mandatory and make it throw; the other fields fall back to empty or false.
AppConfig parseAppConfig(const OrderedJson& map) {
  if (!map.is_object()) throw std::runtime_error("app config is not a map");
  auto id = map.find("id"), name = map.find("name"), status = map.find("http_status"),
       message = map.find("message"), data = map.find("data");
  if (id == map.end() || !id->is_number() || name == map.end() || !name->is_string() ||
      status == map.end() || !status->is_number() || message == map.end() || !message->is_string() ||
      data == map.end() || !data->is_object())
    throw std::runtime_error("app config envelope is missing or has a wrong type");
  AppConfig c;
  c.displayMinimumSupportVersion = text(map, "display_minimum_support_version");
  c.mustUpgradeApp = flag(map, "must_upgrade_app");
  c.currentRegion = text(map, "current_region");
  c.newestVersion = text(map, "newest_version");
  c.canUpgrade = flag(map, "can_upgrade");
  c.usable = flag(map, "usable");
  c.privacyTermUrl = text(map, "privacy_term_url");
  c.termsOfServiceUrl = text(map, "terms_of_service_url");
  c.currentRegionName = text(map, "current_region_name");
  c.currentIp = text(map, "current_ip");
  if (auto ab = map.find("abtest"); ab != map.end() && ab->is_object())
    c.homeBottomMainAreaUiType = trim(text(*ab, "home_bottom_main_area_ui_type"));
  if (auto b = map.find("banner"); b != map.end() && b->is_object())
    c.banner = Notice{text(*b, "title"), text(*b, "content"), text(*b, "url")};
  c.downloadUrl = text(map, "download_url");
  // Three cases are kept apart: no entry leaves routingPresence at its initial value, an object
  // gives value, and null or anything else that is not an object gives explicitNull.
  if (auto rf = map.find("routing_features"); rf != map.end()) {
    if (rf->is_object()) {
      c.routingPresence = VpnRoutingPresence::value;
      c.routingFeatures = {flag(*rf, "safe"), flag(*rf, "fast"), flag(*rf, "international"), flag(*rf, "apps")};
    } else {
      c.routingPresence = VpnRoutingPresence::explicitNull;
    }
  }
  std::optional<std::int64_t> code;
  if (auto cd = map.find("code"); cd != map.end() && cd->is_number()) code = asIntOrNull(*cd);
  // Fills the inherited envelope part and leaves the configuration fields set above alone.
  initApiResponse(c, asIntOrNull(*id).value_or(0), name->get<std::string>(),
                  static_cast<int>(asIntOrNull(*status).value_or(0)), code, message->get<std::string>(),
                  *data);
  return c;
}

// Not the inverse of parseAppConfig: several keys are written in camel case, and id, name,
// http_status and data are absent.
OrderedJson appConfigToMap(const AppConfig& c) {
  OrderedJson j = apiResultHead(c);
  j["displayMinimumSupportVersion"] = c.displayMinimumSupportVersion;
  j["mustUpgradeApp"] = c.mustUpgradeApp;
  j["currentRegion"] = c.currentRegion;
  j["newestVersion"] = c.newestVersion;
  j["canUpgrade"] = c.canUpgrade;
  j["usable"] = c.usable;
  j["privacyTermUrl"] = c.privacyTermUrl;
  j["termsOfServiceUrl"] = c.termsOfServiceUrl;
  j["current_region_name"] = c.currentRegionName;
  j["current_ip"] = c.currentIp;
  j["abtest"] = OrderedJson{{"home_bottom_main_area_ui_type", c.homeBottomMainAreaUiType}};
  if (c.banner) j["banner"] = toMap(*c.banner);
  j["download_url"] = c.downloadUrl;
  // Keeps null distinct from a missing entry, so a reader of this map can still tell the two
  // apart.
  if (c.routingPresence == VpnRoutingPresence::explicitNull) {
    j["routing_features"] = nullptr;
  } else if (c.routingPresence == VpnRoutingPresence::value) {
    const auto& f = c.routingFeatures;
    j["routing_features"] = OrderedJson{{"safe", f.safe}, {"fast", f.fast},
                                        {"international", f.international}, {"apps", f.apps}};
  }
  return j;
}

bool sideloadedChannel(DistributionChannel c) {
  return c == DistributionChannel::androidApk || c == DistributionChannel::macosDmg;
}
// Wider than sideloadedChannel, as it includes the Windows installer. These are the same three
// channels for which downloadPageFor has a page.
bool usesDownloadPage(DistributionChannel c) {
  return c == DistributionChannel::androidApk || c == DistributionChannel::windowsExe ||
         c == DistributionChannel::macosDmg;
}
std::optional<std::string> storeUrlFor(DistributionChannel c) {
  switch (c) {
    case DistributionChannel::appStore: return "https://apps.apple.com/app/tavo/id0000000000";
    case DistributionChannel::googlePlay: return "https://play.google.com/store/apps/details?id=com.tavo.cc";
    case DistributionChannel::amazonAppstore: return "https://www.amazon.com/gp/mas/dl/android?p=com.tavo.cc";
    case DistributionChannel::windowsStore: return "https://apps.microsoft.com/detail/tavo";
    default: return std::nullopt;
  }
}
std::optional<std::string> downloadPageFor(DistributionChannel c) {
  switch (c) {
    case DistributionChannel::androidApk: return "https://tavo.cc/download/android";
    case DistributionChannel::windowsExe: return "https://tavo.cc/download/windows";
    case DistributionChannel::macosDmg: return "https://tavo.cc/download/macos";
    default: return std::nullopt;
  }
}

// Built on first use and then kept. If no API host is configured, the exception is absorbed and
// only the web domain and its subdomains can match.
const TrustedDownloadHosts& defaultTrustedDownloadHosts() {
  static const TrustedDownloadHosts hosts = [] {
    TrustedDownloadHosts h;
    h.webDomain = "tavo.cc";
    try {
      const auto& all = apiHostList();
      // At most the first two configured API hosts are taken; later ones in the list are not
      // accepted for downloads.
      for (std::size_t i = 0; i < all.size() && i < 2; ++i) h.apiHosts.push_back(lower(all[i]));
    } catch (const std::logic_error&) {
    }
    return h;
  }();
  return hosts;
}

// Accepts only an https URL without user information whose host equals an API host, equals the web
// domain or is a subdomain of it. The port may be any digits and is not compared.
bool isTrustedDownloadUrl(const std::optional<std::string>& url, const TrustedDownloadHosts& hosts) {
  if (!url) return false;
  const std::string& u = *url;
  // Refuses spaces, control characters, non-ASCII bytes and backslashes up front, because URL
  // parsers differ in how they treat them and could see another host than the one checked here.
  for (unsigned char ch : u)
    if (ch <= 0x20 || ch >= 0x7f || ch == '\\') return false;
  auto colon = u.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(u[0])))
    return false;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char ch = u[i];
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
  }
  if (lower(u.substr(0, colon)) != "https") return false;
  if (u.compare(colon + 1, 2, "//") != 0) return false;
  const std::size_t authStart = colon + 3;
  // The host part ends at the first slash, question mark or hash, so a known domain that appears
  // only in the path or query does not count.
  std::size_t authEnd = u.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = u.size();
  std::string authority = u.substr(authStart, authEnd - authStart);
  if (authority.find('@') != std::string::npos) return false;  // user information present
  std::string host = authority;
  if (auto p = host.rfind(':'); p != std::string::npos) {
    std::string port = host.substr(p + 1);
    // A bare trailing colon passes, as the empty port has no character to fail on. An IPv6 address
    // such as [::1] is refused, because its last piece "1]" is not all digits.
    if (!std::all_of(port.begin(), port.end(), [](unsigned char ch) { return std::isdigit(ch); }))
      return false;
    host.resize(p);
  }
  host = lower(host);
  if (host.empty()) return false;
  for (const auto& h : hosts.apiHosts)
    if (host == lower(h)) return true;
  const std::string domain = lower(hosts.webDomain);
  if (domain.empty()) return false;
  if (host == domain) return true;
  // The dot is part of the comparison: with tavo.cc, "a.tavo.cc" matches, while "mytavo.cc" ends
  // in "ytavo.cc" and does not. The length test also demands at least one character before the
  // dot.
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size() - 1, std::string::npos, "." + domain) == 0;
}
bool isTrustedDownloadUrl(const std::optional<std::string>& url) {
  return isTrustedDownloadUrl(url, defaultTrustedDownloadHosts());
}

// Store channels ignore the given URL. For download channels a URL that fails the check is
// replaced by the channel's fixed page, so the refusal is not visible to the caller.
std::optional<std::string> upgradeTargetFor(DistributionChannel c, const std::optional<std::string>& url,
                                            const TrustedDownloadHosts& hosts) {
  if (!usesDownloadPage(c)) return storeUrlFor(c);
  if (url) {
    // Trimmed first, since the check refuses whitespace anywhere and would otherwise turn down a
    // good URL with a trailing newline.
    std::string t = trim(*url);
    if (isTrustedDownloadUrl(t, hosts)) return t;
  }
  return downloadPageFor(c);
}
std::optional<std::string> upgradeTargetFor(DistributionChannel c, const std::optional<std::string>& url) {
  return upgradeTargetFor(c, url, defaultTrustedDownloadHosts());
}

// True only when wifi is the sole interface text given and the network is either up or down for
// the one reason that wifi connectivity failed.
bool needsWifiTest(const NetworkStatusInfo& s) {
  if (s.usedInterfaces != "wifi") return false;
  return s.status || s.unsatisfiedReason == "wifi_connectivity_failed";
}

// Returns the second comma-separated field: "a,b,c" has commas at 1 and 3, so one character from
// position 2 gives "b". Text without a comma is returned whole.
std::string tokenFromCache(const std::string& text) {
  auto comma = text.find(',');
  if (comma == std::string::npos) return text;
  auto next = text.find(',', comma + 1);
  return text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
}

}  // namespace tavo::ui

namespace tavo::ui {

// Returns how many values were really written; unchanged ones and failed writes are not counted.
int applyAppConfigValues(const AppConfig& c, KeyValueStore& prefs) {
  const std::string p = "com.tavo.cc/";
  int changed = 0;
  auto setText = [&](const char* name, const std::string& v) {
    // The contains test matters for values equal to the default: an absent key also reads as
    // empty, yet it still has to be written once.
    if (prefs.readOr<std::string>(p + name, "") == v && prefs.contains(p + name)) return;
    if (prefs.write(p + name, v)) ++changed;
  };
  auto setBool = [&](const char* name, bool v) {
    if (prefs.readOr<bool>(p + name, false) == v && prefs.contains(p + name)) return;
    if (prefs.write(p + name, v)) ++changed;
  };
  setText("upgradeDownloadUrl", c.downloadUrl);
  setBool("canUpgrade", c.canUpgrade);
  setText("newestVersion", c.newestVersion);
  setText("minimumVersion", c.displayMinimumSupportVersion);
  // Stored inverted. A reply without "usable" parses as false and is therefore stored as a
  // forbidden region.
  setBool("isForbidRegion", !c.usable);
  setBool("mustUpgrade", c.mustUpgradeApp);
  setText("currentRegionName", c.currentRegionName);
  setText("currentIp", c.currentIp);
  return changed;
}

// A forced upgrade goes before the region block and applies with or without a session. The region
// block spares users who hold a session token. No value means that no redirect is needed.
std::optional<std::string> routeAfterConfig(const KeyValueStore& prefs, bool hasSessionToken) {
  if (prefs.readOr<bool>("com.tavo.cc/mustUpgrade", false)) return std::string("/must_update");
  if (prefs.readOr<bool>("com.tavo.cc/isForbidRegion", false) && !hasSessionToken)
    return std::string("/unavailable_country");
  return std::nullopt;
}

}  // namespace tavo::ui
