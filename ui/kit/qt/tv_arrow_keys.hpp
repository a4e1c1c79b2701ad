#pragma once
// The TV remote's left and right keys in a right-to-left layout. The TV pages decide most of
// their focus moves by order (the previous or the next tile, card or row), written for a
// left-to-right layout; mirrored, the element visually to the right comes before. So while the
// application is laid out right to left, this filter on the TV window turns a left key into a
// right key and back before a page sees it, except where the key already means the visual
// direction:
// - a text field moves its cursor visually itself;
// - KeyNavigation's left and right targets, which Qt mirrors with the layout;
// - an item (or one of its ancestors) whose `arrowsFollowLayout` property is true: a page that
//   moves the focus by the controls' positions on screen.
#include <QObject>

class QQuickItem;
class QQuickWindow;

namespace tavo::ui::kit {

// Whether a left or right key reaching `focus` is taken in reading order, and so mirrored in a
// right-to-left layout.
bool arrowKeyFollowsOrder(const QQuickItem* focus);

class TvArrowKeys final : public QObject {
 public:
  explicit TvArrowKeys(QQuickWindow* window);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QQuickWindow* window_;
  bool resending_ = false;
};

}  // namespace tavo::ui::kit
