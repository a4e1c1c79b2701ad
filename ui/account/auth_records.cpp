/*
 * Turns the flat JSON maps of the sign-in endpoints into typed records. A reply parser first runs
 * parseHead, which throws when the envelope is incomplete, then reads payload keys in one of two
 * ways: through plain, which throws on a wrong type, or through a lenient parser that answers none
 * or a default. The TV poll parser feeds its nested login object back through parseLoginResponse
 * by building a merged map first. Nothing is stored between calls; the one outside influence is
 * the local time zone, used for date texts without an offset.
 */
#include "ui/account/auth_records.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace tavo::ui::account {

namespace {

// Moves two indexes inward past the blanks, so a text of blanks alone meets in the middle and
// gives "". The casts to unsigned char matter: isspace and tolower are undefined for negative char
// values.
std::string trimLower(const std::string& s, bool lower) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  std::string out = s.substr(a, b - a);
  if (lower)
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks the characters itself because stoll would skip leading blanks and stop quietly at
// trailing ones: "+7" gives 7, while "12a" and " 12" give none.
std::optional<std::int64_t> decimal(const std::string& t) {
  if (t.empty()) return std::nullopt;
  std::size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  // A lone sign has no digits; without this the loop below would pass it on.
  if (i == t.size()) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  // With the form already checked, what stoll can still throw is out_of_range for a value beyond
  // 64 bits, which becomes none.
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// strtod reports where it stopped, and only a stop at the very end counts, so "1.5e3" gives 1500
// and "15 s" none. It also reads "inf" and "nan", which isfinite turns away.
std::optional<double> number(const std::string& t) {
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|±HH[:]MM]
std::optional<std::int64_t> isoMillis(const std::string& s) {
  int y, mo, d, h = 0, mi = 0, sec = 0, n = 0;
  // %n stores how many characters were consumed. Asking for 10 forces the padded form: "2024-1-05"
  // ends at 9 and is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
  std::size_t i = 10;
  double frac = 0;
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
    ++i;
    int m = 0;
    // The same length check for the time: HH:MM must take 5 characters. Once a date is followed by
    // a separator, the time is required.
    if (std::sscanf(s.c_str() + i, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return std::nullopt;
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (std::sscanf(s.c_str() + i + 1, "%2d%n", &sec, &m) != 1 || m != 2) return std::nullopt;
      i += 3;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        std::size_t j = i + 1;
        // Each digit weighs a tenth of the one before, so ".25" adds 2 * 0.1 and 5 * 0.01.
        double scale = 0.1;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) frac += (s[j++] - '0') * scale, scale /= 10;
        // A separator with no digit after it is malformed.
        if (j == i + 1) return std::nullopt;
        i = j;
      }
    }
  }
  // Second 60 passes as a leap second; the conversion below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  std::int64_t secs;
  if (i == s.size()) {
    // -1 lets mktime decide whether daylight saving applies on that date; 0 would put summer times
    // an hour off in zones that use it.
    tm.tm_isdst = -1;
    secs = static_cast<std::int64_t>(std::mktime(&tm));  // no offset: local time
  } else {
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      const int sign = s[i] == '-' ? -1 : 1;
      int oh = 0, om = 0, m = 0;
      // The three spellings are tried from the longest form down, "+05:30", "+0530", "+05", with m
      // confirming that the full width was read. The step over i is one more than m because it
      // includes the sign.
      if (std::sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &m) == 2 && m == 5) i += 6;
      else if (std::sscanf(s.c_str() + i + 1, "%2d%2d%n", &oh, &om, &m) == 2 && m == 4) i += 5;
      else if (std::sscanf(s.c_str() + i + 1, "%2d%n", &oh, &m) == 1 && m == 2) i += 3;
      else return std::nullopt;
      // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds. It is subtracted below, so 12:00+05:30
      // becomes 06:30 UTC.
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return std::nullopt;
    }
    // Text left over after the offset refuses the whole value.
    if (i != s.size()) return std::nullopt;
    // timegm reads the fields as UTC; mktime here would mix the local zone into a time that states
    // its own offset.
    secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  }
  return secs * 1000 + static_cast<std::int64_t>(frac * 1000);
}

