/*
 * Serves the TV app screens to QML: the app grid, the add page, the manage panel and the route
 * panel. Lists and labels are computed on each read from the VPN snapshot and the library's
 * catalogue store, so a change in either only has to raise changed(). Requests go out through the
 * bridge, and the handlers that change this object on a reply check alive_ first and, for the
 * manage panel, that manageGen_ still matches the panel that started them. For the manage panel
 * this side only emits manageCloseRequested; its state goes when closeManage() is called.
 */
#include "ui/skeins/qt/tv_apps_model.hpp"

#include <QDateTime>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <QUrl>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/diagnostics/log_package.hpp"
#include "ui/diagnostics/report.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/skeins/app_sheet.hpp"
#include "ui/skeins/qt/app_library.hpp"
#include "ui/skeins/qt/app_sheet_model.hpp"
#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::skeins {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
const VpnApp* findApp(const VpnSnapshot& s, const std::string& name) {
  for (const auto& a : s.catalog.apps)
    if (a.name == name) return &a;
  return nullptr;
}
// An empty value counts as missing: an absent key and a key mapped to "" both give the default.
// That is how routeRows() falls back to "ready".
std::string valueOr(const TextMap& m, const std::string& k, const std::string& d) {
  auto it = m.find(k);
  return it == m.end() || it->second.empty() ? d : it->second;
}
}  // namespace

TvAppsModel::TvAppsModel(AppShell& shell, bridges::AppBridges& bridges, AppLibraryModel& library, QObject* parent)
    : QObject(parent), ShellSkeinsHooks(shell, bridges), shell_(shell), bridges_(bridges), library_(library) {
  auto& c = shell_.container();
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { emit changed(); }));
  // The catalogue store belongs to the library; its changes come through the library.
  connect(&library_, &AppLibraryModel::changed, this, &TvAppsModel::changed);
  // The add page loads the catalogue again whenever the application comes back to the
  // foreground while it is shown. The window system also reports the start as a resume; only a
  // return from the background counts.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
    // Only a hidden or suspended state sets the flag. Becoming inactive does not, so a mere loss
    // of focus causes no reload.
    if (st == Qt::ApplicationHidden || st == Qt::ApplicationSuspended) wentAway_ = true;
  });
  subs_.push_back(c.read(home::appResumedTickProvider)->subscribe([this](const std::int64_t&) {
    // The flag is cleared on every resume, even with the add page closed, so an old trip to the
    // background cannot trigger a reload later.
    const bool back = std::exchange(wentAway_, false);
    if (back && addShown_) library_.catalogStore().ensureStoreLoaded();
  }));
  // The panel opens again only on the way back from the region page; any other navigation
  // forgets it.
  connect(&shell_, &AppShell::locationChanged, this, [this] {
    if (routeReopen_.empty() || shell_.cameBack() || shell_.page() == QStringLiteral("TvRegionListPage")) return;
    routeReopen_.clear();
  });
}

// alive_ goes first: callbacks hold only weak references to it, so replies that arrive from here
// on see it expired and stop. The store subscriptions are dropped next.
TvAppsModel::~TvAppsModel() {
  alive_.reset();
  subs_.clear();
}

std::string TvAppsModel::trText(const std::string& key) const { return shell_.localisation().translate(key); }

// Gives indexes into catalog.apps in the order the grid shows them. apps() and openRoute() both
// count along this list, so a grid position means the same in both.
std::vector<std::size_t> TvAppsModel::order() const {
  const auto& s = snapshotOf(shell_);
  return tvAppsOrder(s.catalog.apps.size(), s.catalog.quickAppIndexes);
}

std::set<std::string> TvAppsModel::userAppNames() const {
  std::set<std::string> out;
  for (const auto& a : snapshotOf(shell_).catalog.apps) out.insert(a.name);
  return out;
}

