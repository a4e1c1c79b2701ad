/*
 * Connects the debug tools to the Qt views: it builds one set of actions and one endpoint switch
 * each for the panel and the TV screen, and fills their hooks from the shell, the bridges and the
 * host. A question leaves as a signal with a number while its callback waits in pending_; the view
 * sends the number back through answer, which runs the callback. Changes in the watched stores,
 * the icon tile and the endpoint switches all end in the one changed signal. The tv flag selects
 * the set that acts.
 */
#include "ui/diagnostics/qt/debug_tools_model.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/bridges/transport.hpp"
#include "ui/bridges/vpn_actions.hpp"
#include "ui/diagnostics/local_wipe.hpp"
#include "ui/diagnostics/log_package.hpp"
#include "ui/diagnostics/qt/diagnostics_types.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::diagnostics {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }

// The TV confirmations: title, confirm label, destructive.
struct TvConfirm {
  const char* title;
  const char* label;
  bool destructive;
};
// Chooses by the exact message text, and whatever matches neither log question gets the wording of
// the wipe. A new question therefore needs its own branch here.
TvConfirm tvConfirmFor(const std::string& message) {
  if (message == kUploadLogQuestion) return {"Upload the latest log?", "Upload", false};
  if (message == kDeleteLogQuestion) return {"Delete the latest log?", "Delete", true};
  return {"⚠️ Clear all local data and exit the app? This cannot be undone.", "Clear", true};
}
}  // namespace

DebugToolsModel::DebugToolsModel(AppShell& shell, bridges::AppBridges& bridges, LogViewerModel& logViewer,
                                 QObject* parent)
    : QObject(parent), shell_(shell), bridges_(bridges), logViewer_(logViewer) {
  auto& c = shell.container();
  iconTile_ = std::make_unique<IconStyleTile>(*c.read(shell.uiPrefsStoreProvider), shell.store());
  iconTile_->changed = [this] { emit changed(); };
  actions_ = std::make_unique<DebugToolsActions>(depsFor(false));
  tvActions_ = std::make_unique<DebugToolsActions>(depsFor(true));

  // The two switches differ only in the tv flag sent with the dialog signal and in the screen that
  // mounted tests.
  for (bool tv : {false, true}) {
    // The pointer is taken once, but ready() is tested at each call, so a transport that becomes
    // ready later works without new hooks.
    auto* transport = bridges_.transport();
    EndpointSwitchDeps d{
        // The selection and the switch of the core's transport; without a ready transport the
        // list is empty and a switch is refused.
        .fetch =
            [transport](bool refresh, std::function<void(std::vector<BusinessEndpointChoice>)> done) {
              if (!transport || !transport->ready()) return done({});
              transport->selectEndpoints(refresh, [done](bridges::EndpointSelection sel) {
                std::vector<BusinessEndpointChoice> out;
                // A failed selection goes on as an empty list, which EndpointSwitch reports as
                // endpoints being unavailable.
                if (sel.ok)
                  for (const auto& e : sel.endpoints) out.push_back({e, e.selected});
                done(std::move(out));
              });
            },
        .apply =
            [transport](const BusinessEndpoint& e, std::function<void(bool)> done) {
              if (!transport || !transport->ready()) return done(false);
              transport->switchEndpoint(e, [done](bridges::EndpointSelection sel) { done(sel.ok); });
            },
        .choose =
            [this, tv](const std::vector<BusinessEndpointChoice>& list,
                       std::function<void(std::optional<BusinessEndpointChoice>)> done) {
              QVariantList rows;
              for (const auto& e : list)
                rows.append(QVariantMap{{"kind", q(endpointKindName(e.endpoint))},
                                        {"description", q(endpointDescription(e.endpoint))},
                                        {"current", e.isCurrent}});
              // The callback takes a copy of the list, since the reference may be gone when the
              // user answers. It is registered before the signal goes out, so a view that answers
              // at once still finds it.
              const int id = ask([list, done](const QVariant& v) {
                bool ok = false;
                // The answer is a row number. A missing value, a non-number or a number outside
                // the list counts as cancelled: with three rows only 0 to 2 choose something.
                const int index = v.isValid() && !v.isNull() ? v.toInt(&ok) : -1;
                if (!ok || index < 0 || index >= static_cast<int>(list.size())) return done(std::nullopt);
                done(list[static_cast<std::size_t>(index)]);
              });
              emit endpointsRequested(id, tv, rows, q(currentEndpointText(list)));
            },
        .showOverlay = [this] { shell_.showLoading(); },
        .hideOverlay = [this] { shell_.removeLoading(); },
        .translate = [this](const std::string& key) { return shell_.localisation().translate(key); },
        .notify = [this](const std::string& text,
                         const std::string& kind) { emit shell_.toast(q(text), q(kind)); },
        .mounted = [this, tv] { return mounted(tv); },
        .changed = [this] { emit changed(); },
    };
    (tv ? tvEndpoints_ : endpoints_) = std::make_unique<EndpointSwitch>(std::move(d));
  }

  // These stores feed enabled(), the autoOptimize hook and useAppInitialIcons(), so a change in
  // one of them must make the views read again.
  subs_.push_back(c.read(shell.appConfigStoreProvider)->subscribe([this](const AppConfigState&) { emit changed(); }));
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { emit changed(); }));
  subs_.push_back(c.read(shell.uiPrefsStoreProvider)->subscribe([this](const UiPrefsState&) { emit changed(); }));
}

