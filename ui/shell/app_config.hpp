#pragma once
// Application configuration reply, the upgrade target rules and the small pure pieces of the
// network status handling.
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/api_client.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/prefs.hpp"

namespace tavo::ui {

struct AppConfig : ApiResponse {
  std::string displayMinimumSupportVersion;
  bool mustUpgradeApp = false;
  std::string currentRegion;
  std::string newestVersion;
  bool canUpgrade = false;
  bool usable = false;
  std::string privacyTermUrl;
  std::string termsOfServiceUrl;
  std::string currentRegionName;
  std::string currentIp;
  std::string homeBottomMainAreaUiType;  // from "abtest"
  std::optional<Notice> banner;
  std::string downloadUrl;
  VpnRoutingPresence routingPresence = VpnRoutingPresence::absent;
  RoutingFeatures routingFeatures;  // meaningful when routingPresence is value
};

// Reads the flattened map of apiResponseToMap; throws std::runtime_error on a broken envelope.
AppConfig parseAppConfig(const OrderedJson& map);
OrderedJson appConfigToMap(const AppConfig& c);

inline constexpr DistributionChannel kBuildDistributionChannel = DistributionChannel::macosDmg;
bool sideloadedChannel(DistributionChannel c);
bool usesDownloadPage(DistributionChannel c);
std::optional<std::string> storeUrlFor(DistributionChannel c);
std::optional<std::string> downloadPageFor(DistributionChannel c);

// Hosts a server-supplied download URL may point at: two fixed API hosts and the web domain
// (with its sub-domains).
struct TrustedDownloadHosts {
  std::vector<std::string> apiHosts;
  std::string webDomain;
};
const TrustedDownloadHosts& defaultTrustedDownloadHosts();
bool isTrustedDownloadUrl(const std::optional<std::string>& url, const TrustedDownloadHosts& hosts);
bool isTrustedDownloadUrl(const std::optional<std::string>& url);
std::optional<std::string> upgradeTargetFor(DistributionChannel c, const std::optional<std::string>& url,
                                            const TrustedDownloadHosts& hosts);
std::optional<std::string> upgradeTargetFor(DistributionChannel c, const std::optional<std::string>& url);

bool needsWifiTest(const NetworkStatusInfo& s);
// The session token in the login cache text: the second of its comma-separated parts when
// there are at least two, otherwise the whole text.
std::string tokenFromCache(const std::string& text);

}  // namespace tavo::ui

namespace tavo::ui {
class KeyValueStore;
// Writes the upgrade, region and address values of a successful reply into the preferences,
// each only when it differs from the stored one. Returns how many values changed.
int applyAppConfigValues(const AppConfig& c, KeyValueStore& prefs);
// The route the post-frame check sends the user to, if any.
std::optional<std::string> routeAfterConfig(const KeyValueStore& prefs, bool hasSessionToken);
}  // namespace tavo::ui