QVariantList TvAppsModel::apps() const {
  const auto& s = snapshotOf(shell_);
  const auto translate = [this](const std::string& k) { return trText(k); };
  const bool connected = s.connect.status == ConnectStatus::connected;
  QVariantList out;
  int i = 0;
  for (auto at : order()) {
    const auto& a = s.catalog.apps[at];
    out << QVariantMap{{"name", q(a.name)},
                       {"iconUrl", q(a.display)},
                       {"routeCode", q(valueOr(s.view.appCodes, a.name, ""))},
                       {"routeLabel", q(appRouteLabel(translate, appRouteSummary(appRouteInputs(s, a.name)), true))},
                       {"connected", connected},
                       {"firstInRow", i % 5 == 0}};
    ++i;
  }
  return out;
}

bool TvAppsModel::discovery() const { return snapshotOf(shell_).view.appDiscovery; }
bool TvAppsModel::appsFeature() const { return snapshotOf(shell_).routing.effective.apps; }

bool TvAppsModel::requireSignIn() {
  if (signedIn()) return true;
  goLogin();
  return false;
}

int TvAppsModel::focusAfterRemoval(int position) const {
  return tvFocusAfterRemoval(position, snapshotOf(shell_).catalog.apps.size());
}

void TvAppsModel::leaveApps() {
  if (!shell_.pop()) shell_.go(QStringLiteral("/home"));
}

void TvAppsModel::openAddPage() {
  if (!requireSignIn()) return;
  shell_.push(QStringLiteral("/tv_apps/add"));
}

// ---- Add page ----

void TvAppsModel::addPageShown() {
  // Each visit starts afresh: the cards kept as added last time, the adding marks and the search
  // text are dropped. addShown_ is what allows a reload when the application returns from the
  // background.
  addShown_ = true;
  addedThisVisit_.clear();
  adding_.clear();
  addQuery_.clear();
  emit changed();
  library_.catalogStore().ensureStoreLoaded();
}

void TvAppsModel::addPageHidden() { addShown_ = false; }

void TvAppsModel::addPageBack() {
  if (!shell_.pop()) shell_.go(QStringLiteral("/home"));
}

void TvAppsModel::reloadCatalogueNow() { library_.catalogStore().ensureStoreLoaded(); }

void TvAppsModel::setAddQuery(const QString& text) {
  const std::string next = text.toStdString();
  if (next == addQuery_) return;
  addQuery_ = next;
  emit changed();
}

// Builds the cards from the store on each read. A card's state comes from the snapshot and
// adding_; addedThisVisit_ goes only into choosing which cards are listed.
QVariantList TvAppsModel::addResults() const {
  const auto& store = library_.catalogStore();
  const auto mine = userAppNames();
  QVariantList out;
  for (const auto& i : tvAddResults(store.items(), store.status(), mine, addedThisVisit_, addQuery_)) {
    const auto state = tvAddCardState(mine.count(i.name) > 0, adding_.count(i.name) > 0);
    out << QVariantMap{{"name", q(i.name)},
                       {"iconUrl", q(i.faviconUrl.value_or(""))},
                       {"state", state == TvAddCardState::added    ? QStringLiteral("added")
                                 : state == TvAddCardState::adding ? QStringLiteral("adding")
                                                                   : QStringLiteral("add")}};
  }
  return out;
}

// Runs the same selection as addResults(), so that the area and the cards agree; the arguments of
// the two calls must be kept the same.
QString TvAppsModel::addArea() const {
  const auto& store = library_.catalogStore();
  const auto n = tvAddResults(store.items(), store.status(), userAppNames(), addedThisVisit_, addQuery_).size();
  switch (tvAddArea(n, store.status())) {
    case TvAddArea::grid: return QStringLiteral("grid");
    case TvAddArea::loading: return QStringLiteral("loading");
    case TvAddArea::failed: return QStringLiteral("failed");
    case TvAddArea::empty: break;
  }
  return QStringLiteral("empty");
}