DebugToolsModel::~DebugToolsModel() { *alive_ = false; }

// Runs in the constructor, once for each variant, so it may rely only on members that are set by
// then. The hooks run later: those that need just the shell hold sp, the others hold this.
DebugToolsDeps DebugToolsModel::depsFor(bool tv) {
  AppShell* sp = &shell_;
  return DebugToolsDeps{
      .log = appLogWork(shell_, this, logViewer_, [this, tv] { return mounted(tv); }),
      .deleteNetworkLog = [sp](std::function<void(bool)> done) { sp->gateway().deleteNetworkLog(std::move(done)); },
      .confirm =
          [this, tv](const std::string& message, std::function<void(bool)> done) {
            // An answer without a value converts to false, so a dialog closed without a choice
            // counts as a refusal.
            const int id = ask([done](const QVariant& v) { done(v.toBool()); });
            if (tv) {
              const auto c = tvConfirmFor(message);
              emit confirmRequested(id, true, QString::fromUtf8(c.title), QString(), QString::fromUtf8(c.label),
                                    c.destructive);
            } else {
              // The panel shows the message itself under a fixed title, whereas the TV signal
              // above carries a title of its own and an empty text.
              emit confirmRequested(id, false, "Tip", q(message), shell_.tr("confirm"), false);
            }
          },
      .translateWith = [sp](const std::string& key,
                            const TextParams& p) { return sp->localisation().translate(key, p); },
      .askRoute =
          [this](std::function<void(std::optional<std::string>)> done) {
            const int id = ask([done](const QVariant& v) {
              // No value means the user cancelled, which is kept apart from a route that was typed
              // in.
              if (!v.isValid() || v.isNull()) return done(std::nullopt);
              done(v.toString().toStdString());
            });
            emit routeRequested(id);
          },
      .pushRoute = [sp](const std::string& route) { sp->go(q(route)); },
      .autoOptimize = [sp] { return sp->container().read(vpnSnapshotStoreProvider)->state().view.autoOptimizeNode; },
      .setAutoOptimize =
          [this](bool value, std::function<void()> done) {
            // The command's result is dropped, so done says only that the command has ended, not
            // that the value was taken.
            bridges_.actions()->vpn().sendSetAutoOptimize(value, [done](bridges::VpnCommandResult) { done(); });
          },
      .setDebugToolsEnabled =
          [sp](bool on) {
            auto store = sp->container().read(sp->appConfigStoreProvider);
            // Nothing is replaced when the flag already has this value. Otherwise the state is
            // copied first, because replace takes the whole state and the other settings have to
            // survive.
            if (store->state().debugToolsEnabled == on) return;
            AppConfigState next = store->state();
            next.debugToolsEnabled = on;
            store->replace(std::move(next));
          },
      .wipeSteps = wipeSteps(),
      // After the notice has been queued: the application closes as the platform's own quit.
      .quitApp = [] { QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); }); },
  };
}

