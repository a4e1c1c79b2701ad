/*
 * Carries out region, node, Auto and favourite picks as chains of asynchronous calls on a
 * RegionPickPort, and builds the entry lists of the panels. A typical chain goes from region to
 * node to connecting or closing, and a step starts only when the one before it answered true. The
 * free functions hold the port by reference inside their callbacks, so it must outlive the pending
 * answers. The television panel's callbacks hold weak pointers to the panel and check that it is
 * still shown before they go on.
 */
#include "ui/home/regions/pick_actions.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "ui/settings/vpn_action_utils.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home::regions {

namespace {
std::string displayName(const RegionListTile& e) { return e.transName.empty() ? e.name : e.transName; }

// Selects the entry in the lane; a selection that took moves the revision on.
void selectBumping(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                   std::function<void(bool)> done) {
  port.selectRegion(lane, appId, entry.code, displayName(entry), [&port, done = std::move(done)](RegionSelectResult r) {
    if (r != RegionSelectResult::selected) {
      done(false);
      return;
    }
    port.bumpRevision();
    done(true);
  });
}
}  // namespace

void selectGlobalRegion(RegionPickPort& port, const RegionListTile& entry, std::function<void(bool)> done) {
  if (!port.signedIn()) {
    port.goLocation("/login");
    done(false);
    return;
  }
  // The status is read before the selection, and the answer's callback uses this copy: a pick made
  // while disconnected asks to connect afterwards, whatever the status has become by then.
  const ConnectStatus status = port.connectStatus();
  if (lowerAscii(entry.code) == lowerAscii(port.laneCode(Lane::global, {}))) {
    if (status == ConnectStatus::disconnected) {
      port.requestConnect();
      done(true);
    } else {
      done(false);
    }
    return;
  }
  port.selectRegion(Lane::global, {}, entry.code, displayName(entry),
                    [&port, status, code = entry.code, done = std::move(done)](RegionSelectResult r) {
                      if (r != RegionSelectResult::selected) {
                        done(false);
                        return;
                      }
                      port.bumpRevision();
                      if (status == ConnectStatus::disconnected) port.requestConnect();
                      // Reported only once the selection took, while selectLaneRegion reports
                      // before it asks.
                      port.trackSwitchRegion("global-" + code);
                      done(true);
                    });
}

void selectLaneRegion(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                      std::function<void(bool)> done) {
  // The lane's own region again does nothing, signed in or not.
  const bool withApp = lane != Lane::app || !appId.empty();
  if (withApp && normaliseCode(entry.code) == normaliseCode(port.laneCode(lane, appId))) {
    done(false);
    return;
  }
  if (!port.signedIn()) {
    port.goLocation("/login");
    done(false);
    return;
  }
  if (!withApp) {
    // An application's route needs the application; it never falls into another lane.
    logWarn("[Home] region pick for an application lane without an application");
    done(false);
    return;
  }
  // The switch is reported as it is asked for; an application's code goes in lower case.
  std::string value = entry.code;
  // Goes through unsigned char because tolower is undefined for negative values, which a plain
  // char can hold. An application pick of "HK" is reported as "app-hk", a local one as "local-HK";
  // the selection itself still gets entry.code unchanged.
  if (lane == Lane::app)
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char ch) { return std::tolower(ch); });
  port.trackSwitchRegion((lane == Lane::local ? "local-" : lane == Lane::app ? "app-" : "foreign-") + value);
  selectBumping(port, lane, appId, entry, std::move(done));
}

namespace {
// The port of a list pick: a refused selection shows the failure notice while the list is shown.
class RefusalNoticePort final : public RegionPickPort {
 public:
  explicit RefusalNoticePort(RegionPickPort& port) : p_(port) {}
  bool signedIn() override { return p_.signedIn(); }
  bool panelShown() override { return p_.panelShown(); }
  void goLocation(const std::string& location) override { p_.goLocation(location); }
  ConnectStatus connectStatus() override { return p_.connectStatus(); }
  std::string laneCode(Lane lane, const std::string& appId) override { return p_.laneCode(lane, appId); }
  void selectRegion(Lane lane, const std::string& appId, const std::string& code, const std::string& name,
                    std::function<void(RegionSelectResult)> done) override {
    // The callback uses this object, so the wrapper must stay alive until the answer;
    // pickFromRegionList sees to that through its finish callback.
    p_.selectRegion(lane, appId, code, name, [this, done = std::move(done)](RegionSelectResult r) {
      // Only failed brings the notice; other unsuccessful results pass on silently. It comes
      // before done, because the caller's done could change what is shown.
      if (r == RegionSelectResult::failed && p_.panelShown()) p_.showSelectNodeFailed();
      done(r);
    });
  }
  void selectNode(Lane lane, const std::string& appId, const std::string& code, const std::string& node,
                  std::function<void(bool)> done) override {
    p_.selectNode(lane, appId, code, node, std::move(done));
  }
  void clearNode(Lane lane, const std::string& appId, const std::string& code, std::function<void(bool)> done) override {
    p_.clearNode(lane, appId, code, std::move(done));
  }
  void setFavoriteRegion(const std::string& code, bool favorite, Lane lane, const std::string& appId) override {
    p_.setFavoriteRegion(code, favorite, lane, appId);
  }
  void syncRulesFromHome() override { p_.syncRulesFromHome(); }
  void bumpRevision() override { p_.bumpRevision(); }
  void requestConnect() override { p_.requestConnect(); }
  void trackSwitchRegion(const std::string& clientValue) override { p_.trackSwitchRegion(clientValue); }
  void showSelectNodeFailed() override { p_.showSelectNodeFailed(); }

