/*
 * Decides, from a VPN snapshot and the page's choices, what the TV home and its region page show
 * and what a pick or the connect button does. The functions hold no state between calls. The
 * chosen view fixes both a lane and a VPN mode; the lane then picks which code and which region
 * list of the snapshot are read. Region page entries are built first, then filtered, then compared
 * with the lane's code for selection and hint. Only the region pick acts on the outside, through
 * its port.
 */
#include "ui/skeins/tv/tv_lanes.hpp"

#include <algorithm>
#include <set>

#include "ui/home/regions/probes.hpp"
#include "ui/settings/home_frame.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::skeins {

namespace regions = home::regions;

TvRegionLane tvLaneOfView(TvModeView view) {
  return view == TvModeView::safe ? TvRegionLane::global : TvRegionLane::foreign;
}

// Must stay paired with tvLaneOfView: a view's lane and mode describe the same choice, so a new
// view needs an entry in both.
VpnMode tvModeOfView(TvModeView view) { return view == TvModeView::safe ? VpnMode::global : VpnMode::advance; }

bool tvIsAutoCode(const std::string& code) {
  const auto c = normaliseCode(code);
  return c == "intelligent" || c == "fastest";
}

TvModeView tvShownView(std::optional<TvModeView> chosen, const std::string& routeView, std::optional<VpnMode> mode,
                       bool safeOffered, bool fastOffered) {
  TvModeView v;
  // The first source that decides wins. An unknown route word falls through to the mode, and an
  // absent mode compares unequal to global, so it gives fast.
  if (chosen) v = *chosen;
  else if (routeView == "safe") v = TvModeView::safe;
  else if (routeView == "fast") v = TvModeView::fast;
  else v = mode == VpnMode::global ? TvModeView::safe : TvModeView::fast;
  if (v == TvModeView::fast && !fastOffered) return TvModeView::safe;
  if (v == TvModeView::safe && !safeOffered) return TvModeView::fast;
  return v;
}

std::string tvLaneCode(const VpnSnapshot& s, TvRegionLane lane, const std::string& app) {
  switch (lane) {
    case TvRegionLane::global: return s.view.globalCode;
    case TvRegionLane::foreign: return s.view.foreignCode;
    case TvRegionLane::app: {
      auto it = s.view.appCodes.find(app);
      return it == s.view.appCodes.end() ? std::string() : it->second;
    }
  }
  return {};
}

std::vector<VpnRegion> tvQuickRegions(const VpnSnapshot& s, TvRegionLane lane) {
  return settings::quickConnectRegions(s.view, s.catalog, lane == TvRegionLane::global);
}

// The braces fill TvSpeedRegion by position, so their order must follow its fields: code,
// fingerprint, hasEndpoint.
TvSpeedRegion tvSpeedRegionOf(const VpnRegion& r) {
  const auto p = regions::proxyRegionOf(r);
  return {r.code, regions::regionFingerprint(p), settings::regionHasEndpoints(r)};
}

// The port is captured by reference for the answer, so it must outlive the connect call. The early
// exits call done before this function returns.
void tvLaneSelect(TvLaneSelectPort& port, const std::string& code, TvRegionLane lane, const std::string& label,
                  const std::string& app, std::function<void(std::optional<RegionSelectResult>)> done) {
  if (!port.signedIn()) {
    port.goLogin();
    return done(std::nullopt);
  }
  const VpnSnapshot& s = port.snapshot();
  // Only letter case is ignored here. "intelligent" and "fastest" therefore count as different
  // selections, although both are automatic codes, and picking one over the other is sent.
  if (lowerAscii(tvLaneCode(s, lane, app)) == lowerAscii(code)) return done(RegionSelectResult::selected);
  if (lane == TvRegionLane::app &&
      std::none_of(s.catalog.apps.begin(), s.catalog.apps.end(), [&](const VpnApp& a) { return a.name == app; }))
    return done(std::nullopt);
  port.connect(lane, code, label, app, [&port, done](RegionSelectResult r) {
    if (r == RegionSelectResult::failed && port.mounted()) port.showSelectFailed();
    done(r);
  });
}

