#include "ui/home/page/body_layout.hpp"

#include "ui/home/regions/region_codes.hpp"

namespace tavo::ui::home {

SizeClass sizeClassOf(double width, bool sidebarHidden) {
  if (width < 720) return SizeClass::narrow;
  if (width >= 1040 || sidebarHidden) return SizeClass::wide;
  return SizeClass::standard;
}

BodyLayout bodyLayoutOf(HomePlatform platform, double width, bool sidebarHidden, AppLayout layout) {
  if (platform == HomePlatform::desktop && sizeClassOf(width, sidebarHidden) != SizeClass::narrow)
    return BodyLayout::desktopSide;
  if (layout == AppLayout::tabletLandscape || layout == AppLayout::splitLandscape) return BodyLayout::landscape;
  return BodyLayout::sheet;
}

double desktopLeftPaneWidth(SizeClass size, bool macOS) {
  return (size == SizeClass::wide ? 380.0 : 340.0) + (macOS ? 10.0 : 0.0);
}

double desktopHeaderTop(SizeClass size, bool macOS, bool sidebarHidden) {
  return macOS && size == SizeClass::wide && sidebarHidden ? 40.0 : 14.0;
}

std::optional<std::string> modePanelTitleKey(VpnMode mode, const RoutingFeatures& f) {
  if (mode == VpnMode::global) return "home_app_location";
  if (f.international && !f.apps) return "advance_foreign_title";
  return std::nullopt;
}

std::vector<QuickRegionItem> buildQuickRegionItems(const VpnSnapshot& s, bool autoSelected,
                                                   const std::string& quickConnectText) {
  const bool global = s.view.mode == VpnMode::global;
  const auto& regions = global ? s.catalog.globalRegions : s.catalog.foreignRegions;
  const auto& quick = global ? s.view.globalShortcutCodes : s.view.foreignShortcutCodes;
  const std::string current = lowerAscii(global ? s.view.globalCode : s.view.foreignCode);
  const bool connected = s.connect.status == ConnectStatus::connected;
  const bool showAuto = regions::isAutoCode(current) || !regions.empty();
  std::vector<QuickRegionItem> out;
  if (showAuto) out.push_back({"intelligent", quickConnectText, autoSelected, connected});
  const std::size_t limit = showAuto ? 5 : 6;
  std::size_t taken = 0;
  for (const auto& code : quick) {
    if (taken == limit) break;
    for (const auto& r : regions) {
      if (r.code != code) continue;
      out.push_back({r.code, r.transName.empty() ? r.name : r.transName, lowerAscii(r.code) == current,
                     connected});
      ++taken;
      break;
    }
  }
  return out;
}

int quickAppColumns(double width) { return width < 450 ? 4 : width < 640 ? 5 : 6; }

}  // namespace tavo::ui::home
