#pragma once
// The home area inside App: Qt timers for the home monitors and page states, their host
// channel over "method.main", and the "homeStates" object the QML views read.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <map>
#include <memory>

#include "ui/home/host_channel.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/kit/qt/kit_bindings.hpp"

class QQmlEngine;
class QTimer;

namespace tavo::ui {
class AppShell;

// What the QML views read of the home area.
class HomeStates : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap liveTraffic READ liveTraffic NOTIFY liveTrafficChanged)
  Q_PROPERTY(QVariantMap mesh READ mesh NOTIFY meshChanged)
  Q_PROPERTY(QVariantMap socks5 READ socks5 NOTIFY socks5Changed)
  Q_PROPERTY(QString battery READ battery NOTIFY batteryChanged)
  Q_PROPERTY(int searchRequest READ searchRequest NOTIFY homeUiChanged)
  Q_PROPERTY(int connectToggle READ connectToggle NOTIFY homeUiChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY homeUiChanged)

 public:
  HomeStates(AppShell& shell, QObject* parent = nullptr);
  ~HomeStates() override;

  QVariantMap liveTraffic() const;
  QVariantMap mesh() const;
  QVariantMap socks5() const;
  QString battery() const;
  int searchRequest() const;
  int connectToggle() const;
  bool busy() const;

  // A live-traffic view appears or goes: the traffic poll runs only while one is shown.
  Q_INVOKABLE void watchLiveTraffic(bool on);
  Q_INVOKABLE void requestSearch();
  Q_INVOKABLE void toggleConnection();
  Q_INVOKABLE void enableMesh();
  // The application came back to the foreground.
  Q_INVOKABLE void appResumed();

 signals:
  void liveTrafficChanged();
  void meshChanged();
  void socks5Changed();
  void batteryChanged();
  void homeUiChanged();

 private:
  AppShell& shell_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<home::Subscription> liveWatches_;
};

// Sets up the home area's runtime and exposes "homeStates" to QML. Call once, after the
// QML engine is made and before the root view loads.
void register_home_types(AppShell& shell, QQmlEngine& engine);

}  // namespace tavo::ui
