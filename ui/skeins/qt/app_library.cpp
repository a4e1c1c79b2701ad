/*
 * Feeds the application library, the my-apps manage menu and the batch edit sheet in QML. The
 * catalogue store, the VPN snapshot, the query and the chosen category flow through rebuild into
 * items_ and rows_, which data then reads. Adding, clearing and batch changes go out through the
 * bridges' actions, with the model itself acting as the shell side of the flows. The page and
 * completion callbacks of these flows hold a weak reference to alive_ and test it before they
 * touch the model, because a reply can come after the model is gone.
 */
#include "ui/skeins/qt/app_library.hpp"

#include <QQmlContext>
#include <QQmlEngine>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/app_catalog.hpp"
#include "ui/skeins/qt/app_icon_provider.hpp"
#include "ui/skeins/qt/app_sheet_model.hpp"
#include "ui/skeins/qt/lane_pager_item.hpp"
#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::skeins {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
}  // namespace

AppLibraryModel::AppLibraryModel(AppShell& shell, bridges::AppBridges& bridges, AppDialogs& dialogs, QObject* parent)
    : QAbstractListModel(parent), ShellSkeinsHooks(shell, bridges), shell_(shell), bridges_(bridges), dialogs_(dialogs) {
  std::weak_ptr<bool> alive = alive_;
  // Created before the subscriptions and the first rebuild, since rebuild and several of the
  // handlers read it.
  store_ = std::make_unique<kit::AppCatalogStore>(
      [](std::function<void(kit::AppCatalogStore::Items)> done) { fetchAppCatalog(apiClient(), std::move(done)); },
      [&shell] { return shell.container().read(shell.authStoreProvider)->state().userId; });
  store_->onChanged = [this, alive] {
    if (!alive.expired()) rebuild();
  };
  auto& c = shell_.container();
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { rebuild(); }));
  subs_.push_back(c.read(shell_.authStoreProvider)->subscribe([this](const AuthState&) { store_->syncUser(); }));
  // The handler keeps the last value it saw in its own capture, so other preference updates emit
  // nothing. A change from false to true emits once; a second update that is still true stays
  // silent.
  subs_.push_back(c.read(shell_.uiPrefsStoreProvider)->subscribe([this, icons = initialIcons()](const UiPrefsState& s) mutable {
    if (s.useAppInitialIcons != std::exchange(icons, s.useAppInitialIcons)) emit initialIconsChanged();
  }));
  // Back in the foreground while the sheet is shown: the catalogue loads again.
  subs_.push_back(c.read(home::appResumedTickProvider)->subscribe([this](const std::int64_t&) {
    if (open_) store_->ensureStoreLoaded();
  }));
  rebuild();
}

// alive_ goes first, so callbacks still held elsewhere find it expired. The subscriptions are
// dropped here rather than left to member destruction, because their handlers reach into store_
// and the rest of the model.
AppLibraryModel::~AppLibraryModel() {
  alive_.reset();
  subs_.clear();
}

std::vector<UserAppEntry> AppLibraryModel::userApps() const {
  const VpnSnapshot& s = snapshotOf(shell_);
  const auto tr = [this](const std::string& k) { return shell_.localisation().translate(k); };
  std::vector<UserAppEntry> out;
  for (const auto& a : s.catalog.apps) {
    UserAppEntry e;
    e.name = a.name;
    e.iconUrl = a.display;  // the application's icon address
    // value152 and text168 serve as the category's id and name; an application without text168
    // gets an empty category name.
    e.categoryId = a.value152;
    e.categoryName = a.text168.value_or("");
    // The label is made in three steps from the same snapshot: the application's routing inputs,
    // their summary, then the translated text.
    e.routeLabel = appRouteLabel(tr, appRouteSummary(appRouteInputs(s, a.name)), true);
    out.push_back(std::move(e));
  }
  return out;
}

