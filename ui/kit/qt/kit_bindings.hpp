#pragma once
// The UI scheduler on Qt's loop, scroll positions over Flickables, and the QML objects built
// on them: tab-scoped scroll controllers over Flickables and the toast timing.
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

#include "ui/home/scheduler.hpp"
#include "ui/kit/ui_kit.hpp"

#include <QQuickWindow>

namespace tavo::ui::kit {

// Runs fn; an exception it throws is logged and goes no further (callbacks from Qt's loop).
void runGuarded(const std::function<void()>& fn);

// Timers on Qt's event loop; frames follow the window's swapped frames when there is one.
class QtRuntimeScheduler : public QObject, public home::RuntimeScheduler {
  Q_OBJECT
 public:
  explicit QtRuntimeScheduler(QObject* parent = nullptr);
  std::int64_t monotonicMs() override { return clock_.elapsed(); }
  TimerId startTimer(std::int64_t delayMs, bool periodic, std::function<void()> fire) override;
  void cancelTimer(TimerId id) override;
  void post(std::function<void()> fn) override;
  void afterFrame(std::function<void()> fn) override;
  // The window whose frames after-frame work follows (else the first Quick window).
  void setWindow(QQuickWindow* w) { window_ = w; }

 private:
  QElapsedTimer clock_;
  QPointer<QQuickWindow> window_;
  TimerId next_ = 1;
  std::map<TimerId, QPointer<QTimer>> timers_;
};

// Forwards a signal to a function (for signals of classes without a public header).
class ScrollRelay : public QObject {
  Q_OBJECT
 public:
  std::function<void()> fn;
 public slots:
  void fire() {
    if (fn) fn();
  }
};

// A Flickable's vertical position as the tab controller sees it.
class FlickablePosition final : public KitScrollPosition {
 public:
  explicit FlickablePosition(QQuickItem* flickable) : f_(flickable) {}
  ~FlickablePosition() override;
  QQuickItem* flickable() const { return f_; }
  bool isScrolling() const override;
  std::optional<double> minExtent() const override;
  std::optional<double> maxExtent() const override;
  std::optional<double> offset() const override;
  double tolerance() const override { return 0.001; }
  void goBallistic(double velocity) override;
  int addListener(std::function<void()> fn) override;
  void removeListener(int id) override;

 private:
  QPointer<QQuickItem> f_;
  std::map<int, std::unique_ptr<ScrollRelay>> relays_;
  int next_ = 1;
};

// The page's shared controller: its offset follows the visible tab's list.
class KitSharedScroll : public QObject {
  Q_OBJECT
  Q_PROPERTY(double offset READ offset NOTIFY offsetChanged)
 public:
  using QObject::QObject;
  ~KitSharedScroll() override { emit aboutToGo(); }
  double offset() const { return offset_; }
  SharedScrollController& controller() { return ctl_; }
  void refresh();
 signals:
  void offsetChanged();
  void aboutToGo();  // tabs release their positions while the controller still exists

 private:
  SharedScrollController ctl_;
  double offset_ = 0;
};

class KitTabScroll : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString tabId READ tabId WRITE setTabId NOTIFY changed)
  Q_PROPERTY(tavo::ui::kit::KitSharedScroll* shared READ shared WRITE setShared NOTIFY changed)
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
 public:
  explicit KitTabScroll(QObject* parent = nullptr);
  ~KitTabScroll() override;
  QString tabId() const { return tabId_; }
  void setTabId(const QString& id);
  KitSharedScroll* shared() const { return shared_; }
  void setShared(KitSharedScroll* s);
  bool active() const { return ctl_ && ctl_->active(); }
  void setActive(bool a);
  Q_INVOKABLE void attach(QQuickItem* flickable);
  Q_INVOKABLE void detach(QQuickItem* flickable);
 signals:
  void changed();

 private:
  void rebuild();
  QString tabId_;
  QPointer<KitSharedScroll> shared_;
  QtRuntimeScheduler frames_{this};
  std::vector<std::unique_ptr<FlickablePosition>> positions_;
  std::unique_ptr<TabScrollController> ctl_;
  bool wantActive_ = false;
};

// Toast timing for the notice toast's view: entrance, dismiss timer, pause reasons.
class KitToastTiming : public QObject {
  Q_OBJECT
  Q_PROPERTY(int displaySeconds READ displaySeconds WRITE setDisplaySeconds NOTIFY changed)
  Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY changed)
  Q_PROPERTY(int entranceMs READ entranceMs NOTIFY changed)
  Q_PROPERTY(bool dismissing READ dismissing NOTIFY stateChanged)
 public:
  explicit KitToastTiming(QObject* parent = nullptr);
  int displaySeconds() const { return seconds_; }
  void setDisplaySeconds(int s);
  bool reduceMotion() const { return reduce_; }
  void setReduceMotion(bool r);
  int entranceMs() const { return reduce_ ? 100 : 180; }
  bool dismissing() const { return t_ && t_->dismissing(); }
  Q_INVOKABLE void surroundingsReady();  // first call starts the entrance
  Q_INVOKABLE void entranceCompleted();
  Q_INVOKABLE void addPauseReason(const QString& r);
  Q_INVOKABLE void removePauseReason(const QString& r);
  Q_INVOKABLE void dismiss();
  Q_INVOKABLE void exitFinished(bool cancelled);
  Q_INVOKABLE void setShown(bool shown);
 signals:
  void changed();
  void stateChanged();
  void startEntrance();
  void startExit();
  void dismissed();

 private:
  NoticeToastTiming& timing();
  int seconds_ = 3;
  bool reduce_ = false;
  QtRuntimeScheduler sched_{this};
  home::OneShotTimer timer_{sched_};
  std::unique_ptr<NoticeToastTiming> t_;
};

}  // namespace tavo::ui::kit
