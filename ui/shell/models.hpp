/*
 * Ties each enumeration to a table of its value names, so that one set of templates can convert
 * between value, name and position for them all. TAVO_UI_ENUM declares the type together with an
 * enumNames overload, and valueName, toText, fromValueName and fromPosition find the right table
 * by passing a default value E{} as a tag. Where wire codes don't match positions, separate
 * functions translate them. Records join the same toText family in two ways: through an overload
 * of their own, or through toMap, whose JSON the last template dumps.
 */
#pragma once
// Closed sets of states and choices used across App, with their text forms, positions and
// wire codes, and the small records whose text forms appear in logs and error messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/shell/prefs.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui {

// Names of one enumeration: the type's own name and its values in declaration order.
struct EnumNames {
  // Prefix used by toText. It comes from the macro's second argument and can differ from the C++
  // name: TvHomeSection prints as "_Section.hero".
  std::string type;
  // The index of a name is the integer value of its enumerator. That holds as long as the
  // enumerators have no initialisers and so count up from 0.
  std::vector<std::string> values;
  // valueList is the comma-separated enumerator list as written in the source. An initialiser such
  // as "a = 3" would become part of the name and break the match between index and value, so leave
  // initialisers out of TAVO_UI_ENUM.
  EnumNames(std::string_view typeName, std::string_view valueList);
};