std::optional<std::string> tvHintAfterSelect(const std::string& code) {
  if (tvIsAutoCode(code)) return std::nullopt;
  return std::string("tv_hint_ok_detail");
}

TvConnectStep tvConnectStep(bool signedIn, bool busy, ConnectStatus status, std::optional<VpnMode> mode,
                            TvModeView view) {
  // Busy is tested before sign-in, so a press during running work doesn't open the login page
  // either.
  if (busy) return TvConnectStep::ignore;
  if (!signedIn) return TvConnectStep::login;
  if (status == ConnectStatus::connecting) return TvConnectStep::ignore;
  // Connected with no known mode also leads to switchMode, because an empty mode equals neither
  // view's mode.
  if (status == ConnectStatus::connected)
    return mode == tvModeOfView(view) ? TvConnectStep::disconnect : TvConnectStep::switchMode;
  return TvConnectStep::connect;
}

std::vector<RegionListTile> tvRegionPageEntries(const VpnSnapshot& s, TvRegionLane lane, const std::string& app,
                                                const regions::Translate& tr) {
  std::vector<RegionListTile> regionTiles;
  bool direct = false;
  if (lane == TvRegionLane::app) {
    const VpnApp* entry = nullptr;
    for (const auto& a : s.catalog.apps)
      if (!app.empty() && a.name == app) entry = &a;
    // An empty app name matches no application above, so it ends here too, without even the Auto
    // entry.
    if (!entry) return {};
    direct = entry->flag57;
    // An application's own automatic and direct codes are left out because those entries are added
    // separately below; keeping them would show them twice.
    for (const auto& r : entry->regions)
      if (!tvIsAutoCode(r.code) && normaliseCode(r.code) != "direct") regionTiles.push_back(regions::regionEntryOf(r));
  } else {
    for (const auto& r : lane == TvRegionLane::global ? s.catalog.globalRegions : s.catalog.foreignRegions)
      regionTiles.push_back(regions::regionEntryOf(r));
  }
  // Sorting comes before Auto and Direct are put in front, so neither can be moved by favourites
  // or order.
  regions::sortRegionTiles(regionTiles);
  std::vector<RegionListTile> out;
  auto autoTile = regions::initAutoRegionEntry(std::nullopt, tr);
  autoTile.name.clear();
  autoTile.transName.clear();
  out.push_back(std::move(autoTile));
  if (direct) out.push_back(regions::directRegionEntry(tr));
  for (auto& t : regionTiles) out.push_back(std::move(t));
  return out;
}

std::vector<RegionListTile> tvFilterEntries(const std::vector<RegionListTile>& entries, TvLocationFilter filter,
                                            const std::string& query) {
  std::vector<RegionListTile> out;
  const std::string q = lowerAscii(trimmedText(query));
  for (const auto& e : entries) {
    switch (filter) {
      case TvLocationFilter::all: out.push_back(e); break;
      case TvLocationFilter::favorites:
        if (e.kind == regions::EntryKind::autoEntry || (e.isRegion() && e.isFavorite)) out.push_back(e);
        break;
      case TvLocationFilter::search:
        // Any one field is enough: " JP " is trimmed and lowered to "jp" and finds a region with
        // code "JP". Matches keep the page's order.
        if (q.empty() || lowerAscii(e.code).find(q) != std::string::npos ||
            lowerAscii(e.name).find(q) != std::string::npos || lowerAscii(e.transName).find(q) != std::string::npos)
          out.push_back(e);
        break;
    }
  }
  return out;
}

bool tvCardSelected(const RegionListTile& e, const std::string& laneCode) {
  // Auto goes by the kind of code rather than its own code, so its card is selected for
  // "intelligent" as well as "fastest".
  if (e.kind == regions::EntryKind::autoEntry) return tvIsAutoCode(laneCode);
  return lowerAscii(e.code) == lowerAscii(laneCode);
}

std::string tvCardHintKey(const RegionListTile& e, TvRegionLane lane, bool selected) {
  if (e.isRegion() && lane != TvRegionLane::app) return selected ? "tv_hint_ok_detail" : "tv_hint_hold_detail";
  return selected ? "" : "tv_hint_ok_select";
}

}  // namespace tavo::ui::skeins
