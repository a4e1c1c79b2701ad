/*
 * Ties the display-free scroll, toast and scheduling logic to Qt objects. The scheduler runs
 * callbacks from QTimer, the event loop and window frames, passing them through runGuarded. A
 * Flickable is wrapped as a scroll position, which a KitTabScroll hands to its tab controller;
 * that controller is built on the shared scroll's controller and must be dropped before it.
 * KitToastTiming turns calls into toast timing steps and their results into signals.
 */
#include "ui/kit/qt/kit_bindings.hpp"

#include <QGuiApplication>
#include <QQuickWindow>

#include <algorithm>

#include "ui/shell/logger.hpp"

namespace tavo::ui::kit {

// Exceptions must not travel through Qt's event loop, so they end here as a log entry.
void runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logError("[main] runZonedGuarded", e.what());
  } catch (...) {
    logError("[main] runZonedGuarded", "unknown error");
  }
}

QtRuntimeScheduler::QtRuntimeScheduler(QObject* parent) : QObject(parent) { clock_.start(); }

home::RuntimeScheduler::TimerId QtRuntimeScheduler::startTimer(std::int64_t delayMs, bool periodic,
                                                               std::function<void()> fire) {
  const TimerId id = next_++;
  auto* t = new QTimer(this);
  t->setSingleShot(!periodic);
  t->setTimerType(Qt::PreciseTimer);
  // QTimer takes an int, so a negative delay becomes 0 and a very long one is capped instead of
  // wrapping.
  t->setInterval(static_cast<int>(std::clamp<std::int64_t>(delayMs, 0, INT32_MAX)));
  connect(t, &QTimer::timeout, this, [this, id, t, periodic, fire = std::move(fire)] {
    // A one-shot leaves the table before its callback runs, so cancelling its own id from there
    // finds nothing. The timer is still emitting, hence deleteLater.
    if (!periodic) {
      timers_.erase(id);
      t->deleteLater();
    }
    runGuarded(fire);
  });
  timers_[id] = t;
  t->start();
  return id;
}

// Unknown ids and one-shots that have fired are ignored. A periodic callback may cancel its own
// timer, so deletion waits until that call has returned.
void QtRuntimeScheduler::cancelTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  if (it->second) {
    it->second->stop();
    it->second->deleteLater();
  }
  timers_.erase(it);
}

