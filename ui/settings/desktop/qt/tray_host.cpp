/*
 * Puts the tray controller's icon and menu on the Linux desktop and wires that controller to the
 * stores, the VPN actions and the window. DesktopTray builds the facility first, then the
 * controller on top of it, and only then gives the facility its controller; events arriving
 * earlier are dropped. State flows from the stores to the controller, which draws through the
 * facility. Clicks and activations flow back, as menu keys and as press and release calls. A
 * pop-up is tracked by one stored callback, which runs when the menu hides, when the timer fires
 * or at once without an icon.
 */
#include "ui/settings/desktop/qt/tray_host.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QPainter>
#include <QPalette>
#include <QWindow>

#include <chrono>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/kit/qt/kit_items.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::settings {

namespace {
// How long a menu the panel shows itself may stay open before the pop-up counts as closed.
constexpr int kPanelMenuTimeoutMs = 30'000;

// A QMenu draws what follows a tab in its shortcut column, so "Tokyo" with right text "42 ms"
// becomes "Tokyo\t42 ms". Empty right text adds no tab.
QString itemText(const TrayMenuItem& it) {
  QString t = QString::fromStdString(it.label);
  if (it.rightText && !it.rightText->empty()) t += "\t" + QString::fromStdString(*it.rightText);
  return t;
}
}  // namespace

// The menu and its signals are set up before the tray check, so without a tray the object still
// takes a menu. The null icon_ then makes setIcon and destroy return early and popUp end at once.
QtTrayFacility::QtTrayFacility(QObject* parent) : QObject(parent) {
  popUpTimeout_.setSingleShot(true);
  popUpTimeout_.setInterval(kPanelMenuTimeoutMs);
  connect(&popUpTimeout_, &QTimer::timeout, this, [this] { finishPopUp(); });
  connect(&menu_, &QMenu::aboutToHide, this, [this] { finishPopUp(); });
  // The panel opens the exported menu itself: that is the pop-up of this activation.
  connect(&menu_, &QMenu::aboutToShow, this, [this] {
    // menu_.popup() also raises aboutToShow, but popUp has stored its callback by then, so this
    // test keeps our own pop-up from counting as a second press. The flag below is set before the
    // press and release, so a popUp made during them finds the menu already on screen.
    if (!controller_ || controller_->menuOpen() || closed_) return;
    shownByPanel_ = true;
    controller_->onIconPressed();
    controller_->onIconReleased();
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logWarn("[TrayManager] no system tray on this desktop: App runs window-only");
    return;
  }
  // A dark desktop palette takes the light glyph.
  darkPanel_ = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setToolTip("Tavo");
  icon_->setContextMenu(&menu_);
  // No press and release on Linux: an activation freezes the window state, then opens the menu.
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    // A Context activation brings up the context menu set above, and the aboutToShow handler makes
    // the press and release for that. Handling it here too would press twice.
    if (!controller_ || r == QSystemTrayIcon::Context) return;
    kit::runGuarded([&] {
      controller_->onIconPressed();
      controller_->onIconReleased();
    });
  });
  // Starts at step 10, half opacity. lastAlphaStep_ stays at −1, outside the range 0 to 20, so the
  // first setIcon call is sent whatever its step.
  icon_->setIcon(QIcon(pixmapFor(10)));
  icon_->show();
}

// The menu is disconnected first, so that its hiding during teardown cannot run finishPopUp. The
// icon needs an explicit reset because menu_ is declared after it and would otherwise be destroyed
// before it.
QtTrayFacility::~QtTrayFacility() {
  popUpTimeout_.stop();
  menu_.disconnect(this);
  icon_.reset();  // before the menu it shows
}

// Each step is drawn once and kept. The panel colour is settled in the constructor before the
// first call, so a cached picture never has the wrong tint.
QPixmap QtTrayFacility::pixmapFor(int step) {
  auto it = pixmaps_.find(step);
  if (it != pixmaps_.end()) return it->second;
  // The icon is a template picture: its shape drawn in the panel's text colour, white on a
  // dark panel and near black on a light one.
  const QImage shape = kit::tintedImage(QImage(QStringLiteral(":/assets/images/global/tray.ico")),
                                        darkPanel_ ? QColor(Qt::white) : QColor(0x20, 0x20, 0x20));
  QPixmap out(shape.size());
  // A new pixmap has undefined contents; without this fill the faded shape would be blended over
  // them.
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setOpacity(step / 20.0);
  p.drawImage(0, 0, shape);
  p.end();
  return pixmaps_.emplace(step, out).first->second;
}

