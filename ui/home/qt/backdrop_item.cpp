/*
 * Paints a moving dot field as a QML item. Each timer tick steps the field with the time since the
 * ticker started, hands the result to the layer and rebuilds it; a paint follows when the layer
 * asks for one. Level, battery and visibility are passed into the field, whose ticking() decides
 * whether the timer runs, so syncTicker follows the steps that may change that answer.
 */
#include "ui/home/qt/backdrop_item.hpp"

#include <QGuiApplication>
#include <QPainter>
#include <QQuickWindow>
#include <QtQml>
#include <algorithm>
#include <cmath>
#include <new>
#include <span>

#include "ui/kit/qt/kit_items.hpp"

namespace tavo::ui {

namespace {

home::BatteryState batteryOf(const QString& name) {
  // Only "discharging" holds the field still; any other name lets it move.
  return name == QLatin1String("discharging") ? home::BatteryState::discharging : home::BatteryState::unknown;
}

constexpr int kSpriteId = 1;

// Inactive still counts as the foreground: the application has lost the focus, but its windows may
// be in full view.
bool inForeground(Qt::ApplicationState s) { return s == Qt::ApplicationActive || s == Qt::ApplicationInactive; }

}  // namespace

HomeBackdropItem::HomeBackdropItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // The sprite is made once, after the item is set up; the item gone, nothing is stored.
  QTimer::singleShot(0, this, [this] { makeSprite(); });
  ticker_.setInterval(static_cast<int>(home::BackdropParticles::kFrameMs));
  connect(&ticker_, &QTimer::timeout, this, &HomeBackdropItem::frame);
  field_.onTickerChanged = [this] { syncTicker(); };
  appState_ = QGuiApplication::applicationState();
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    appState_ = s;
    syncForeground();
  });
  // No window is known yet, so the start goes by the application state alone; itemChange corrects
  // it once the item enters a scene.
  field_.start(inForeground(appState_), home::BatteryState::unknown);
  syncTicker();
}

void HomeBackdropItem::makeSprite() {
  QImage img;
  // The callback lends the pixels of img to the generator, so img has to outlive the call. Four
  // bytes per pixel leave no padding between rows, which is why one span of w * h covers the
  // image.
  const bool ok = kit::generateGlowImage([&img](int w, int h) {
    img = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    if (img.isNull()) throw std::bad_alloc();
    return std::span<kit::Argb>(reinterpret_cast<kit::Argb*>(img.bits()), static_cast<std::size_t>(w) * h);
  });
  if (!ok) return;  // logged; the layer stays empty
  // The image is stored before the layer learns its id, because paint looks the id up in sprite_.
  sprite_ = std::move(img);
  layer_.setSprite(kSpriteId);
  field_.markForDrawing();
  syncTicker();
  rebuild();
}

void HomeBackdropItem::rebuild() {
  if (layer_.rebuild()) {
    ++frames_;
    update();
  }
  emit frameDrawn();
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
    // The old window's connection goes first, or that window would still drive this item. Leaving
    // the scene gives a null window, which counts as hidden.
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
  // Without this return, a call during a run would set the clock back to zero and announce a
  // change that did not happen.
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
  const bool changed = field_.frame(static_cast<double>(clock_.elapsed()));
  if (changed || layer_.repaintFlag()) {
    layer_.setFrame(field_.lastDrawnSeconds(), changed);
    rebuild();
  }
  syncTicker();
}

void HomeBackdropItem::paint(QPainter* p) {
  p->setRenderHint(QPainter::SmoothPixmapTransform, true);
  kit::QPainterCanvas canvas(p, [this](int id) { return id == kSpriteId ? &sprite_ : nullptr; });
  layer_.paint(canvas, width(), height());
}

void register_home_backdrop() { qmlRegisterType<HomeBackdropItem>("Tavo.Home", 1, 0, "HomeBackdrop"); }

}  // namespace tavo::ui