void QtRuntimeScheduler::post(std::function<void()> fn) {
  // Queued even on the same thread, so fn does not run inside the caller; it is dropped if the
  // scheduler is destroyed first.
  QMetaObject::invokeMethod(this, [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
}

void QtRuntimeScheduler::afterFrame(std::function<void()> fn) {
  QQuickWindow* window = window_;
  if (!window) {
    for (auto* w : QGuiApplication::topLevelWindows())
      if ((window = qobject_cast<QQuickWindow*>(w))) break;
  }
  if (!window || !window->isExposed()) {
    // No frame is drawn (not shown yet, or headless before exposure): the next loop turn.
    QTimer::singleShot(0, this, [fn = std::move(fn)] { runGuarded(fn); });
    return;
  }
  // Runs once, after the next swapped frame, or after 100 ms when no frame comes (a window
  // that draws nothing new).
  auto conn = std::make_shared<QMetaObject::Connection>();
  // The frame signal and the timeout share this one function, and whichever comes first empties
  // it.
  auto once = std::make_shared<std::function<void()>>(std::move(fn));
  auto run = [conn, once] {
    // Without this the connection would stay and be called again for every later frame.
    QObject::disconnect(*conn);
    if (auto f = std::exchange(*once, nullptr)) runGuarded(f);
  };
  *conn = connect(window, &QQuickWindow::frameSwapped, this, run, Qt::QueuedConnection);
  QTimer::singleShot(100, this, run);
  // Asks for a redraw, as an idle window might otherwise swap no frame.
  window->update();
}


// ---- Flickable position ----

FlickablePosition::~FlickablePosition() = default;

bool FlickablePosition::isScrolling() const { return f_ && f_->property("moving").toBool(); }

std::optional<double> FlickablePosition::minExtent() const {
  // An item without height has not been laid out, so its extents are unknown rather than 0.
  if (!f_ || f_->height() <= 0) return std::nullopt;
  return 0.0;
}

std::optional<double> FlickablePosition::maxExtent() const {
  if (!f_ || f_->height() <= 0) return std::nullopt;
  // Content 1000 high in a 600 high view scrolls to 400; content shorter than the view gives 0.
  return std::max(0.0, f_->property("contentHeight").toDouble() - f_->height());
}

std::optional<double> FlickablePosition::offset() const {
  if (!f_) return std::nullopt;
  // Item views can move their content origin, so contentY alone would not measure the distance
  // from the top.
  return f_->property("contentY").toDouble() - f_->property("originY").toDouble();
}

void FlickablePosition::goBallistic(double) {
  if (f_) QMetaObject::invokeMethod(f_, "returnToBounds");
}

int FlickablePosition::addListener(std::function<void()> fn) {
  // With the item gone nothing is registered.
  if (!f_) return 0;
  const int id = next_++;
  // contentYChanged belongs to the Flickable class, which has no public header: connect by
  // meta-method through a relay object.
  auto relay = std::make_unique<ScrollRelay>();
  relay->fn = std::move(fn);
  const int sig = f_->metaObject()->indexOfSignal("contentYChanged()");
  const int slot = relay->metaObject()->indexOfSlot("fire()");
  if (sig >= 0 && slot >= 0)
    QObject::connect(f_.data(), f_->metaObject()->method(sig), relay.get(), relay->metaObject()->method(slot));
  relays_[id] = std::move(relay);
  return id;
}

// Destroying the relay also ends its Qt connection.
void FlickablePosition::removeListener(int id) { relays_.erase(id); }

// ---- shared and tab scroll ----

void KitSharedScroll::refresh() {
  // The first position that knows its offset decides; with none the offset is 0.
  double off = 0;
  for (auto* p : ctl_.positions()) {
    if (auto o = p->offset()) {
      off = *o;
      break;
    }
  }
  if (off != offset_) {
    offset_ = off;
    emit offsetChanged();
  }
}

KitTabScroll::KitTabScroll(QObject* parent) : QObject(parent) {}

KitTabScroll::~KitTabScroll() {
  // The controller was handed raw pointers to positions_ and frames_, so it goes while those
  // members still exist.
  if (ctl_) ctl_->dispose();
  ctl_.reset();
  if (shared_) shared_->refresh();
}

void KitTabScroll::setTabId(const QString& id) {
  if (id == tabId_) return;
  tabId_ = id;
  // The controller takes its tab id at construction, so a new id needs a new controller.
  rebuild();
  emit changed();
}

void KitTabScroll::setShared(KitSharedScroll* s) {
  if (s == shared_) return;
  // Otherwise the old shared scroll's aboutToGo would later tear down the controller built on the
  // new one.
  if (shared_) disconnect(shared_, nullptr, this, nullptr);
  shared_ = s;
  if (s) {
    // Drops the controller while the shared one it points to still exists. positions_ stay, so a
    // later setShared attaches them again.
    connect(s, &KitSharedScroll::aboutToGo, this, [this] {
      if (ctl_) ctl_->dispose();
      ctl_.reset();
      shared_ = nullptr;
    });
  }
  rebuild();
  emit changed();
}

void KitTabScroll::rebuild() {
  if (ctl_) ctl_->dispose();
  ctl_.reset();
  if (!shared_) return;
  ctl_ = std::make_unique<TabScrollController>(tabId_.toStdString(), &shared_->controller(), &frames_);
  QPointer<KitSharedScroll> shared = shared_;
  // Only the active tab's movement updates the shared offset. The QPointer turns null if the
  // shared scroll is destroyed.
  ctl_->addListener([this, shared] {
    if (shared && ctl_ && ctl_->active()) shared->refresh();
  });
  for (auto& p : positions_) ctl_->attach(p.get());
  // Activity asked for earlier, even before a controller existed, is applied to the new one.
  if (wantActive_) setActiveTab(*ctl_, true);
  shared_->refresh();
}

void KitTabScroll::setActive(bool a) {
  // Remembered even without a controller, for rebuild to apply.
  wantActive_ = a;
  if (!ctl_ || ctl_->active() == a) return;
  setActiveTab(*ctl_, a);
  if (shared_) shared_->refresh();
  emit changed();
}

void KitTabScroll::attach(QQuickItem* flickable) {
  if (!flickable) return;
  // Attaching the same item twice would give it two positions, so the repeat is ignored.
  for (auto& p : positions_)
    if (p->flickable() == flickable) return;
  frames_.setWindow(flickable->window());
  positions_.push_back(std::make_unique<FlickablePosition>(flickable));
  if (ctl_) ctl_->attach(positions_.back().get());
  if (shared_) shared_->refresh();
}

void KitTabScroll::detach(QQuickItem* flickable) {
  auto it = std::find_if(positions_.begin(), positions_.end(),
                         [flickable](const auto& p) { return p->flickable() == flickable; });
  if (it == positions_.end()) return;
  // The controller holds a pointer to this position and must let go before it is destroyed.
  if (ctl_) ctl_->detach(it->get());
  positions_.erase(it);
  if (shared_) shared_->refresh();
}

// ---- toast timing ----

KitToastTiming::KitToastTiming(QObject* parent) : QObject(parent) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      // Before the timing exists there is nothing to tell; timing() reads the application state
      // itself on creation.
      if (t_) timing().onLifecycle(s == Qt::ApplicationActive);
    });
  }
}

