/*
 * Serves the list of regions to choose from as a Qt list model, once for the home's lane and once
 * for a single application's routes. A snapshot change rebuilds the entries and hands them to
 * state_, which applies the search and reports back through its port; rebuildRows() then turns the
 * outcome into rows_, whose items index into state_->results(). Latency figures take a shorter
 * path that refreshes only the rows concerned. Picks go out through port_ and show up again by way
 * of the snapshot. panels_ counts the panels on screen and gates measuring, scrolling and the
 * follow-up of a pick.
 */
#include "ui/home/regions/qt/region_selector.hpp"

#include <QQmlContext>
#include <QQmlEngine>

#include "ui/bridges/qt/app_bridges.hpp"
#include "ui/home/home_state.hpp"
#include "ui/home/page/body_layout.hpp"
#include "ui/home/regions/qt/region_probes.hpp"
#include "ui/home/regions/qt/shell_pick_port.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/settings/home_frame.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::home::regions {

namespace {
const VpnSnapshot& snapshotOf(AppShell& shell) { return shell.container().read(vpnSnapshotStoreProvider)->state(); }
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// The port given to state_ must be complete before create() takes it, and state_ must exist before
// the subscriptions, because their handlers call into it.
RegionSelectorModel::RegionSelectorModel(AppShell& shell, bridges::AppBridges& bridges, RuntimeScheduler& sched,
                                         RegionProbes* probes, QObject* parent, bool appLane)
    : QAbstractListModel(parent), shell_(shell), bridges_(bridges), sched_(sched), probes_(probes),
      port_(shell, bridges, [this] { return panels_ > 0; }), appLane_(appLane) {
  RegionSelectorState::Port p;
  // Work begun by the state may end after this model is gone. These callbacks test the weak
  // pointer, which expires as soon as the destructor drops alive_.
  std::weak_ptr<bool> alive = alive_;
  p.signedIn = [this] { return port_.signedIn(); };
  p.shown = [this, alive] { return !alive.expired() && panels_ > 0; };
  // The selector sits in the desktop's mode panel, where it always may measure; an
  // application's list measures only while it is shown for an application.
  p.mayMeasure = [this, alive] { return !alive.expired() && (!appLane_ || (panels_ > 0 && !app_.empty())); };
  p.refreshDirectAddrs = [this, alive](std::function<void(bool)> done) {
    auto* vpn = bridges_.vpn();
    // Without a bridge the answer is an immediate false, so the caller is not left waiting.
    if (!vpn) return done(false);
    vpn->refreshVpn(VpnRefresh::directAddrs, false,
                    [done](bridges::VpnCommandResult r) { done(r.outcome == VpnOutcome::done); });
  };
  // Without probes `measure` stays empty: the list still shows, but has nothing to measure with.
  if (probes_) {
    p.measure = [this](std::vector<ProxyRegion> regions, auto regionDone, auto accessDone, auto done) {
      probes_->measure(std::move(regions), std::move(regionDone), std::move(accessDone), std::move(done));
    };
  }
  p.figureChanged = [this, alive](const std::string& code) {
    if (!alive.expired()) onFigure(code);
  };
  p.changed = [this, alive] {
    if (alive.expired()) return;
    rebuildRows();
  };
  state_ = RegionSelectorState::create(sched_, std::move(p));

  auto& c = shell_.container();
  subs_.push_back(c.read(vpnSnapshotStoreProvider)->subscribe([this](const VpnSnapshot&) { rebuildEntries(); }));
  // Requests arrive as changing numbers rather than flags. Remembering the present values keeps
  // requests made before this model existed from firing now.
  lastSearchRequest_ = c.read(homeUiControllerProvider)->state().searchRequest;
  lastScrollRequest_ = c.read(homeUiControllerProvider)->state().selectorScrollRequests;
  subs_.push_back(c.read(homeUiControllerProvider)->subscribe([this](const HomeUiState& s) {
    // The route chip's tap: the home's own list (not an application's) shows the selected row.
    if (s.selectorScrollRequests != lastScrollRequest_) {
      // The number is taken over even when no panel is shown, so a request made meanwhile is
      // dropped and not replayed when a panel opens later.
      lastScrollRequest_ = s.selectorScrollRequests;
      if (panels_ > 0 && app_.empty()) emit scrollToSelected();
    }
    if (s.searchRequest == lastSearchRequest_) return;
    lastSearchRequest_ = s.searchRequest;
    if (panels_ > 0) emit focusSearch();
  }));
  // The previous state is kept inside the callback so that only the step from signed out to signed
  // in starts the untested regions. Other changes of a signed-in session, such as a new token, do
  // not.
  bool wasSignedIn = port_.signedIn();
  subs_.push_back(c.read(shell_.authStoreProvider)->subscribe([this, wasSignedIn](const AuthState& a) mutable {
    const bool now = a.signedIn();
    if (now && !wasSignedIn) state_->pickUntestedRegions();
    wasSignedIn = now;
  }));
  rebuildEntries();
}

// alive_ goes first, so callbacks that arrive during the teardown already see the model as gone.
RegionSelectorModel::~RegionSelectorModel() {
  alive_.reset();
  subs_.clear();
}

std::string RegionSelectorModel::text(const std::string& key) const { return shell_.localisation().translate(key); }

// An application set by setApp() outranks the view's mode; without one, any mode other than global
// means the foreign lane.
Lane RegionSelectorModel::currentLane() const {
  if (!app_.empty()) return Lane::app;
  return snapshotOf(shell_).view.mode == VpnMode::global ? Lane::global : Lane::foreign;
}

QString RegionSelectorModel::lane() const { return q(valueName(currentLane())); }

// An unset mode is titled like the advance mode. A mode without a title key gives an empty string.
QString RegionSelectorModel::title() const {
  if (!app_.empty()) return shell_.tr(QStringLiteral("home_app_routes_title"), {{QStringLiteral("app"), q(app_)}});
  const auto& s = snapshotOf(shell_);
  const auto key = modePanelTitleKey(s.view.mode.value_or(VpnMode::advance), s.routing.effective);
  return key ? q(text(*key)) : QString();
}

QString RegionSelectorModel::currentCode() const {
  return q(port_.laneCode(currentLane(), app_));
}

// An empty name leaves the application again. app_ changes before the search is cleared, so any
// rebuild the clearing sets off already reads the new application. The same name returns early and
// keeps the search as it is.
void RegionSelectorModel::setApp(const QString& app) {
  const std::string next = app.toStdString();
  if (next == app_) return;
  app_ = next;
  state_->setSearchFocused(false);
  state_->setQuery({});
  rebuildEntries();
  // Title and lane depend on app_ even where the rows come out the same, so the change is
  // announced here in any case.
  emit stateChanged();
}

void RegionSelectorModel::rebuildEntries() {
  const auto& s = snapshotOf(shell_);
  const Translate t = [this](const std::string& k) { return text(k); };
  std::vector<RegionListTile> entries;
  if (appLane_ && app_.empty()) {
    // No application yet: nothing to list.
  } else if (!app_.empty()) {
    // An application missing from the catalogue counts as not having the flag.
    bool direct = false;
    for (const auto& a : s.catalog.apps)
      if (a.name == app_) direct = a.flag57;
    entries = laneEntries(s, Lane::app, app_, direct, t);
  } else {
    // The two home lanes differ in their builder, not only in their regions: global uses the safe
    // mode's entries, everything else the foreign lane's.
    entries = currentLane() == Lane::global ? safeModeEntries(s, t) : laneEntries(s, Lane::foreign, {}, false, t);
  }
  state_->setEntries(std::move(entries), t);
  // A hidden list only takes over the new entries; attachPanel() makes up for the measuring when
  // the first panel appears.
  if (panels_ > 0) state_->pickUntestedRegions();
}

void RegionSelectorModel::rebuildRows() {
  const Translate t = [this](const std::string& k) { return text(k); };
  std::vector<RegionRow> rows = state_->rows(t);
  // The signal spans the first to the last row, so five rows give 0 to 4. An empty list has no
  // last row and must not signal.
  if (rows == rows_) {
    // The same rows (a figure, the access latency or the end of a speed test run): what they
    // show is read again, and the list keeps its scroll (a reset puts it back at the top).
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
  } else {
    // Qt requires the rows to be exchanged between these two calls, since views drop the indexes
    // they hold at the reset.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  // Recomputed even when the rows are the same, because the offsets also depend on the results and
  // on the base height, which can change on their own.
  offsets_ = regionIndexOffsets(rows_, state_->results(), state_->items().base());
  index_.setOffsets(offsets_);
  emit stateChanged();
}

void RegionSelectorModel::onFigure(const std::string& code) {
  // Only the row of that region changes; the list and its scroll stay as they are.
  const auto& listed = state_->results();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Headers carry no region, and an index past the current results is skipped. The loop goes on
    // after a match, so a region listed in several rows has each of them refreshed.
    if (rows_[i].header || rows_[i].entry >= listed.size() || listed[rows_[i].entry].code != code) continue;
    const QModelIndex at = index(static_cast<int>(i));
    emit dataChanged(at, at, {FigureKindRole, FigureTextRole, AmberRole, ProbeStatusRole, LatencyRole});
  }
}

// The list is flat: Qt asks for the children of a row with a valid parent, and there are none.
int RegionSelectorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RegionSelectorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
  const RegionRow& r = rows_[static_cast<std::size_t>(index.row())];
  const auto& listed = state_->results();
  if (r.header) {
    switch (role) {
      case KindRole: return QStringLiteral("header");
      case TitleRole: return q(r.title);
      case ExtentRole: return r.extent();
      default: return {};
    }
  }
  // rows_ holds positions and not entries, so a position the current results no longer reach
  // yields nothing instead of reading past the end.
  if (r.entry >= listed.size()) return {};
  const RegionListTile& e = listed[r.entry];
  switch (role) {
    case KindRole:
      return e.kind == EntryKind::autoEntry ? QStringLiteral("auto")
             : e.kind == EntryKind::direct  ? QStringLiteral("direct")
                                            : QStringLiteral("region");
    case TitleRole:
    case TitleRestRole: {
      const std::string name = e.transName.empty() ? e.name : e.transName;
      // A region's name is never split: all of it is the title, and the rest stays empty.
      if (e.kind == EntryKind::region) return role == TitleRole ? q(name) : QString();
      if (!app_.empty()) {
        // An application's mode rows: the automatic row names the automatic node while the
        // application is routed automatically.
        const auto row = e.kind == EntryKind::autoEntry ? HomeAppRouteChoice::auto_ : HomeAppRouteChoice::direct;
        const auto& s = snapshotOf(shell_);
        const auto choice = skeins::appRouteChoiceOf(skeins::appRouteSummary(skeins::appRouteInputs(s, app_)));
        const settings::ModeRowTitle t = settings::modeRowTitle(name, settings::modeRowAppRouteName(row, choice));
        return role == TitleRole ? q(t.title) : q(t.rest.value_or(std::string()));
      }
      std::string full = name;
      if (e.kind == EntryKind::autoEntry) {
        // The quick-connect text, then the parts of the display name after its first "・".
        full = text("home_quick_connect_location");
        // With "Auto・Tokyo・2" the search stops at the first separator, and what follows is
        // "Tokyo・2"; with the quick-connect text "Quick" the full name becomes "Quick・Tokyo・2". A
        // name without a separator leaves the quick-connect text alone.
        const std::string dot = "\u30FB";
        auto at = e.transName.find(dot);
        if (at != std::string::npos) full += dot + e.transName.substr(at + dot.size());
      }
      // A mode row shows the name up to its first "・" as the title and the rest in grey.
      const settings::ModeRowTitle t = settings::modeRowTitle(full);
      return role == TitleRole ? q(t.title) : q(t.rest.value_or(std::string()));
    }
    case SubtitleRole:
      if (e.kind == EntryKind::autoEntry) return q(text("home_region_fastest_hint"));
      if (e.kind == EntryKind::direct) return q(text("direct_description"));
      // A region carries the "connected" line only if it is the lane's current region and the
      // connection status allows it; otherwise the line is empty.
      return settings::regionRowShowsConnected(lowerAscii(e.code) == lowerAscii(currentCode().toStdString()),
                                               snapshotOf(shell_).connect.status)
                 ? q(text("home_region_connected"))
                 : QString();
    case CodeRole: return q(e.code);
    case FavoriteRole: return e.isFavorite;
    // Only the row's code is lowered here; the other side comes already normalised from
    // selectedCode().
    case SelectedRole: return lowerAscii(e.code) == selectedCode();
    case ExtentRole: return r.extent();
    case FirstRole: return r.isFirst;
    case LastRole: return r.isLast;
    case FigureKindRole:
    case FigureTextRole:
    case AmberRole: {
      // Mode rows have no measurement. They still answer with a bool or a string, so a delegate's
      // bindings keep their types.
      if (!e.isRegion()) return role == AmberRole ? QVariant(false) : QVariant(QString());
      const auto look = speedStateLook(state_->figure(e.code));
      if (role == AmberRole) return look.amber;
      if (role == FigureKindRole) {
        switch (look.kind) {
          case SpeedStateLook::none: return QString();
          case SpeedStateLook::spinner: return QStringLiteral("loading");
          case SpeedStateLook::latency: return QStringLiteral("latency");
          case SpeedStateLook::timeout: return QStringLiteral("timeout");
        }
        return QString();
      }
      // The translation carries a "{value}" placeholder: for "{value} ms" a latency of 85 reads
      // "85 ms".
      if (look.kind == SpeedStateLook::latency)
        return shell_.tr(QStringLiteral("latency_with_unit")).replace("{value}", QString::number(look.latencyMs));
      if (look.kind == SpeedStateLook::timeout) return shell_.tr(QStringLiteral("speed_test_timeout"));
      return QString();
    }
    case ProbeStatusRole:
    case LatencyRole: {
      // These two roles expose the raw result beside the styled figure. A missing latency is -1,
      // which keeps the role a number and cannot be mistaken for a measured time.
      const auto r = e.isRegion() ? state_->figure(e.code) : std::nullopt;
      if (role == ProbeStatusRole) return r ? q(valueName(r->status)) : QString();
      return r && r->latencyMs ? static_cast<double>(*r->latencyMs) : -1.0;
    }
    case FlagRole: {
      const auto p = regionFlagPrefix(e.code);
      return p ? q(lowerAscii(*p)) : QString();
    }
    default: return {};
  }
}