// Sends one add request per name at a time: adding_ holds the name until the action finishes, so a
// second press is ignored. Sign-in is checked before membership, and an app already in the
// snapshot is left alone without a message.
void TvAppsModel::add(const QString& qname) {
  const std::string name = qname.toStdString();
  if (adding_.count(name)) return;
  if (!signedIn()) return goLogin();
  if (userAppNames().count(name)) return;
  adding_.insert(name);
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  ActionContext page{[alive] { return !alive.expired(); }, {}, {}};
  auto call = [this, alive, name](std::function<void(ActionReply)> done) {
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    actions->addApp(name, [this, alive, name, done](ApiResponse r) {
      // Added on this visit: the card stays, marked added.
      if (!alive.expired() && r.code && *r.code == 0) addedThisVisit_.insert(name);
      // Called after the name is recorded, so the card is already kept when the shared code
      // handles the reply.
      done(ActionReply::of(std::move(r)));
    });
  };
  addAppFromLibrary(*this, page, name, name, call, [this, alive, name] {
    if (alive.expired()) return;
    adding_.erase(name);
    emit changed();
  });
}

// ---- Manage panel ----

QString TvAppsModel::manageView() const {
  if (!manage_) return {};
  return manage_->view() == TvManagePanel::View::main ? QStringLiteral("main") : QStringLiteral("blacklist");
}

QStringList TvAppsModel::blockList() const {
  QStringList out;
  if (manage_)
    for (const auto& n : manage_->blockList()) out << q(n);
  return out;
}

// Opening replaces any earlier panel and raises manageGen_, so replies meant for the previous one
// are ignored. When the block list is the first view it is loaded at once; otherwise
// manageShowBlockList() loads it.
bool TvAppsModel::openManage(bool openBlockList) {
  if (!requireSignIn()) return false;
  manage_.emplace(openBlockList);
  ++manageGen_;
  emit changed();
  if (openBlockList) loadBlockList();
  return true;
}

void TvAppsModel::closeManage() {
  if (!manage_) return;
  manage_.reset();
  ++manageGen_;
  emit changed();
}

// Loads the catalogue, then fills the panel from it. The generation is taken before the wait: if
// panel 3 is closed and another is opened meanwhile, manageGen_ goes to 4 and then 5, and the
// answer carrying 3 is dropped.
void TvAppsModel::loadBlockList() {
  const auto gen = manageGen_;
  std::weak_ptr<bool> alive = alive_;
  library_.catalogStore().ensureStoreLoaded()->then([this, alive, gen](const AppCatalogStatus&) {
    if (alive.expired() || !manage_ || gen != manageGen_) return;
    const auto& store = library_.catalogStore();
    manage_->loaded(store.status(), store.items());
    emit changed();
    // Focus goes to retry after a failure, or to the first entry if there is one; an empty list
    // moves no focus.
    if (manage_->failed()) emit manageFocus(QStringLiteral("retry"), 0);
    else if (!manage_->blockList().empty()) emit manageFocus(QStringLiteral("entry"), 0);
  });
}

// The panel itself decides whether Back leads to its main view or closes it. On "close" manage_
// stays set until closeManage() is called.
QString TvAppsModel::manageBack() {
  if (!manage_) return QStringLiteral("close");
  const auto o = manage_->back();
  emit changed();
  if (o == TvManagePanel::Outcome::toMain) {
    emit manageFocus(QStringLiteral("main"), 0);
    return QStringLiteral("toMain");
  }
  return QStringLiteral("close");
}

QString TvAppsModel::manageCloseTile() {
  if (!manage_) return QStringLiteral("close");
  const auto o = manage_->closeTile();
  emit changed();
  if (o == TvManagePanel::Outcome::toMain) {
    emit manageFocus(QStringLiteral("main"), 0);
    return QStringLiteral("toMain");
  }
  return QStringLiteral("close");
}

void TvAppsModel::manageShowBlockList() {
  if (!manage_ || manage_->busy()) return;
  if (!signedIn()) {
    emit manageCloseRequested();
    return goLogin();
  }
  manage_->openBlockList();
  emit changed();
  loadBlockList();
}