// Declares an enumeration and its name table. A trailing "_" on a value (auto_, register_)
// only dodges a C++ keyword; it is not part of the value's name.
#define TAVO_UI_ENUM(Type, TextName, ...)                                  \
  enum class Type : int { __VA_ARGS__ };                                   \
  inline const EnumNames& enumNames(Type) {                                \
    static const EnumNames names(TextName, #__VA_ARGS__);                  \
    return names;                                                          \
  }

// The order within a list matters wherever position or fromPosition is used: inserting a value in
// the middle shifts the ones behind it and changes the meaning of numbers already stored or sent.
// Appending at the end leaves existing positions alone. Renaming a value changes its text form and
// what fromValueName accepts.
TAVO_UI_ENUM(ConnectStatus, "ConnectStatus", disconnected, connecting, connected)
TAVO_UI_ENUM(VpnMode, "VpnMode", global, advance)
TAVO_UI_ENUM(AppLearnMode, "AppLearnMode", active, pause, stopped)
TAVO_UI_ENUM(TopTipStatus, "TopTipStatus", off, on, ready)
TAVO_UI_ENUM(VpnCommandSource, "VpnCommandSource", homeA, homeB, tv, tray, system)
TAVO_UI_ENUM(VpnStopReason, "VpnStopReason", user, tv, tray, logout, deleteAccount, appExit)
TAVO_UI_ENUM(VpnOutcome, "VpnOutcome", done, notSignedIn, modeNotSelected, busy, unavailable,
             cancelled, failed)
TAVO_UI_ENUM(VpnConnectPhase, "VpnConnectPhase", none, vpnInfo, vpnInfoUserUnavailable, start,
             permissionDenied)
TAVO_UI_ENUM(VpnConnectTimePolicy, "VpnConnectTimePolicy", now)
TAVO_UI_ENUM(VpnNetworkLockPolicy, "VpnNetworkLockPolicy", none, fire, ifChecked)
TAVO_UI_ENUM(VpnStatusWriteback, "VpnStatusWriteback", none, disconnected, disconnectedZeroTime)
TAVO_UI_ENUM(VpnRoutingPresence, "VpnRoutingPresence", absent, explicitNull, value)
TAVO_UI_ENUM(VpnRefresh, "VpnRefresh", modeNode, nodeRegions, apps, autoNode, appVisits,
             directAddrs, connectStatus, tunnelData, initTunnelData)
TAVO_UI_ENUM(VpnHostStatus, "VpnHostStatus", ok, notImplemented, unavailable)
TAVO_UI_ENUM(VpnUiEventKind, "VpnUiEventKind", connectionFailed, selectNodeFailed, topTipOn)
TAVO_UI_ENUM(VpnNativeEvent, "VpnNativeEvent", networkChanged, appVisited, autoChanged,
             traceSuccess)
TAVO_UI_ENUM(VpnPrefType, "VpnPrefType", remove, boolValue, intValue, stringValue, stringList)
TAVO_UI_ENUM(VpnPrefRole, "VpnPrefRole", owned, input)
TAVO_UI_ENUM(OptimizeNodeSelectionScope, "OptimizeNodeSelectionScope", global, local, foreign, app)
TAVO_UI_ENUM(RegionSelectResult, "RegionSelectResult", selected, denied, failed)
TAVO_UI_ENUM(UiFeedbackPresentation, "UiFeedbackPresentation", auto_, toast, nativeAlert)
TAVO_UI_ENUM(SystemExtensionSettingsPane, "SystemExtensionSettingsPane", loginItems,
             privacySecurity)
TAVO_UI_ENUM(UiSystemExtensionApprovalResult, "UiSystemExtensionApprovalResult", resolved,
             openedSettings, cancelled, unavailable)
TAVO_UI_ENUM(UiVpnConfigPromptResult, "UiVpnConfigPromptResult", confirmed, cancelled, unavailable)
TAVO_UI_ENUM(NetworkStatus, "NetworkStatus", connected, noConnection, notAuthorized)
TAVO_UI_ENUM(TransportApiSpeedTestScene, "TransportApiSpeedTestScene", startup, reselect, manual)
TAVO_UI_ENUM(TransportApiSpeedTestOutcome, "TransportApiSpeedTestOutcome", success, error, timeout)
TAVO_UI_ENUM(MeshRuntimeStatus, "MeshRuntimeStatus", stopped, registering, ready, failed)
TAVO_UI_ENUM(Socks5Runtime, "Socks5Runtime", off, pending, running, failed)
TAVO_UI_ENUM(Socks5Stacks, "Socks5Stacks", both, v4Only, v6Only)
TAVO_UI_ENUM(DistributionChannel, "DistributionChannel", appStore, googlePlay, amazonAppstore,
             windowsStore, unknown, androidApk, windowsExe, macosDmg)
TAVO_UI_ENUM(LoginType, "LoginType", email, googleplay, apple)
TAVO_UI_ENUM(DesktopLayout, "DesktopLayout", narrow, standard, wide)
TAVO_UI_ENUM(AppLayout, "AppLayout", phone, tabletPortrait, tabletLandscape, splitLandscape)
TAVO_UI_ENUM(MyRouteTransition, "MyRouteTransition", none, platform, instantWithBackGesture)
TAVO_UI_ENUM(VerticalBarEdge, "VerticalBarEdge", left, right)
TAVO_UI_ENUM(BaseUrlType, "BaseUrlType", vpn)

TAVO_UI_ENUM(SwitcherStatus, "SwitcherStatus", off, loadingBeginning, loading, loadingEnding, on)
TAVO_UI_ENUM(TavoButtonStyle, "TavoButtonStyle", primary, secondary, tint, destructive)
TAVO_UI_ENUM(TavoButtonSize, "TavoButtonSize", large, card)
TAVO_UI_ENUM(TavoIconTileTone, "TavoIconTileTone", neutral, green, red)
TAVO_UI_ENUM(TvButtonKind, "TvButtonKind", normal, primary, primaryMuted, danger)
TAVO_UI_ENUM(NoticeKind, "NoticeKind", info, success, warning, error)
TAVO_UI_ENUM(DesktopNavDestination, "DesktopNavDestination", home, invite, settings)
TAVO_UI_ENUM(HomeSwipeAction, "HomeSwipeAction", expand, dismiss)
TAVO_UI_ENUM(AppCatalogStatus, "AppCatalogStatus", idle, loading, ready, failed)
TAVO_UI_ENUM(AppLibraryOnboardingCheck, "AppLibraryOnboardingCheck", none, due, stale)
TAVO_UI_ENUM(AdvanceSelectType, "AdvanceSelectType", local, foreign, app)
TAVO_UI_ENUM(TvModeView, "TvModeView", safe, fast)
TAVO_UI_ENUM(TvTopBarPage, "TvTopBarPage", safe, fast, settings)
TAVO_UI_ENUM(TvRegionLane, "TvRegionLane", global, foreign, app)
TAVO_UI_ENUM(TvHomeSection, "_Section", hero, rowRegions, rowApps)
TAVO_UI_ENUM(RegionSection, "_RegionSection", top, favorite, all, search)
TAVO_UI_ENUM(TvLocationFilter, "_TvLocationFilter", all, favorites, search)
TAVO_UI_ENUM(HomeAppRouteChoice, "HomeAppRouteChoice", auto_, direct, region)
TAVO_UI_ENUM(HomeAppRemovalResult, "HomeAppRemovalResult", removed, unauthorized, failed)
TAVO_UI_ENUM(PullPhase, "_PullPhase", idle, pulling, opened, committed, fading)
TAVO_UI_ENUM(ProxyRegionSpeedStatus, "ProxyRegionSpeedStatus", loading, success, noPermission,
             failed)
// The latest latency check of a region or node: its status and, on success, the latency.
struct RegionSpeedResult {
  // A fresh result counts as a check still running, not as a failure.
  ProxyRegionSpeedStatus status = ProxyRegionSpeedStatus::loading;
  // Stays empty until there is a latency to report, so a measured 0 ms remains distinct from no
  // measurement.
  std::optional<std::int64_t> latencyMs;
  bool operator==(const RegionSpeedResult&) const = default;
};
TAVO_UI_ENUM(IngressProbeOutcomeKind, "IngressProbeOutcomeKind", success, timeout, cancelled, error)
TAVO_UI_ENUM(FadeState, "_FadeState", none, fadeIn, fadeOut, fadeOutDone)
TAVO_UI_ENUM(TvManageView, "_TvManageView", main, blacklist)
TAVO_UI_ENUM(TvAppRoutePanelResult, "TvAppRoutePanelResult", changeLocation, closed)
TAVO_UI_ENUM(TvAppRouteView, "_TvAppRouteView", routes, feedback)
TAVO_UI_ENUM(TvQrStatus, "TvQrStatus", pending, scanned, confirmed, canceled, expired, precheckFail)
TAVO_UI_ENUM(TvQrLoginPhase, "TvQrLoginPhase", loading, showing, scannedWaiting, success,
             createFailed, precheckFail)
TAVO_UI_ENUM(TvQrRebuildReason, "TvQrRebuildReason", manual, businessError, expired, canceled,
             invalidResponse)
TAVO_UI_ENUM(TvNativeIdTokenStatus, "TvNativeIdTokenStatus", success, canceled, failed, unavailable)
TAVO_UI_ENUM(LoginTvStep, "_LoginTvStep", choose, email, code, oauthQr, accountExists)
TAVO_UI_ENUM(InviteRewardTrigger, "InviteRewardTrigger", register_, subscribe)
TAVO_UI_ENUM(InviteRewardType, "InviteRewardType", traffic, unlimitedTraffic, point, pointPercent)
TAVO_UI_ENUM(InviteRewardState, "InviteRewardState", none, available, unknown)
TAVO_UI_ENUM(SubdomainType, "SubdomainType", none, alphabetic, numeric)
TAVO_UI_ENUM(TvSettingsItem, "_TvSettingsItem", account, homeDisplay, appsServices, socks5, mesh,
             language, invite, help, about, debug)
TAVO_UI_ENUM(AcknowledgementPlatformType, "AcknowledgementPlatformType", android, ios, macos,
             windows, core)
TAVO_UI_ENUM(ConnectionViewKind, "ConnectionViewKind", app, proxy)
TAVO_UI_ENUM(ConnectionTagKind, "ConnectionTagKind", speed, total, backlog)
TAVO_UI_ENUM(KernelGroup, "_KernelGroup", verdict, latency, bandwidth, window, loss, reorder)
TAVO_UI_ENUM(LogDisplayMode, "_LogDisplayMode", wrapped, singleLine)

// Value name alone ("global").
template <class E>
const std::string& valueName(E v) {
  // The function returns a reference, so the fallback has to be static as well; both it and the
  // name table outlive the call.
  static const std::string bad = "?";
  const auto& n = enumNames(E{});
  // A negative value turns into a huge index here, so the single comparison below catches values
  // out of range on either side and yields "?".
  auto i = static_cast<std::size_t>(v);
  return i < n.values.size() ? n.values[i] : bad;
}
// Text form: "VpnMode.global".
template <class E>
  requires std::is_enum_v<E>
std::string toText(E v) {
  // For an out-of-range value this gives the type name with "?", such as "VpnMode.?". The
  // is_enum_v constraint keeps this template from competing with the record overloads of toText.
  return enumNames(E{}).type + "." + valueName(v);
}
// Looks a value up by its bare name, with an exact, case-sensitive comparison. "auto" finds auto_,
// because the table drops the underscore, whereas "auto_", "VpnMode.global" or an empty name gives
// nullopt.
template <class E>
std::optional<E> fromValueName(std::string_view name) {
  const auto& n = enumNames(E{});
  for (std::size_t i = 0; i < n.values.size(); ++i)
    if (n.values[i] == name) return static_cast<E>(i);
  return std::nullopt;
}
// Values stored or sent by their position (LoginType, TvQrStatus, VpnRefresh, ...).
template <class E>
std::optional<E> fromPosition(std::int64_t pos) {
  // The range check runs on the full 64-bit number before the cast. Without it 4294967296 would
  // wrap to 0 and pass for the first value. For VpnMode, 0 and 1 are accepted while -1 and 2 give
  // nullopt.
  if (pos < 0 || pos >= static_cast<std::int64_t>(enumNames(E{}).values.size())) return std::nullopt;
  return static_cast<E>(pos);
}
// Inverse of fromPosition, without a range check. Don't use it for VpnMode or VpnNetworkLockPolicy
// where a wire code is expected: global has position 0 but code 1.
template <class E>
int position(E v) {
  return static_cast<int>(v);
}

// Wire codes that differ from positions.
int vpnModeWire(VpnMode m);                          // 1, 2
// Returns nullopt for anything but 1 and 2, so the caller has to decide what an unknown mode
// means.
std::optional<VpnMode> vpnModeFromWire(std::int64_t code);
int networkLockPolicyCode(VpnNetworkLockPolicy p);   // 0, 1, 3
// Accepts 0, 1 and 3; the gap at 2 is deliberate in both directions of the mapping, so 2 gives
// nullopt.
std::optional<VpnNetworkLockPolicy> networkLockPolicyFromCode(std::int64_t code);
// This decoder and the next return a plain value, not an optional: an unknown code falls back to a
// default and the caller gets no sign of it.
TransportApiSpeedTestScene speedTestSceneFromWire(std::int64_t code);      // 1, 2, else startup
TransportApiSpeedTestOutcome speedTestOutcomeFromWire(std::int64_t code);  // 0, 2, else error

// ---- records with a text form of their own ----

struct LiveTrafficState {
  // Kept as doubles, so their text has a decimal point or exponent, unlike the integer counters
  // below.
  double down = 0, up = 0;
  std::int64_t session = 0, serial = 0;
  std::int64_t samples = 0;
};
std::string toText(const LiveTrafficState& v);

struct TunnelTraffic {
  std::int64_t tx = 0, rx = 0;
};
std::string toText(const TunnelTraffic& v);

struct MeshStatus {
  // Both are raw numbers and toText prints them as such: state isn't turned into a name and meshIp
  // isn't formatted as a dotted address.
  std::int64_t state = 0, meshIp = 0;
};
std::string toText(const MeshStatus& v);

// The rectangle of the window's title-bar buttons; the default when the window reports none.
struct WindowButtonsFrame {
  // These are four edges, not a position and size as in UiRect. The defaults describe an area 73 -
  // 19 = 54 wide and 34 - 18 = 16 high.
  double left = 19, top = 18, right = 73, bottom = 34;
  bool operator==(const WindowButtonsFrame&) const = default;
};

struct UiRect {
  double left = 0, top = 0, width = 0, height = 0;
  // Compares the doubles exactly, so a tiny rounding difference makes two rectangles unequal.
  bool operator==(const UiRect&) const = default;
};
std::string toText(const UiRect& r);  // "Rect(l, t, w, h)"

struct WindowDivision {
  UiRect rect;
  bool active = false;
  bool operator==(const WindowDivision&) const = default;
};
struct WindowGeometry {
  // No value means there is no such edge; toText then prints "none".
  std::optional<VerticalBarEdge> edge;
  std::vector<WindowDivision> divisions;
  std::vector<UiRect> occlusions;
  // Compares the vectors element by element, so the same divisions in another order count as a
  // change.
  bool operator==(const WindowGeometry&) const = default;
};
std::string toText(const WindowGeometry& g);

struct AccessLatency {
  std::string medium;
  std::int64_t latencyMs = 0;
  std::string reason;
};
std::string toText(const AccessLatency& v);

std::string toText(const AuthState& a);

struct RoutingFeatures {
  bool safe = false, fast = false, international = false, apps = false;
  bool operator==(const RoutingFeatures&) const = default;
};
std::string toText(const RoutingFeatures& v);

// Prints the type name from prefTypeName and the key's name, not the value stored under it. It is
// a template because each StorageKey<T> is a separate type.
template <class T>
std::string toText(const StorageKey<T>& k) {
  return std::string("StorageKey<") + prefTypeName<T>() + ">(" + k.name + ")";
}
struct SecureStorageKey {
  std::string name;
};
std::string toText(const SecureStorageKey& k);

struct VpnTunnelDataFailed {
  std::string label;
};
std::string toText(const VpnTunnelDataFailed& e);
struct VpnDisconnectFailed {
  // Has no default, unlike most fields here, so set it when creating the record: a plain
  // "VpnDisconnectFailed e;" leaves it indeterminate.
  VpnStopReason reason;
};
std::string toText(const VpnDisconnectFailed& e);
struct TvLegalDocumentException {
  std::string name;
  // 0 is no valid HTTP status, so it can stand for a failure without a response.
  int httpStatus = 0;
};
std::string toText(const TvLegalDocumentException& e);
struct NativeAppleSignInException {
  std::string code, message;
};
std::string toText(const NativeAppleSignInException& e);
struct InviteRewardCopy {
  std::string first, second;
};
std::string toText(const InviteRewardCopy& c);

// ---- records whose text form is the JSON text of their map form ----

using OrderedJson = nlohmann::ordered_json;

// toMap writes shortId and pubKey as "short_id" and "pub_key". When such a map goes through
// redactLogValue, the keys addr, domain, short_id and pub_key are recognised as sensitive, so
// renaming a key in toMap also affects log masking.
struct IngressEndpoint {
  std::string type, addr, domain, shortId, pubKey;
};
struct RegionNode {
  std::string name;
  std::vector<IngressEndpoint> ingress;
};
// Owns its nodes, and they own their ingress lists, so copying a region copies the whole tree. In
// the JSON the nodes come before distance_rank, although the scalar fields are grouped differently
// here.
struct RegionInfo {
  std::string code, name, transName;
  bool usable = false, selectable = false, isSelect = false, isFavorite = false;
  std::vector<RegionNode> nodes;
  std::int64_t distanceRank = 0;
};
struct Notice {
  std::string title, content, url;
};
struct NetworkStatusInfo {
  // Starts as true, so a default-constructed record reports a usable status until something sets
  // it otherwise.
  bool status = true;
  std::string unsatisfiedReason;
  std::string usedInterfaces;
};

// Declared ahead of the toText template below, which takes part in overload resolution for a type
// only if toMap accepts it. Adding a toMap overload for a record is therefore enough to give it a
// JSON text form.
OrderedJson toMap(const IngressEndpoint& v);
OrderedJson toMap(const RegionNode& v);
OrderedJson toMap(const RegionInfo& v);
OrderedJson toMap(const Notice& v);
OrderedJson toMap(const NetworkStatusInfo& v);

// The return type is std::string; the toMap(r) before the comma is there to remove this template
// for types without a map form. Enumerations and hand-written records thus keep their own toText.
template <class R>
auto toText(const R& r) -> decltype(toMap(r), std::string()) {
  // dump() writes compact JSON and throws if a string isn't valid UTF-8, so callers need valid
  // text in the record's fields.
  return toMap(r).dump();
}

}  // namespace tavo::ui