// category_ counts from 1, as 0 stands for all applications: 2 reads categories_[1]. An index
// outside the list also gives none, which means no category filter.
std::optional<std::string> AppLibraryModel::categoryKey() const {
  if (category_ <= 0 || category_ > static_cast<int>(categories_.size())) return std::nullopt;
  return categories_[category_ - 1].first;
}

// Recomputes what the views read from the current sources, in a fixed order: the items first, the
// categories out of them, and the rows last, because they are filtered by the category settled
// just before. Changes of the query, the category or the adding marks come through here as well
// instead of editing rows_ in place.
void AppLibraryModel::rebuild() {
  items_ = buildLibraryItems(store_->items(), store_->status(), userApps());
  // A change of the categories keeps the selected one, wherever it moved (all applications
  // when it is gone).
  auto categories = libraryCategories(items_);
  // Has to run while categories_ still holds the old list, which the next line replaces. With
  // index 2 selected and one new category placed ahead of it, the index becomes 3.
  category_ = kit::appLibraryTabAfter(categories_, category_, categories);
  categories_ = std::move(categories);
  // A full reset announces the new rows, as nothing tracks which of them changed. rows_ may only
  // be altered between the begin and end calls, or a view could read rows it was not told about.
  beginResetModel();
  rows_.clear();
  for (auto& s : librarySections(items_, categories_, categoryKey(), query_, showDiscovery())) {
    if (s.title) rows_.push_back({Row::header, q(*s.title), {}, false});
    bool first = true;
    for (auto& r : s.rows) {
      // Only the first row of a section carries the spacing, and only when the section asks for
      // it.
      rows_.push_back({Row::app, {}, std::move(r), first && s.spaced});
      first = false;
    }
  }
  endResetModel();
  emit changed();
}

int AppLibraryModel::rowCount(const QModelIndex& parent) const {
  // The list is flat, so a valid parent, which would be one of its rows, has no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant AppLibraryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[index.row()];
  switch (role) {
    case KindRole: return r.kind == Row::header ? QStringLiteral("header") : QStringLiteral("app");
    case TitleRole: return r.kind == Row::header ? r.title : q(r.item.name);
    case NameRole: return q(r.item.name);
    case IconRole: return q(r.item.iconUrl);
    case AddedRole: return r.item.isAdded;
    case BlockedRole: return r.item.blocked;
    case RouteRole: return q(r.item.routeLabel.value_or(""));
    // Asked at read time rather than stored in the row. Views notice a change because activate
    // rebuilds both after the mark is set and after it is cleared.
    case AddingRole: return adding_.busy(r.item.name);
    case SpacedRole: return r.spaced;
  }
  return {};
}

QHash<int, QByteArray> AppLibraryModel::roleNames() const {
  return {{KindRole, "kind"},    {TitleRole, "title"},     {NameRole, "name"},   {IconRole, "iconUrl"},
          {AddedRole, "added"},  {BlockedRole, "blocked"}, {RouteRole, "routeLabel"},
          {AddingRole, "adding"}, {SpacedRole, "spaced"}};
}

QString AppLibraryModel::status() const { return q(valueName(store_->status())); }

void AppLibraryModel::setQuery(const QString& text) {
  const std::string next = text.toStdString();
  if (next == query_) return;
  query_ = next;
  // The test is on the normalised text, so input that normalises to nothing leaves the chosen
  // category alone.
  if (!normaliseAppQuery(query_).empty()) category_ = 0;  // a search covers every category
  rebuild();
}

void AppLibraryModel::setCategory(int index) {
  // An index equal to the size is valid, since 0 is taken by all applications: with three
  // categories the range is 0 to 3.
  if (index == category_ || index < 0 || index > static_cast<int>(categories_.size())) return;
  category_ = index;
  rebuild();
}