void TvAppsModel::manageRetry() {
  if (!manage_ || !manage_->retry()) return;
  emit changed();
  loadBlockList();
}

// beginBusy() comes last in the check because it changes state: testing it before the feature flag
// could leave the panel busy with no request to end it.
void TvAppsModel::manageToggleDiscovery() {
  if (!manage_ || !appsFeature() || !manage_->beginBusy()) return;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  const auto gen = manageGen_;
  ActionContext ctx{[alive] { return !alive.expired(); }, {}, [this, alive] {
                      if (!alive.expired()) emit manageCloseRequested();
                    }};
  auto set = [this](bool v, std::function<void(ActionReply)> done) {
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    actions->setAppPrefs(v, [done](ApiResponse r) { done(ActionReply::of(std::move(r))); });
  };
  setAppDiscovery(*this, ctx, !discovery(), true, set, [this, alive, gen] {
    // The generation check keeps a late reply from ending the busy state of a newer panel that is
    // waiting for its own request.
    if (alive.expired() || !manage_ || gen != manageGen_) return;
    manage_->endBusy();
    emit changed();
  });
}

bool TvAppsModel::manageCanClear() {
  if (!manage_ || manage_->busy()) return false;
  if (!signedIn()) {
    emit manageCloseRequested();
    goLogin();
    return false;
  }
  return true;
}

void TvAppsModel::manageClear() {
  if (!manage_ || manage_->busy()) return;
  std::vector<std::string> names;
  for (const auto& a : snapshotOf(shell_).catalog.apps) names.push_back(a.name);
  if (names.empty()) {  // nothing to send: the panel closes
    emit manageCloseRequested();
    return;
  }
  manage_->beginBusy();
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  const auto gen = manageGen_;
  auto closer = [this, alive] {
    if (!alive.expired()) emit manageCloseRequested();
  };
  // The first check also requires the same panel, so once that is closed the action no longer
  // counts as on screen. The other actions here test only alive_.
  ActionContext ctx{[alive, this, gen] { return !alive.expired() && manage_ && gen == manageGen_; }, closer, closer};
  auto endBusy = [this, alive, gen] {
    if (alive.expired() || !manage_ || gen != manageGen_) return;
    manage_->endBusy();
    emit changed();
  };
  // Busy ends with the reply (or at once when nothing could be sent), whatever its outcome.
  auto call = [this, names, endBusy](std::function<void(ActionReply)> done) {
    auto* actions = bridges_.actions();
    if (!actions) {
      // No reply will come in this case, so busy is ended before the throw; otherwise the panel
      // would stay locked.
      endBusy();
      throw std::runtime_error("the VPN actions are not ready");
    }
    actions->batchDeleteApps(names, [done, endBusy](ApiResponse r) {
      endBusy();
      done(ActionReply::of(std::move(r)));
    });
  };
  runAppsAction(*this, ctx, "clear tv visible apps", call, [this] { refreshTrayMenu(); });
}

bool TvAppsModel::manageCanUnblock() { return manage_ && !manage_->busy(); }

// Takes one app off the block list. The reply and a failure to send both go through finish, so
// showLoading() and the busy state are undone in one place. On success the panel drops the name
// and gives the index to focus next; a negative one moves no focus.
void TvAppsModel::manageUnblock(const QString& qname) {
  if (!manage_ || !manage_->beginBusy()) return;
  const std::string name = qname.toStdString();
  emit changed();
  showLoading();
  std::weak_ptr<bool> alive = alive_;
  const auto gen = manageGen_;
  auto finish = [this, alive, gen, name](ActionReply reply) {
    if (!reply.response) logError("[Skeins] unblock app failed", reply.error);
    if (alive.expired()) return;
    // Comes before the panel check, because the loading display belongs to the request and must
    // end even if the panel has been closed meanwhile.
    hideLoading();
    if (!manage_ || gen != manageGen_) return;
    manage_->endBusy();
    emit changed();
    if (!reply.response) return notice(keyNotice("global_error", kit::NoticeKind::error));
    const ApiResponse& r = *reply.response;
    // An expired sign-in is picked out before the general code check, which would show it as an
    // ordinary error message.
    if (signInExpired(r)) {
      emit manageCloseRequested();
      return goLogin();
    }
    if (!r.code || *r.code != 0) return notice(textNotice(r.message, kit::NoticeKind::error));
    const int next = manage_->unblocked(name);
    emit changed();
    notice(keyNotice("home_app_unblocked_location", kit::NoticeKind::info, {{"app", name}}));
    if (next >= 0) emit manageFocus(QStringLiteral("entry"), next);
  };
  try {
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    actions->unblockApp(name, [finish](ApiResponse r) { finish(ActionReply::of(std::move(r))); });
  } catch (const std::exception& e) {
    finish(ActionReply::raised(e.what()));
  }
}

