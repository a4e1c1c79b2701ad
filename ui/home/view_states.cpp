#include "ui/home/view_states.hpp"

#include <stdexcept>

#include "ui/home/home_state.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

namespace {

using J = nlohmann::json;
using Fields = std::vector<FieldInit>;

FieldInit f(std::string name, FieldKind k, J value = nullptr) {
  FieldInit x;
  x.name = std::move(name);
  x.kind = k;
  x.value = std::move(value);
  return x;
}
FieldInit flag(std::string name, bool v = false) { return f(std::move(name), FieldKind::flag, v); }
FieldInit num(std::string name, J v) { return f(std::move(name), FieldKind::number, std::move(v)); }
FieldInit text(std::string name, std::string v = {}) { return f(std::move(name), FieldKind::text, v); }
FieldInit enumv(std::string name, std::string v) {
  return f(std::move(name), FieldKind::enumValue, std::move(v));
}
FieldInit focus(std::string name, std::string label = {}, bool canFocus = true, bool skip = false) {
  FieldInit x = f(std::move(name), FieldKind::focusNode);
  x.label = std::move(label);
  x.canRequestFocus = canFocus;
  x.skipTraversal = skip;
  return x;
}
FieldInit textCtl(std::string name) { return f(std::move(name), FieldKind::textController, ""); }
FieldInit scrollCtl(std::string name) { return f(std::move(name), FieldKind::scrollController, 0.0); }
FieldInit handle(std::string name) { return f(std::move(name), FieldKind::handle); }
FieldInit notifier(std::string name, J v) { return f(std::move(name), FieldKind::notifier, std::move(v)); }
FieldInit emptyMap(std::string name) { return f(std::move(name), FieldKind::emptyMap, J::object()); }
FieldInit emptyList(std::string name) { return f(std::move(name), FieldKind::emptyList, J::array()); }
FieldInit emptySet(std::string name) { return f(std::move(name), FieldKind::emptySet, J::array()); }
FieldInit object(std::string name, std::string role) {
  return f(std::move(name), FieldKind::object, std::move(role));
}
FieldInit avHandle(std::string name) { return f(std::move(name), FieldKind::animatedVectorHandle); }
FieldInit nowTime(std::string name) { return f(std::move(name), FieldKind::time, "now"); }

// Counted fields that start false (or true), named flagN from `first`.
void flags(Fields& out, int n, bool v = false, int first = 1) {
  for (int i = 0; i < n; ++i) out.push_back(flag("flag" + std::to_string(first + i), v));
}
Fields withFlags(Fields base, int n, bool v = false, int first = 1) {
  flags(base, n, v, first);
  return base;
}
Fields onlyFlags(int n) { return withFlags({}, n); }

Fields tvTopBar() {
  return {focus("topBarSafe", "tv-top-safe"), focus("topBarFast", "tv-top-fast"),
          focus("topBarSettings", "tv-top-settings")};
}

Fields deleteAccountFields() {
  return {num("number1", 0), num("number2", 0), flag("flag1"), flag("flag2"), textCtl("textController"),
          focus("focusNode")};
}

std::vector<ViewStateSpec> buildTable() {
  std::vector<ViewStateSpec> t;
  auto add = [&](std::string view, std::string screen, Fields fields) {
    t.push_back(ViewStateSpec{std::move(view), std::move(screen), std::move(fields)});
  };
  // Home and region selection.
  add("HomePage", "home page",
      {handle("fireworkViewKey"), handle("panelKey"), handle("connectButtonKey"), handle("handle4"),
       f("homeProgress", FieldKind::number, nullptr), object("bodyConnectAction", "none"),
       flag("connectRetryPending"), flag("shortcutRunning"), flag("firstHomeAnimationDone"),
       flag("firstHomeAnimationCancelled"), flag("onboardingSheetOpen"), flag("flag1"),
       flag("flag2")});
  add("HomePanel", "home page",
      withFlags({num("maxSize", 0.975), num("minSize", 0.0), num("middleSize", 0.0),
                 num("availableHeight", 0.0), num("measure1", 0.0), num("measure2", 0.0)},
                5));
  add("HomePanel pull-up hint", "home page", onlyFlags(3));
  add("HomePanel reveal list", "home page", {emptySet("revealedItems")});
  add("HomeBottomMainButton", "home page", onlyFlags(1));
  add("power switch", "home page",
      {f("status", FieldKind::connectStatusSwitch), flag("connectRequested"),
       flag("connectedReached"), flag("refreshRunning"), flag("flag4"), avHandle("switchOnAnimation"),
       avHandle("switchOffAnimation")});
  add("advanced-mode toggle", "home page", {flag("shownValue"), avHandle("animation")});
  add("FireworksView controller", "home page",
      {text("phase", "idle"), num("idleCountdown", 20), num("lastTickMs", 0), num("frameCounter", 0),
       flag("disposed"), emptyList("particles"), emptyList("shells"), emptyList("sparks"),
       emptyList("trails"), emptyList("pool1"), emptyList("pool2"), emptyList("pool3"),
       emptyList("pool4")});
  add("live-traffic graph", "live-traffic card of the home page", {emptyList("samples")});
  add("connected-region card", "home page", onlyFlags(1));
  add("HomeRegionSelector", "home page",
      {emptyList("rows"), text("text"), flag("flag1"), flag("flag2"), handle("searchBarKey"),
       emptyMap("rowKeys"), handle("handle2"), emptyMap("map1"), emptyMap("textMap")});
  add("region search bar", "home page", {textCtl("controller")});
  add("television list search box", "TvRegionListPage, television application library",
      {focus("focusNode"), flag("flag1")});
  add("region node panel", "region selection",
      {flag("probeRunning"), num("runCounter", 0), emptyMap("probeResults")});
  add("television region detail panel", "television region selection",
      {flag("flag1"), flag("flag2"), num("runCounter", 0), emptyMap("probeResults")});
  {
    Fields tv = tvTopBar();
    tv.push_back(focus("mainNode", "tv-mode-main"));
    tv.push_back(scrollCtl("scrollController"));
    tv.push_back(handle("sectionHero"));
    tv.push_back(handle("sectionRowRegions"));
    tv.push_back(handle("sectionRowApps"));
    tv.push_back(f("lastContentFocus", FieldKind::object, nullptr));
    tv.push_back(flag("topBarFocused"));
    tv.push_back(f("focusedTopBarPage", FieldKind::enumValue, nullptr));
    tv.push_back(flag("flag1", true));
    tv.push_back(flag("flag2"));
    tv.push_back(flag("flag3"));
    tv.push_back(emptyMap("map1"));
    tv.push_back(emptyMap("textMap"));
    tv.push_back(notifier("focusedRow", nullptr));
    add("TvHomePage", "television home", std::move(tv));
  }
  add("TvRegionListPage", "television region list",
      {emptyList("rows"), emptyList("shownRows"), emptyMap("rowFocusNodes"),
       focus("fallbackFocusNode"), flag("laneTestRunning"),
       enumv("filter", "_TvLocationFilter.all"), textCtl("searchController"),
       notifier("focusedRowCode", nullptr), flag("flag1"), emptyMap("map1"), emptyMap("textMap")});
  add("RoundIconButton", "home page",
      {f("offset", FieldKind::offset, J::array({0.0, 0.0})), num("number1", 0), flag("flag1"),
       flag("flag2")});
  add("HoverTapRegion", "home, settings and per-application pages", onlyFlags(1));
  add("pressable text button", "home page", onlyFlags(1));
  add("segment item", "home page", onlyFlags(1));
  add("pressable row", "home page", {flag("hovered"), flag("focused")});
  add("page-transition view", "home page", onlyFlags(1));
  add("home body mode panel", "home page", {num("number1", 0)});
  add("home body scroll view", "home page", {scrollCtl("scrollController")});
  add("home stack layer", "home page",
      {object("identity1", "identity token"), object("identity2", "identity token"),
       notifier("notifier", false)});
  add("positioning view", "several screens", {object("anchor", "anchor")});
  for (const char* v : {"power switch status ring", "ConnectButton", "global-mode region panel",
                        "advanced-mode panel", "lane region list", "HomePanel content",
                        "home body sized content", "region selection child",
                        "television connected-time counter", "notice detail page"})
    add(v, "home and region selection", {});
  // Desktop frame.
  add("TitleBarOverlay", "every framed page on the desktop", onlyFlags(2));
  add("TitleBarOverlay share button", "every framed page on the desktop",
      {flag("hovered"), flag("focused")});
  // Per-application routing and television.
  add("My apps application list", "My apps page", {flag("flag1"), emptySet("appNames")});
  add("application row", "My apps and application library lists", onlyFlags(1));
  add("catalogue application preview", "per-application routing pages",
      {flag("flag1", true), flag("flag2"), emptyList("items")});
  add("search text field", "region search bar, AppLibraryPage, AppRequestPage",
      {focus("focusNode")});
  add("application library filter bar", "AppLibraryPage",
      {emptyList("filterValues"), scrollCtl("scrollController")});
  add("application library category page", "AppLibraryPage",
      {scrollCtl("scrollController"), object("storage", "page storage")});
  add("AppRequestPage form", "application request page",
      {handle("formKey"), textCtl("nameController"), num("number1", 0), flag("flag1"),
       flag("flag2"), flag("flag3")});
  add("quick-application shortcuts", "home apps area",
      {enumv("phase", "_PullPhase.idle"), flag("flag1"), flag("flag2"), flag("flag3"),
       scrollCtl("scrollController"), notifier("pull", J{{"distance", 0.0}, {"flag", false}})});
  add("TvAppsPage", "/tv_apps",
      {emptyList("apps"), flag("flag1"), emptyMap("focusNodes"), focus("focusNode")});
  add("TvAddAppPage", "/tv_apps/add",
      {textCtl("searchController"), emptyList("results"), emptySet("set1"), emptySet("set2"),
       emptyMap("focusNodes"), focus("focusNode"), flag("flag1")});
  add("television application management", "television applications",
      {enumv("view", "_TvManageView.main"), flag("flag1"), flag("flag2", true), flag("flag3"),
       emptyList("apps"), focus("focusNode1"), focus("focusNode2"), emptyMap("focusNodes")});
  add("television application route panel", "television applications",
      {enumv("view", "_TvAppRouteView.routes"), flag("flag1"), flag("flag2"), focus("focusNode1"),
       focus("focusNode2")});
  add("focus zoom wrapper", "television pages", onlyFlags(1));
  for (const char* v : {"MyAppsPage", "home apps tab list", "application icon",
                        "application library item wrapper"})
    add(v, "per-application routing", {});
  // Account.
  add("SplashPage", "/splash",
      {f("minimumDuration", FieldKind::duration, 800), flag("networkPermissionAwaited")});
  add("EmailCodePage", "/login/email/2",
      {flag("flag1", true), flag("flag2"), flag("flag3"), textCtl("codeController"),
       focus("focusNode")});
  add("sign-in choice tablet layout", "/login", {handle("handle")});
  {
    Fields tv = {enumv("step", "_LoginTvStep.choose"), enumv("method", "LoginType.googleplay"),
                 text("text"), flag("flag1"), flag("flag2"), textCtl("textController")};
    for (int i = 1; i <= 7; ++i) tv.push_back(focus("focusNode" + std::to_string(i)));
    add("television sign-in page", "television sign-in", std::move(tv));
  }
  add("television sign-in scanner page", "/tv_scan",
      {object("scanner", "camera scanner limited to QR codes"),
       f("lastScanMs", FieldKind::time, 0), flag("flag1")});
  add("DeleteAccountPage", "/delete_account", deleteAccountFields());
  {
    Fields tv = deleteAccountFields();
    tv.push_back(focus("inputFocusNode", "tv-delete-primary"));
    add("TvDeleteAccountPage", "television account deletion", std::move(tv));
  }
  add("SharePage", "/share", {handle("handle")});
  add("invitation-code entry", "invitation", {focus("focusNode"), flag("flag1")});
  add("home invitation card", "home page",
      {nowTime("currentTime"), flag("flag1"), flag("flag2", true), flag("flag3", true)});
  add("share-tip card", "home page",
      {nowTime("currentTime"), flag("flag1", true), flag("flag2", true)});
  add("invitation list item", "invitation", onlyFlags(1));
  add("account screen button", "account pages", onlyFlags(1));
  for (const char* v : {"SignInChoicePage", "EmailEntryPage", "sign-in intro page",
                        "terms and privacy line", "verification-code field",
                        "television QR refresh countdown", "share pop-up dialog"})
    add(v, "account", {});
  // Settings and desktop shell.
  add("AboutPage", "/about", {num("tapCount", 0), nowTime("time")});
  add("about code prompt", "/about", {textCtl("codeController")});
  add("AcknowledgementItemPage", "/acknowledgement/:package",
      {flag("loading", true), text("licence")});
  add("SettingsTabPage", "/settings", {text("location", "/setting")});
  {
    Fields tv = {enumv("selectedItem", "_TvSettingsItem.account")};
    for (auto& n : tvTopBar()) tv.push_back(n);
    for (const auto& item : enumNames(TvSettingsItem{}).values)
      tv.push_back(focus("item." + item, "tv-settings-" + item));
    tv.push_back(focus("listNode", "tv-settings-list", false, true));
    tv.push_back(focus("detailNode", "tv-settings-detail", false, true));
    add("television settings page", "television settings", std::move(tv));
  }
  add("television settings pane account", "television settings", {});
  add("television settings pane appsServices", "television settings", onlyFlags(1));
  add("television settings pane invite", "television settings", onlyFlags(2));
  add("television settings pane help", "television settings", onlyFlags(1));
  add("television settings pane debug", "television settings", {});
  add("LegalDocumentPage", "/protocol/:name", {flag("loaded")});
  add("television legal document page", "television legal documents",
      {scrollCtl("scrollController"), focus("rootNode", "tv-legal-root"),
       focus("retryNode", "tv-legal-retry")});
  add("network settings page body", "/network_setting", {textCtl("endpointsController")});
  add("data-collection toggle", "settings page", {f("linkText", FieldKind::dataCollectionLink)});
  add("help question row", "/help", {flag("expanded")});
  for (const char* v : {"SettingPage", "VpnConfigPromptPage"}) add(v, "settings", {});
  // Diagnostics.
  add("ConnectionsViewerPage", "/debug/connections",
      {flag("fetchInFlight"), emptyList("commandOutput")});
  add("DebugToolsPage", "/debug",
      {flag("wrap", true), emptyList("outputLines"), scrollCtl("outputScroll"),
       textCtl("commandController"), focus("commandFocus")});
  add("LogViewPage", "/log_view", {enumv("displayMode", "_LogDisplayMode.wrapped")});
  add("LogLineList", "log viewer",
      {num("topInset", 0.0), num("measure2", 0.0), num("measure3", 0.0), num("firstIndex", 0),
       num("lastIndex", -1), flag("remeasureScheduled"), flag("restorePending"), flag("flag3"),
       scrollCtl("scroll1"), scrollCtl("scroll2")});
  add("ReportPage", "/report", {f("tapRecognizer", FieldKind::tapRecognizer)});
  add("television report page", "television report", onlyFlags(1));
  add("settings debug section", "settings page with the debug tools enabled",
      {emptyList("businessEndpoints"), flag("flag1")});
  add("debug icon-style switch row", "debug tools", {flag("saving")});
  add("connection TCP metrics panel", "/debug/connections", {flag("expanded")});
  add("report text box", "/report", {});
  return t;
}

}  // namespace