QStringList AppLibraryModel::categoryLabels() const {
  // The label for all applications comes first, so a position in this list is the index
  // setCategory takes.
  QStringList out{q(shell_.localisation().translate("home_app_filter_all"))};
  for (const auto& [id, name] : categories_) out << q(name);
  return out;
}

bool AppLibraryModel::discovery() const { return snapshotOf(shell_).view.appDiscovery; }

// While the catalogue is not ready, missing rows do not count as empty, so the view can tell that
// state from a search without hits.
bool AppLibraryModel::empty() const { return store_->status() == AppCatalogStatus::ready && rows_.empty(); }

QString AppLibraryModel::emptyAction() const { return q(emptyStateAction(query_, categoryKey()).value_or("")); }

QString AppLibraryModel::myAppsHint() const {
  const auto& s = snapshotOf(shell_);
  std::string hint = shell_.localisation().translate(s.routing.effective.international ? "home_apps_hint_international"
                                                                                      : "home_apps_hint_location");
  if (s.catalog.apps.empty()) {
    const std::string full = "\u3002";  // 。
    // A hint that ends in the ideographic full stop takes the next sentence without a space;
    // another ending gets one. The length is tested first, because subtracting the stop's length
    // from a shorter hint would wrap around.
    const bool fullStop = hint.size() >= full.size() && hint.compare(hint.size() - full.size(), full.size(), full) == 0;
    hint += (fullStop ? "" : " ") + shell_.localisation().translate("my_apps_empty");
  }
  return q(hint);
}

void AppLibraryModel::opened() {
  query_.clear();  // each opening starts on all categories without a query
  category_ = 0;
  rebuild();
  const auto user = shell_.container().read(shell_.authStoreProvider)->state().userId;
  shell_.container().read(shell_.uiPrefsStoreProvider)->removeAppLibraryOnboardingUserId(user);
  // From here until closed(), a return to the foreground loads the catalogue again.
  open_ = true;
  store_->ensureStoreLoaded();
}

void AppLibraryModel::closed() { open_ = false; }

void AppLibraryModel::retry() { store_->ensureStoreLoaded(); }

// Unlike retry, this asks the store for nothing when the catalogue is ready.
void AppLibraryModel::ensureCatalogue() {
  if (store_->status() != AppCatalogStatus::ready) store_->ensureStoreLoaded();
}

// Names without an icon address are left out, so a lookup in QML finds no entry for them. If a
// name occurs twice, the later address wins, as insert replaces the earlier one.
QVariantMap AppLibraryModel::catalogIcons() const {
  QVariantMap out;
  for (const auto& i : store_->items())
    if (i.faviconUrl && !i.faviconUrl->empty()) out.insert(q(i.name), q(*i.faviconUrl));
  return out;
}

void AppLibraryModel::clearFilters() {
  query_.clear();
  category_ = 0;
  rebuild();
}

// An application already in the list leads to its routes, another one is added. Names that are no
// longer among the items, or whose add is still running, are ignored, so a double tap sends one
// request.
void AppLibraryModel::activate(const QString& qname) {
  const std::string name = qname.toStdString();
  auto it = std::find_if(items_.begin(), items_.end(), [&](const AppLibraryItem& i) { return i.name == name; });
  if (it == items_.end() || adding_.busy(name)) return;
  if (it->isAdded) {
    emit routesRequested(qname);
    return;
  }
  if (!adding_.begin(name)) return;
  // Shows the row as adding; the completion callback below clears the mark and rebuilds again.
  rebuild();
  std::weak_ptr<bool> alive = alive_;
  // The success callback stays empty, so the sheet remains open after an add and more can follow.
  // Only an expired sign-in asks it to close.
  ActionContext page{[alive] { return !alive.expired(); }, {}, [this, alive] {
                       if (!alive.expired()) emit closeRequested();
                     }};
  auto add = [this, name](std::function<void(ActionReply)> done) {
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    actions->addApp(name, [done](ApiResponse r) { done(ActionReply::of(std::move(r))); });
  };
  addAppFromLibrary(*this, page, name, name, add, [this, alive, name] {
    // The flow reports its end even when the page is gone, so the model is tested before its mark
    // is cleared.
    if (alive.expired()) return;
    adding_.end(name);
    rebuild();
  });
}

