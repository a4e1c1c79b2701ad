#pragma once
// The region pick actions' port on the running App: the signed-in user, the router, the VPN
// snapshot and the bridges' VPN commands. One per panel; `shown` tells whether the panel that
// owns it is still on screen (a pick's later steps check it).
#include <functional>
#include <string>

#include "ui/home/regions/pick_actions.hpp"

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}  // namespace tavo::ui

namespace tavo::ui::home::regions {

class ShellRegionPickPort final : public RegionPickPort {
 public:
  ShellRegionPickPort(AppShell& shell, bridges::AppBridges& bridges, std::function<bool()> shown)
      : shell_(shell), bridges_(bridges), shown_(std::move(shown)) {}

  bool signedIn() override;
  bool panelShown() override { return shown_ && shown_(); }
  void goLocation(const std::string& location) override;
  ConnectStatus connectStatus() override;
  std::string laneCode(Lane lane, const std::string& appId) override;
  void selectRegion(Lane lane, const std::string& appId, const std::string& code, const std::string& name,
                    std::function<void(RegionSelectResult)> done) override;
  void selectNode(Lane lane, const std::string& appId, const std::string& code, const std::string& node,
                  std::function<void(bool)> done) override;
  void clearNode(Lane lane, const std::string& appId, const std::string& code, std::function<void(bool)> done) override;
  void setFavoriteRegion(const std::string& code, bool favorite, Lane lane, const std::string& appId) override;
  void syncRulesFromHome() override;
  void bumpRevision() override;
  void requestConnect() override;
  void trackSwitchRegion(const std::string& clientValue) override;
  void showSelectNodeFailed() override;

 private:
  AppShell& shell_;
  bridges::AppBridges& bridges_;
  std::function<bool()> shown_;
};

}  // namespace tavo::ui::home::regions
