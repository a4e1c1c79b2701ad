#include "ui/kit/qt/tv_arrow_keys.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqml.h>
#include <private/qquickitem_p.h>

namespace tavo::ui::kit {

bool arrowKeyFollowsOrder(const QQuickItem* focus) {
  if (!focus) return false;
  if (focus->inherits("QQuickTextInput") || focus->inherits("QQuickTextEdit")) return false;
  for (const QQuickItem* item = focus; item; item = item->parentItem()) {
    if (item->property("arrowsFollowLayout").toBool()) return false;
    auto* nav = qobject_cast<QQuickKeyNavigationAttached*>(
        qmlAttachedPropertiesObject<QQuickKeyNavigationAttached>(const_cast<QQuickItem*>(item), false));
    if (nav && (nav->left() || nav->right())) return false;
  }
  return true;
}

TvArrowKeys::TvArrowKeys(QQuickWindow* window) : QObject(window), window_(window) {
  window_->installEventFilter(this);
}

bool TvArrowKeys::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || resending_) return false;
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Left && key->key() != Qt::Key_Right) return false;
  if (QGuiApplication::layoutDirection() != Qt::RightToLeft) return false;
  if (!arrowKeyFollowsOrder(window_->activeFocusItem())) return false;
  QKeyEvent mirrored(key->type(), key->key() == Qt::Key_Left ? Qt::Key_Right : Qt::Key_Left, key->modifiers(),
                     key->nativeScanCode(), key->nativeVirtualKey(), key->nativeModifiers(), key->text(),
                     key->isAutoRepeat(), static_cast<quint16>(key->count()), key->device());
  resending_ = true;
  QCoreApplication::sendEvent(window_, &mirrored);
  resending_ = false;
  event->setAccepted(mirrored.isAccepted());
  return true;
}

}  // namespace tavo::ui::kit
