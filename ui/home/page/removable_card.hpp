#pragma once
// The frame of the home's removable card (the live traffic card): on touch layouts a long
// press puts it into an edit mode in which it wobbles and shows its remove button; on the
// desktop the button shows while the pointer is over the card. The frame only decides; the
// view draws it and the home runs the remove action.
#include <functional>

#include "ui/kit/kit_base.hpp"

namespace tavo::ui::home {

class RemovableCard {
 public:
  static constexpr kit::CubicCurve kWobbleCurve{0.77, 0, 0.175, 1};
  static constexpr double kWobbleSpan = 0.012;  // radians, from one side to the other

  // removable: the home's sheet stands below 40 % (always on the desktop); pointerMode: the
  // desktop layout.
  void setRemovable(bool v);
  void setPointerMode(bool v) { pointerMode_ = v; }
  void setReduceMotion(bool v) { reduceMotion_ = v; }
  void setHovered(bool v) { hovered_ = v; }

  // A long press: true when it entered the edit mode (the view gives a haptic pulse).
  bool longPress();
  // A tap on the card or outside it, or animations turned off for the card.
  void leaveEditing() { editing_ = false; }
  // A back gesture: true when it was taken to leave the edit mode (the route stays).
  bool back();
  // The remove button: leaves the edit mode and runs the card's remove action.
  void remove(const std::function<void()>& onRemove);

  bool editing() const { return editing_; }
  bool removable() const { return removable_; }
  bool removeButtonShown() const { return editing_ || (pointerMode_ && removable_ && hovered_); }
  bool wobbling() const { return editing_ && !reduceMotion_; }
  // The card's rotation for the wobble's value (0..1): at most 0.006 radians either way; none
  // while it does not wobble.
  double rotation(double value) const;

 private:
  bool editing_ = false, removable_ = false, pointerMode_ = false, reduceMotion_ = false, hovered_ = false;
};

}  // namespace tavo::ui::home