// Payload keys of a plain type: absent or null give none; another type fails the parse.
template <class T>
std::optional<T> plain(const OrderedJson& m, const char* key) {
  // m is const, so [] cannot add a missing key, and contains has to be asked first.
  if (!m.contains(key) || m[key].is_null()) return std::nullopt;
  const auto& v = m[key];
  // The choice must be made at compile time: the branches return different types, and the ones not
  // chosen are discarded for the given T.
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) throw std::runtime_error(std::string("invalid type of ") + key);
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw std::runtime_error(std::string("invalid type of ") + key);
    return v.get<std::string>();
  } else {
    // The remaining case serves integer fields. A fraction is cut toward zero, so 12.9 gives 12.
    if (!v.is_number()) throw std::runtime_error(std::string("invalid type of ") + key);
    return static_cast<std::int64_t>(v.is_number_float() ? std::trunc(v.get<double>()) : v.get<double>());
  }
}

// Presence is checked before type so that the error can name the missing key. For "data" presence
// is the whole check; null passes.
ReplyHead parseHead(const OrderedJson& m) {
  if (!m.is_object()) throw std::runtime_error("reply is not a map");
  for (const char* k : {"id", "name", "http_status", "message", "data"})
    if (!m.contains(k)) throw std::runtime_error(std::string("reply lacks ") + k);
  ReplyHead h;
  if (!m["id"].is_number_integer() || !m["name"].is_string() || !m["http_status"].is_number_integer() ||
      !m["message"].is_string())
    throw std::runtime_error("reply envelope of the wrong type");
  h.id = m["id"].get<std::int64_t>();
  h.name = m["name"].get<std::string>();
  h.httpStatus = m["http_status"].get<int>();
  h.message = m["message"].get<std::string>();
  // "code" is optional: when absent or not an integer it stays unset, which stepSucceeded counts
  // as a failure.
  if (m.contains("code") && m["code"].is_number_integer()) h.code = m["code"].get<std::int64_t>();
  return h;
}

}  // namespace

const char* loginTypeName(LoginType t) {
  switch (t) {
    case LoginType::email: return "email";
    case LoginType::googleplay: return "googleplay";
    case LoginType::apple: return "apple";
  }
  // Reached only by a value outside the three enumerators; the function must still return a text.
  return "email";
}

std::optional<LoginType> parseLoginType(const OrderedJson& v) {
  auto byIndex = [](std::int64_t i) -> std::optional<LoginType> {
    // The range check has to precede the cast, which would otherwise make a LoginType of whatever
    // number arrived. A new login type needs this limit raised along with a name below.
    if (i < 0 || i > 2) return std::nullopt;
    return static_cast<LoginType>(i);
  };
  if (v.is_number_integer()) return byIndex(v.get<std::int64_t>());
  if (!v.is_string()) return std::nullopt;
  const std::string t = trimLower(v.get<std::string>(), true);
  // A number sent as text takes the same path as a real one, so " 1 " and 1 agree. A numeric text
  // out of range ends here with none.
  if (auto n = decimal(t)) return byIndex(*n);
  if (t == "email") return LoginType::email;
  if (t == "google" || t == "googleplay" || t == "google_play") return LoginType::googleplay;
  if (t == "apple") return LoginType::apple;
  return std::nullopt;
}

