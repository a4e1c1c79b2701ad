#include "ui/kit/qt/kit_bindings.hpp"

#include <QGuiApplication>
#include <QQuickWindow>

#include <algorithm>

namespace tavo::ui::kit {

QtKitTimer::QtKitTimer() {
  timer_.setSingleShot(true);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    auto f = std::move(fire_);
    fire_ = nullptr;
    if (f) f();
  });
}

void QtKitTimer::start(std::int64_t delayMs, std::function<void()> fire) {
  fire_ = std::move(fire);
  timer_.start(static_cast<int>(std::clamp<std::int64_t>(delayMs, 0, 0x7FFFFFFF)));
}

void QtKitTimer::cancel() {
  timer_.stop();
  fire_ = nullptr;
}

void QtFrameScheduler::postFrameCallback(std::function<void()> fn) {
  queue_.postFrameCallback(std::move(fn));
  if (armed_) return;
  armed_ = true;
  auto run = [this] {
    armed_ = false;
    queue_.runFrame();
  };
  if (window_) {
    QObject::connect(window_, &QQuickWindow::frameSwapped, context_, run,
                     static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    window_->update();
  } else {
    QTimer::singleShot(0, context_, run);
  }
}

// ---- Flickable position ----

FlickablePosition::~FlickablePosition() = default;

bool FlickablePosition::isScrolling() const { return f_ && f_->property("moving").toBool(); }

std::optional<double> FlickablePosition::minExtent() const {
  if (!f_ || f_->height() <= 0) return std::nullopt;
  return 0.0;
}

std::optional<double> FlickablePosition::maxExtent() const {
  if (!f_ || f_->height() <= 0) return std::nullopt;
  return std::max(0.0, f_->property("contentHeight").toDouble() - f_->height());
}

std::optional<double> FlickablePosition::offset() const {
  if (!f_) return std::nullopt;
  return f_->property("contentY").toDouble() - f_->property("originY").toDouble();
}

void FlickablePosition::goBallistic(double) {
  if (f_) QMetaObject::invokeMethod(f_, "returnToBounds");
}

int FlickablePosition::addListener(std::function<void()> fn) {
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

void FlickablePosition::removeListener(int id) { relays_.erase(id); }

// ---- shared and tab scroll ----

void KitSharedScroll::refresh() {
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
  if (ctl_) ctl_->dispose();
  ctl_.reset();
  if (shared_) shared_->refresh();
}

void KitTabScroll::setTabId(const QString& id) {
  if (id == tabId_) return;
  tabId_ = id;
  rebuild();
  emit changed();
}

void KitTabScroll::setShared(KitSharedScroll* s) {
  if (s == shared_) return;
  if (shared_) disconnect(shared_, nullptr, this, nullptr);
  shared_ = s;
  if (s) {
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
  ctl_->addListener([this, shared] {
    if (shared && ctl_ && ctl_->active()) shared->refresh();
  });
  for (auto& p : positions_) ctl_->attach(p.get());
  if (wantActive_) setActiveTab(*ctl_, true);
  shared_->refresh();
}

void KitTabScroll::setActive(bool a) {
  wantActive_ = a;
  if (!ctl_ || ctl_->active() == a) return;
  setActiveTab(*ctl_, a);
  if (shared_) shared_->refresh();
  emit changed();
}

void KitTabScroll::attach(QQuickItem* flickable) {
  if (!flickable) return;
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
  if (ctl_) ctl_->detach(it->get());
  positions_.erase(it);
  if (shared_) shared_->refresh();
}

// ---- toast timing ----

KitToastTiming::KitToastTiming(QObject* parent) : QObject(parent) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
      if (t_) timing().onLifecycle(s == Qt::ApplicationActive);
    });
  }
}

NoticeToastTiming& KitToastTiming::timing() {
  if (!t_) {
    NoticeToastTiming::Deps d;
    d.clock = &clock_;
    d.timer = &timer_;
    d.startEntrance = [this] { emit startEntrance(); };
    d.startExit = [this] {
      emit stateChanged();
      emit startExit();
    };
    d.onDismissed = [this] { emit dismissed(); };
    const bool foreground = QGuiApplication::applicationState() == Qt::ApplicationActive ||
                            QGuiApplication::applicationState() == Qt::ApplicationInactive;
    t_ = std::make_unique<NoticeToastTiming>(d, seconds_, foreground, reduce_);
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
void KitToastTiming::surroundingsReady() { timing().onSurroundings(); }
void KitToastTiming::entranceCompleted() { timing().onEntranceCompleted(); }
void KitToastTiming::addPauseReason(const QString& r) { timing().addPauseReason(r.toStdString()); }
void KitToastTiming::removePauseReason(const QString& r) { timing().removePauseReason(r.toStdString()); }
void KitToastTiming::dismiss() { timing().dismiss(); }
void KitToastTiming::exitFinished(bool cancelled) { timing().onExitFinished(cancelled); }
void KitToastTiming::setShown(bool shown) { timing().setShown(shown); }

}  // namespace tavo::ui::kit