 private:
  RegionPickPort& p_;
};
}  // namespace

void pickFromRegionList(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                        std::function<void(bool)> done) {
  // The pick's later steps use the port: it lives until the pick answers.
  auto noticing = std::make_shared<RefusalNoticePort>(port);
  auto finish = [noticing, done = std::move(done)](bool took) { done(took); };
  if (lane == Lane::global) selectGlobalRegion(*noticing, entry, std::move(finish));
  else selectLaneRegion(*noticing, lane, appId, entry, std::move(finish));
}

void connectRegionFromDetail(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                             std::function<void(bool)> done) {
  // Answers true where selectLaneRegion answers false for the same region, because here the caller
  // wants to go on to a node. The comparison comes before the test for an empty appId, so a
  // matching code is accepted without one.
  if (normaliseCode(port.laneCode(lane, appId)) == normaliseCode(entry.code)) {
    done(true);
    return;
  }
  if (lane == Lane::app && appId.empty()) {
    done(false);
    return;
  }
  selectBumping(port, lane, appId, entry, std::move(done));
}

void desktopNodePick(RegionPickPort& port, Lane lane, const std::string& appId, const RegionListTile& entry,
                     const std::string& node, std::function<void()> close) {
  if (!port.signedIn()) {
    close();
    port.goLocation("/login");
    return;
  }
  // Read before the region is selected, so the decision to connect rests on the state at the
  // click. The request itself waits until the node took as well; sooner, the connection would
  // start before the node was chosen.
  const bool wasDisconnected = port.connectStatus() == ConnectStatus::disconnected;
  connectRegionFromDetail(
      port, lane, appId, entry,
      [&port, lane, appId, code = entry.code, node, wasDisconnected, close = std::move(close)](bool ok) mutable {
        // A hidden sheet ends the chain here without a notice, even if the region selection took;
        // that selection isn't undone.
        if (!port.panelShown() || !ok) {
          if (!ok && port.panelShown()) port.showSelectNodeFailed();
          return;
        }
        port.selectNode(lane, appId, code, node, [&port, wasDisconnected, close = std::move(close)](bool picked) {
          if (!port.panelShown()) return;
          if (!picked) {
            port.showSelectNodeFailed();
            return;
          }
          if (wasDisconnected) port.requestConnect();
          close();
        });
      });
}

// ---- television detail panel ----

Lane TvRegionPanelActions::lane() const {
  switch (lane_) {
    case TvRegionLane::global: return Lane::global;
    case TvRegionLane::foreign: return Lane::foreign;
    case TvRegionLane::app: return Lane::app;
  }
  return Lane::foreign;
}

void TvRegionPanelActions::closeWith(bool result) {
  // closing_ is set before the callback runs, so a call that comes back in from close_ returns at
  // this guard. A panel that isn't shown is left alone and keeps closing_ false.
  if (closing_ || !port_.panelShown()) return;
  closing_ = true;
  if (close_) close_(result);
}

void TvRegionPanelActions::leaveFor(const std::string& location) {
  settings::goToRoute({[this] { return port_.panelShown(); }, [this] { closeWith(false); },
                       [this](const std::string& l) { port_.goLocation(l); }},
                      location);
}

void TvRegionPanelActions::regionCheck(std::function<void(bool)> done) {
  const std::string selected =
      lane_ == TvRegionLane::global ? port_.laneCode(Lane::global, {})
      : lane_ == TvRegionLane::foreign ? port_.laneCode(Lane::foreign, {})
                                      : std::string();
  if (normaliseCode(selected) == normaliseCode(entry_.code)) {
    done(true);
    return;
  }
  const Lane target = lane_ == TvRegionLane::global ? Lane::global : Lane::foreign;
  // The panel must be owned by a shared_ptr, or this weak pointer is empty and the later steps
  // stop silently. A pending selection doesn't keep the panel alive; done is still called after
  // the panel has gone, but without the notice.
  std::weak_ptr<TvRegionPanelActions> weak = weak_from_this();
  port_.selectRegion(target, {}, entry_.code, entry_.transName, [weak, done = std::move(done)](RegionSelectResult r) {
    auto self = weak.lock();
    if (r == RegionSelectResult::failed && self && self->port_.panelShown()) self->port_.showSelectNodeFailed();
    done(r == RegionSelectResult::selected);
  });
}

