#pragma once
// Service API client: every call to the service describes itself as an ApiRequest, goes to the
// core library's transport and comes back as one ApiResponse envelope. Network, transport and
// core failures become failure responses with a translated message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "ui/shell/hooks.hpp"

#include "ui/shell/models.hpp"

namespace tavo::ui {

using Millis = std::chrono::milliseconds;

// Whether a request's lines reach the console log (print) and the network log (persist).
struct LogPolicy {
  bool print = false;
  bool persist = true;
};
using Bytes = std::vector<std::uint8_t>;

struct ApiRequest {
  std::string name;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::string method;
  std::map<std::string, std::string> headers;
  OrderedJson queryParams = OrderedJson::object();  // a null value is not sent
  OrderedJson body = OrderedJson::object();
  Bytes rawBody;
  std::optional<Millis> connectTimeout;
  std::optional<int> attemptLimit;
  std::optional<Millis> retryInterval;
  std::optional<Millis> requestTimeout;
  bool rawResponse = false;
  bool fileCacheFetch = false;
  bool idempotent = false;
  bool passive = false;
};
std::string apiRequestText(const ApiRequest& r);

struct ApiResponse {
  std::int64_t id = 0;
  std::string name;
  int httpStatus = 0;
  std::optional<std::int64_t> code;
  std::string message;
  OrderedJson data = OrderedJson::object();
  Bytes rawBody;
  std::map<std::string, std::string> headers;
  bool isBizzError() const { return httpStatus == 200 && (!code || *code != 0); }
};
void initApiResponse(ApiResponse& r, std::int64_t id, std::string name, int httpStatus,
                     std::optional<std::int64_t> code, std::string message, OrderedJson data,
                     Bytes rawBody = {});
OrderedJson apiResponseToMap(const ApiResponse& r);
// The map form's opening entries shared by every typed reply: "code", "message", "is_bizz_error".
OrderedJson apiResultHead(const ApiResponse& r);
std::string apiResponseText(const ApiResponse& r);

enum class HttpFailureKind : int { none = 0, timedOut = 1, connectFailed = 2, invalidEndpoints = 3, other = 4 };

// One finished exchange as the core reports it.
struct HttpExchange {
  std::int64_t id = 0;
  int httpStatus = 0;
  bool hasCode = false;
  std::int64_t code = 0;
  std::string message;
  OrderedJson fields = OrderedJson::object();  // decoded reply fields
  Bytes body;
  std::map<std::string, std::string> headers;
  int failureKind = 0;
  std::string failureMessage;
  bool unauthorized = false;
  std::string timings;  // the core's timing summary, empty when it gave none
  std::string apiHost;  // the host that answered, empty when unknown
};

// The core library's HTTP transport as the client sees it; the core binding implements it.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual bool ready() const = 0;
  // False when the core did not accept the request; otherwise done is called once later.
  virtual bool submit(unsigned kind, const ApiRequest& request,
                      std::function<void(HttpExchange)> done) = 0;
  // The id the core gave the last accepted request (0 when the transport has none).
  virtual std::int64_t lastRequestId() const { return 0; }
  // The log policy of an accepted request; the core's log lines of that request follow it.
  virtual void setRequestPolicy(std::int64_t id, const LogPolicy& policy) {}
  // Drops the idle connections of a pool (the client kind's).
  virtual void clearConnectionPool(unsigned pool) {}
};

// Either a response or the state error of an invalid-endpoints exchange.
struct ApiOutcome {
  std::optional<ApiResponse> response;
  std::string stateError;
  // The request never got the service's answer (no transport, refused, failed on the way): the
  // response is then the client's own failure record, not a reply of the service.
  bool transportFailed = false;
};
using ApiCallback = std::function<void(ApiOutcome)>;

using Translate = std::function<std::string(const std::string& key)>;
using ApiCallReport = std::function<void(const std::string& apiHost, const std::string& apiName,
                                         std::int64_t durationMs, bool success)>;

struct ApiGetOptions {
  std::map<std::string, std::string> headers;
  bool print = false;   // request and response lines also reach the console log
  bool persist = true;  // they reach the network log
  std::optional<std::string> host;
  std::optional<int> port;
  bool rawResponse = false;
  std::optional<Millis> connectTimeout;
  bool fileCacheFetch = false;
  OrderedJson queryParams = OrderedJson::object();
};
struct ApiPostOptions {
  std::optional<Millis> retryInterval;
  std::optional<Millis> requestTimeout;
  bool passive = false;
  OrderedJson body = OrderedJson::object();
  std::optional<int> attemptLimit;
  Bytes rawBody;
  std::map<std::string, std::string> headers;
  std::optional<Millis> connectTimeout;
};

class HttpClient {
 public:
  HttpClient(unsigned kind, bool reportsCalls) : kind_(kind), reportsCalls_(reportsCalls) {}
  unsigned kind() const { return kind_; }
  bool reportsCalls() const { return reportsCalls_; }

