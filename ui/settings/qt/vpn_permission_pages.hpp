#pragma once
// The VPN permission pages inside App ("vpnPermission" in QML): "/add_vpn_config" and
// "/add_vpn_config_retry" over the host's "requestVpnPermission" and "vpnPermissionResult".
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

#include "ui/settings/vpn_permission.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
}

namespace tavo::ui::settings {

class QtVpnPermission : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool asking READ asking NOTIFY askingChanged)
 public:
  QtVpnPermission(AppShell& shell, QObject* parent = nullptr);
  ~QtVpnPermission() override;
  bool asking() const { return pages_->inFlight(); }
  VpnPermissionPages& pages() { return *pages_; }
  // "/add_vpn_config" was built.
  Q_INVOKABLE void pageShown();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void skip();
  // One step text of the retry page in its three pieces (the middle one drawn in the accent).
  Q_INVOKABLE QStringList stepPieces(const QString& key) const;
 signals:
  void askingChanged();

 private:
  AppShell& shell_;
  std::unique_ptr<VpnPermissionPages> pages_;
  bool everActive_ = false, left_ = false;
};

void register_vpn_permission_pages(AppShell& shell, QQmlEngine& engine);

}  // namespace tavo::ui::settings