void AppLibraryModel::setDiscovery(bool on) {
  // One change at a time: a second toggle while the first is running is dropped, not queued.
  if (discoveryBusy_) return;
  discoveryBusy_ = true;
  emit changed();  // "app_discovery_saving" while the change runs
  std::weak_ptr<bool> alive = alive_;
  ActionContext ctx{[alive] { return !alive.expired(); }, {}, [this, alive] {
                      if (!alive.expired()) emit closeRequested();
                    }};
  auto set = [this](bool v, std::function<void(ActionReply)> done) {
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    actions->setAppPrefs(v, [done](ApiResponse r) { done(ActionReply::of(std::move(r))); });
  };
  skeins::setAppDiscovery(*this, ctx, on, true, set, [this, alive] {
    if (alive.expired()) return;
    discoveryBusy_ = false;
    emit changed();  // the switch follows the core's value
  });
}

bool AppLibraryModel::initialIcons() const {
  return shell_.container().read(shell_.uiPrefsStoreProvider)->state().useAppInitialIcons;
}

bool AppLibraryModel::appsAvailable() const { return snapshotOf(shell_).routing.effective.apps; }

QVariantList AppLibraryModel::manageOptions() const {
  const auto tr = [this](const std::string& k) { return q(shell_.localisation().translate(k)); };
  QVariantList out;
  // The argument says whether the list holds applications. With an empty list "select" and "clear"
  // come out disabled, while "excluded" stays enabled.
  for (const auto& o : manageMenuOptions(!snapshotOf(shell_).catalog.apps.empty()))
    out << QVariantMap{{"value", q(o.value)},         {"icon", q(o.icon)},
                       {"label", tr(o.labelKey)},     {"subtitle", o.subtitleKey ? tr(*o.subtitleKey) : QString()},
                       {"enabled", o.enabled},        {"destructive", o.destructive},
                       {"group", o.group}};
  return out;
}

void AppLibraryModel::manageChose(const QString& value) {
  if (value == QLatin1String("clear")) {
    const auto& l = shell_.localisation();
    AppDialogRequest request;
    request.title = l.translate("my_apps_clear_list_title");
    request.message = l.translate("my_apps_clear_list_body");
    request.confirmLabel = l.translate("my_apps_clear_list_action");
    request.destructive = true;
    std::weak_ptr<bool> alive = alive_;
    runClearApps(
        *this, dialogs_, std::move(request),
        [this, alive](std::function<void(ActionReply)> done) {
          // The confirm can come after the model has gone, so this test has to precede the use of
          // bridges_, which is reached through it.
          if (alive.expired()) throw std::runtime_error("the application list is gone");
          auto* actions = bridges_.actions();
          if (!actions) throw std::runtime_error("the VPN actions are not ready");
          actions->clearApps([done](ApiResponse r) { done(ActionReply::of(std::move(r))); });
        },
        [alive] { return !alive.expired(); });
  } else if (value == QLatin1String("excluded")) {
    if (signedIn()) emit blockListRequested();
    else goLogin();
  } else if (value == QLatin1String("select")) {
    std::vector<BatchItem> items;
    for (const auto& e : userApps()) items.push_back({e.name, e.iconUrl, e.routeLabel});
    // emplace replaces the state of an earlier sheet, so the selection starts empty. Raising
    // batchGen_ cuts off callbacks of a dialog opened from that earlier sheet.
    batch_.emplace(std::move(items));
    ++batchGen_;
    // Sent before batchRequested, so that the new items are announced by the time the view is
    // asked to open the sheet.
    emit batchChanged();
    emit batchRequested();
  }
}