const char* fieldKindName(FieldKind k) {
  switch (k) {
    case FieldKind::flag: return "flag";
    case FieldKind::number: return "number";
    case FieldKind::text: return "text";
    case FieldKind::enumValue: return "enum";
    case FieldKind::time: return "time";
    case FieldKind::duration: return "duration";
    case FieldKind::offset: return "offset";
    case FieldKind::focusNode: return "focusNode";
    case FieldKind::textController: return "textController";
    case FieldKind::scrollController: return "scrollController";
    case FieldKind::handle: return "handle";
    case FieldKind::notifier: return "notifier";
    case FieldKind::tapRecognizer: return "tapRecognizer";
    case FieldKind::animatedVectorHandle: return "animatedVectorHandle";
    case FieldKind::emptyMap: return "map";
    case FieldKind::emptyList: return "list";
    case FieldKind::emptySet: return "set";
    case FieldKind::object: return "object";
    case FieldKind::connectStatusSwitch: return "switcherStatus";
    case FieldKind::dataCollectionLink: return "dataCollectionLink";
  }
  return "?";
}

const std::vector<ViewStateSpec>& initialViewStates() {
  static const std::vector<ViewStateSpec> table = buildTable();
  return table;
}

const ViewStateSpec* findViewState(const std::string& view) {
  for (const auto& v : initialViewStates())
    if (v.view == view) return &v;
  return nullptr;
}

