#pragma once
// How the home body is arranged for the window: the desktop's two panes and their widths, the
// landscape panes, or the sheet; and what the quick-connect grid of the sheet holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home {

enum class HomePlatform { mobile, desktop, tv };
enum class SizeClass { narrow, standard, wide };
enum class AppLayout { phone, tabletPortrait, tabletLandscape, splitLandscape };
enum class BodyLayout { desktopSide, landscape, sheet };

// narrow below 720, wide from 1040 (from 720 with the sidebar hidden).
SizeClass sizeClassOf(double width, bool sidebarHidden);
BodyLayout bodyLayoutOf(HomePlatform platform, double width, bool sidebarHidden, AppLayout layout);
// The desktop's left pane: 340 standard, 380 wide, 10 more on macOS.
double desktopLeftPaneWidth(SizeClass size, bool macOS);
// Top inset of the left pane's header above the safe area.
double desktopHeaderTop(SizeClass size, bool macOS, bool sidebarHidden);

// The right pane's title key in the desktop layout; none for a fast mode that lists
// applications or both pages.
std::optional<std::string> modePanelTitleKey(VpnMode mode, const RoutingFeatures& f);

// The subtitle keys of the mode menu: the safe mode's, and the fast mode's by the international
// lane and the region of the application configuration ("CN" and "RU" read the outside-region
// description).
inline constexpr const char* kSafeModeSubtitleKey = "global_mode_tip_content";
std::string fastModeSubtitleKey(bool international, std::string_view configuredRegion);
// Columns of the application grid: 4 below 450, 5 below 640, else 6.
int quickAppColumns(double width);

}  // namespace tavo::ui::home
