#pragma once
// The TV layout's lanes without a view: which view the TV home shows and the lane and VPN mode
// it works on, the lane's quick regions, the connect card's action, a region picked for a lane
// (nothing sent for the lane's own selection), the row hint after a pick, and the entries,
// filters and texts of the TV region page ("/node_select").
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/home/regions/selector.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/tv/tv_lane_speed.hpp"

namespace tavo::ui::skeins {

using home::regions::RegionListTile;

inline constexpr std::size_t kTvQuickRegions = 8;
inline constexpr std::size_t kTvQuickApps = 7;

TvRegionLane tvLaneOfView(TvModeView view);  // safe: global, fast: foreign
VpnMode tvModeOfView(TvModeView view);       // safe: global, fast: advance

// "intelligent" or "fastest", without regard to case and surrounding blanks.
bool tvIsAutoCode(const std::string& code);

// The view shown: the one chosen in the top bar, else the route's "view" ("safe", "fast"),
// else the VPN mode's; a view not offered gives way to the other.
TvModeView tvShownView(std::optional<TvModeView> chosen, const std::string& routeView, std::optional<VpnMode> mode,
                       bool safeOffered, bool fastOffered);

// The lane's selected code: global and foreign from the VPN view, an application's own route
// ("" when it has none).
std::string tvLaneCode(const VpnSnapshot& s, TvRegionLane lane, const std::string& app = {});

// The regions of the global (global lane) or foreign list taken in the order of the lane's
// quick codes (compared lower-cased; codes without a region and repeats left out), at most
// kTvQuickRegions: the home frame's quick-connect list.
std::vector<VpnRegion> tvQuickRegions(const VpnSnapshot& s, TvRegionLane lane);

// A region as the lane speed test sees it.
TvSpeedRegion tvSpeedRegionOf(const VpnRegion& r);

// ---- a region picked for a lane ----

class TvLaneSelectPort {
 public:
  virtual ~TvLaneSelectPort() = default;
  virtual bool signedIn() = 0;
  virtual void goLogin() = 0;
  virtual bool mounted() = 0;
  virtual const VpnSnapshot& snapshot() = 0;
  // Selects and connects: connectGlobal, connectForeign or connectApp.
  virtual void connect(TvRegionLane lane, const std::string& code, const std::string& label, const std::string& app,
                       std::function<void(RegionSelectResult)> done) = 0;
  virtual void showSelectFailed() = 0;
};

// Signed out: "/login" and none. The lane's own selection: selected, nothing sent. The app
// lane with an application not in the user's list: none, nothing sent. Otherwise the core's
// answer; a failure shows its notice while the page is still there.
void tvLaneSelect(TvLaneSelectPort& port, const std::string& code, TvRegionLane lane, const std::string& label,
                  const std::string& app, std::function<void(std::optional<RegionSelectResult>)> done);

// The row hint after a pick that took: "tv_hint_ok_detail", none for an automatic code.
std::optional<std::string> tvHintAfterSelect(const std::string& code);

// ---- the connect card ----

enum class TvConnectStep { ignore, login, disconnect, switchMode, connect };
// What the connect card's button does now: nothing while busy or connecting; signed out the
// sign-in page; connected in the view's mode a disconnect, in the other mode a mode switch;
// disconnected a connect in the view.
TvConnectStep tvConnectStep(bool signedIn, bool busy, ConnectStatus status, std::optional<VpnMode> mode,
                            TvModeView view);

// ---- the TV region page ----

enum class TvLocationFilter { search, favorites, all };

// The page's entries: Auto, Direct for an application that allows it, then the lane's regions
// (an application's own ones) favourites first, then by order, then by name. An application
// that is not in the user's list gives none.
std::vector<RegionListTile> tvRegionPageEntries(const VpnSnapshot& s, TvRegionLane lane, const std::string& app,
                                                const home::regions::Translate& tr);
// all: every entry; favourites: Auto and the favourite regions; search: the entries whose code,
// name or display name holds the trimmed, lower-cased text (every entry for a blank text).
std::vector<RegionListTile> tvFilterEntries(const std::vector<RegionListTile>& entries, TvLocationFilter filter,
                                            const std::string& query);
// A card is selected when it is Auto and the code is automatic, or its code is the code.
bool tvCardSelected(const RegionListTile& e, const std::string& laneCode);
// The hint at a focused card's bottom edge ("" for none).
std::string tvCardHintKey(const RegionListTile& e, TvRegionLane lane, bool selected);

}  // namespace tavo::ui::skeins