SwitcherStatus switcherStatusFor(ConnectStatus s) {
  switch (s) {
    case ConnectStatus::connected: return SwitcherStatus::on;
    case ConnectStatus::connecting: return SwitcherStatus::loading;
    case ConnectStatus::disconnected: return SwitcherStatus::off;
  }
  return SwitcherStatus::off;
}

ViewState createViewState(const std::string& view, const ViewStateContext& ctx) {
  const ViewStateSpec* spec = findViewState(view);
  if (!spec) throw std::out_of_range("no initial state for view " + view);
  ViewState st;
  st.view = view;
  st.values = nlohmann::ordered_json::object();
  for (const auto& fi : spec->fields) {
    nlohmann::ordered_json v;
    switch (fi.kind) {
      case FieldKind::handle:
      case FieldKind::animatedVectorHandle:
        v = newViewHandle();
        break;
      case FieldKind::focusNode: {
        auto node = FocusNode::make(fi.label, fi.canRequestFocus, fi.skipTraversal);
        st.focusNodes[fi.name] = node;
        v = {{"label", fi.label},
             {"canRequestFocus", fi.canRequestFocus},
             {"skipTraversal", fi.skipTraversal},
             {"descendantsAreFocusable", node->descendantsAreFocusable},
             {"descendantsAreTraversable", node->descendantsAreTraversable}};
        break;
      }
      case FieldKind::time:
        v = fi.value.is_string() && fi.value == "now" ? ctx.nowMs : fi.value.get<std::int64_t>();
        break;
      case FieldKind::connectStatusSwitch:
        v = toText(switcherStatusFor(ctx.inputStatus));
        break;
      case FieldKind::dataCollectionLink:
        v = ctx.dataCollectionLink;
        break;
      case FieldKind::number:
        if (fi.name == "homeProgress" && fi.value.is_null())
          v = ctx.inputStatus == ConnectStatus::connected ? 0.2 : 0.0;
        else
          v = nlohmann::ordered_json::parse(fi.value.dump());
        break;
      default:
        v = nlohmann::ordered_json::parse(fi.value.dump());
        break;
    }
    st.values[fi.name] = std::move(v);
  }
  return st;
}