std::vector<WipeStep> DebugToolsModel::wipeSteps() {
  // The wipe over the real stores, the token cache, the core and the host.
  LocalWipeTargets t;
  auto& c = shell_.container();
  t.prefs = &shell_.store();
  t.secure = &shell_.store().secureStore();
  // Only bare pointers are kept from here on, and the steps are built long before a wipe runs, so
  // the stores must stay alive until then.
  t.auth = c.read(shell_.authStoreProvider).get();
  t.uiPrefs = c.read(shell_.uiPrefsStoreProvider).get();
  t.vpnSettings = c.read(shell_.vpnSettingsStoreProvider).get();
  t.loginTokenCachePath = *c.read(shell_.loginTokenCacheProvider);
  t.gateway = &shell_.gateway();
  auto* actions = bridges_.actions();
  // The in-memory stores are reset by the storage maintenance service, read on first use.
  t.storageMaintenance = [sp = &shell_, b = &bridges_] { return sp->container().read(b->storageMaintenanceProvider); };
  t.clearConnectionHistory = [actions](WipeDone done) {
    actions->vpn().sendClearConnectionHistory([done](bridges::VpnCommandResult res) {
      // Any other outcome is a failure; its text is the outcome, followed by ": " and the detail
      // when there is one.
      if (res.outcome == VpnOutcome::done) return done(std::nullopt);
      done(toText(res.outcome) + (res.detail.empty() ? "" : ": " + res.detail));
    });
  };
  // coreResetToDefaults is left empty on purpose of the step order: with storageMaintenance set,
  // the resetLocalStores step goes to the service and does not reach the fallback that would use
  // it.
  return localWipeSteps(t);
}

// Numbers are not reused, so a late answer to an old dialog cannot reach a newer question.
int DebugToolsModel::ask(std::function<void(const QVariant&)> done) {
  const int id = nextId_++;
  pending_[id] = std::move(done);
  return id;
}

void DebugToolsModel::answer(int id, const QVariant& value) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // answered once only
  // The callback is taken out and its entry erased before it runs, because it may call ask or
  // answer again and so change pending_.
  auto done = std::move(it->second);
  pending_.erase(it);
  done(value);
}

bool DebugToolsModel::enabled() const {
  return shell_.container().read(shell_.appConfigStoreProvider)->state().debugToolsEnabled;
}

QString DebugToolsModel::autoOptimizeLabel() const { return q(actions_->autoOptimizeLabel()); }
QString DebugToolsModel::endpointRowLabel() const { return q(endpoints_->rowLabel()); }
bool DebugToolsModel::endpointsLoading() const { return endpoints_->loading(); }
bool DebugToolsModel::useAppInitialIcons() const {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->state().useAppInitialIcons;
}

void DebugToolsModel::panelShown(bool tv, bool shown) {
  (tv ? tvShown_ : panelShown_) = shown;
  // The TV screen loads nothing here, as its switch fetches each time it is used. Showing the
  // panel again during a load starts no second one, since load returns at once while loading_ is
  // set.
  if (shown && !tv) endpoints_->load(false);
}

void DebugToolsModel::hide() { actions_->hideDebugTools(); }
void DebugToolsModel::setIconStyle(bool value) { iconTile_->set(value); }
void DebugToolsModel::clearAll(bool tv) { (tv ? tvActions_ : actions_)->clearAllLocalData(); }
void DebugToolsModel::uploadLog(bool tv) { (tv ? tvActions_ : actions_)->uploadLatestLog(); }
void DebugToolsModel::deleteLog(bool tv) { (tv ? tvActions_ : actions_)->deleteLatestLog(); }
void DebugToolsModel::viewLog(bool tv) { (tv ? tvActions_ : actions_)->openLogViewer(); }
// Does nothing while the asking screen is not mounted, so a late request cannot open a page over
// another screen.
void DebugToolsModel::push(bool tv, const QString& route) {
  // Over the panel, which the page's back shows again.
  if (mounted(tv)) shell_.push(route);
}
// This and the auto-optimize toggle take no tv flag and use the panel's set of actions.
void DebugToolsModel::toAnyPage() { actions_->navigateToAnyPage(); }
void DebugToolsModel::toggleAutoOptimize() { actions_->toggleAutoOptimize(); }
// The panel's request is ignored during a load: load would run its callback at once, and the
// dialog would offer the list from before. The TV path keeps no list and needs no such test.
void DebugToolsModel::switchEndpoint(bool tv) {
  if (tv) tvEndpoints_->switchEndpointTv();
  else if (!endpoints_->loading()) endpoints_->switchEndpoint();
}

}  // namespace tavo::ui::diagnostics
