#pragma once
// The TV remote's left and right keys in a right-to-left layout. The TV pages decide most of
// their focus moves by order (the previous or the next tile, card or row), written for a
// left-to-right layout; mirrored, the element visually to the right comes before. So while the
// application is laid out right to left, this filter on the TV window hands the focused item
// and then its ancestors (the way the window hands a key on until one takes it) a left key as
// a right key and back, except those items for which the key already means the visual
// direction:
// - a text field, which moves its cursor visually itself;
// - an item with KeyNavigation left or right targets, which Qt mirrors with the layout;
// - an item within one whose `arrowsFollowLayout` property is true: a page that moves the focus
//   by the controls' places on screen.
#include <QObject>

class QQuickItem;
class QQuickWindow;

namespace tavo::ui::kit {

// Whether a left or right key handed to `item` means the reading order (and so is mirrored in
// a right-to-left layout) rather than the direction on screen.
bool arrowKeyFollowsOrder(const QQuickItem* item);

class TvArrowKeys final : public QObject {
 public:
  explicit TvArrowKeys(QQuickWindow* window);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QQuickWindow* window_;
};

}  // namespace tavo::ui::kit
