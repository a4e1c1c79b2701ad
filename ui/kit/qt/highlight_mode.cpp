/*
 * Tracks the kind of input last used by watching events as they pass through an event filter. The
 * filter works out the event type and whether a touch screen made it, nextHighlightMode picks the
 * mode from these without touching any state, and changed is emitted only when the mode differs.
 */
#include "ui/kit/qt/highlight_mode.hpp"

#include <QEvent>
#include <QInputDevice>
#include <QMouseEvent>

namespace tavo::ui::kit {

HighlightModeKind nextHighlightMode(HighlightModeKind current, int eventType, bool fromTouch) {
  switch (eventType) {
    case QEvent::KeyPress:
      return HighlightModeKind::traditional;
    case QEvent::TouchBegin:
      return HighlightModeKind::touch;
    case QEvent::MouseButtonPress:
      return fromTouch ? HighlightModeKind::touch : current;
    default:
      return current;
  }
}

HighlightMode::HighlightMode(HighlightModeKind initial, QObject* parent) : QObject(parent), mode_(initial) {}

bool HighlightMode::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type == QEvent::KeyPress || type == QEvent::TouchBegin || type == QEvent::MouseButtonPress) {
    bool fromTouch = false;
    if (type == QEvent::MouseButtonPress) {
      const auto* m = static_cast<QMouseEvent*>(event);
      // The device may be null, which counts as not touch.
      fromTouch = m->device() && m->device()->type() == QInputDevice::DeviceType::TouchScreen;
    }
    const auto next = nextHighlightMode(mode_, type, fromTouch);
    if (next != mode_) {
      mode_ = next;
      emit changed();
    }
  }
  // The base filter returns false, so watched events still reach their target.
  return QObject::eventFilter(watched, event);
}

}  // namespace tavo::ui::kit
