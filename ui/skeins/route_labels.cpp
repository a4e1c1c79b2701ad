/*
 * Turns the VPN settings of one application into the text that shows its route, in steps: the
 * inputs are read from the snapshot, reduced to a summary of one kind, and the summary becomes a
 * label or a route choice. The later steps use only the summary, so all fallbacks for missing
 * names are settled there. No state is kept between calls.
 */
#include "ui/skeins/route_labels.hpp"

#include "ui/home/regions/region_codes.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::skeins {

namespace {

std::string upperAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Looks up without inserting; a missing key reads as an empty string, which later counts as
// unassigned or unknown.
template <class M>
std::string valueOr(const M& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

AppRouteInputs appRouteInputs(const VpnSnapshot& s, const std::string& app) {
  AppRouteInputs in;
  in.code = valueOr(s.view.appCodes, app);
  in.regionName = valueOr(s.view.appNames, app);
  in.autoNode = valueOr(s.view.appAutoCodes, app);
  if (auto it = s.autoNode.appAuto.find(app); it != s.autoNode.appAuto.end()) in.autoNodeDisplay = it->second;
  for (const auto& a : s.catalog.apps)
    if (a.name == app) in.regions = a.regions;
  // A mode that is not set counts as advance. Unless all four conditions hold, the automatic node
  // is not shown, though its code may still be stored.
  in.live = s.connect.status == ConnectStatus::connected && s.view.mode.value_or(VpnMode::advance) == VpnMode::advance &&
            s.routing.effective.apps && s.view.appLearnMode != AppLearnMode::stopped;
  return in;
}

std::optional<std::string> shortRegionCode(std::string_view text) {
  const std::string t = trimmedText(text);
  auto prefix = home::regions::regionFlagPrefix(t);
  if (!prefix) return std::nullopt;
  return upperAscii(*prefix);
}

// The node is worked out first but used only by the two automatic kinds. With the code
// "intelligent", autoNode "jp-2" and the display "JP・Tokyo 3", a live route gets node "Tokyo 3"
// and nodeRegion "JP".
AppRouteSummary appRouteSummary(const AppRouteInputs& in) {
  AppRouteSummary s;
  const std::string code = normaliseCode(in.code);
  std::optional<std::string> node, nodeRegion;
  if (in.live && !normaliseCode(in.autoNode).empty() && in.autoNodeDisplay) {
    static constexpr std::string_view kSep = "\u30FB";  // ・
    const auto at = in.autoNodeDisplay->find(kSep);
    if (at != std::string::npos) {
      // The separator takes three bytes in UTF-8, so its size, not 1, is skipped. An empty name
      // after it leaves the node unset.
      std::string name = trimmedText(std::string_view(*in.autoNodeDisplay).substr(at + kSep.size()));
      if (!name.empty()) {
        node = std::move(name);
        nodeRegion = shortRegionCode(in.autoNode);
      }
    }
  }
  if (code.empty() || code == "ready") {
    s.kind = AppRouteSummary::unassigned;
  } else if (code == "direct") {
    s.kind = AppRouteSummary::direct;
  } else if (code == "intelligent" || code == "fastest") {
    s.kind = code == "intelligent" ? AppRouteSummary::autoNode : AppRouteSummary::fastest;
    s.node = std::move(node);
    s.nodeRegion = std::move(nodeRegion);
  } else {
    s.kind = AppRouteSummary::region;
    bool found = false;
    for (const auto& r : in.regions) {
      // The list's code is lowered for the comparison only; the first match wins.
      if (lowerAscii(r.code) != code) continue;
      s.regionName = r.transName.empty() ? r.name : r.transName;
      found = true;
      break;
    }
    // A region no longer in the application's list falls back to the stored name, then to the code
    // in upper case, so "us" without a name shows as "US".
    if (!found) {
      const std::string stored = trimmedText(in.regionName);
      s.regionName = stored.empty() ? upperAscii(code) : stored;
    }
    // Stays empty for a code that has no two-letter prefix; the compact label then shows the full
    // name.
    s.shortCode = shortRegionCode(code);
  }
  return s;
}

std::optional<AppRouteChoice> appRouteChoiceOf(const AppRouteSummary& s) {
  switch (s.kind) {
    // Both automatic kinds become the same choice, so the difference between them is lost here.
    // The name is empty while no node is known.
    case AppRouteSummary::autoNode:
    case AppRouteSummary::fastest: return AppRouteChoice{HomeAppRouteChoice::auto_, s.node};
    case AppRouteSummary::direct: return AppRouteChoice{HomeAppRouteChoice::direct, std::nullopt};
    case AppRouteSummary::region: return AppRouteChoice{HomeAppRouteChoice::region, s.regionName};
    case AppRouteSummary::unassigned: break;
  }
  return std::nullopt;
}

// For node "Tokyo 3" in JP the full label is the translated "auto" with " · Tokyo 3", the compact
// one with " · JP". Without a translator the keys themselves are shown.
std::string appRouteLabel(const Translate& tr, const AppRouteSummary& s, bool compact) {
  const auto text = [&](const char* key) { return tr ? tr(key) : std::string(key); };
  switch (s.kind) {
    case AppRouteSummary::region:
      return compact && s.shortCode ? *s.shortCode : s.regionName;
    case AppRouteSummary::fastest:
    case AppRouteSummary::autoNode: {
      std::string label = text(s.kind == AppRouteSummary::fastest ? "fastest" : "auto");
      // A node whose code gives no region keeps its name even in the compact label.
      const auto& detail = compact && s.nodeRegion ? s.nodeRegion : s.node;
      if (detail) label += " \u00B7 " + *detail;
      return label;
    }
    case AppRouteSummary::direct:
      return text("direct");
    case AppRouteSummary::unassigned:
      break;
  }
  return text("home_app_location_unassigned");
}

}  // namespace tavo::ui::skeins
