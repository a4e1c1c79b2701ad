#pragma once
// The route of one application of the user's list as every list, panel and feedback text of
// per-application routing shows it: a summary of the VPN settings, then a full or compact
// label.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::skeins {

using Translate = std::function<std::string(const std::string& key)>;

// What the label is made of, read from the VPN settings for one application.
struct AppRouteInputs {
  std::string code;                            // the selected route code as stored
  std::string regionName;                      // the stored name of the selected region
  std::string autoNode;                        // the application's automatic node code
  std::optional<std::string> autoNodeDisplay;  // "prefix・node name"
  std::vector<VpnRegion> regions;              // the application's own region list
  bool live = false;  // connected, advance mode, the apps feature on, learning not stopped
};
AppRouteInputs appRouteInputs(const VpnSnapshot& s, const std::string& app);

struct AppRouteSummary {
  enum Kind { unassigned, direct, autoNode, fastest, region } kind = unassigned;
  std::optional<std::string> node, nodeRegion;  // auto and fastest
  std::string regionName;                       // region
  std::optional<std::string> shortCode;         // region
  bool operator==(const AppRouteSummary&) const = default;
};
AppRouteSummary appRouteSummary(const AppRouteInputs& in);

// The application's route choice and the name it carries: the automatic node's name (when it is
// known) for automatic routes, the region's name for a region; direct carries none. None while
// the application has no route.
struct AppRouteChoice {
  HomeAppRouteChoice choice = HomeAppRouteChoice::auto_;
  std::optional<std::string> name;
  bool operator==(const AppRouteChoice&) const = default;
};
std::optional<AppRouteChoice> appRouteChoiceOf(const AppRouteSummary& s);

// Lists use the compact label; the route panel, feedback and confirmation texts the full one.
std::string appRouteLabel(const Translate& tr, const AppRouteSummary& s, bool compact = false);

// The two leading ASCII letters in upper case when the trimmed text ends after them or goes
// on with a digit, "_" or "-": us gives US, jp-2 JP; usa and u1 give none.
std::optional<std::string> shortRegionCode(std::string_view text);

}  // namespace tavo::ui::skeins