// ---- Route panel ----

bool TvAppsModel::openRoute(const QString& qname) {
  if (!requireSignIn()) return false;
  routeApp_ = qname.toStdString();
  // routeClosing_ is reset only here: after a close it stays true and blocks further route actions
  // until the panel opens again.
  routeFeedback_ = routeClosing_ = routeBusy_ = false;
  // The grid position is stored now, since after a removal the app can no longer be looked up in
  // the snapshot. It stays -1 if the name is not found, and closeRoute() then reports no removal.
  routePosition_ = -1;
  const auto& s = snapshotOf(shell_);
  int i = 0;
  for (auto at : order()) {
    if (s.catalog.apps[at].name == routeApp_) routePosition_ = i;
    ++i;
  }
  emit changed();
  return true;
}

// Gives the feedback rows while routeFeedback_ is set, otherwise the route rows. An app that has
// left the snapshot still gets rows, but without its own suggested regions.
QVariantList TvAppsModel::routeRows() const {
  if (routeApp_.empty()) return {};
  const auto& s = snapshotOf(shell_);
  const auto translate = [this](const std::string& k) { return trText(k); };
  std::vector<TvRouteRow> rows;
  if (routeFeedback_) {
    rows = tvFeedbackRows(routeApp_, translate, [this](const std::string& k, const std::string& app) {
      return shell_.localisation().translate(k, {{"app", app}});
    });
  } else {
    TvRoutePanelInput in;
    in.app = routeApp_;
    in.route = valueOr(s.view.appCodes, routeApp_, "ready");
    in.fullLabel = appRouteLabel(translate, appRouteSummary(appRouteInputs(s, routeApp_)));
    if (const VpnApp* a = findApp(s, routeApp_)) {
      in.allowDirect = a->flag57;
      in.suggested = a->regions;
    }
    rows = tvRouteRows(in, translate, nullptr);
  }
  QVariantList out;
  for (const auto& r : rows) {
    // Indexed by the row's kind, so the order here must match the enum's; a new kind needs its
    // name at the same place.
    static const char* kinds[] = {"heading", "route", "changeLocation", "feedback", "remove", "block", "feedbackKind"};
    out << QVariantMap{{"kind", kinds[static_cast<int>(r.kind)]}, {"key", q(r.key)},   {"title", q(r.title)},
                       {"hint", q(r.hint)},                       {"mark", r.mark},     {"hasMark", r.hasMark},
                       {"code", q(r.code)}};
  }
  return out;
}

// Builds the route rows again only for the focus index that tvRouteRows() writes. The inputs must
// follow those of routeRows(), or the index could point at another row. Without an open panel the
// answer is -1.
int TvAppsModel::routeFocus() const {
  if (routeApp_.empty()) return -1;
  if (routeFeedback_) return 1;
  const auto& s = snapshotOf(shell_);
  const auto translate = [this](const std::string& k) { return trText(k); };
  TvRoutePanelInput in;
  in.app = routeApp_;
  in.route = valueOr(s.view.appCodes, routeApp_, "ready");
  if (const VpnApp* a = findApp(s, routeApp_)) {
    in.allowDirect = a->flag57;
    in.suggested = a->regions;
  }
  int focus = -1;
  tvRouteRows(in, translate, &focus);
  return focus;
}