// Delegates bind to these strings, so a renamed role has to be renamed in the QML as well.
QHash<int, QByteArray> RegionSelectorModel::roleNames() const {
  return {{KindRole, "kind"},         {TitleRole, "title"},       {SubtitleRole, "subtitle"},
          {CodeRole, "code"},         {FavoriteRole, "favorite"}, {SelectedRole, "selected"},
          {ExtentRole, "extent"},     {FirstRole, "isFirst"},     {LastRole, "isLast"},
          {FigureKindRole, "figureKind"}, {FigureTextRole, "figureText"}, {AmberRole, "amber"},
          {FlagRole, "flag"}, {ProbeStatusRole, "probeStatus"}, {LatencyRole, "latencyMs"},
          {TitleRestRole, "titleRest"}};
}

// Unchanged text is ignored, so a search field that echoes the model's query back does not cause
// another pass.
void RegionSelectorModel::setQuery(const QString& text) {
  if (text.toStdString() == state_->query()) return;
  state_->setQuery(text.toStdString());
}

void RegionSelectorModel::setSearchFocused(bool f) {
  if (f == state_->searchFocused()) return;
  state_->setSearchFocused(f);
}

QString RegionSelectorModel::bannerKey() const {
  const auto k = state_->items().slowBannerKey;
  return k ? q(*k) : QString();
}