void QtTrayFacility::setIcon(double alpha) {
  if (!icon_) return;
  // Rounds to the nearest twentieth: 0.52 gives 10.9, cut to step 10, and 0.53 gives 11.1, step
  // 11. Out of range values are clamped, so 1.3 becomes step 20.
  const int step = std::clamp(static_cast<int>(alpha * 20 + 0.5), 0, 20);
  // The same picture is never sent again (each one travels over D-Bus).
  if (step == lastAlphaStep_) return;
  lastAlphaStep_ = step;
  icon_->setIcon(QIcon(pixmapFor(step)));
}

// Calls itself for submenus, and every level writes into the same two maps, so ids and keys have
// to be unique across the whole menu. When one repeats, the entry written last wins.
void QtTrayFacility::fill(QMenu& into, const std::vector<TrayMenuItem>& items) {
  for (const auto& it : items) {
    if (it.type == "separator") {
      into.addSeparator();
      continue;
    }
    QAction* a = nullptr;
    if (it.submenu) {
      // QMenu::addMenu does not take ownership of a menu passed to it, so submenus_ keeps it alive
      // until the next setMenu.
      auto sub = std::make_unique<QMenu>(QString::fromStdString(it.label));
      fill(*sub, *it.submenu);
      a = into.addMenu(sub.get());
      a->setText(itemText(it));
      submenus_.push_back(std::move(sub));
    } else {
      a = into.addAction(itemText(it));
    }
    a->setEnabled(!it.disabled);
    // A value that is present, even false, makes the item checkable; an absent one leaves it a
    // plain item.
    if (it.checked) {
      a->setCheckable(true);
      a->setChecked(*it.checked);
    }
    // The command modifier of the model is Ctrl here.
    if (it.keyEquivalent && !it.keyEquivalent->empty())
      a->setShortcut(QKeySequence(QString("Ctrl+") + QString::fromStdString(*it.keyEquivalent).toUpper()));
    // Submenu headings are recorded too, but get no triggered handler below, since choosing one
    // only opens it.
    byId_[it.id] = {a, it.checked.value_or(false), it.key.value_or("")};
    if (it.key) idByKey_[QString::fromStdString(*it.key)] = it.id;
    if (!it.submenu) {
      const std::int64_t id = it.id;
      const QString key = QString::fromStdString(it.key.value_or(""));
      // After the action's own signal: the click may rebuild the menu, which deletes it.
      connect(a, &QAction::triggered, this, [this, id, key] { QTimer::singleShot(0, this, [this, id, key] { choose(id, key); }); });
    }
  }
}

// Refills the same QMenu object, because the icon holds a pointer to it. Clearing deletes the old
// actions, so both lookup maps are emptied with them.
void QtTrayFacility::setMenu(const TrayMenu& menu) {
  menu_.clear();
  submenus_.clear();
  byId_.clear();
  idByKey_.clear();
  fill(menu_, menu.items);
}

void QtTrayFacility::choose(std::int64_t id, const QString& key) {
  if (!controller_) return;
  // By id first, then by key, in the menu last set.
  std::string found;
  // A click is handled one event loop turn late, so the menu may have changed. If "connect" was
  // clicked as id 7 and is now id 12, id 7 is missing but the key still matches. With neither
  // present the click is dropped.
  if (auto it = byId_.find(id); it != byId_.end()) found = it->second.key;
  else if (idByKey_.count(key)) found = key.toStdString();
  if (found.empty()) return;
  kit::runGuarded([&] { controller_->handleTrayMenuItemClick(found); });
  resetCheckables();
}

// A checkable action toggles itself when chosen; the model decides what is checked.
void QtTrayFacility::resetCheckables() {
  // setChecked emits toggled but not triggered, so putting the mark back does not count as another
  // choice.
  for (auto& [id, e] : byId_)
    if (e.action && e.action->isCheckable() && e.action->isChecked() != e.checked) e.action->setChecked(e.checked);
}

