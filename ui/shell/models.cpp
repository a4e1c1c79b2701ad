/*
 * Gives the enumerations and records their outward forms: name tables, wire codes, log text and
 * JSON maps. The EnumNames constructor builds a name table from the stringised value list of one
 * enumeration, and valueName later reads it. Some records get a toText that joins its fields
 * through the small helpers in the unnamed namespace; others get a toMap, which the toText
 * template in the header dumps as JSON text. Apart from those tables no state is kept between
 * calls, so the functions can be called in any order.
 */
#include "ui/shell/models.hpp"

#include <charconv>
#include <cmath>

#include "ui/shell/redaction.hpp"

namespace tavo::ui {

// Splits the text that the macro makes with #__VA_ARGS__. For "auto_, toast, nativeAlert" the
// values become "auto", "toast" and "nativeAlert": blanks are trimmed first, so that the "_" is
// really the last character when it is tested. Empty items are dropped.
EnumNames::EnumNames(std::string_view typeName, std::string_view valueList) : type(typeName) {
  std::size_t start = 0;
  // The test is <= so that an empty list still runs one harmless pass. After the last item start
  // becomes size + 1, which ends the loop and keeps substr within its valid range.
  while (start <= valueList.size()) {
    std::size_t comma = valueList.find(',', start);
    if (comma == std::string_view::npos) comma = valueList.size();
    std::string_view item = valueList.substr(start, comma - start);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty() && item.back() == '_') item.remove_suffix(1);
    if (!item.empty()) values.emplace_back(item);
    start = comma + 1;
  }
}

// Codes run one ahead of the enumeration's positions: global is position 0 but code 1, advance is
// position 1 but code 2. Keep this in step with vpnModeFromWire.
int vpnModeWire(VpnMode m) { return m == VpnMode::global ? 1 : 2; }
std::optional<VpnMode> vpnModeFromWire(std::int64_t code) {
  if (code == 1) return VpnMode::global;
  if (code == 2) return VpnMode::advance;
  return std::nullopt;
}
int networkLockPolicyCode(VpnNetworkLockPolicy p) {
  switch (p) {
    case VpnNetworkLockPolicy::none: return 0;
    case VpnNetworkLockPolicy::fire: return 1;
    // Code 2 is skipped, although ifChecked sits at position 2, so a cast or position() can't
    // replace this switch. networkLockPolicyFromCode likewise refuses 2 with nullopt.
    case VpnNetworkLockPolicy::ifChecked: return 3;
  }
  return 0;
}
std::optional<VpnNetworkLockPolicy> networkLockPolicyFromCode(std::int64_t code) {
  if (code == 0) return VpnNetworkLockPolicy::none;
  if (code == 1) return VpnNetworkLockPolicy::fire;
  if (code == 3) return VpnNetworkLockPolicy::ifChecked;
  return std::nullopt;
}
TransportApiSpeedTestScene speedTestSceneFromWire(std::int64_t code) {
  if (code == 1) return TransportApiSpeedTestScene::reselect;
  if (code == 2) return TransportApiSpeedTestScene::manual;
  // Unlike the optional-returning decoders above, an unknown code can't be told apart from a real
  // startup here.
  return TransportApiSpeedTestScene::startup;
}
TransportApiSpeedTestOutcome speedTestOutcomeFromWire(std::int64_t code) {
  if (code == 0) return TransportApiSpeedTestOutcome::success;
  if (code == 2) return TransportApiSpeedTestOutcome::timeout;
  // Code 1 and unknown codes alike end up as error, so a new code counts as a failure until it
  // gets a line here.
  return TransportApiSpeedTestOutcome::error;
}

namespace {
// Doubles as the UI writes them: integral values keep one decimal ("2.0").
std::string num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // The 1e15 bound keeps the cast within long long and hands larger values to to_chars. So 2 gives
  // "2.0", 2.5 gives "2.5" and 1e15 gives "1e+15". NaN and infinities must be gone by now, as
  // casting them is undefined.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v)) + ".0";
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
std::string num(std::int64_t v) { return std::to_string(v); }
std::string b(bool v) { return v ? "true" : "false"; }
std::string orNull(const std::string& v) { return v.empty() ? "null" : v; }
std::string list(const StringList& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + l[i];
  return out + "]";
}
}  // namespace