// Labels and offsets are two parallel lists taken from the same offsets_: item i of one belongs to
// item i of the other.
QStringList RegionSelectorModel::indexLabels() const {
  QStringList out;
  for (const auto& [label, offset] : offsets_) out.append(q(label));
  return out;
}

QVariantList RegionSelectorModel::indexOffsets() const {
  QVariantList out;
  for (const auto& [label, offset] : offsets_) out.append(offset);
  return out;
}

QString RegionSelectorModel::indexCurrent() const { return index_.current() ? q(*index_.current()) : QString(); }

// Panels are counted because two can overlap while one replaces the other: the count goes 1, 2, 1
// and the list never counts as hidden. Only the step from zero starts the measuring.
void RegionSelectorModel::attachPanel() {
  if (panels_++ != 0) return;
  // After the first frame, as the list is shown.
  std::weak_ptr<bool> alive = alive_;
  // The count is tested again after the frame, because the panel may have been detached in the
  // meantime.
  sched_.afterFrame([this, alive] {
    if (!alive.expired() && panels_ > 0) state_->pickUntestedRegions();
  });
}

// The count stops at zero, so a surplus detach cannot cancel out a later attach.
void RegionSelectorModel::detachPanel() {
  if (panels_ > 0) --panels_;
}

void RegionSelectorModel::clearSearch() {
  state_->setSearchFocused(false);
  state_->setQuery({});
}