QVariantList AppLibraryModel::batchItems() const {
  QVariantList out;
  if (!batch_) return out;
  for (const auto& i : batch_->items())
    out << QVariantMap{{"name", q(i.name)},
                       {"iconUrl", q(i.iconUrl)},
                       {"routeLabel", q(i.routeLabel.value_or(""))},
                       {"selected", batch_->selected(i.name)}};
  return out;
}

void AppLibraryModel::batchToggle(const QString& name) {
  if (!batch_) return;
  batch_->toggle(name.toStdString());
  emit batchChanged();
}

void AppLibraryModel::batchToggleAll() {
  if (!batch_) return;
  batch_->toggleAll();
  emit batchChanged();
}

// Takes the selection, drops the names that have left the list, and opens the confirmation for the
// rest. The request itself is sent only when the dialog runs the action.
void AppLibraryModel::batchSubmit(bool remove) {
  if (!batch_) return;
  // A selection returned here means the sheet is now busy. The paths below must either reach
  // endSubmit or close the sheet, or its buttons would stay disabled.
  const auto selection = batch_->beginSubmit();
  if (!selection) return;
  std::vector<std::string> list;
  for (const auto& a : snapshotOf(shell_).catalog.apps) list.push_back(a.name);
  auto targets = batchTargets(list, *selection);
  if (targets.empty()) {  // everything chosen left the list meanwhile: nothing to confirm
    batch_->endSubmit();
    emit batchChanged();
    return;
  }
  emit batchChanged();
  const auto keys = batchConfirmKeys(remove);
  // Counts the targets, not the selection: with five selected and two gone from the list
  // meanwhile, the dialog says 3.
  const TextParams count{{"count", std::to_string(targets.size())}};
  const auto& l = shell_.localisation();
  AppDialogRequest request;
  request.title = l.translate(keys.title, count);
  request.message = l.translate(keys.body, count);
  request.confirmLabel = l.translate(keys.action, count);
  request.destructive = keys.destructive;
  std::weak_ptr<bool> alive = alive_;
  const int gen = batchGen_;
  // Tells whether the sheet this dialog came from is still the current one. Closing and reopening
  // raises the counter twice, from 4 to 6 for example, so callbacks holding 4 leave the new sheet
  // alone. alive is tested first, because batch_ and batchGen_ are members.
  auto open = [this, alive, gen] { return !alive.expired() && batch_ && gen == batchGen_; };
  // targets is captured by value, so the change covers exactly the names that were counted in the
  // confirmation, even if the list changes while the dialog is open.
  auto action = [this, alive, remove, targets](std::function<void(ActionReply)> done) {
    if (alive.expired()) throw std::runtime_error("the application list is gone");
    auto* actions = bridges_.actions();
    if (!actions) throw std::runtime_error("the VPN actions are not ready");
    auto reply = [done](ApiResponse r) { done(ActionReply::of(std::move(r))); };
    if (remove) actions->batchDeleteApps(targets, reply);
    else actions->batchAutoApps(targets, reply);
  };
  runBatchApps(
      *this, dialogs_, std::move(request), remove, action,
      [this, open] {
        if (open()) emit batchCloseRequested();
      },
      [this, open] {
        // The dialog has gone: the sheet takes actions again (it keeps its selection).
        if (!open()) return;
        batch_->endSubmit();
        emit batchChanged();
      });
}

// Dropping the state and raising the generation make open() false for a dialog that is still
// showing, so its end neither closes nor unlocks a later sheet.
void AppLibraryModel::batchClosed() {
  batch_.reset();
  ++batchGen_;
  emit batchChanged();
}

bool shellSignedIn(AppShell& shell) { return shell.container().read(shell.authStoreProvider)->state().signedIn(); }
void shellGoLogin(AppShell& shell) { shell.go(QStringLiteral("/login")); }