// Created on first use, which fixes the display seconds and the reduced-motion choice; the setters
// do nothing from then on.
NoticeToastTiming& KitToastTiming::timing() {
  if (!t_) {
    const bool foreground = QGuiApplication::applicationState() == Qt::ApplicationActive ||
                            QGuiApplication::applicationState() == Qt::ApplicationInactive;
    t_ = std::make_unique<NoticeToastTiming>(NoticeToastTiming::Deps{.clock = sched_,
                                                                     .timer = timer_,
                                                                     .startEntrance = [this] { emit startEntrance(); },
                                                                     .startExit =
                                                                         [this] {
                                                                           emit stateChanged();
                                                                           emit startExit();
                                                                         },
                                                                     .onDismissed = [this] { emit dismissed(); }},
                                             seconds_, foreground, reduce_);
  }
  return *t_;
}

void KitToastTiming::setDisplaySeconds(int s) {
  if (s == seconds_ || t_) return;  // taken once, when the toast is created
  seconds_ = s;
  emit changed();
}
void KitToastTiming::setReduceMotion(bool r) {
  if (r == reduce_ || t_) return;
  reduce_ = r;
  emit changed();
}
// Like the calls below, this creates the timing if needed, so both settings must be in place
// first.
void KitToastTiming::surroundingsReady() { timing().onSurroundings(); }
void KitToastTiming::entranceCompleted() { timing().onEntranceCompleted(); }
void KitToastTiming::addPauseReason(const QString& r) { timing().addPauseReason(r.toStdString()); }
void KitToastTiming::removePauseReason(const QString& r) { timing().removePauseReason(r.toStdString()); }
void KitToastTiming::dismiss() { timing().dismiss(); }
void KitToastTiming::exitFinished(bool cancelled) { timing().onExitFinished(cancelled); }
void KitToastTiming::setShown(bool shown) { timing().setShown(shown); }

}  // namespace tavo::ui::kit
