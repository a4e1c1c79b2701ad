#pragma once
// The focus system's highlight mode: touch, or traditional (keyboard, remote or pointer, where
// the focused element is outlined and moves jump rather than slide). It starts in the mode of
// the layout's family (touch on the phone layout, traditional on the desktop and TV) and then
// follows the last input: a key press makes it traditional, a touch makes it touch. Mouse
// input leaves it as it is. QML reads it as `highlightMode.traditional`.
#include <QObject>

class QEvent;

namespace tavo::ui::kit {

enum class HighlightModeKind { touch, traditional };

// The mode after an input event of this type in mode `current` (QEvent::Type values; a touch
// is a touch event or a mouse event Qt made from one).
HighlightModeKind nextHighlightMode(HighlightModeKind current, int eventType, bool fromTouch);

class HighlightMode final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool traditional READ traditional NOTIFY changed)
 public:
  explicit HighlightMode(HighlightModeKind initial, QObject* parent = nullptr);
  bool traditional() const { return mode_ == HighlightModeKind::traditional; }
  HighlightModeKind mode() const { return mode_; }
  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void changed();

 private:
  HighlightModeKind mode_;
};

}  // namespace tavo::ui::kit