bool ShellSkeinsHooks::signedIn() const { return shellSignedIn(hookShell_); }
void ShellSkeinsHooks::showLoading() { hookShell_.loadingOverlay().show(); }
void ShellSkeinsHooks::hideLoading() { hookShell_.loadingOverlay().remove(); }
void ShellSkeinsHooks::notice(const ActionNotice& n) { postToast(hookShell_, n); }
void ShellSkeinsHooks::goLogin() { shellGoLogin(hookShell_); }
void ShellSkeinsHooks::refreshConnectStatus() {
  // Without a VPN bridge the refresh is left out.
  if (auto* vpn = hookBridges_.vpn()) vpn->refreshVpn(VpnRefresh::connectStatus, false, {});
}

void postToast(AppShell& shell, const ActionNotice& n) {
  UiNotice u;
  u.key = n.key;
  u.message = n.text;
  // The kit's kinds are mapped one by one to the shell's own enum, whose value name becomes the
  // category. A kind other than the three tested ends up as an error.
  u.category = std::string(valueName(n.kind == kit::NoticeKind::success ? NoticeKind::success
                                     : n.kind == kit::NoticeKind::info    ? NoticeKind::info
                                     : n.kind == kit::NoticeKind::warning ? NoticeKind::warning
                                                                          : NoticeKind::error));
  u.displaySeconds = n.seconds;
  u.presentation = "toast";
  u.params = n.params;
  shell.container().read(shell.uiEventBusProvider)->postUiEvent(u);
}

// The tray menu is built from the VPN snapshot, which the core publishes after the change.
void AppLibraryModel::refreshTrayMenu() {}
void AppLibraryModel::reloadCatalogue() { store_->ensureStoreLoaded(); }

// Matches a query against the catalogue, or against the user's own list when the catalogue is
// still not ready after a load. With a ready catalogue, done runs before this method returns;
// otherwise it runs once the load has ended.
void AppLibraryModel::requestLookup(const std::string& query,
                                    std::function<void(std::optional<kit::AppLookupResult>)> done) {
  std::weak_ptr<bool> alive = alive_;
  auto search = [this, alive, query, done] {
    // The load can end after the model has gone; an empty result is answered so that the caller is
    // not left waiting.
    if (alive.expired()) return done(kit::AppLookupResult{});
    std::vector<kit::AppMatchCandidate> candidates;
    // Read again here, because the load that led to this point may have ended without a catalogue.
    const bool catalogue = store_->status() == AppCatalogStatus::ready;
    if (catalogue) {
      for (const auto& i : store_->items()) candidates.push_back({i.name, i.faviconUrl.value_or(""), i.aliases, i.available});
    } else {
      // Entries from the user's list carry no aliases and count as available.
      for (const auto& a : snapshotOf(shell_).catalog.apps) candidates.push_back({a.name, a.display, {}, true});
    }
    done(kit::matchApps(candidates, query, catalogue));
  };
  if (store_->status() == AppCatalogStatus::ready) return search();
  store_->ensureStoreLoaded()->then([search](const AppCatalogStatus&) { search(); });
}

void register_app_library(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine, AppDialogs& dialogs,
                          const std::string& iconCacheDir) {
  // Owned by the engine: it goes before the bridges and the shell it reads.
  auto* library = new AppLibraryModel(shell, bridges, dialogs, &engine);
  engine.rootContext()->setContextProperty("appLibrary", library);
  // A child of the library, whose shell side it uses.
  engine.rootContext()->setContextProperty("appSheet",
                                           new AppSheetModel(shell, bridges, library->actionsShell(), dialogs, library));
  // The engine takes ownership of the provider, and the store is the engine's child. Creating the
  // store here gives it the calling thread, which is where requestImageResponse sends its work.
  engine.addImageProvider(QStringLiteral("appicon"), new AppIconProvider(new AppIconStore(iconCacheDir, &engine)));
  register_lane_pager_type();
}

}  // namespace tavo::ui::skeins
