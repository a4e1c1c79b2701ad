#pragma once
// The floating panel in which the user switches between the safe (global) and the fast
// (advance) mode, opened by the home's mode button: where it stands for the button's anchor
// and the screen width, in the button's chosen style, and the one answer it gives.
#include <optional>
#include <string>

namespace tavo::ui::home {

enum class ModePopupStyle { floating, opaque };

struct ModePopupPlacement {
  double width = 0, left = 0, top = 0;
  bool operator==(const ModePopupPlacement&) const = default;
};

// Floating: at most 300 wide with 16 on each side, its top 24 below the anchor's vertical
// centre. Opaque: at most 400 wide with 12 on each side, its top 6 below the anchor's bottom.
// anchorY is the anchor's vertical centre (floating) or its bottom (opaque).
ModePopupPlacement modePopupPlacement(ModePopupStyle style, double screenWidth, double anchorX, double anchorY);

// One opening of the panel: the first selection closes it with that mode; later selections
// (a double tap before the panel is gone) are ignored. A dismissal answers nothing.
class ModePopupChoice {
 public:
  // "global" or "advance": true when this selection closes the panel.
  bool select(const std::string& mode);
  void dismiss() { closed_ = true; }
  bool closed() const { return closed_; }
  // The mode the panel closed with; none after a dismissal or while open.
  const std::optional<std::string>& result() const { return result_; }

 private:
  bool closed_ = false;
  std::optional<std::string> result_;
};

}  // namespace tavo::ui::home