std::string toText(const LiveTrafficState& v) {
  // The field's type picks the num overload: down and up are doubles and print as "0.0", while
  // session, serial and samples are integers and print as "0". Changing a field's type changes the
  // log text.
  return "LiveTrafficState(down:" + num(v.down) + ", up:" + num(v.up) + ", session:" +
         num(v.session) + ", serial:" + num(v.serial) + ", samples:" + num(v.samples) + ")";
}
std::string toText(const TunnelTraffic& v) {
  return "TunnelTraffic(tx:" + num(v.tx) + ", rx:" + num(v.rx) + ")";
}
std::string toText(const MeshStatus& v) {
  return "MeshStatus(state:" + num(v.state) + ", meshIp:" + num(v.meshIp) + ")";
}
std::string toText(const UiRect& r) {
  return "Rect.fromLTWH(" + num(r.left) + ", " + num(r.top) + ", " + num(r.width) + ", " +
         num(r.height) + ")";
}
std::string toText(const WindowGeometry& g) {
  std::string out = "WindowGeometry(edge: ";
  out += g.edge ? valueName(*g.edge) : std::string("none");
  out += ", divisions: [";
  for (std::size_t i = 0; i < g.divisions.size(); ++i) {
    // An active division is marked with a "*" directly after its rectangle.
    out += (i ? ", " : "") + toText(g.divisions[i].rect) + (g.divisions[i].active ? "*" : "");
  }
  out += "], occlusions: [";
  for (std::size_t i = 0; i < g.occlusions.size(); ++i) out += (i ? ", " : "") + toText(g.occlusions[i]);
  return out + "])";
}
std::string toText(const AccessLatency& v) {
  return "AccessLatency(medium: " + v.medium + ", latencyMs: " + num(v.latencyMs) +
         ", reason: " + v.reason + ")";
}
std::string toText(const AuthState& a) {
  // An empty token prints as "null", which keeps "not set" visible in a log; any other goes
  // through maskMiddle. token and netToken both use this.
  auto masked = [](const std::string& t) { return t.empty() ? std::string("null") : maskMiddle(t); };
  return "AuthState(token: " + masked(a.token) + ", userId: " + num(a.userId) +
         ", userEmail: " + a.userEmail + ", deviceId: " + a.deviceId +
         ", emailHistory: " + list(a.emailHistory) + ", lastEmailVerifyExpire: " +
         (a.lastEmailVerifyExpire ? num(*a.lastEmailVerifyExpire) : std::string("null")) +
         ", lastVerifyId: " + num(a.lastVerifyId) + ", lastAttemptId: " + a.lastAttemptId +
         ", haveSkipLogin: " + b(a.haveSkipLogin) + ", netToken: " + masked(a.netToken) +
         ", inviteCode: " + orNull(a.inviteCode) + ", inviteShortUrl: " + orNull(a.inviteShortUrl) +
         ")";
}
std::string toText(const RoutingFeatures& v) {
  return "RoutingFeatures(safe: " + b(v.safe) + ", fast: " + b(v.fast) + ", international: " +
         b(v.international) + ", apps: " + b(v.apps) + ")";
}
std::string toText(const SecureStorageKey& k) { return "SecureStorageKey(" + k.name + ")"; }
std::string toText(const VpnTunnelDataFailed& e) { return "VpnTunnelDataFailed(" + e.label + ")"; }
std::string toText(const VpnDisconnectFailed& e) {
  return "VpnDisconnectFailed(" + valueName(e.reason) + ")";
}
std::string toText(const TvLegalDocumentException& e) {
  // httpStatus is a plain int, which converts equally well to double and to std::int64_t, so
  // num(e.httpStatus) would be ambiguous; hence std::to_string.
  return "TvLegalDocumentException(name: " + e.name + ", httpStatus: " + std::to_string(e.httpStatus) + ")";
}
std::string toText(const NativeAppleSignInException& e) {
  return "NativeAppleSignInException(" + e.code + ", " + e.message + ")";
}
std::string toText(const InviteRewardCopy& c) {
  return "InviteRewardCopy(" + c.first + ", " + c.second + ")";
}

OrderedJson toMap(const IngressEndpoint& v) {
  // OrderedJson keeps insertion order, so the order of the assignments in each toMap is the key
  // order of the dumped text.
  OrderedJson j = OrderedJson::object();
  j["type"] = v.type;
  j["addr"] = v.addr;
  j["domain"] = v.domain;
  j["short_id"] = v.shortId;
  j["pub_key"] = v.pubKey;
  return j;
}
OrderedJson toMap(const RegionNode& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.name;
  // Creating the array before the loop makes a node without ingress show "ingress":[]; otherwise
  // the key would be missing. "nodes" in RegionInfo works the same way.
  j["ingress"] = OrderedJson::array();
  for (const auto& e : v.ingress) j["ingress"].push_back(toMap(e));
  return j;
}
OrderedJson toMap(const RegionInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["code"] = v.code;
  j["name"] = v.name;
  j["trans_name"] = v.transName;
  j["usable"] = v.usable;
  j["selectable"] = v.selectable;
  j["is_select"] = v.isSelect;
  j["is_favorite"] = v.isFavorite;
  j["nodes"] = OrderedJson::array();
  for (const auto& n : v.nodes) j["nodes"].push_back(toMap(n));
  j["distance_rank"] = v.distanceRank;
  return j;
}
OrderedJson toMap(const Notice& v) {
  OrderedJson j = OrderedJson::object();
  j["title"] = v.title;
  j["content"] = v.content;
  j["url"] = v.url;
  return j;
}
OrderedJson toMap(const NetworkStatusInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["usedInterfaces"] = v.usedInterfaces;
  j["status"] = v.status;
  j["unsatisfiedReason"] = v.unsatisfiedReason;
  return j;
}

}  // namespace tavo::ui
