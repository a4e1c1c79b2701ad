#include "ui/home/qt/backdrop_item.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QtQml>
#include <algorithm>
#include <cmath>

namespace tavo::ui {

namespace {

home::BatteryState batteryOf(const QString& name) {
  // Only "discharging" holds the field still; any other name lets it move.
  return name == QLatin1String("discharging") ? home::BatteryState::discharging : home::BatteryState::unknown;
}

bool inForeground(Qt::ApplicationState s) { return s == Qt::ApplicationActive || s == Qt::ApplicationInactive; }

}  // namespace

HomeBackdropItem::HomeBackdropItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // The glow every dot is drawn with: a 64 x 64 radial glow.
  glow_ = QImage(64, 64, QImage::Format_ARGB32_Premultiplied);
  glow_.fill(Qt::transparent);
  {
    QPainter gp(&glow_);
    QRadialGradient g(32, 32, 32);
    g.setColorAt(0, QColor(255, 255, 255, 255));
    g.setColorAt(0.2, QColor(255, 255, 255, 170));
    g.setColorAt(1, QColor(255, 255, 255, 0));
    gp.fillRect(glow_.rect(), g);
  }
  ticker_.setInterval(static_cast<int>(home::BackdropParticles::kFrameMs));
  connect(&ticker_, &QTimer::timeout, this, &HomeBackdropItem::frame);
  field_.onTickerChanged = [this] { syncTicker(); };
  appState_ = QGuiApplication::applicationState();
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    appState_ = s;
    syncForeground();
  });
  field_.start(inForeground(appState_), home::BatteryState::unknown);
  field_.markForDrawing();
  syncTicker();
}

void HomeBackdropItem::setLevel(double v) {
  if (v == level_) return;
  level_ = v;
  field_.setBackdropLevel(v);
  emit levelChanged();
}

void HomeBackdropItem::setBattery(const QString& v) {
  if (v == battery_) return;
  battery_ = v;
  field_.onBattery(batteryOf(v));
  emit batteryChanged();
  update();
}

void HomeBackdropItem::syncForeground() {
  // A hidden window counts as the background: nothing of the field is seen.
  const bool shown = window_ && window_->isVisible() && window_->visibility() != QWindow::Minimized;
  field_.onLifecycle(inForeground(appState_) && shown && isVisible());
  syncTicker();
}

void HomeBackdropItem::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  if (change == ItemSceneChange) {
    if (windowWatch_) disconnect(windowWatch_);
    window_ = data.window;
    if (window_)
      windowWatch_ = connect(window_, &QWindow::visibilityChanged, this, [this] { syncForeground(); });
    syncForeground();
  } else if (change == ItemVisibleHasChanged) {
    syncForeground();
  }
}

void HomeBackdropItem::syncTicker() {
  const bool run = field_.ticking();
  if (run == ticker_.isActive()) return;
  if (run) {
    clock_.restart();  // the ticker counts from zero at every start
    ticker_.start();
  } else {
    ticker_.stop();
  }
  emit tickingChanged();
}

void HomeBackdropItem::frame() {
  if (field_.frame(static_cast<double>(clock_.elapsed()))) {
    ++frames_;
    update();
    emit frameDrawn();
  }
  syncTicker();
}

void HomeBackdropItem::paint(QPainter* p) {
  const double w = width(), h = height();
  if (w <= 0 || h <= 0) return;
  const double now = field_.lastDrawnSeconds();
  p->setRenderHint(QPainter::SmoothPixmapTransform, true);
  for (const auto& d : field_.particles()) {
    if (d.life < 0.1) continue;  // dark
    double twinkle = 1.0;
    if (d.twinkleStart > 0) twinkle = 1.0 - std::fabs(std::sin(M_PI * d.speed * (now - d.twinkleStart)));
    const double alpha = std::clamp(d.brightness * std::min(1.0, d.life) * (0.35 + 0.65 * twinkle), 0.0, 1.0) * 0.55;
    if (alpha <= 0.004) continue;
    const double r = 2.0 + 5.0 * d.size;
    const double cx = w / 2 + d.x * w / 2, cy = h / 2 + d.y * h / 2;
    p->setOpacity(alpha);
    p->drawImage(QRectF(cx - r, cy - r, 2 * r, 2 * r), glow_);
  }
  p->setOpacity(1.0);
}

void register_home_backdrop() { qmlRegisterType<HomeBackdropItem>("Tavo.Home", 1, 0, "HomeBackdrop"); }

}  // namespace tavo::ui
