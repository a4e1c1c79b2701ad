/*
 * Turns the home area's container state into properties and signals for QML, and supplies the
 * platform services that state runs on. register_home_types builds the scheduler, host channel and
 * battery source, installs them as hooks, and only then makes HomeStates, whose constructor
 * already reads the home providers. After that a store change reaches QML as a signal without a
 * value, and the getters read the provider's current state again. Commands from QML go the other
 * way, straight to the controllers in the container.
 */
#include "ui/home/qt/home_types.hpp"

#include <QDateTime>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

#include "ui/shell/app_shell.hpp"
#include "ui/home/battery_source.hpp"
#include "ui/home/qt/backdrop_item.hpp"
#include "ui/home/home_state.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui {

namespace {

// An empty optional becomes an invalid QVariant, which QML sees as undefined, so a view can tell
// "not measured" from a real 0.
QVariant optNumber(const std::optional<double>& v) { return v ? QVariant(*v) : QVariant(); }

// Ties these two objects to the shell's lifetime through Qt parenting. The hooks get only raw
// pointers to them, so the holder has to stay alive as long as the hooks are in use.
struct HomeRuntimeHolder : QObject {
  using QObject::QObject;
  std::unique_ptr<home::GatewayHostChannel> host;
  std::unique_ptr<home::SysfsBatterySource> battery;
};

}  // namespace

// ---- homeStates ----

HomeStates::HomeStates(AppShell& shell, QObject* parent) : QObject(parent), shell_(shell) {
  auto& c = shell_.container();
  // The watchers capture a weak pointer because the stores can outlive this object: once alive_ is
  // destroyed, lock() fails and a late change emits nothing.
  std::weak_ptr<bool> alive = alive_;
  // Makes one store callback per signal. The generic parameter lets the same lambda serve stores
  // of different state types, and the new value is ignored.
  auto notify = [this, alive](void (HomeStates::*sig)()) {
    return [this, alive, sig](const auto&) {
      if (alive.lock()) emit(this->*sig)();
    };
  };
  c.read(home::liveTrafficCoordinatorProvider)->store().watch(notify(&HomeStates::liveTrafficChanged));
  c.read(home::meshCoordinatorProvider)->store().watch(notify(&HomeStates::meshChanged));
  c.read(home::socks5LiveProvider)->store().watch(notify(&HomeStates::socks5Changed));
  // Read without a watcher: the socks5 getter takes its values from socks5LiveProvider.
  c.read(home::socks5CoordinatorProvider);
  c.read(home::batteryProvider)->store().watch(notify(&HomeStates::batteryChanged));
  // One signal covers searchRequest, connectToggle and busy, so a change to one of them makes QML
  // read all three again.
  c.read(home::homeUiControllerProvider)->watch(notify(&HomeStates::homeUiChanged));
}

HomeStates::~HomeStates() { *alive_ = false; }

QVariantMap HomeStates::liveTraffic() const {
  const auto& s = shell_.container().read(home::liveTrafficCoordinatorProvider)->state();
  QVariantList samples;
  for (double v : s.samples) samples.append(v);
  return {{"downRate", optNumber(s.downRate)}, {"upRate", optNumber(s.upRate)},
          {"total", optNumber(s.total)}, {"samples", samples},
          {"sequence", static_cast<qlonglong>(s.sequence)}};
}

QVariantMap HomeStates::mesh() const {
  const auto& s = shell_.container().read(home::meshCoordinatorProvider)->state();
  // The status goes out by name and the address as a number. 64 bits keep a value such as
  // 3000000000 positive, which a signed 32-bit int could not hold.
  return {{"status", QString::fromStdString(valueName(s.status))},
          {"meshIp", static_cast<qlonglong>(s.meshIp)}};
}

QVariantMap HomeStates::socks5() const {
  const auto& s = shell_.container().read(home::socks5LiveProvider)->state();
  QStringList addrs;
  for (const auto& a : s.addresses) addrs.append(QString::fromStdString(a));
  return {{"runtime", QString::fromStdString(valueName(s.runtime))},
          {"stacks", QString::fromStdString(valueName(s.stacks))},
          {"addresses", addrs}};
}