// Looks the code up by its exact spelling among all entries, including those the search hides; an
// unknown code is ignored.
void RegionSelectorModel::select(const QString& code) {
  const std::string c = code.toStdString();
  const RegionListTile* found = nullptr;
  for (const auto& e : state_->entries())
    if (e.code == c) found = &e;
  if (!found) return;
  // Copied before the search is cleared, since clearing it may rebuild the entries that `found`
  // points into.
  const RegionListTile entry = *found;
  if (!state_->query().empty()) clearSearch();
  std::weak_ptr<bool> alive = alive_;
  auto after = [this, alive](bool took) {
    // Runs when the pick has been decided, perhaps much later. Nothing follows if the model is
    // gone, the last panel has closed or the pick did not take.
    if (alive.expired() || panels_ == 0 || !took) return;
    // The tray's menu names the lane's location: it follows the pick at once.
    if (const auto tray = shell_.container().read(home::homeTrayProvider); tray->refreshNow) {
      // A failing tray refresh is only logged, so the scroll and the picked signal still follow a
      // pick that took.
      try {
        tray->refreshNow();
      } catch (const std::exception& e) {
        logWarn("[HomeRegionSelector] tray refresh", e.what());
      }
    }
    emit scrollToSelected();
    if (!app_.empty()) emit this->picked();
  };
  const Lane lane = !app_.empty() ? Lane::app : currentLane() == Lane::global ? Lane::global : Lane::foreign;
  // The home's panels on the phone (the safe mode's regions, the fast mode's overseas lane): a
  // pick closes the panel, moving the home sheet to its open rest size (closing the panel
  // without a pick lowers a raised sheet instead).
  if (lane != Lane::app) shell_.container().read(homeUiControllerProvider)->requestRestSheetOpen();
  pickFromRegionList(port_, lane, app_, entry, after);
}

