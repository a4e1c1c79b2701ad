#pragma once
// What the region panels do when a region, a node, Auto or a favourite star is picked: the
// order of the VPN commands, what must hold before each, the one failure notice, and the
// entries each panel lists. Every action checks the signed-in user first; signed out, it
// goes to "/login" and changes nothing. Nothing here throws to its caller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/home/regions/selector.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home::regions {

using Lane = OptimizeNodeSelectionScope;

class RegionPickPort {
 public:
  virtual ~RegionPickPort() = default;
  virtual bool signedIn() = 0;
  virtual bool panelShown() = 0;
  virtual void goLocation(const std::string& location) = 0;
  virtual ConnectStatus connectStatus() = 0;
  // The lane's selected region code ("ready" for an application without a route).
  virtual std::string laneCode(Lane lane, const std::string& appId) = 0;
  virtual void selectRegion(Lane lane, const std::string& appId, const std::string& code, const std::string& name,
                            std::function<void(RegionSelectResult)> done) = 0;
  virtual void selectNode(Lane lane, const std::string& appId, const std::string& code, const std::string& node,
                          std::function<void(bool)> done) = 0;
  virtual void clearNode(Lane lane, const std::string& appId, const std::string& code,
                         std::function<void(bool)> done) = 0;
  virtual void setFavoriteRegion(const std::string& code, bool favorite, Lane lane, const std::string& appId) = 0;
  virtual void syncRulesFromHome() = 0;
  virtual void bumpRevision() = 0;
  virtual void requestConnect() = 0;
  virtual void trackSwitchRegion(const std::string& clientValue) = 0;
  virtual void showSelectNodeFailed() = 0;
};

// A pick in the global lane's list: the selected region only asks to connect while
// disconnected; another region is selected (and, disconnected, connected).
void selectGlobalRegion(RegionPickPort& port, const RegionListTile& entry, std::function<void(bool)> done);
// A pick in a lane of the fast mode. The application lane needs the application's id: without
// one nothing is selected (false).
void selectLaneRegion(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                      std::function<void(bool)> done);
// A pick in a region list (the lane's or an application's): the pick of the lane above; a
// selection the service refuses shows the one failure notice while the list is shown.
void pickFromRegionList(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                        std::function<void(bool)> done);
// True when the lane already uses the region; else selects it and answers whether it took.
void connectRegionFromDetail(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                             std::function<void(bool)> done);
// A node row of the node choice sheet; `close` closes the sheet.
void desktopNodePick(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                     const std::string& node, std::function<void()> close);

// The television detail panel of one region.
class TvRegionPanelActions : public std::enable_shared_from_this<TvRegionPanelActions> {
 public:
  TvRegionPanelActions(RegionPickPort& port, TvRegionLane lane, RegionListTile entry,
                       std::function<void(bool)> close)
      : port_(port), lane_(lane), entry_(std::move(entry)), close_(std::move(close)) {}
  void pickNode(const std::string& node);
  void pickAuto();
  void toggleFavorite();
  bool closing() const { return closing_; }
  bool shownFavorite() const { return favoriteOverride_.value_or(entry_.isFavorite); }
  // The region's mark as the store now holds it; the user's mark gives way once the store
  // holds the same.
  void storedFavorite(bool isFavorite);
  void regionCheck(std::function<void(bool)> done);

 private:
  void closeWith(bool result);
  void leaveFor(const std::string& location);
  Lane lane() const;
  RegionPickPort& port_;
  TvRegionLane lane_;
  RegionListTile entry_;
  std::function<void(bool)> close_;
  bool closing_ = false;
  std::optional<bool> favoriteOverride_;
};

// The favourite star of the safe-mode panel and of a lane panel: the mark flips at once, the
// rules sync, the service learns it without being waited for.
void toggleFavorite(RegionPickPort& port, RegionListTile& entry, Lane lane, const std::string& appId);

// The entries of the safe-mode panel: the global lane's regions and the Auto entry, named after
// the node in use while connected in Auto.
std::vector<RegionListTile> safeModeEntries(const VpnSnapshot& s, const Translate& tr);
// The entries of a lane panel: the lane's regions (an application's own list), Direct for the
// local lane and for an application that allows it, and the Auto entry.
std::vector<RegionListTile> laneEntries(const VpnSnapshot& s, Lane lane, const std::string& appId,
                                        bool appAllowsDirect, const Translate& tr);

}  // namespace tavo::ui::home::regions
