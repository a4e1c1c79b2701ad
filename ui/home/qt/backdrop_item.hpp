#pragma once
// "HomeBackdrop" (QML, Tavo.Home 1.0): the home's field of glowing dots, drawn from
// `home::BackdropParticles`. Its ticker runs only while the field needs it and the window shows;
// in the background, on a hidden window and on battery power the dots hold still.
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>

#include "ui/home/page/backdrop_particles.hpp"
#include "ui/kit/particle_layer.hpp"

class QQuickWindow;

namespace tavo::ui {

class HomeBackdropItem : public QQuickPaintedItem {
  Q_OBJECT
  // The page's backdrop level (0.2 while connected, else 0).
  Q_PROPERTY(double level READ level WRITE setLevel NOTIFY levelChanged)
  // The battery state's name ("discharging" stops the motion).
  Q_PROPERTY(QString battery READ battery WRITE setBattery NOTIFY batteryChanged)
  // For the tests: the level drawn now, and whether the ticker runs.
  Q_PROPERTY(double currentLevel READ currentLevel NOTIFY frameDrawn)
  Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)
  Q_PROPERTY(int twinkling READ twinkling NOTIFY frameDrawn)
  Q_PROPERTY(int frames READ frames NOTIFY frameDrawn)
  // Whether the glow sprite is there (the layer paints nothing, not even black, before).
  Q_PROPERTY(bool hasSprite READ hasSprite NOTIFY frameDrawn)
 public:
  explicit HomeBackdropItem(QQuickItem* parent = nullptr);
  double level() const { return level_; }
  void setLevel(double v);
  QString battery() const { return battery_; }
  void setBattery(const QString& v);
  double currentLevel() const { return field_.level(); }
  bool ticking() const { return ticker_.isActive(); }
  int twinkling() const { return field_.twinkling(); }
  int frames() const { return frames_; }
  bool hasSprite() const { return layer_.hasSprite(); }
  void paint(QPainter* p) override;

 signals:
  void levelChanged();
  void batteryChanged();
  void tickingChanged();
  void frameDrawn();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void syncForeground();
  void syncTicker();
  void frame();
  void makeSprite();
  // Rebuilds the layer's painter; schedules a paint only when the new painter asks for one.
  void rebuild();

  home::BackdropParticles field_;
  kit::ParticleLayer layer_{&field_};
  QImage sprite_;
  QTimer ticker_;
  QElapsedTimer clock_;
  QPointer<QQuickWindow> window_;
  QMetaObject::Connection windowWatch_;
  double level_ = 0;
  QString battery_;
  Qt::ApplicationState appState_ = Qt::ApplicationActive;
  int frames_ = 0;
};

// Registers "HomeBackdrop" for QML.
void register_home_backdrop();

}  // namespace tavo::ui