  void setTransport(HttpTransport* t) { transport_ = t; }
  void setTranslate(Translate t) { translate_ = std::move(t); }
  void setCallReport(ApiCallReport r) { report_ = std::move(r); }
  void setNow(std::function<std::int64_t()> nowMs) { nowMs_ = std::move(nowMs); }
  // Where the client's user agent comes from (the host); a request made while the agent is
  // still empty waits for it, and one that cannot be had leaves it empty.
  using UserAgentLoader = std::function<void(std::function<void(std::string)> done)>;
  // Setting a loader forgets the agent and any question still open.
  void setUserAgentLoader(UserAgentLoader l) {
    userAgentLoader_ = std::move(l);
    userAgent_.clear();
    userAgentWaiters_.clear();
    loaderGeneration_ = std::make_shared<int>(0);
  }
  const std::string& userAgent() const { return userAgent_; }
  // The transport, translation, call report (a reporting client's) and user-agent source, when
  // left unset.
  std::vector<std::string> unsetHooks() const {
    return unsetHookNames({TAVO_HOOK(*this, transport_), TAVO_HOOK(*this, translate_),
                           {"report_", !reportsCalls_ || report_}, TAVO_HOOK(*this, userAgentLoader_)});
  }

  void apiGet(const std::string& name, const std::string& path, const ApiGetOptions& o, ApiCallback cb);
  void apiPost(bool idempotent, const std::string& name, const std::string& path,
               const ApiPostOptions& o, ApiCallback cb);
  void send(const ApiRequest& req, ApiCallback cb);  // print false, persist true
  void send(const ApiRequest& req, bool print, bool persist, ApiCallback cb);

  // Without a policy the failure line is printed and persisted.
  ApiResponse failureResponse(const std::string& error, int failureKind, std::int64_t id,
                              const std::string& name) const;
  ApiResponse failureResponse(const std::string& error, int failureKind, const LogPolicy& policy,
                              std::int64_t id, const std::string& name, const std::string& timings = {}) const;
  ApiOutcome finishHttpExchange(const HttpExchange& ex, const std::string& name) const;
  ApiOutcome finishHttpExchange(const HttpExchange& ex, const LogPolicy& policy, const std::string& name) const;
  ApiResponse buildApiResponse(const HttpExchange& ex, const std::string& name) const;

 private:
  std::string tr(const std::string& key) const { return translate_ ? translate_(key) : key; }
  void reportCall(const std::string& name, std::int64_t started, const ApiOutcome& o,
                  const std::optional<std::string>& requestHost, const std::string& answeredBy) const;
  void submitToTransport(const ApiRequest& req, const LogPolicy& policy,
                         std::function<void(ApiOutcome, std::string)> finish);
  // Runs next once the user agent was asked for, when it is still empty.
  void withUserAgent(std::function<void()> next);

  unsigned kind_;
  bool reportsCalls_;
  HttpTransport* transport_ = nullptr;
  Translate translate_;
  ApiCallReport report_;
  std::function<std::int64_t()> nowMs_;
  UserAgentLoader userAgentLoader_;
  std::string userAgent_;
  std::vector<std::function<void()>> userAgentWaiters_;  // requests waiting for the agent
  std::shared_ptr<int> loaderGeneration_ = std::make_shared<int>(0);
};

HttpClient& apiClient();       // kind 0, reports calls
HttpClient& downloadClient();  // kind 2, requests named "Download"

struct UserSettings {
  bool autoOptimizeNode = false;
};
struct UserInfo : ApiResponse {
  std::string email;
  std::int64_t userId = 0, tokenExpire = 0;
  bool invited = false;
  std::int64_t registerTime = 0, inviteDeadline = 0;
  std::vector<std::int64_t> vlessUserId;
  UserSettings settings;
};
UserSettings parseUserSettings(const OrderedJson& value);
OrderedJson autoOptimizeNodeJson(const UserSettings& s);
UserInfo parseUserInfo(const OrderedJson& map);  // throws std::runtime_error on a broken envelope
OrderedJson userInfoToMap(const UserInfo& u);
void getUserInfo(std::function<void(std::optional<UserInfo>, std::string error)> cb);

std::optional<std::int64_t> asIntOrNull(const OrderedJson& value);
std::optional<OrderedJson> asStringKeyedMap(const OrderedJson& value);
std::vector<std::int64_t> parseIntList(const OrderedJson& value);
template <class T, class F>
std::optional<std::vector<T>> mapEachOrNull(const OrderedJson& value, F convert) {
  if (!value.is_array() && !value.is_object()) return std::nullopt;
  std::vector<T> out;
  for (const auto& item : value) {
    std::optional<T> v = convert(item);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// Splits the comma-separated host setting; throws std::logic_error when no host remains.
std::vector<std::string> parseApiHostList(const std::string& setting);
// The API host list: the environment variable TAVO_API_HOSTS when set and not empty (tests and
// the demo point App at their stand-ins this way), else the build setting TAVO_API_HOSTS.
inline constexpr const char* kApiHostsEnv = "TAVO_API_HOSTS";
std::string apiHostSetting(const char* overrideValue, const char* builtIn);
const std::vector<std::string>& apiHostList();  // read once per process

}  // namespace tavo::ui