std::optional<std::vector<LoginType>> parseLoginTypes(const OrderedJson& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<LoginType> out;
  for (const auto& item : v) {
    auto t = parseLoginType(item);
    // Comparing parsed values, not texts, merges spellings: ["google", "googleplay"] gives one
    // entry.
    if (t && std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(*t);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> parseExpire(const OrderedJson& v) {
  std::optional<double> n;
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) n = v.get<double>();
  else if (v.is_boolean()) n = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_string()) {
    const std::string t = trimLower(v.get<std::string>(), false);
    if (t.empty()) return std::nullopt;
    n = number(t);
    // The date reading is a fallback for texts that are no number, so "20240105" counts as a
    // number of seconds, not as a date.
    if (!n) return isoMillis(t);
  }
  if (!n) return std::nullopt;
  // 1700000000 is taken as seconds and becomes 1700000000000, while 1700000000000 stays as it is.
  // Exactly 10^12 already counts as milliseconds.
  const double ms = std::abs(*n) < 1e12 ? *n * 1000 : *n;
  return static_cast<std::int64_t>(std::trunc(ms));
}

// The text is not trimmed here, so "123 " gives 0. Leading zeros carry no weight: "004217" gives
// 4217.
std::int64_t verifyCodeValue(const std::string& typed) { return decimal(typed).value_or(0); }

AbTestInfo parseAbTestInfo(const OrderedJson& v) {
  AbTestInfo a;
  if (!v.is_object() || !v.contains("home_bottom_main_area_ui_type")) return a;
  const auto& t = v["home_bottom_main_area_ui_type"];
  if (t.is_null()) return a;
  // A value that is not a text is kept in its JSON form, so the number 2 becomes "2". Missing or
  // null leaves the default empty text.
  a.homeBottomMainAreaUiType = trimLower(t.is_string() ? t.get<std::string>() : t.dump(), false);
  return a;
}

OrderedJson LoginResult::toMap() const {
  OrderedJson m = OrderedJson::object();
  m["success"] = success;
  m["message"] = message;
  m["data"] = data;
  return m;
}

// A wrongly typed token, e-mail or id throws and loses the whole reply, whereas odd values in
// "abtest", "vless_user_id", "settings" and "login_types" are dropped or replaced by defaults.
LoginResponse parseLoginResponse(const OrderedJson& m) {
  LoginResponse r;
  r.head = parseHead(m);
  r.newUser = plain<bool>(m, "new_user").value_or(false);
  r.userToken = plain<std::string>(m, "user_token").value_or("");
  r.tokenExpire = plain<std::int64_t>(m, "token_expire").value_or(0);
  r.email = plain<std::string>(m, "email").value_or("");
  r.userId = plain<std::int64_t>(m, "user_id").value_or(0);
  r.netToken = plain<std::string>(m, "net_token").value_or("");
  if (m.contains("abtest")) r.abtest = parseAbTestInfo(m["abtest"]);
  if (m.contains("vless_user_id") && m["vless_user_id"].is_array()) {
    // Integers and integer texts may be mixed and other items are skipped: [7, "8", "x"] gives 7
    // and 8.
    for (const auto& item : m["vless_user_id"]) {
      if (item.is_number_integer()) r.vlessUserId.push_back(item.get<std::int64_t>());
      else if (item.is_string())
        if (auto d = decimal(item.get<std::string>())) r.vlessUserId.push_back(*d);
    }
  }
  // Two different defaults: a settings object without a boolean "auto_optimize_node" means false,
  // but a reply with no settings object at all means true, overriding the struct's own false.
  if (m.contains("settings") && m["settings"].is_object()) {
    const auto& s = m["settings"];
    r.settings.autoOptimizeNode = s.contains("auto_optimize_node") && s["auto_optimize_node"].is_boolean() &&
                                  s["auto_optimize_node"].get<bool>();
  } else {
    r.settings.autoOptimizeNode = true;
  }
  if (m.contains("login_types")) r.loginTypes = parseLoginTypes(m["login_types"]);
  return r;
}

EmailVerifyResponse parseEmailVerifyResponse(const OrderedJson& m) {
  EmailVerifyResponse r;
  r.head = parseHead(m);
  r.verifyId = plain<std::int64_t>(m, "verify_id").value_or(0);
  // An expiry that cannot be read leaves none and does not fail the reply, unlike "verify_id"
  // above.
  if (m.contains("expire")) r.expire = parseExpire(m["expire"]);
  if (m.contains("login_types")) r.loginTypes = parseLoginTypes(m["login_types"]);
  return r;
}

// Whatever is not one of the known names counts as expired, including a missing status, a number
// or a new name. Matching is case-sensitive, since the text is trimmed but not lowered.
TvQrStatus parseTvQrStatus(const OrderedJson& v) {
  if (v.is_null()) return TvQrStatus::expired;
  const std::string t = trimLower(v.is_string() ? v.get<std::string>() : v.dump(), false);
  static const std::pair<const char*, TvQrStatus> names[] = {
      {"pending", TvQrStatus::pending},   {"scanned", TvQrStatus::scanned},
      {"confirmed", TvQrStatus::confirmed}, {"canceled", TvQrStatus::canceled},
      {"expired", TvQrStatus::expired},   {"precheck_fail", TvQrStatus::precheckFail}};
  for (const auto& [name, status] : names)
    if (t == name) return status;
  return TvQrStatus::expired;
}

TvQrPollResponse parseTvQrPollResponse(const OrderedJson& m) {
  TvQrPollResponse r;
  r.head = parseHead(m);
  r.status = parseTvQrStatus(m.contains("status") ? m["status"] : OrderedJson());
  r.email = plain<std::string>(m, "email").value_or("");
  if (m.contains("login") && m["login"].is_object()) {
    // parseLoginResponse expects envelope and payload side by side, so the login's keys are laid
    // over a copy of the poll reply. The login object needs no envelope of its own; where both
    // hold a key, the login's value wins.
    OrderedJson copy = m;
    copy["data"] = m["login"];
    for (auto it = m["login"].begin(); it != m["login"].end(); ++it) copy[it.key()] = it.value();
    // A type error inside the login object throws from here and fails the whole poll reply.
    r.login = parseLoginResponse(copy);
  }
  if (m.contains("login_type")) r.loginType = parseLoginType(m["login_type"]);
  if (m.contains("login_types")) r.loginTypes = parseLoginTypes(m["login_types"]);
  return r;
}

TvQrCreateResponse parseTvQrCreateResponse(const OrderedJson& m) {
  TvQrCreateResponse r;
  r.head = parseHead(m);
  r.qrId = plain<std::int64_t>(m, "qr_id").value_or(0);
  r.pollSecret = plain<std::string>(m, "poll_secret").value_or("");
  r.qrToken = plain<std::string>(m, "qr_token").value_or("");
  if (m.contains("expire")) r.expire = parseExpire(m["expire"]);
  r.googleAuthUrl = plain<std::string>(m, "google_auth_url").value_or("");
  r.appleAuthUrl = plain<std::string>(m, "apple_auth_url").value_or("");
  return r;
}

std::string TvQrPollResponse::logText() const {
  // Indexed by the enumerator's value, so the order must follow TvQrStatus; a status added there
  // needs its name at the same position.
  static const char* statusNames[] = {"pending", "scanned", "confirmed", "canceled", "expired", "precheckFail"};
  OrderedJson j = OrderedJson::object();
  j["code"] = head.code ? OrderedJson(*head.code) : OrderedJson(nullptr);
  j["status"] = statusNames[static_cast<int>(status)];
  j["has_login"] = login.has_value();
  j["login_type"] = loginType ? OrderedJson(loginTypeName(*loginType)) : OrderedJson(nullptr);
  // Null for no list, to keep it apart from an array in the log.
  OrderedJson types = nullptr;
  if (loginTypes) {
    types = OrderedJson::array();
    for (auto t : *loginTypes) types.push_back(loginTypeName(t));
  }
  j["login_types"] = types;
  return j.dump();
}

}  // namespace tavo::ui::account