QString TvAppsModel::routeIcon() const {
  const VpnApp* a = findApp(snapshotOf(shell_), routeApp_);
  return a ? q(a->display) : QString();
}

QString TvAppsModel::routeSubtitle() const {
  const auto translate = [this](const std::string& k) { return trText(k); };
  return q(trText("home_app_location") + " \u00b7 " +
           appRouteLabel(translate, appRouteSummary(appRouteInputs(snapshotOf(shell_), routeApp_))));
}

void TvAppsModel::routeClose() { closeRoute(false); }

// Membership has to be tested before routeApp_ is cleared. The app counts as gone if the snapshot
// has dropped it or if removed is true, which covers a successful delete that the snapshot does
// not show yet. appRemoved comes after routeClosed and carries the position stored by openRoute().
void TvAppsModel::closeRoute(bool removed) {
  if (routeClosing_ || routeApp_.empty()) return;
  routeClosing_ = true;
  const bool gone = removed || userAppNames().count(routeApp_) == 0;
  const int at = routePosition_;
  routeApp_.clear();
  emit changed();
  emit routeClosed(QStringLiteral("closed"));
  if (gone && at >= 0) emit appRemoved(at);
}

// Sends nothing when the code would not change the route or the app has left the snapshot. An app
// without a code is compared here as empty text, not as the "ready" that routeRows() uses. The
// panel stays open after a choice.
void TvAppsModel::routeSelect(const QString& qcode, const QString& qlabel) {
  if (routeClosing_ || routeApp_.empty()) return;
  if (!signedIn()) {
    routeClose();
    return goLogin();
  }
  const std::string code = qcode.toStdString();
  const auto& s = snapshotOf(shell_);
  if (!tvRouteChanges(valueOr(s.view.appCodes, routeApp_, ""), code)) return;
  if (!findApp(s, routeApp_)) return;
  auto* actions = bridges_.actions();
  if (!actions) return notice(keyNotice("select_node_failed", kit::NoticeKind::error));
  std::weak_ptr<bool> alive = alive_;
  actions->connectApp(routeApp_, code, qlabel.toStdString(), [this, alive](RegionSelectResult r) {
    if (alive.expired()) return;
    if (r == RegionSelectResult::failed) notice(keyNotice("select_node_failed", kit::NoticeKind::error));
    emit changed();
  });
}

void TvAppsModel::routeChangeLocation() {
  if (routeClosing_ || routeApp_.empty()) return;
  if (!signedIn()) {
    routeClose();
    return goLogin();
  }
  const std::string app = routeApp_;
  routeClosing_ = true;
  routeApp_.clear();
  emit changed();
  emit routeClosed(QStringLiteral("changeLocation"));
  // The region page goes back here, where the panel opens again.
  routeReopen_ = app;
  // Encoding keeps a name such as "A&B" whole: it is sent as "A%26B" and does not start a new
  // query item.
  shell_.push(QStringLiteral("/node_select?lane=app&app=") + QString::fromUtf8(QUrl::toPercentEncoding(q(app))));
}

QString TvAppsModel::routeReopen() const { return shell_.cameBack() ? q(routeReopen_) : QString(); }

// The name can be taken once: it is cleared even when routeReopen() gives nothing because the page
// was not reached by going back.
QString TvAppsModel::takeRouteReopen() {
  const QString app = routeReopen();
  routeReopen_.clear();
  return app;
}

void TvAppsModel::routeShowFeedback() {
  if (routeClosing_ || routeBusy_ || routeApp_.empty()) return;
  if (!signedIn()) {
    routeClose();
    return goLogin();
  }
  routeFeedback_ = true;
  emit changed();
  emit routeFocusFeedback(true);
}

// Back has two steps: from the feedback rows it returns to the route rows and gives empty text, so
// the panel stays; only from the route rows does it close.
QString TvAppsModel::routeBack() {
  if (routeFeedback_) {
    routeFeedback_ = false;
    emit changed();
    emit routeFocusFeedback(false);
    return {};
  }
  routeClose();
  return QStringLiteral("close");
}

