/*
 * Builds the HTTP client's log lines and masks values on the way. logPolicyFor decides per request
 * whether a line is printed, persisted or both, and the log functions follow that policy. Requests
 * and responses become a JSON map first, because redactLogValue masks by key and needs the
 * structure; mapTextForm then flattens the result. Text redaction follows on the finished line,
 * and persisted lines all pass through logToNetworkIf.
 */
#include "ui/shell/network_log.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "ui/shell/logger.hpp"
#include "ui/shell/redaction.hpp"

namespace tavo::ui {

namespace {
std::string lower(std::string s) {
  // The detour over unsigned char is required: std::tolower is undefined for the negative values a
  // char can hold in non-ASCII text.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the two bytes of "é" count
// as one.
std::size_t charCount(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
std::string firstChars(const std::string& s, std::size_t count) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the first byte of the character after the wanted ones, so no character is split:
      // two characters of "aéb" give "aé", which is three bytes.
      if (n == count) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}
std::string scalarText(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}
}  // namespace

bool isQuietOperation(const std::string& name) { return name == "analyseEvent" || name == "reportApiSpeedTest"; }

bool isStaticAsset(const ApiRequest& request) {
  // The array size must equal the number of entries. A larger size would add an empty suffix,
  // which every path ends with, and each request would then count as static.
  static constexpr std::array<std::string_view, 18> kExt = {".ico", ".png", ".jpg", ".jpeg", ".gif", ".webp",
                                                            ".svg", ".arb", ".json", ".txt", ".md",  ".zip",
                                                            ".pdf", ".apk", ".ipa",  ".dmg", ".exe", ".bin"};
  std::string p = lower(request.path);
  // The query is cut before the suffix test, so "/img/Logo.PNG?v=3" is tested as "/img/logo.png"
  // and matches ".png".
  if (auto q = p.find('?'); q != std::string::npos) p.resize(q);
  if (p.rfind("/lang/", 0) == 0) return true;
  if (request.method == "GET" && request.name.rfind("GET /", 0) == 0) return true;
  return std::any_of(kExt.begin(), kExt.end(), [&](std::string_view e) { return endsWith(p, e); });
}

LogPolicy logPolicyFor(const ApiRequest& request, bool print, bool persist) {
  const bool isStatic = isStaticAsset(request);
  // Quiet operations are kept out of the persisted log but may still be printed; static assets are
  // excluded from both.
  return {print && !isStatic, persist && !isQuietOperation(request.name) && !isStatic};
}

// Recurses through objects and arrays, for example {a: 1, b: [x, null]}. Texts are neither quoted
// nor escaped, so the result can't be parsed back, and masking by key has to happen before this
// call.
std::string mapTextForm(const OrderedJson& v) {
  if (v.is_object()) {
    std::string s = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) s += ", ";
      first = false;
      s += it.key() + ": " + mapTextForm(it.value());
    }
    return s + "}";
  }
  if (v.is_array()) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      s += mapTextForm(v[i]);
    }
    return s + "]";
  }
  return scalarText(v);
}

// Brings different spellings together: "X-User-Token" becomes "xusertoken" and "short_id" becomes
// "shortid". Entries in the key tables below must be in this form or they never match.
std::string normaliseLogKey(const std::string& key) {
  std::string k;
  for (unsigned char c : key) {
    const char l = static_cast<char>(std::tolower(c));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) k.push_back(l);
  }
  return k;
}

bool isSensitiveLogKey(const std::string& k) {
  static constexpr std::array<std::string_view, 33> kKeys = {
      "addr",       "address",    "authz",        "authorization", "baseurl",  "deletiontoken", "domain",
      "endpoint",   "host",       "ip",           "key",           "node",     "nodes",         "password",
      "passwd",     "pollsecret", "pubkey",       "publickey",     "qrtoken",  "refreshtoken",  "server",
      "servername", "secret",     "shortid",      "shorturl",      "token",    "uri",           "url",
      "verifycode", "vless",      "vlessuserid",  "xusertoken",    "xdeviceid"};
  return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end();
}

bool isHostLikeLogKey(const std::string& k) {
  // Each of these is also in the sensitive table. redactLogValue needs that: a key listed here
  // alone would never reach the host-like branch.
  static constexpr std::array<std::string_view, 10> kKeys = {"addr", "address", "domain", "endpoint", "host",
                                                             "ip",   "node",    "nodes",  "server",   "servername"};
  return std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end();
}

// Keys whose values are masked whole, beside the sensitive keys above.
static bool isWholeSecretLogKey(const std::string& k) { return k == "userid" || k == "apikey" || k == "pwd"; }

