/*
 * Turns calls from the host into typed events and acts on them, keeps the window geometry current
 * and carries out deep links. A host call is first decoded, then logged in reduced form, then
 * dispatched to injected callbacks. The approval flow spans several calls: the prompt's answer
 * arms a watcher number, the app becoming active starts a delayed check against it, and a resolved
 * event clears it. In the geometry store and the router, late callbacks are recognised by
 * generation numbers and a weak reference to the owner.
 */
#include "ui/bridges/host_events.hpp"

#include <cmath>
#include <sstream>

#include "lib/methodcodec/json.hpp"
#include "ui/bridges/native_gateway.hpp"
#include "ui/shell/analytics.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/redaction.hpp"
#include "ui/shell/router.hpp"

namespace tavo::ui::bridges {

namespace mc = tavo::methodcodec;
using mc::MethodValue;

namespace {

std::string argsText(const MethodValue& v) { return mc::to_json(v).dump(); }

// Takes integers and doubles alike. NaN has to be stopped here, because it would pass the "< 0"
// size checks in readRegions.
std::optional<double> finiteNumber(const MethodValue* v) {
  if (!v) return std::nullopt;
  double d;
  if (auto i = v->as_int()) d = static_cast<double>(*i);
  else if (auto f = std::get_if<double>(&v->v)) d = *f;
  else return std::nullopt;
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Converts edges to origin and size: left 10, top 0, right 30, bottom 20 becomes a rectangle at
// (10, 0) of 20 by 20. An item with a missing or reversed edge is skipped while the rest are kept;
// zero width or height is accepted.
std::vector<WindowDivision> readRegions(const MethodValue* v) {
  std::vector<WindowDivision> out;
  const auto* list = v ? v->as_list() : nullptr;
  if (!list) return out;
  for (const auto& item : *list) {
    if (!item.as_map()) continue;
    auto l = finiteNumber(item.find("left")), t = finiteNumber(item.find("top"));
    auto r = finiteNumber(item.find("right")), b = finiteNumber(item.find("bottom"));
    if (!l || !t || !r || !b || *r - *l < 0 || *b - *t < 0) continue;
    const auto* a = item.find("active");
    out.push_back({UiRect{*l, *t, *r - *l, *b - *t}, a && a->as_bool() && *a->as_bool()});
  }
  return out;
}

void badArguments(const std::string& method, const MethodValue& args) {
  logError("[NativeEventRouter] " + method + " error: " + argsText(args));
}

}  // namespace

// Starts from a default geometry and overwrites only what can be read, so arguments that are not a
// map give the defaults.
WindowGeometry decodeWindowGeometry(const MethodValue& args) {
  WindowGeometry g;
  if (!args.as_map()) return g;
  // The name is checked first, so that fromValueName sees only the two accepted values.
  if (const auto* e = args.find("verticalBarEdge"); e && e->as_string() &&
                                                    (*e->as_string() == "left" || *e->as_string() == "right"))
    g.edge = fromValueName<VerticalBarEdge>(*e->as_string());
  g.divisions = readRegions(args.find("divisions"));
  // Occlusions share the reader of divisions, but their active flag is dropped.
  for (auto& o : readRegions(args.find("occlusions"))) g.occlusions.push_back(o.rect);
  return g;
}

// An equal geometry returns false without notifying. The new value is stored before the callback
// runs, so a listener that reads the store sees it.
bool WindowGeometryStore::update(const WindowGeometry& g) {
  if (g == geometry_) return false;
  geometry_ = g;
  logDebug("[WindowGeometryStore] " + toText(g));
  if (changed_) changed_();
  return true;
}

void WindowGeometryStore::onEvent(const WindowGeometry& g) {
  ++generation_;  // a load still in flight is discarded
  update(g);
}

// The newest request or event wins: if this load takes number 5 and an event then raises the
// counter to 6, the reply carrying 5 is dropped.
void WindowGeometryStore::load() {
  const auto mine = ++generation_;
  if (!fetch_) return;
  std::weak_ptr<bool> alive = alive_;
  fetch_([this, alive, mine](WindowGeometry g) {
    // The expiry test has to come first, since generation_ belongs to an object that may be gone.
    if (alive.expired() || mine != generation_) return;
    update(g);
  });
}

// The kind is set only once the fields that event needs have the right types; otherwise the event
// keeps the kind it was created with. For several kinds the arguments are checked later, in
// routeHostEvent.
HostEvent decodeHostCall(const std::string& method, const MethodValue& args) {
  using K = HostEvent::Kind;
  HostEvent e;
  e.method = method;
  e.args = args;
  if (method == "vpnPermissionResult") e.kind = K::vpnPermissionResult;
  else if (method == "networkStatusChanged") e.kind = K::networkStatusChanged;
  else if (method == "tavo_scheme") e.kind = K::schemeCallback;
  else if (method == "command.output") e.kind = K::commandOutput;
  else if (method == "tavoHost.accountReset") e.kind = K::accountReset;
  else if (method == "trace.success" || method == "auto.changed") e.kind = K::engineNotice;
  else if (method == "app.visited") e.kind = K::appVisited;
  else if (method == "tunnel.stopped") e.kind = K::tunnelStopped;
  else if (method == "systemExtension.approvalResolved") e.kind = K::approvalResolved;
  else if (method == "vpn.startStuck") {
    const auto* ms = args.find("elapsedMs");
    const auto* st = args.find("vpnState");
    const auto* h = args.find("healed");
    if (ms && ms->as_int() && st && st->as_string() && h && h->as_bool()) {
      e.kind = K::startStuck;
      e.elapsedMs = *ms->as_int();
      e.vpnState = *st->as_string();
      e.healed = *h->as_bool();
    }
  } else if (method == "systemExtension.needsApproval") {
    const auto* s = args.find("settings");
    const auto* u = args.find("url");
    // Both conditions must hold, a known settings name and a non-empty address, because the prompt
    // needs a description as well as a target to open.
    if (s && s->as_string() && (*s->as_string() == "login_items" || *s->as_string() == "privacy_security") && u &&
        u->as_string() && !u->as_string()->empty()) {
      e.kind = K::approvalNeeded;
      e.pane = *s->as_string() == "login_items" ? SystemExtensionSettingsPane::loginItems
                                                : SystemExtensionSettingsPane::privacySecurity;
      e.url = *u->as_string();
    }
  } else if (method == "window.geometryChanged") {
    e.kind = K::windowGeometryChanged;
    e.geometry = decodeWindowGeometry(args);
  }
  return e;
}

// Items are judged one by one: a bad one is logged and left out, and the others keep their order.
// Arguments that are not a list give an empty result.
std::vector<VpnPrefUpdate> parseAccountResetItems(const MethodValue& args) {
  std::vector<VpnPrefUpdate> out;
  const auto* list = args.as_list();
  if (!list) {
    badArguments("tavoHost.accountReset", args);
    return out;
  }
  for (const auto& item : *list) {
    const auto* name = item.find("name");
    const auto* type = item.find("type");
    // The range test must precede the cast to VpnPrefType below, which would accept any integer.
    const bool shaped = item.as_map() && name && name->as_string() && type && type->as_int() && *type->as_int() >= 0 &&
                        *type->as_int() <= 4;
    std::optional<VpnPrefUpdate> u;
    if (shaped) {
      u.emplace();
      u->key = *name->as_string();
      u->type = static_cast<VpnPrefType>(*type->as_int());
      const MethodValue* v = item.find("value");
      switch (u->type) {
        case VpnPrefType::remove: break;
        case VpnPrefType::stringList: {
          const auto* l = v ? v->as_list() : nullptr;
          StringList texts;
          // One element that is not a text sets l to null, which ends the loop and rejects the
          // whole item instead of storing a shortened list.
          for (std::size_t i = 0; l && i < l->size(); ++i) {
            if (!(*l)[i].as_string()) {
              l = nullptr;
              break;
            }
            texts.push_back(*(*l)[i].as_string());
          }
          if (l) u->value = PrefValue(std::move(texts));
          else u.reset();
          break;
        }
        // The other values go unchecked: the preference writer checks them.
        default:
          // A missing value, or one of another type, leaves u->value as it was created, and the
          // item is still passed on.
          if (v && v->as_bool()) u->value = PrefValue(*v->as_bool());
          else if (v && v->as_int()) u->value = PrefValue(*v->as_int());
          else if (v && v->as_string()) u->value = PrefValue(*v->as_string());
      }
    }
    if (!u) {
      logError("[NativeEventRouter] tavoHost.accountReset error: " + argsText(item));
      continue;
    }
    out.push_back(std::move(*u));
  }
  return out;
}

// These numbers are what the event is called outside the enum, so they must stay fixed whatever
// the order of the enumerators; 2 is not used here.
std::uint32_t nativeEventCode(VpnNativeEvent e) {
  switch (e) {
    case VpnNativeEvent::autoChanged: return 0;
    case VpnNativeEvent::traceSuccess: return 1;
    case VpnNativeEvent::appVisited: return 3;
    case VpnNativeEvent::networkChanged: return 4;
  }
  return 4;
}

NativeEventRouter::NativeEventRouter(NativeEventRouterDeps deps) : d_(std::move(deps)) {
  logInfo("[NativeEventRouter] initState");
}

NativeEventRouter::~NativeEventRouter() {
  *alive_ = false;
  watcherGeneration_ = 0;
}

// The reply is a success envelope with an empty value even when the call was unknown or its
// arguments were rejected; such problems show up in the log, not in the answer.
mc::Bytes NativeEventRouter::handleHostCall(const std::string& method, const MethodValue& args) {
  routeHostEvent(decodeHostCall(method, args));
  return mc::encode_success_envelope(MethodValue());
}

// The copy in `shown` is for the log alone; the dispatch below works from the untouched e.args.
// Geometry changes leave before the log line.
void NativeEventRouter::routeHostEvent(const HostEvent& e) {
  using K = HostEvent::Kind;
  if (e.kind == K::windowGeometryChanged) {
    d_.storeGeometry(e.geometry);
    return;
  }
  MethodValue shown = e.args;
  // Only the pane's name is logged, which keeps the address out of the log.
  if (e.kind == K::approvalNeeded)
    shown = mc::method_args_map(
        {{"pane", MethodValue(e.pane == SystemExtensionSettingsPane::loginItems ? "loginItems" : "privacySecurity")}});
  else if (e.kind == K::startStuck)
    shown = mc::method_args_map({{"elapsedMs", MethodValue(e.elapsedMs)},
                                 {"vpnState", MethodValue(e.vpnState)},
                                 {"healed", MethodValue(e.healed)}});
  else if (e.kind == K::commandOutput) {
    // Console output may carry addresses and names of the user's traffic: its length only.
    const auto* out = e.args.find("output");
    // The length is in bytes; an output that is missing or not a text counts as 0.
    const std::string* text = out ? out->as_string() : nullptr;
    shown = mc::method_args_map(
        {{"outputLength", MethodValue(static_cast<std::int64_t>(text ? text->size() : 0))}});
  } else if (e.kind == K::approvalResolved || e.kind == K::tunnelStopped || e.kind == K::appVisited ||
           e.kind == K::engineNotice)
    shown = MethodValue();
  // Kinds not reduced above log their full arguments, so redactLogText is what filters them.
  logInfo("[NativeEventRouter] Received method call: " + e.method + "\narguments: " + redactLogText(argsText(shown)));

  switch (e.kind) {
    case K::unrecognized:
    case K::windowGeometryChanged: return;
    case K::accountReset: {
      auto updates = parseAccountResetItems(e.args);
      // A reset always signs the local session out, even with no updates.
      d_.onAccountReset(std::move(updates), [] {});
      return;
    }
    case K::commandOutput: {
      const auto* out = e.args.find("output");
      if (!e.args.as_map() || !out || !out->as_string()) return badArguments(e.method, e.args);
      if (d_.gateway->commandOutputCallback) d_.gateway->commandOutputCallback(*out->as_string());
      return;
    }
    case K::approvalResolved:
      // Clearing the number cancels a check already scheduled by onAppActive, which would
      // otherwise stop a tunnel whose extension has just been approved.
      watcherGeneration_ = 0;
      d_.postApprovalClosePrompt();
      return;
    case K::approvalNeeded: return approvalPrompt(e);
    case K::startStuck: {
      OrderedJson p = OrderedJson::object();
      p["elapsed_ms"] = e.elapsedMs;
      p["vpn_state"] = e.vpnState;
      p["healed"] = e.healed;
      p["attempt_id"] = d_.currentAttemptId();
      d_.track("vpn_start_stuck", p);
      return;
    }
    case K::tunnelStopped:
      d_.syncTunnelStopped();
      return;
    case K::appVisited:
      d_.notifyCore(VpnNativeEvent::appVisited);
      return;
    case K::engineNotice:
      // decodeHostCall gives this kind to two methods only, so anything but "auto.changed" is
      // "trace.success".
      d_.notifyCore(e.method == "auto.changed" ? VpnNativeEvent::autoChanged : VpnNativeEvent::traceSuccess);
      return;
    case K::schemeCallback:
      d_.schemeCallback(e.args);
      return;
    case K::networkStatusChanged:
      if (!e.args.as_map()) return badArguments(e.method, e.args);
      d_.queueNetworkStatus(parseNetworkStatus(mc::to_json(e.args)));
      return;
    case K::vpnPermissionResult:
      // The argument is the bare boolean itself, not a map holding one.
      if (!e.args.as_bool()) return badArguments(e.method, e.args);
      if (d_.gateway->vpnPermissionCallback) d_.gateway->vpnPermissionCallback(*e.args.as_bool());
      return;
  }
}

// An answer can come from the prompt, from a refused request or from the timeout, and the first
// one wins. Opening the settings arms the watcher, cancelling stops the connecting tunnel, and any
// other result is just logged.
void NativeEventRouter::approvalPrompt(const HostEvent& e) {
  std::weak_ptr<bool> alive = alive_;
  // Shared because the answer function is copied into both the request and the timer; all copies
  // must see the same flag.
  auto settled = std::make_shared<bool>(false);
  auto answer = [this, alive, settled](UiSystemExtensionApprovalResult r) {
    if (alive.expired() || std::exchange(*settled, true)) return;
    logInfo("[NativeEventRouter] system extension approval prompt: " + toText(r));
    // Zero means that no watcher is armed. A fresh number for each prompt keeps a check left over
    // from an earlier one from matching.
    if (r == UiSystemExtensionApprovalResult::openedSettings) watcherGeneration_ = nextGeneration_++;
    else if (r == UiSystemExtensionApprovalResult::cancelled) stopConnectingTunnel(false);
  };
  ApprovalRequest req;
  req.descriptionKey = e.pane == SystemExtensionSettingsPane::privacySecurity ? "sysext_approval_desc_privacy_security"
                                                                              : "sysext_approval_desc_login_items";
  req.url = e.url;
  req.answer = answer;
  // A refused request is answered at once and starts no timer.
  if (!d_.postApprovalRequest(std::move(req))) return answer(UiSystemExtensionApprovalResult::unavailable);
  d_.after(kApprovalWaitMs, [answer] { answer(UiSystemExtensionApprovalResult::unavailable); });
}

// The delay leaves time for an approval event to arrive after the user returns. If 3 was armed and
// approval resets it to 0, the check finds 0 instead of 3 and does nothing. Two activations in
// quick succession schedule two checks, but the first to run clears the number and the second no
// longer matches.
void NativeEventRouter::onAppActive() {
  if (!watcherGeneration_) return;
  const auto generation = watcherGeneration_;
  std::weak_ptr<bool> alive = alive_;
  d_.after(1000, [this, alive, generation] {
    if (alive.expired() || watcherGeneration_ != generation) return;
    watcherGeneration_ = 0;
    stopConnectingTunnel(true);
  });
}

// The status is read at this moment, so a tunnel that has meanwhile connected or stopped is left
// alone. The notice waits for the disconnect to report back and is shown only after the watcher's
// check, not when the user cancelled the prompt.
void NativeEventRouter::stopConnectingTunnel(bool withNotice) {
  if (d_.connectStatus() != ConnectStatus::connecting) return;
  std::weak_ptr<bool> alive = alive_;
  d_.disconnectForHost([this, alive, withNotice] {
    if (alive.expired() || !withNotice) return;
    UiNotice n;
    n.key = "sysext_approval_not_allowed";
    n.category = "tip";
    n.displaySeconds = 5;
    n.presentation = "toast";
    d_.postNotice(n);
  });
}

void AppLinksService::initialLink(const std::string& link) {
  if (link.empty()) return;
  logInfo("AppLinksService: initial link -> " + redactLogText(link));
  handleDeepLink(link);
}

void AppLinksService::onLink(const std::string& link) {
  logInfo("AppLinksService: uriLinkStream event -> " + redactLogText(link));
  handleDeepLink(link);
}

void AppLinksService::dataCollection(bool on) {
  const std::string value = on ? "data_c011ecti0n_0n" : "data_c011ecti0n_0ff";
  // Captures copies of the switch and its text, because the confirmation may call it after this
  // method has returned.
  auto apply = [this, on, value] {
    d_.setDataCollectionLink(value);
    d_.gateway->setDataCollectionSwitch(on);
  };
  // Switching off needs no confirmation and takes effect immediately.
  if (!on) return apply();
  // A link from outside never switches data collection on by itself.
  d_.confirmDataCollectionOn([apply](bool confirmed) {
    if (confirmed) apply();
    else logInfo("AppLinksService: data collection link not confirmed");
  });
}

// Which links act depends on host and path: the data collection switches work for three hosts, the
// Apple callback for two, and the home shortcut and Google callback for macOS alone. A link that
// matches nothing is ignored.
void AppLinksService::handleDeepLink(const std::string& link) {
  try {
    const auto uri = parseUri(link);
    if (!uri) return;
    // The query is logged before the scheme is checked, so links with a foreign scheme leave a
    // trace too.
    if (uri->hasQuery) {
      OrderedJson q = OrderedJson::object();
      for (const auto& [k, v] : uri->query) q[k] = v;
      logInfo("Deep link queryParameters: " + redactLogText(q.dump()));
    }
    if (uri->scheme != "tavo") return;
    const auto& path = uri->path;
    const bool macos = uri->host == "tavo.macos";
    if (uri->host == "tavo.android" || uri->host == "tavo.ios" || macos) {
      if (path == "/data_c011ecti0n_0ff") return dataCollection(false);
      if (path == "/data_c011ecti0n_0n") return dataCollection(true);
    }
    if (macos && path == "/home_shortcut") {
      const auto action = uri->query.find("action");
      // A shortcut link without an action, or with an empty one, is consumed without effect.
      if (action != uri->query.end() && !action->second.empty()) d_.homeShortcut(action->second);
      return;
    }
    // rfind with position 0 tests for a prefix, so "/apple_login/x" matches as well, unlike the
    // exact comparisons above.
    if ((macos || uri->host == "tavo.windows") && path.rfind("/apple_login", 0) == 0) {
      d_.appleCallback(uri->query);
      return;
    }
    if (macos && path.rfind("/google_login", 0) == 0) d_.googleCallback(uri->query);
  } catch (const std::exception& e) {
    // The callbacks run inside the try block, so an exception they throw directly also ends here
    // and does not reach the caller.
    logError("Error handling deep link: " + redactLogText(link), e.what());
  }
}

}  // namespace tavo::ui::bridges