// ---- node-probe runner helpers ----

namespace {

// Runs a callback; an error it throws goes to the guarded zone and counts as finished.
void runGuarded(const CancelCallback& cb, std::function<void()> done) {
  auto finished = std::make_shared<bool>(false);
  auto once = [finished, done = std::move(done)] {
    if (!std::exchange(*finished, true)) done();
  };
  try {
    cb(once);
  } catch (const std::exception& e) {
    logError("[main] runZonedGuarded", e.what());
    once();
  } catch (...) {
    logError("[main] runZonedGuarded", "unknown error");
    once();
  }
}

}  // namespace

void ProbeCancelToken::onCancel(CancelCallback cb) {
  if (s_->cancelled) {
    runGuarded(cb, [] {});
    return;
  }
  s_->entries.push_back(std::move(cb));
}

void ProbeCancelToken::cancel(std::function<void()> done) {
  if (s_->cancelled) {
    done();
    return;
  }
  s_->cancelled = true;
  runNext(s_, std::move(done));
}

void ProbeCancelToken::runNext(std::shared_ptr<State> s, std::function<void()> done) {
  if (s->entries.empty()) {
    done();
    return;
  }
  CancelCallback cb = std::move(s->entries.front());
  s->entries.erase(s->entries.begin());
  runGuarded(cb, [s, done = std::move(done)]() mutable { runNext(s, std::move(done)); });
}

std::string ProbeStageHolder::readProbeStage() {
  if (reader_) {
    if (auto v = reader_()) stage_ = *v;
  }
  return stage_;
}

void ProbeStageHolder::finishStage(const std::string& text) {
  reader_ = nullptr;
  if (!text.empty()) stage_ = text;
}

}  // namespace tavo::ui::home