// Returns without waiting for the menu. The callback is stored first, so that finishPopUp can run
// it even when there is no icon.
void QtTrayFacility::popUp(std::function<void()> closed) {
  closed_ = std::move(closed);
  if (!icon_) return finishPopUp();
  popUpTimeout_.start();
  if (shownByPanel_) return;  // already on screen
  menu_.popup(QCursor::pos());
}

void QtTrayFacility::finishPopUp() {
  popUpTimeout_.stop();
  shownByPanel_ = false;
  // The callback is taken out before it runs, so it runs once and may itself start a new pop-up.
  // After a timeout the menu may still be open; its later hiding finds nothing left to call.
  if (auto f = std::exchange(closed_, nullptr)) kit::runGuarded(f);
}

void QtTrayFacility::destroy() {
  if (!icon_) return;
  icon_->hide();
  icon_.reset();
}

// The closures keep plain pointers to the shell, actions and lifecycle and a reference to the
// bridges, so these must outlive the controller. Actions may be null and is tested at each use;
// lifecycle must not be null.
DesktopTray::DesktopTray(AppShell& shell, bridges::AppBridges& bridges, QWindow* window) : shell_(shell) {
  sched_ = std::make_unique<kit::QtRuntimeScheduler>();
  facility_ = std::make_unique<QtTrayFacility>();
  auto& c = shell.container();
  AppShell* sp = &shell;
  auto* actions = bridges.actions();
  auto* lifecycle = bridges.lifecycle();
  QPointer<QWindow> win(window);
  // Designated initialisers have to follow the order in which the struct declares its fields; a
  // reordered list does not compile.
  TrayControllerDeps d{
      .scheduler = sched_.get(),
      .facility = facility_.get(),
      .snapshot = [sp]() -> const VpnSnapshot& {
        return sp->container().read(vpnSnapshotStoreProvider)->state();
      },
      .signedIn = [sp] { return sp->container().read(sp->authStoreProvider)->state().signedIn(); },
      .translate = [sp](const std::string& k) { return sp->localisation().translate(k); },
      .readWindow =
          [win] {
            // The QPointer turns null when the window is destroyed, so a late call throws here
            // instead of reading a dead window.
            if (!win) throw std::runtime_error("no main window");
            return WindowState{win->isVisible(), win->windowStates().testFlag(Qt::WindowMinimized),
                               win->isActive()};
          },
      .lastWindow = [lifecycle] { return lifecycle->window(); },
      .frozenWindow = [lifecycle]() -> std::optional<WindowState>& { return lifecycle->stateAtTrayPress(); },
      .inBackground = [lifecycle] { return lifecycle->inBackground(); },
      .showWindow =
          [sp, win, lifecycle](bool show) {
            if (!win) throw std::runtime_error("no main window");
            if (show) {
              sp->gateway().showDock();
              // showNormal brings back a minimised window, and also takes it out of the maximised
              // state. The lifecycle is told last, once the window has been changed.
              win->showNormal();
              win->raise();
              win->requestActivate();
              lifecycle->windowShown();
            } else {
              sp->gateway().hideDock();
              win->hide();
              lifecycle->windowHidden();
            }
          },
      .tunnelStatus =
          [sp](std::function<void(std::optional<bool>)> done) {
            sp->gateway().getStatus([done](std::optional<bool> running, std::string error) {
              // An error is only logged; done still runs, so the caller gets its answer either
              // way.
              if (!error.empty()) logError("update tray icon error", error);
              done(running);
            });
          },
      .syncConnectStatus =
          [&bridges](bool running) {
            // The VPN bridge is looked up at each call, unlike actions, which is read once when
            // the tray is built.
            if (bridges.vpn()) bridges.vpn()->syncConnectStatus(running);
          },
      // Without the core nothing reaches the tunnel: every action answers at once.
      .connect =
          [actions](const bridges::TavoVpn::ConnectRequest& r, auto done) {
            if (!actions) return done(bridges::notInitializedResult());
            actions->startVpnWithPermissionRetry(r, std::move(done));
          },
      .disconnect =
          [actions](const bridges::TavoVpn::DisconnectRequest& r, auto done) {
            if (!actions) return done(bridges::notInitializedResult());
            actions->disconnectVia(r, std::move(done));
          },
      .switchMode =
          [actions](const bridges::TavoVpn::SwitchModeRequest& r, auto done) {
            if (!actions) return done(false);
            actions->switchMode(r, std::move(done));
          },
      .select =
          [actions](OptimizeNodeSelectionScope lane, const std::string& app, const std::string& code,
                    const std::string& label, auto done) {
            if (!actions) return done(RegionSelectResult::failed);
            // The argument order differs from this closure's: code comes before lane, and app
            // moves behind the source. App, code and label are all strings, so swapping them would
            // still compile.
            actions->selectAndConnect(code, lane, label, VpnCommandSource::tray, app, std::move(done));
          },
      .startAttempt =
          [actions](const std::string& mode) {
            // A blank attempt stands in without actions, so the caller gets a non-null pointer;
            // the finish and fail closures then do nothing with it.
            return actions ? actions->startConnectAttempt("tray", mode)
                           : std::make_shared<bridges::ConnectAttempt>();
          },
      .finishAttempt =
          [actions](bridges::ConnectAttempt& a, const bridges::VpnCommandResult& r) {
            if (actions) actions->finishConnectAttempt(a, r);
          },
      .failAttempt =
          [actions](bridges::ConnectAttempt& a, const std::string& why) {
            if (actions) actions->failConnectAttempt(a, why);
          },
      .track =
          [sp](const std::string& e, const OrderedJson& p) {
            sp->container().read(sp->analyticsReporterProvider)->trackEvent(e, p);
          },
      .postNotice = [sp](const UiNotice& n) { sp->container().read(sp->uiEventBusProvider)->postUiEvent(n); },
      .exitProcess = [](int status) { QCoreApplication::exit(status); },
  };
  controller_ = std::make_shared<TrayController>(std::move(d));
  trayControllerProvider = {"trayControllerProvider", [ctl = controller_](ProviderContainer&) { return ctl; }};
  c.read(trayControllerProvider);
  // Closes the loop: the controller needed the facility to be built, and the facility needs the
  // controller to pass events on.
  facility_->setController(controller_.get());

  auto* ctl = controller_.get();
  // Connection and sign-in changes refresh at once, while the other stores only schedule a
  // rebuild. These closures hold the bare controller pointer, so subs_ must be cleared before the
  // controller stops.
  subs_.push_back(c.read(connectionRuntimeStoreProvider)->subscribe([ctl](const ConnectionRuntime&) { ctl->refreshTrayNow(); }));
  subs_.push_back(c.read(shell.vpnSettingsStoreProvider)->subscribe([ctl](const VpnSettingsState&) { ctl->scheduleTrayRebuild(false); }));
  subs_.push_back(c.read(autoNodeDisplayStoreProvider)->subscribe([ctl](const AutoNodeDisplay&) { ctl->scheduleTrayRebuild(false); }));
  subs_.push_back(c.read(routingFeaturesStoreProvider)->subscribe([ctl](const RoutingFeatures&) { ctl->scheduleTrayRebuild(false); }));
  // The menu follows sign-in and the catalogue too (both come through these stores).
  subs_.push_back(c.read(shell.authStoreProvider)->subscribe([ctl](const AuthState&) { ctl->refreshTrayNow(); }));
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([ctl](const VpnSnapshot&) { ctl->scheduleTrayRebuild(false); }));
  bridges.setTrayHooks([ctl] { ctl->refreshTrayNow(); }, [ctl] { ctl->scheduleTrayRebuild(false); });
  // The home's connect and picks drive the icon and the menu through these.
  auto homeTray = c.read(home::homeTrayProvider);
  homeTray->startBreathing = [ctl] { ctl->startTrayBreathing(); };
  homeTray->stopBreathing = [ctl] { ctl->stopTrayBreathing(); };
  homeTray->refreshNow = [ctl] { ctl->refreshTrayNow(); };
  controller_->initTrayManager();
  // Draws the state the stores already hold, without waiting for a first change.
  controller_->refreshTrayNow();
}

// Subscriptions go first, so that no store change reaches a controller being taken down.
DesktopTray::~DesktopTray() {
  subs_.clear();
  *shell_.container().read(home::homeTrayProvider) = {};
  shell_.container().dispose(trayControllerProvider);
  // The provider's closure shares ownership of the controller, and that member is destroyed after
  // the facility and the scheduler. The controller's work therefore has to end here, while both
  // still exist.
  if (controller_) controller_->dispose();
  if (facility_) facility_->setController(nullptr);
}

}  // namespace tavo::ui::settings