void TvRegionPanelActions::pickNode(const std::string& node) {
  if (closing_) return;
  if (!port_.signedIn()) {
    leaveFor("/login");
    return;
  }
  std::weak_ptr<TvRegionPanelActions> weak = weak_from_this();
  regionCheck([weak, node](bool ok) {
    auto self = weak.lock();
    // No notice here when ok is false: regionCheck has already shown it for a failed selection.
    if (!self || !self->port_.panelShown() || !ok) return;
    self->port_.selectNode(self->lane(), {}, self->entry_.code, node, [weak](bool picked) {
      auto self = weak.lock();
      if (!self || !self->port_.panelShown()) return;
      if (picked) self->closeWith(true);
      else self->port_.showSelectNodeFailed();
    });
  });
}

void TvRegionPanelActions::pickAuto() {
  if (closing_) return;
  if (!port_.signedIn()) {
    leaveFor("/login");
    return;
  }
  std::weak_ptr<TvRegionPanelActions> weak = weak_from_this();
  // The node choice is cleared before the region is checked, so a refused clearing leaves the
  // region selection untouched. If the clearing took and the region then fails, the panel stays
  // open.
  port_.clearNode(lane(), {}, entry_.code, [weak](bool cleared) {
    auto self = weak.lock();
    if (!self || !self->port_.panelShown()) return;
    if (!cleared) {
      self->port_.showSelectNodeFailed();
      return;
    }
    self->regionCheck([weak](bool ok) {
      auto self = weak.lock();
      if (self && ok && self->port_.panelShown()) self->closeWith(true);
    });
  });
}

void TvRegionPanelActions::toggleFavorite() {
  if (closing_) return;
  if (!port_.signedIn()) {
    leaveFor("/login");
    return;
  }
  // The new mark is the opposite of what is shown, not of what is stored. From a stored false, two
  // quick presses give true and then false even if the store hasn't answered between them.
  const bool mark = !shownFavorite();
  favoriteOverride_ = mark;
  port_.setFavoriteRegion(entry_.code, mark, lane(), {});
}

void TvRegionPanelActions::storedFavorite(bool isFavorite) {
  entry_.isFavorite = isFavorite;
  // With an override of true, a stored false leaves the star on, and a later stored true removes
  // the override. An empty override equals neither value, so there is nothing to remove then.
  if (favoriteOverride_ == isFavorite) favoriteOverride_.reset();
}

void toggleFavorite(RegionPickPort& port, RegionListTile& entry, Lane lane, const std::string& appId) {
  if (!port.signedIn()) {
    port.goLocation("/login");
    return;
  }
  entry.isFavorite = !entry.isFavorite;
  port.syncRulesFromHome();
  port.setFavoriteRegion(entry.code, entry.isFavorite, lane, lane == Lane::app ? appId : std::string());
}

// ---- entries ----

std::vector<RegionListTile> safeModeEntries(const VpnSnapshot& s, const Translate& tr) {
  std::vector<RegionListTile> out;
  for (const auto& r : s.catalog.globalRegions) out.push_back(regionEntryOf(r));
  std::optional<std::string> autoName;
  if (lowerAscii(s.view.globalCode) == "intelligent" && s.connect.status == ConnectStatus::connected)
    autoName = s.view.globalName;
  out.push_back(initAutoRegionEntry(autoName, tr));
  return out;
}

std::vector<RegionListTile> laneEntries(const VpnSnapshot& s, Lane lane, const std::string& appId,
                                        bool appAllowsDirect, const Translate& tr) {
  std::vector<RegionListTile> out;
  const VpnApp* app = nullptr;
  if (lane == Lane::app && !appId.empty()) {
    // The loop doesn't stop at a match, so of two applications with the same name the last is
    // used.
    for (const auto& a : s.catalog.apps)
      if (a.name == appId) app = &a;
  }
  // In the application lane an empty id or an application that isn't found falls back to the
  // foreign regions; the list then gets no Direct entry, whatever appAllowsDirect says.
  const auto& source = app ? app->regions
                           : (lane == Lane::local ? s.catalog.localRegions : s.catalog.foreignRegions);
  for (const auto& r : source) out.push_back(regionEntryOf(r));
  if (lane == Lane::local || (app && appAllowsDirect)) out.push_back(directRegionEntry(tr));
  out.push_back(initAutoRegionEntry(std::nullopt, tr));
  return out;
}

}  // namespace tavo::ui::home::regions
