/*
 * Swaps left and right key events on their way to the focused item while the application layout
 * runs right to left. The filter sits on the window, so it sees a key before the window delivers
 * it, and then does the delivery itself: it walks from the active focus item up its parents and
 * picks the original or the swapped event for each one. In other cases it returns false and the
 * window goes on as usual.
 */
#include "ui/kit/qt/tv_arrow_keys.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqml.h>
#include <private/qquickitem_p.h>

namespace tavo::ui::kit {

bool arrowKeyFollowsOrder(const QQuickItem* item) {
  if (!item) return false;
  if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) return false;
  auto* nav = qobject_cast<QQuickKeyNavigationAttached*>(
      qmlAttachedPropertiesObject<QQuickKeyNavigationAttached>(const_cast<QQuickItem*>(item), false));
  if (nav && (nav->left() || nav->right())) return false;
  for (const QQuickItem* p = item; p; p = p->parentItem())
    if (p->property("arrowsFollowLayout").toBool()) return false;
  return true;
}

TvArrowKeys::TvArrowKeys(QQuickWindow* window) : QObject(window), window_(window) {
  window_->installEventFilter(this);
}

bool TvArrowKeys::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Left && key->key() != Qt::Key_Right) return false;
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft) return false;
  QQuickItem* focus = window_->activeFocusItem();
  if (!focus) return false;
  const int other = key->key() == Qt::Key_Left ? Qt::Key_Right : Qt::Key_Left;
  QKeyEvent mirrored(key->type(), other, key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                     key->nativeModifiers(), key->text(), key->isAutoRepeat(), static_cast<quint16>(key->count()),
                     key->device());
  // The focused item first, then up its ancestors until one takes the key, as the window
  // itself hands a key on; an item may close (and go) while it handles the key.
  QPointer<QQuickItem> item = focus;
  while (item) {
    // Read before the event is sent, because the handler may delete the item; if the parent goes
    // too, the pointer turns null and the walk ends.
    QPointer<QQuickItem> parent = item->parentItem();
    QKeyEvent* handed = arrowKeyFollowsOrder(item) ? &mirrored : key;
    // The item below may have ignored this same event object, so the flag is set again for each
    // receiver.
    handed->setAccepted(true);
    QCoreApplication::sendEvent(item, handed);
    if (handed->isAccepted()) break;
    item = parent;
  }
  // Returning true keeps the window from delivering the key a second time, even when no item
  // accepted it.
  key->setAccepted(true);
  return true;
}

}  // namespace tavo::ui::kit