QString HomeStates::battery() const {
  return QString::fromStdString(valueName(shell_.container().read(home::batteryProvider)->state()));
}

int HomeStates::searchRequest() const {
  return static_cast<int>(shell_.container().read(home::homeUiControllerProvider)->state().searchRequest);
}
int HomeStates::connectToggle() const {
  return static_cast<int>(shell_.container().read(home::homeUiControllerProvider)->state().connectToggle);
}
bool HomeStates::busy() const {
  return shell_.container().read(home::homeUiControllerProvider)->state().busy;
}

// Works as a count of shown views: on, on, off leaves one watch held. Which entry is dropped does
// not matter, and an "off" with none held is ignored.
void HomeStates::watchLiveTraffic(bool on) {
  if (on)
    liveWatches_.push_back(shell_.container().read(home::liveTrafficCoordinatorProvider)->watch());
  else if (!liveWatches_.empty())
    liveWatches_.pop_back();
}

void HomeStates::requestSearch() { shell_.container().read(home::homeUiControllerProvider)->requestSearch(); }
void HomeStates::toggleConnection() {
  shell_.container().read(home::homeUiControllerProvider)->toggleConnection();
}
void HomeStates::enableMesh() { shell_.container().read(home::meshCoordinatorProvider)->enableMesh(); }
void HomeStates::appResumed() { home::bumpAppResumedTick(shell_.container()); }

void register_home_types(AppShell& shell, QQmlEngine& engine) {
  auto& c = shell.container();
  auto* scheduler = new kit::QtRuntimeScheduler(&shell);
  // Owned by the shell, deleted after its provider container.
  auto* holder = new HomeRuntimeHolder(&shell);
  AppShell* sp = &shell;
  holder->host = std::make_unique<home::GatewayHostChannel>(
      [sp](const std::string& method, const methodcodec::MethodValue& args,
           std::function<void(const methodcodec::Envelope&)> reply) {
        // The gateway is asked of the shell on each call, not kept from setup time.
        sp->gateway().invoke(method, args, std::move(reply));
      });
  holder->battery = std::make_unique<home::SysfsBatterySource>(*scheduler);
  home::installRuntimeHooks(
      c, home::RuntimeHooks{
             .scheduler = scheduler,
             .host = holder->host.get(),
             .battery = holder->battery.get(),
             .appInBackground =
                 [] {
                   // Inactive still counts as foreground, so a visible window that merely lost
                   // focus is not in the background; hidden and suspended are.
                   return QGuiApplication::applicationState() != Qt::ApplicationActive &&
                          QGuiApplication::applicationState() != Qt::ApplicationInactive;
                 },
             // The switches live in the shell's one VPN settings store, which the settings pages watch.
             .socks5Enabled = [sp] { return sp->container().read(sp->vpnSettingsStoreProvider)->state().socks5Enabled; },
             .meshEnabled = [sp] { return sp->container().read(sp->vpnSettingsStoreProvider)->state().meshEnabled; },
             .setNetworkLockChecked =
                 [sp](bool v) { sp->container().read(sp->vpnSettingsStoreProvider)->setNetworkLockChecked(v); },
             .postUiEvent =
                 [sp](const UiNotice& n) {
                   // A ready message wins over the key, even when it is empty; the key is
                   // translated only when there is no message.
                   const QString text = n.message ? QString::fromStdString(*n.message)
                                                  : sp->tr(QString::fromStdString(n.key));
                   emit sp->toast(text, QString::fromStdString(n.presentation));
                 },
             .listInterfaces = home::listSystemInterfaces,
         });
  auto* states = new HomeStates(shell, &shell);
  // Passing states as the context object ends the connection when it is destroyed.
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, states,
                   [states, last = Qt::ApplicationActive](Qt::ApplicationState s) mutable {
                     // Only a change into Active counts as a resume. Since last starts as Active,
                     // the first activation at startup is not one, while Active, Inactive, Active
                     // gives one, although Inactive is not background for the hook above.
                     if (s == Qt::ApplicationActive && last != Qt::ApplicationActive) states->appResumed();
                     last = s;
                   });
  engine.rootContext()->setContextProperty("homeStates", states);
  register_home_backdrop();
}

}  // namespace tavo::ui
