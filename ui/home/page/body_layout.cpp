/*
 * Stateless functions turn the window's width, the platform and a few settings into layout
 * choices, measures and text keys for the home body. The size class comes first: bodyLayoutOf
 * derives it itself, while the pane width and header inset take it as an argument.
 */
#include "ui/home/page/body_layout.hpp"

#include <cctype>

#include "ui/home/regions/region_codes.hpp"

namespace tavo::ui::home {

SizeClass sizeClassOf(double width, bool sidebarHidden) {
  // Narrow is tested first, so a hidden sidebar makes a width of 800 wide but leaves 700 narrow.
  if (width < 720) return SizeClass::narrow;
  if (width >= 1040 || sidebarHidden) return SizeClass::wide;
  return SizeClass::standard;
}

BodyLayout bodyLayoutOf(HomePlatform platform, double width, bool sidebarHidden, AppLayout layout) {
  // A narrow desktop window falls through to the app layout tests below.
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

std::string fastModeSubtitleKey(bool international, std::string_view configuredRegion) {
  if (!international) return "smart_mode_apps_only_description";
  std::string r(configuredRegion);
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& ch : r) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return r == "CN" || r == "RU" ? "smart_mode_outside_region_description" : "smart_mode_description";
}

int quickAppColumns(double width) { return width < 450 ? 4 : width < 640 ? 5 : 6; }

}  // namespace tavo::ui::home
