#pragma once
// The mode dock of the phone home: the safe tile, the connection tile with the power switch and
// the fast tile, folding while the home sheet rises over it. The collapse c runs from 0 (open)
// to 1 (folded); a value outside is taken at the nearer end.
#include <functional>
#include <string>

#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home {

// a + (b − a) · c
double dockLerp(double a, double b, double c);

struct ModeDockGeometry {
  double switchDiameter = 90.5;  // the power switch and the dock's tile height: 90.5 → 68
  double labelBand = 44.8;       // the dock's room for the captions: 44.8 → 22.4
  double height = 159.3;         // tile height + 8 + label band + 16
  double iconArea = 68;          // a mode tile's icon area, square, holding its circle
  double circle = 52;
  double captionGap = 8;         // between the icon area (or the switch) and the caption area
  double captionHeight = 40.6;   // 40.6 → 16.8, its text at the top centre
  double captionOpacity = 1;     // 1 − c
  double drop = 0;               // every tile moves down by this share of its own height: 0 → 0.05
  bool operator==(const ModeDockGeometry&) const = default;
};
ModeDockGeometry modeDockGeometry(double collapse);

// The tiles' horizontal centres as shares of the dock's width: safe 0.2, connection 0.5, fast
// 0.8; with right-to-left text the safe and fast tiles swap sides.
struct ModeDockCentres {
  double safe = 0.2, connection = 0.5, fast = 0.8;
  bool operator==(const ModeDockCentres&) const = default;
};
ModeDockCentres modeDockCentres(bool rightToLeft);

// The captions of the two mode tiles. With region labels: the safe tile reads "auto" for the
// code "intelligent", else the global lane's route label (with the connect status and the
// selection's name); the fast tile the foreign lane's route label taken as disconnected, the
// code itself as fallback name. Without: the modes' names.
struct ModeDockLabels {
  std::string safe, fast;
  bool operator==(const ModeDockLabels&) const = default;
};
ModeDockLabels modeDockLabels(const VpnSnapshot& s, bool showRegionLabels,
                              const std::function<std::string(const std::string&)>& tr);

}  // namespace tavo::ui::home