// Flattens the value first, so even an object or number comes back as one masked string. Host-like
// keys prefer redactLogText, but if that changes nothing, the value still goes through maskMiddle.
OrderedJson redactSensitiveValue(const OrderedJson& value, const std::string& k) {
  const std::string t = mapTextForm(value);
  if (isWholeSecretLogKey(k)) return maskForLog(t);
  if (isHostLikeLogKey(k)) {
    std::string r = redactLogText(t);
    if (r != t) return r;
  }
  return maskMiddle(t);
}

OrderedJson redactLogValue(const OrderedJson& value, const std::string& key) {
  if (value.is_null()) return value;
  const std::string k = normaliseLogKey(key);
  // The key is tested before the containers are entered, so an object or array under a key such as
  // "nodes" is masked as one text and not walked. Null has already returned and stays visible as
  // null.
  if (isSensitiveLogKey(k) || isWholeSecretLogKey(k)) return redactSensitiveValue(value, k);
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = redactLogValue(it.value(), it.key());
    return out;
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    // Elements have no key of their own and take the array's; objects inside are then judged by
    // their own keys.
    for (const auto& e : value) out.push_back(redactLogValue(e, key));
    return out;
  }
  if (value.is_string()) return redactLogText(value.get<std::string>());
  return value;
}

std::string redactLogTextIfNonEmpty(const std::string& text) { return text.empty() ? text : redactLogText(text); }

void logToNetworkIf(const std::string& text, bool persist) {
  // redactNodeFields is applied here too, so callers that have already applied it run it twice; it
  // must cope with its own output.
  if (persist) writeNetworkLog(redactNodeFields(text));
}

void warnAndPersist(const std::string& text, const LogPolicy& policy) {
  const std::string s = redactNodeFields(text);
  if (policy.print) logWarn(redactLogText(s));
  logToNetworkIf(s, policy.persist);
}

void logWarnRedacted(const std::string& m) { logWarn(redactLogTextIfNonEmpty(m)); }
void logErrorRedacted(const std::string& m) { logError(redactLogTextIfNonEmpty(m)); }
void logInfoRedacted(const std::string& m) { logInfo(redactLogTextIfNonEmpty(m)); }

OrderedJson responseLogMap(const ApiResponse& r, bool shorten) {
  OrderedJson data = r.data;
  if (shorten) {
    const std::string t = mapTextForm(data);
    // 86 characters plus the 14 of "...(truncated)" make exactly 100. For 250 characters of data,
    // " (original_length=250)" is then added behind that.
    const std::string s = charCount(t) <= 100 ? t : firstChars(t, 86) + "...(truncated)";
    if (s != t) data = s + " (original_length=" + std::to_string(charCount(t)) + ")";
  }
  OrderedJson m = OrderedJson::object();
  m["id"] = r.id;
  m["name"] = r.name;
  m["http_status"] = r.httpStatus;
  // Both branches need the same type, hence the explicit OrderedJson; a missing code is logged as
  // null.
  m["code"] = r.code ? OrderedJson(*r.code) : OrderedJson(nullptr);
  m["message"] = redactLogValue(r.message, "message");
  m["data"] = redactLogValue(data, "data");
  return m;
}

void logHttpRequest(std::int64_t id, const ApiRequest& request, const LogPolicy& policy) {
  OrderedJson m = OrderedJson::object();
  m["id"] = id;
  m["name"] = request.name;
  // "query_params" and "body" aren't sensitive keys themselves, so redactLogValue walks into them
  // and judges the inner keys.
  m["query_params"] = redactLogValue(request.queryParams, "query_params");
  m["body"] = redactLogValue(request.body, "body");
  const std::string line = "[HttpClient] Request: " + mapTextForm(m);
  if (policy.print) {
    const std::string s = redactNodeFields(line);
    logDebug(redactLogText(s));
    logToNetworkIf(s, policy.persist);
  } else {
    logToNetworkIf(line, policy.persist);
  }
}

void logHttpResponse(const ApiResponse& response, const LogPolicy& policy, const std::string& timings) {
  const std::string suffix = timings.empty() ? std::string() : " timings=" + timings;
  std::string requestId;
  if (auto it = response.headers.find("x-request-id"); it != response.headers.end()) requestId = it->second;
  const std::string head = "[HttpClient] Response: (" + requestId + ") ";
  // The printed line carries the full data and the persisted one the shortened form, so the map is
  // built separately for each.
  if (policy.print)
    logDebug(redactLogText(redactNodeFields(head + mapTextForm(responseLogMap(response, false)) + suffix)));
  logToNetworkIf(head + mapTextForm(responseLogMap(response, true)) + suffix, policy.persist);
}

void logUnauthorized(const ApiResponse& r, const LogPolicy& policy) {
  // Written by hand with id, code and message, leaving the response data out of the line.
  warnAndPersist("[HttpClient] Received 401 response: {id: " + std::to_string(r.id) + ", code: " +
                     (r.code ? std::to_string(*r.code) : std::string("null")) + ", message: " + r.message + "}",
                 policy);
}

}  // namespace tavo::ui
