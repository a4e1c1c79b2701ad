#pragma once
// The QML type `LanePagerState` (Tavo.Skeins 1.0): the home's two-page area's state
// (`LanePager`) for the lane tabs' view. Moves come back as "none", "animate", "jump" or
// "activate"; `settles` counts the settle jumps (read by the tests).
#include <QObject>
#include <QString>
#include <optional>

#include "ui/skeins/home/lane_pager.hpp"

namespace tavo::ui::skeins {

class QtLanePager : public QObject {
  Q_OBJECT
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY changed)
  Q_PROPERTY(int activePage READ activePage NOTIFY changed)
  Q_PROPERTY(bool dragging READ dragging NOTIFY changed)
  Q_PROPERTY(int settles READ settles NOTIFY changed)
 public:
  explicit QtLanePager(QObject* parent = nullptr) : QObject(parent) {}
  int currentIndex() const { return pager_ ? pager_->current() : 0; }
  int activePage() const { return pager_ ? pager_->activePage() : 0; }
  bool dragging() const { return pager_ && pager_->dragging(); }
  int settles() const { return settles_; }

  // At creation: the effective page and whether both pages exist.
  Q_INVOKABLE void start(int effectiveIndex, bool showTabs);
  Q_INVOKABLE void setViewPosition(bool hasPosition, double position, bool scrolling);
  Q_INVOKABLE bool pageReported(int i);
  Q_INVOKABLE QString goToPage(int i, bool animationsOn, bool touchHighlight);
  Q_INVOKABLE QString settle(int i);
  Q_INVOKABLE bool dragStarted();
  Q_INVOKABLE void dragEnded();
  Q_INVOKABLE QString inputsChanged(int effectiveIndex, bool showTabs, bool animationsOn, bool touchHighlight);
  Q_INVOKABLE void activate(int i);

 signals:
  void changed();

 private:
  std::optional<LanePager> pager_;
  int settles_ = 0;
};

void register_lane_pager_type();

}  // namespace tavo::ui::skeins
