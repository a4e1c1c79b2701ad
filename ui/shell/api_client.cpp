/*
 * Turns a named call into a request, hands it to a transport and delivers one ApiOutcome to the
 * callback. apiGet and apiPost fill an ApiRequest, send waits for the user agent and then submits,
 * and the finished exchange becomes a service reply, a locally built failure response or a bare
 * state error. The call is reported just before the callback runs. The envelope helpers flatten a
 * response into a map, from which typed user info is read back. The API host list is worked out
 * once per process, and a failure to get one is remembered as well.
 */
#include "ui/shell/api_client.hpp"
#include "ui/shell/reply_envelope.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "ui/shell/logger.hpp"
#include "ui/shell/network_log.hpp"
#include "ui/shell/redaction.hpp"

#ifndef TAVO_API_HOSTS
#define TAVO_API_HOSTS ""
#endif

namespace tavo::ui {

namespace {
std::string trim(const std::string& s) {
  // The range [a, b) shrinks from both ends; text of nothing but whitespace ends with a == b and
  // gives an empty string. The casts matter because std::isspace is undefined for negative char
  // values.
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}
std::int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Headers, raw body, port and timeouts are left out, so this text is not a complete record of the
// request. An unset host appears as null.
std::string apiRequestText(const ApiRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["name"] = r.name;
  j["host"] = r.host ? OrderedJson(*r.host) : OrderedJson(nullptr);
  j["path"] = r.path;
  j["method"] = r.method;
  j["queryParams"] = r.queryParams;
  j["body"] = r.body;
  return j.dump();
}

// Overwrites each field of an existing response, so a type derived from ApiResponse can have its
// base part filled in place. Headers end up empty; whoever has some must copy them in afterwards,
// as buildApiResponse does.
void initApiResponse(ApiResponse& r, std::int64_t id, std::string name, int httpStatus,
                     std::optional<std::int64_t> code, std::string message, OrderedJson data,
                     Bytes rawBody) {
  r.id = id;
  r.name = std::move(name);
  r.httpStatus = httpStatus;
  r.code = code;
  r.message = std::move(message);
  // Keeps the rule that data is an object: null, an array or a plain value is replaced by {}.
  r.data = data.is_object() ? std::move(data) : OrderedJson::object();
  r.rawBody = std::move(rawBody);
  r.headers.clear();
}

// The fields of data appear twice, under "data" and at the top level, because the typed parsers
// look for their fields at the top level.
OrderedJson apiResponseToMap(const ApiResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["http_status"] = r.httpStatus;
  j["header"] = r.headers;
  j["code"] = r.code ? OrderedJson(*r.code) : OrderedJson(nullptr);
  j["message"] = r.message;
  j["is_bizz_error"] = r.isBizzError();
  j["data"] = r.data;
  // Copied last, so a data field replaces an envelope entry of the same name: data {"message":
  // "x"} overrides the message set above.
  if (r.data.is_object())
    for (auto it = r.data.begin(); it != r.data.end(); ++it) j[it.key()] = it.value();
  return j;
}

OrderedJson apiResultHead(const ApiResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["code"] = r.code ? OrderedJson(*r.code) : OrderedJson(nullptr);
  j["message"] = r.message;
  j["is_bizz_error"] = r.isBizzError();
  return j;
}

std::string apiResponseText(const ApiResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["http_status"] = r.httpStatus;
  j["code"] = r.code ? OrderedJson(*r.code) : OrderedJson(nullptr);
  j["message"] = r.message;
  j["data"] = r.data;
  return j.dump();
}

void HttpClient::apiGet(const std::string& name, const std::string& path, const ApiGetOptions& o,
                        ApiCallback cb) {
  ApiRequest r;
  r.name = name;
  r.path = path;
  r.method = "GET";
  r.headers = o.headers;
  r.host = o.host;
  r.port = o.port;
  r.rawResponse = o.rawResponse;
  r.connectTimeout = o.connectTimeout;
  r.fileCacheFetch = o.fileCacheFetch;
  r.queryParams = o.queryParams.is_object() ? o.queryParams : OrderedJson::object();
  send(r, o.print, o.persist, std::move(cb));
}

// ApiPostOptions has no logging flags, so a POST takes the defaults of the short send, while
// apiGet passes on its caller's choice.
void HttpClient::apiPost(bool idempotent, const std::string& name, const std::string& path,
                         const ApiPostOptions& o, ApiCallback cb) {
  ApiRequest r;
  r.name = name;
  r.path = path;
  r.method = "POST";
  r.idempotent = idempotent;
  r.retryInterval = o.retryInterval;
  r.requestTimeout = o.requestTimeout;
  r.passive = o.passive;
  r.body = o.body.is_object() ? o.body : OrderedJson::object();
  r.attemptLimit = o.attemptLimit;
  r.rawBody = o.rawBody;
  r.headers = o.headers;
  r.connectTimeout = o.connectTimeout;
  send(r, std::move(cb));
}

// Does nothing unless the client was created as a reporting one and a report hook is set.
void HttpClient::reportCall(const std::string& name, std::int64_t started, const ApiOutcome& o,
                            const std::optional<std::string>& requestHost, const std::string& answeredBy) const {
  if (!reportsCalls_ || !report_) return;
  const std::int64_t now = nowMs_ ? nowMs_() : systemNowMs();
  // Status 200 with code 0 is a success; 200 with code 7, or with no code at all, is a business
  // error and is not. The code is not looked at for other statuses below 400, so 204 succeeds
  // without one.
  bool success = o.response && o.response->httpStatus < 400 && !o.response->isBizzError();
  std::string host = answeredBy;
  if (host.empty() && requestHost) host = *requestHost;
  // The answering host comes first, then the host the request named, then the first configured
  // one. Without a configured list apiHostList throws, and the call is reported with an empty
  // host.
  if (host.empty() && kind_ != 2) {
    try {
      host = apiHostList().front();
    } catch (const std::logic_error&) {
    }
  }
  report_(host, name, now - started, success);
}

void HttpClient::send(const ApiRequest& req, ApiCallback cb) { send(req, false, true, std::move(cb)); }

// Reaches the callback through finish on each failure path as well, so a caller learns of a
// missing transport or a refused request the same way as of a reply.
void HttpClient::send(const ApiRequest& req, bool print, bool persist, ApiCallback cb) {
  // Taken before the user agent is waited for, so the reported duration includes that wait.
  const std::int64_t started = nowMs_ ? nowMs_() : systemNowMs();
  const LogPolicy policy = logPolicyFor(req, print, persist);
  // Holds copies of what it needs, since it may run long after send has returned. An exception
  // from the report hook is swallowed so that the callback still runs.
  auto finish = [this, name = req.name, host = req.host, started, cb](ApiOutcome o, std::string answeredBy = {}) {
    try {
      reportCall(name, started, o, host, answeredBy);
    } catch (...) {
    }
    if (cb) cb(std::move(o));
  };
  if (!transport_ || !transport_->ready()) {
    finish({failureResponse("tavo transport unavailable", 4, policy, 0, req.name), {}, true});
    return;
  }
  withUserAgent([this, req, policy, finish] {
    // Checked again because the user agent may arrive much later, and the transport can be unset
    // or no longer ready by then.
    if (!transport_ || !transport_->ready()) {
      finish({failureResponse("tavo transport unavailable", 4, policy, 0, req.name), {}, true});
      return;
    }
    submitToTransport(req, policy, finish);
  });
}

// Runs next at once when the agent is known or no loader is set. Otherwise next is queued, and
// only the first waiter starts the loader. An empty answer still releases the queue, but leaves
// the agent empty, so a later request asks again.
void HttpClient::withUserAgent(std::function<void()> next) {
  if (!userAgent_.empty() || !userAgentLoader_) return next();
  userAgentWaiters_.push_back(std::move(next));
  if (userAgentWaiters_.size() > 1) return;  // one question to the host for all who wait
  // setUserAgentLoader replaces the shared generation, which expires this weak pointer; a late
  // answer from the earlier loader is then dropped instead of overwriting the agent.
  std::weak_ptr<int> generation = loaderGeneration_;
  auto answered = [this, generation](std::string agent) {
    if (generation.expired()) return;
    userAgent_ = std::move(agent);
    // The queue is emptied before the waiters run, so one that sends another request adds to a
    // fresh list and does not change the one being walked.
    for (auto& w : std::exchange(userAgentWaiters_, {})) w();
  };
  try {
    userAgentLoader_(answered);
  } catch (const std::exception& e) {
    logError("[HttpClient.getUserAgent] Failed to load user-agent: ", e.what());
    // A loader that throws counts as an empty answer; otherwise the queued requests would stay
    // waiting.
    answered({});
  }
}

// The policy and name are captured by value because the exchange completes after this method has
// returned.
void HttpClient::submitToTransport(const ApiRequest& req, const LogPolicy& policy,
                                   std::function<void(ApiOutcome, std::string)> finish) {
  bool accepted = false;
  try {
    accepted = transport_->submit(kind_, req, [this, policy, name = req.name, finish](HttpExchange ex) {
      const std::string answeredBy = ex.apiHost;
      finish(finishHttpExchange(ex, policy, name), answeredBy);
    });
  } catch (const std::exception& e) {
    logError("[HttpClient] submit failed: ", e.what());
  }
  if (!accepted) {
    // Covers both a false return and an exception from submit. The transport does not call done
    // for a request it refused, so the outcome has to be delivered here. The id is 0 because none
    // was assigned.
    finish({failureResponse("http_request rejected", 4, policy, 0, req.name), {}, true}, {});
    return;
  }
  // The id exists only once the request is accepted, and lastRequestId names just the latest one,
  // so it must be read before anything else is submitted on this transport.
  transport_->setRequestPolicy(transport_->lastRequestId(), policy);
  logHttpRequest(transport_->lastRequestId(), req, policy);
}

ApiResponse HttpClient::failureResponse(const std::string& error, int failureKind, std::int64_t id,
                                        const std::string& name) const {
  return failureResponse(error, failureKind, LogPolicy{true, true}, id, name);
}

ApiResponse HttpClient::failureResponse(const std::string& error, int failureKind, const LogPolicy& policy,
                                        std::int64_t id, const std::string& name,
                                        const std::string& timings) const {
  int status = 500;
  std::string key = "network_unstable_retry";
  if (failureKind == 1) status = 408;
  if (failureKind == 2) {
    status = 503;
    key = "network_connect_failed_check_settings";
  }
  ApiResponse r;
  OrderedJson data = OrderedJson::object();
  data["error"] = error;
  // The status doubles as the code. As it is never 200 here, isBizzError stays false for these
  // responses.
  initApiResponse(r, id, name, status, status, tr(key), std::move(data));
  if (name != "Download")
    warnAndPersist("[HttpClient] Returning failure response: " + apiResponseText(r) +
                       (timings.empty() ? std::string() : " timings=" + timings),
                   policy);
  return r;
}

ApiResponse HttpClient::buildApiResponse(const HttpExchange& ex, const std::string& name) const {
  std::string message = ex.message;
  // A blank message stays blank below 400; from 400 on it is replaced by the translated retry
  // text, so an error has something to show.
  if (trim(message).empty()) message = ex.httpStatus < 400 ? std::string() : tr("network_unstable_retry");
  std::optional<std::int64_t> code;
  // A missing code stays distinct from code 0: with status 200, the first is a business error and
  // the second is not.
  if (ex.hasCode) code = ex.code;
  ApiResponse r;
  initApiResponse(r, ex.id, name, ex.httpStatus, code, message,
                  ex.fields.is_object() ? ex.fields : OrderedJson::object(), ex.body);
  for (const auto& [k, v] : ex.headers) r.headers[k] = v;
  return r;
}

ApiOutcome HttpClient::finishHttpExchange(const HttpExchange& ex, const std::string& name) const {
  return finishHttpExchange(ex, LogPolicy{}, name);
}

// An exchange with failureKind 0 is a real reply even when its status is 500. Invalid endpoints
// give no response at all, only stateError, so callers must test response before using it. Other
// failures give a failure response marked transportFailed.
ApiOutcome HttpClient::finishHttpExchange(const HttpExchange& ex, const LogPolicy& policy,
                                          const std::string& name) const {
  if (ex.failureKind == static_cast<int>(HttpFailureKind::invalidEndpoints))
    return {std::nullopt, ex.failureMessage, true};
  if (ex.failureKind != 0) {
    if (policy.print) logError("[HttpClient] Unexpected request failure: " + ex.failureMessage);
    return {failureResponse(ex.failureMessage, ex.failureKind, policy, ex.id, name, ex.timings), {}, true};
  }
  ApiResponse r = buildApiResponse(ex, name);
  logHttpResponse(r, policy, ex.timings);
  if (ex.unauthorized) logUnauthorized(r, policy);
  return {std::move(r), {}};
}

HttpClient& apiClient() {
  static HttpClient c(0, true);
  return c;
}
HttpClient& downloadClient() {
  static HttpClient c(2, false);
  return c;
}

std::optional<std::int64_t> asIntOrNull(const OrderedJson& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The limit lies just under 2^63, about 9.223e18; converting a double outside the int64 range
    // is undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    // strtoll reports overflow only through errno and does not reset it on success, so an old
    // value has to be cleared first.
    errno = 0;
    char* end = nullptr;
    long long i = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return i;
    errno = 0;
    // Second try for text that is not a plain integer: "1e3" stops strtoll at the e, but gives
    // 1000 here. "9223372036854775808" overflows strtoll and is then refused by the 9.2e18 limit.
    double d = std::strtod(s.c_str(), &end);
    if (errno == 0 && end && *end == '\0' && std::isfinite(d) && std::fabs(d) < 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<OrderedJson> asStringKeyedMap(const OrderedJson& v) {
  if (!v.is_object()) return std::nullopt;
  return v;  // JSON object keys are always texts
}

// Stricter than asIntOrNull, and skips unsuitable items instead of failing: [1, "2", "x", 3.5]
// gives [1, 2]. Anything but an array gives an empty list.
std::vector<std::int64_t> parseIntList(const OrderedJson& v) {
  std::vector<std::int64_t> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_number_integer() || item.is_number_unsigned()) {
      out.push_back(item.get<std::int64_t>());
    } else if (item.is_string()) {
      const std::string s = item.get<std::string>();
      errno = 0;
      char* end = nullptr;
      long long i = std::strtoll(s.c_str(), &end, 10);
      if (!s.empty() && errno == 0 && end && *end == '\0') out.push_back(i);
    }
  }
  return out;
}

UserSettings parseUserSettings(const OrderedJson& value) {
  UserSettings s;
  OrderedJson m = asStringKeyedMap(value).value_or(OrderedJson::object());
  auto it = m.find("auto_optimize_node");
  // Only a real boolean counts; text such as "true" or a number leaves the default of false.
  if (it != m.end() && it->is_boolean()) s.autoOptimizeNode = it->get<bool>();
  return s;
}

OrderedJson autoOptimizeNodeJson(const UserSettings& s) {
  OrderedJson j = OrderedJson::object();
  j["auto_optimize_node"] = s.autoOptimizeNode;
  return j;
}

// Throws when a required entry is missing or has the wrong type. The code is optional: absent or
// not a number, it stays empty. Raw body and headers are not read from the map.
ApiResponse readReplyEnvelope(const OrderedJson& map, const std::string& what) {
  if (!map.is_object()) throw std::runtime_error(what + " is not a map");
  auto need = [&](const char* key) -> const OrderedJson& {
    auto it = map.find(key);
    if (it == map.end()) throw std::runtime_error(what + " lacks \"" + key + "\"");
    return *it;
  };
  const auto& id = need("id");
  const auto& name = need("name");
  const auto& status = need("http_status");
  const auto& message = need("message");
  const auto& data = need("data");
  if (!id.is_number() || !name.is_string() || !status.is_number() || !message.is_string() ||
      !data.is_object())
    throw std::runtime_error(what + " envelope has a wrong type");
  std::optional<std::int64_t> code;
  if (auto c = map.find("code"); c != map.end() && c->is_number()) code = asIntOrNull(*c);
  ApiResponse r;
  initApiResponse(r, asIntOrNull(id).value_or(0), name.get<std::string>(),
                  static_cast<int>(asIntOrNull(status).value_or(0)), code, message.get<std::string>(), data);
  return r;
}

UserInfo parseUserInfo(const OrderedJson& map) {
  UserInfo u;
  // Assigns only the ApiResponse part of u; the user fields are filled below from the map's top
  // level and fall back to defaults when absent or of another type.
  static_cast<ApiResponse&>(u) = readReplyEnvelope(map, "user info");
  auto num = [&](const char* key) -> std::int64_t {
    auto it = map.find(key);
    if (it == map.end() || !it->is_number()) return 0;
    return asIntOrNull(*it).value_or(0);
  };
  auto emailIt = map.find("email");
  if (emailIt != map.end() && emailIt->is_string()) u.email = emailIt->get<std::string>();
  u.userId = num("user_id");
  u.tokenExpire = num("token_expire");
  u.registerTime = num("register_time");
  u.inviteDeadline = num("invite_deadline");
  auto inv = map.find("invited");
  u.invited = inv != map.end() && inv->is_boolean() && inv->get<bool>();
  auto vl = map.find("vless_user_id");
  u.vlessUserId = parseIntList(vl == map.end() ? OrderedJson() : *vl);
  auto st = map.find("settings");
  u.settings = parseUserSettings(st == map.end() ? OrderedJson() : *st);
  return u;
}

// Carries no id, name, http_status or data, so parseUserInfo would reject this map.
OrderedJson userInfoToMap(const UserInfo& u) {
  OrderedJson j = apiResultHead(u);
  j["email"] = u.email;
  j["user_id"] = u.userId;
  j["token_expire"] = u.tokenExpire;
  j["invited"] = u.invited;
  j["register_time"] = u.registerTime;
  j["invite_deadline"] = u.inviteDeadline;
  j["vless_user_id"] = u.vlessUserId;
  j["settings"] = autoOptimizeNodeJson(u.settings);
  return j;
}

void getUserInfo(std::function<void(std::optional<UserInfo>, std::string)> cb) {
  // A failure response also has a complete envelope and parses into a UserInfo with default
  // fields, so a caller must check httpStatus before relying on the values.
  apiClient().apiGet("getUserInfo", "/api/user/info", {}, [cb](ApiOutcome o) {
    if (!cb) return;
    if (!o.response) return cb(std::nullopt, o.stateError);
    try {
      cb(parseUserInfo(apiResponseToMap(*o.response)), {});
    } catch (const std::exception& e) {
      cb(std::nullopt, e.what());
    }
  });
}

std::vector<std::string> parseApiHostList(const std::string& setting) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  // The bound includes size() so that the piece after the last comma is read as well; empty pieces
  // are dropped, so "a, ,b," gives a and b.
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    if (comma == std::string::npos) comma = setting.size();
    std::string h = trim(setting.substr(start, comma - start));
    if (!h.empty()) hosts.push_back(h);
    start = comma + 1;
  }
  if (hosts.empty())
    throw std::logic_error(
        "API_HOST is not set: this build has no API endpoint compiled in. Configure the build "
        "with -DTAVO_API_HOSTS=host1,host2 to bake API hosts into it.");
  return hosts;
}

std::string apiHostSetting(const char* overrideValue, const char* builtIn) {
  if (overrideValue && *overrideValue) return overrideValue;
  return builtIn ? builtIn : "";
}

const std::vector<std::string>& apiHostList() {
  struct Cached {
    std::vector<std::string> hosts;
    std::string error;
  };
  // The error text is cached instead of letting the initializer throw, because a throwing static
  // initializer would run again, and read the environment again, on the next call.
  static const Cached cached = [] {
    Cached c;
    try {
      c.hosts = parseApiHostList(apiHostSetting(std::getenv(kApiHostsEnv), TAVO_API_HOSTS));
    } catch (const std::logic_error& e) {
      c.error = e.what();
    }
    return c;
  }();
  if (!cached.error.empty()) throw std::logic_error(cached.error);
  return cached.hosts;
}

}  // namespace tavo::ui