bool TvAppsModel::routeCanRemove() {
  if (routeClosing_ || routeBusy_ || routeApp_.empty()) return false;
  if (!signedIn()) {
    routeClose();
    goLogin();
    return false;
  }
  return true;
}

// Blocks or removes the app, with routeBusy_ refusing a second request meanwhile. The name is
// copied because the panel may be closed, and routeApp_ cleared, before the reply; the notice then
// still names the right app.
void TvAppsModel::routeRemove(bool block) {
  if (routeClosing_ || routeBusy_ || routeApp_.empty()) return;
  routeBusy_ = true;
  const std::string app = routeApp_;
  std::weak_ptr<bool> alive = alive_;
  auto closer = [this, alive] {
    if (!alive.expired()) routeClose();
  };
  ActionContext ctx{[alive] { return !alive.expired(); }, {}, closer};
  auto endBusy = [this, alive] {
    if (!alive.expired()) routeBusy_ = false;
  };
  auto call = [this, app, block, endBusy](std::function<void(ActionReply)> done) {
    auto* actions = bridges_.actions();
    if (!actions) {
      endBusy();
      throw std::runtime_error("the VPN actions are not ready");
    }
    actions->blockOrDeleteApp(app, block, [done, endBusy](ApiResponse r) {
      endBusy();
      done(ActionReply::of(std::move(r)));
    });
  };
  auto success = [this, alive, app, block] {
    if (alive.expired()) return;
    notice(block ? keyNotice("home_app_blocked_location", kit::NoticeKind::info, {{"app", app}})
                 : keyNotice("home_app_deleted", kit::NoticeKind::success, {{"app", app}}));
    refreshTrayMenu();
    closeRoute(true);
  };
  runAppsAction(*this, ctx, block ? "block app" : "remove app", call, success, {});
}

bool TvAppsModel::feedbackWithLog() const {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->state().reportWithLogFile;
}

QString TvAppsModel::routeFullLabel() const {
  const auto translate = [this](const std::string& k) { return trText(k); };
  return q(appRouteLabel(translate, appRouteSummary(appRouteInputs(snapshotOf(shell_), routeApp_))));
}

bool TvAppsModel::routeCanFeedback() { return routeCanRemove(); }

// routeBusy_ holds off a removal or a second feedback until the upload ends, whatever its result.
// The text is built before the upload starts, while routeApp_ is still set.
void TvAppsModel::routeFeedback(const QString& qkind) {
  if (routeClosing_ || routeBusy_ || routeApp_.empty()) return;
  routeBusy_ = true;
  std::weak_ptr<bool> alive = alive_;
  AppFeedbackDeps d = shellFeedbackDeps(
      shell_, [this] { showLoading(); }, [this] { hideLoading(); }, [alive] { return !alive.expired(); },
      // A sent feedback closes the route panel.
      [this, alive] {
        if (!alive.expired()) routeClose();
      },
      [this, alive](const ActionNotice& n) {
        if (!alive.expired()) notice(n);
      });
  uploadAppFeedback(d, skeinsFeedbackText(snapshotOf(shell_), routeApp_, qkind.toStdString()), [this, alive](bool) {
    if (!alive.expired()) routeBusy_ = false;
  });
}

// ---- SkeinsShell ----

void TvAppsModel::reloadCatalogue() { library_.catalogStore().ensureStoreLoaded(); }

// Needs appLibrary in the root context already; without it tvApps is not set. The engine is the
// model's parent and deletes it.
void register_tv_apps(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  auto* library = qobject_cast<AppLibraryModel*>(engine.rootContext()->contextProperty("appLibrary").value<QObject*>());
  if (!library) return;
  engine.rootContext()->setContextProperty("tvApps", new TvAppsModel(shell, bridges, *library, &engine));
}

}  // namespace tavo::ui::skeins