// The result tells whether the code was found and handled, not whether the pick took; that is
// decided later in select(). With no panel on screen it refuses at once.
bool RegionSelectorModel::selectFromList(const QString& code) {
  if (panels_ == 0) return false;
  for (const auto& e : state_->entries()) {
    if (QString::fromStdString(e.code).compare(code, Qt::CaseInsensitive) != 0) continue;
    // The region already selected in the home's lane: its servers to choose from, not a new pick.
    if (e.isRegion() && app_.empty() && lowerAscii(e.code) == lowerAscii(port_.laneCode(currentLane(), {}))) {
      emit nodesRequested(QString::fromStdString(e.code));
      return true;
    }
    // Passes on the entry's own spelling: "jp" matches "JP" here, but select() compares exactly
    // and would not find "jp".
    select(QString::fromStdString(e.code));
    // Leaves the loop at once, because select() may have rebuilt the entries being walked.
    return true;
  }
  return false;
}

// Picks a route for any application by name, whatever setApp() last chose and without a panel on
// screen. As the result comes later, the caller learns it from appRouteSelected, which carries the
// application's name to tell answers apart.
void RegionSelectorModel::selectAppRoute(const QString& qapp, const QString& qcode) {
  const std::string app = qapp.toStdString(), code = qcode.toStdString();
  std::optional<RegionListTile> entry;
  if (code == "intelligent") {
    entry = RegionListTile{EntryKind::autoEntry, "intelligent", "Auto", text("auto")};
  } else if (code == "direct") {
    entry = RegionListTile{EntryKind::direct, "direct", "Direct", text("direct")};
  } else {
    for (const auto& a : snapshotOf(shell_).catalog.apps) {
      if (a.name != app) continue;
      for (const auto& r : a.regions)
        if (lowerAscii(r.code) == lowerAscii(code)) entry = regionEntryOf(r);
    }
  }
  // An unknown code or an empty application name is answered with false, so a caller waiting for
  // the signal gets a reply here too.
  if (!entry || app.empty()) {
    emit appRouteSelected(qapp, false);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  pickFromRegionList(port_, Lane::app, app, *entry, [this, alive, qapp](bool took) {
    if (!alive.expired()) emit appRouteSelected(qapp, took);
  });
}

// Works on a copy of the entries and hands it back to the state, so the list shows the toggled
// entry without waiting for a new snapshot. Mode rows cannot be favourites and are passed over.
void RegionSelectorModel::toggleFavorite(const QString& code) {
  const std::string c = code.toStdString();
  auto entries = state_->entries();
  for (auto& e : entries) {
    if (e.code != c || !e.isRegion()) continue;
    // The qualified name is needed: inside the class, plain toggleFavorite would mean this method.
    regions::toggleFavorite(port_, e, currentLane(), app_);
    const Translate t = [this](const std::string& k) { return text(k); };
    state_->setEntries(std::move(entries), t);
    // The entries have been moved away by now, so the loop must not go on.
    return;
  }
}

// Gives the code in the form the rows use. In an application's list "fastest" therefore becomes
// "intelligent", the code of its automatic row; in the home's lanes it stays as it is.
std::string RegionSelectorModel::selectedCode() const {
  std::string code = normaliseCode(currentCode().toStdString());
  // An application routed to the fastest node is on its automatic row.
  if (!app_.empty() && code == "fastest") code = "intelligent";
  return code;
}

// A status text that cannot be read counts as disconnected.
bool RegionSelectorModel::rowShowsConnected(bool current, const QString& status) const {
  const auto st = fromValueName<ConnectStatus>(status.toStdString());
  return settings::regionRowShowsConnected(current, st.value_or(ConnectStatus::disconnected));
}

// Minus one tells QML that the selected code has no row in the present list, for instance because
// the search hides it.
double RegionSelectorModel::selectedOffset() const {
  const auto at = estimateRowOffset(rows_, state_->results(), selectedCode(), state_->items().base());
  return at ? *at : -1;
}

// Minus one has two meanings: the touch hit no index cell, in which case nothing is signalled, or
// the cell hit has no offset to scroll to, in which case indexChanged has still been emitted.
double RegionSelectorModel::indexSelectAt(double y, double cell, double minExtent, double maxExtent) {
  const auto j = index_.selectAt(y, cell, std::make_pair(minExtent, maxExtent));
  if (!j) return -1;
  emit indexChanged();
  return j->offset.value_or(-1);
}

// Silent when no label is held, so repeated releases do not signal again.
void RegionSelectorModel::indexRelease() {
  if (!index_.current()) return;
  index_.release();
  emit indexChanged();
}

double RegionSelectorModel::indexCellHeight(double available) const { return index_.cellHeight(available); }
double RegionSelectorModel::indexBubbleTop(double cell) const { return index_.bubbleTop(cell).value_or(-1); }

// "regionProbes" must already be on the root context; without it both models work but do not
// measure. The last argument of the second model makes it an application list, which stays empty
// until setApp() names one.
void register_region_selector(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine) {
  auto deps = shell.container().read(runtimeDepsProvider);
  auto* probes = qobject_cast<RegionProbes*>(engine.rootContext()->contextProperty("regionProbes").value<QObject*>());
  // Owned by the engine: it goes before the bridges and the shell it reads.
  auto* selector = new RegionSelectorModel(shell, bridges, *deps->scheduler, probes, &engine);
  engine.rootContext()->setContextProperty("regionSelector", selector);
  engine.rootContext()->setContextProperty("appRouteSelector",
                                           new RegionSelectorModel(shell, bridges, *deps->scheduler, probes, &engine, true));
}

}  // namespace tavo::ui::home::regions
