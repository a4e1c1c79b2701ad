#include "ui/shell/network_log.hpp"

#include <gtest/gtest.h>

#include "ui/shell/logger.hpp"
#include "ui/shell/redaction.hpp"

namespace tavo::ui {
namespace {

struct NetworkLogTest : ::testing::Test {
  std::vector<std::string> lines;
  std::vector<AppLogRecord> logs;
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(r); });
    setNetworkLogWriter([this](const std::string& l) { lines.push_back(l); });
  }
  void TearDown() override {
    setNetworkLogWriter(nullptr);
    appLogger().resetForTests();
  }
};

ApiRequest request(const std::string& name, const std::string& method, const std::string& path) {
  ApiRequest r;
  r.name = name;
  r.method = method;
  r.path = path;
  return r;
}

TEST(LogPolicy, StaticAssetsAndQuietOperations) {
  struct Case {
    ApiRequest req;
    bool print, persist;
    bool wantPrint, wantPersist;
  } cases[] = {
      {request("analyseEvent", "POST", "/api/analyse/event"), true, true, true, false},
      {request("reportApiSpeedTest", "POST", "/api/analyse/api_speed_test"), false, true, false, false},
      {request("getLang", "GET", "/lang/zh.json"), true, true, false, false},
      {request("GET /x", "GET", "/api/x"), true, true, false, false},
      {request("icon", "GET", "/static/Logo.PNG?v=2"), true, true, false, false},
      {request("getAppConfig", "GET", "/api/app/config"), false, true, false, true},
      {request("getAppConfig", "GET", "/api/app/config"), true, false, true, false},
  };
  for (const auto& c : cases) {
    const LogPolicy p = logPolicyFor(c.req, c.print, c.persist);
    EXPECT_EQ(p.print, c.wantPrint) << c.req.name << " " << c.req.path;
    EXPECT_EQ(p.persist, c.wantPersist) << c.req.name << " " << c.req.path;
  }
  EXPECT_FALSE(isStaticAsset(request("GET /x", "POST", "/api/x")));
}

TEST(LogValues, TextFormAndRedactionByKey) {
  EXPECT_EQ(mapTextForm(OrderedJson::object()), "{}");
  EXPECT_EQ(mapTextForm(OrderedJson{{"b", 1}, {"a", {"x", nullptr, true}}}), "{b: 1, a: [x, null, true]}");
  const OrderedJson token = redactLogValue(OrderedJson{{"X-User-Token", "abcdefghijklmnop"}, {"count", 3}}, "body");
  EXPECT_EQ(token, (OrderedJson{{"X-User-Token", "ab*****hi*****op"}, {"count", 3}}));
  EXPECT_EQ(redactLogValue(OrderedJson{{"host", "1.2.3.4"}}, "q"), (OrderedJson{{"host", "*.*.*.*"}}));
  EXPECT_EQ(redactLogValue(OrderedJson{{"host", "localhost"}}, "q"), (OrderedJson{{"host", "lo**l**st"}}));
  EXPECT_EQ(redactLogValue(OrderedJson{{"list", {"10.0.0.25", 7}}}, "q"), (OrderedJson{{"list", {"1*.*.*.2*", 7}}}));
  EXPECT_TRUE(redactLogValue(nullptr, "token").is_null());
  EXPECT_EQ(normaliseLogKey("x_User-Token"), "xusertoken");
  EXPECT_EQ(redactLogTextIfNonEmpty(""), "");
}

// Each secret, written in the ways callers write it, reaches no sink readable: not the
// console log (the redacted log calls and warnAndPersist), not the network log (its writer
// and logToNetworkIf), not the map form of a request body.
TEST_F(NetworkLogTest, SecretsAreMaskedWholeInEverySink) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI0MiJ9.c2lnbmF0dXJlX3BhcnQ";
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string kept;  // what stays readable
  } cases[] = {
      {"authorization=Bearer abcdef123456", {"abcdef123456", "Bearer"}, "authorization="},
      {"Authorization: Bearer " + jwt, {"c2lnbmF0dXJlX3BhcnQ", "eyJzdWIiOiI0MiJ9", "eyJhbGciOiJIUzI1NiJ9"}, "Authorization: "},
      {"session " + jwt + " refreshed", {"c2lnbmF0dXJlX3BhcnQ", "eyJzdWIiOiI0MiJ9"}, " refreshed"},
      {"user 0f8fad5b-d9cb-469f-a165-70867728950e left", {"0f8fad5b", "70867728950e", "469f"}, "user "},
      {"{\"userId\": 5551234, \"n\": 1}", {"5551234"}, "\"n\": 1"},
      {"userId=5551234", {"5551234"}, "userId="},
      {"apiKey=sk_live_a1b2c3d4", {"a1b2", "c3d4", "sk_live"}, "apiKey="},
      {"pwd=s3cr3tpw", {"s3cr3tpw", "s3c", "tpw"}, "pwd="},
      {"password: hunter2hunter2", {"hunter", "er2"}, "password: "},
      {"{\"password\": \"hunter2hunter2\"}", {"hunter", "er2"}, "\"password\": \""},
  };
  const auto fails = [](const std::string& out, const Case& c) {
    for (const auto& secret : c.secrets)
      if (out.find(secret) != std::string::npos) return "\"" + secret + "\" readable in " + out;
    if (out.find(c.kept) == std::string::npos) return "\"" + c.kept + "\" lost in " + out;
    return std::string();
  };
  for (const auto& c : cases) {
    lines.clear();
    logs.clear();
    EXPECT_EQ(fails(redactLogText(c.text), c), "") << "redactLogText";
    writeNetworkLog(c.text);
    logToNetworkIf(c.text, true);
    warnAndPersist(c.text, {true, true});
    logWarnRedacted(c.text);
    logErrorRedacted(c.text);
    logInfoRedacted(c.text);
    ASSERT_EQ(lines.size(), 3u) << c.text;
    for (const auto& l : lines) EXPECT_EQ(fails(l, c), "") << "network log";
    ASSERT_EQ(logs.size(), 4u) << c.text;
    for (const auto& r : logs) EXPECT_EQ(fails(r.message, c), "") << "console log";
  }
  // Request bodies: the keys masked whole beside the listed sensitive keys.
  const OrderedJson body =
      redactLogValue(OrderedJson{{"userId", 5551234}, {"apiKey", "sk_live_a1b2"}, {"pwd", "s3cr3t"}, {"n", 2}}, "body");
  EXPECT_EQ(body, (OrderedJson{{"userId", "*******"}, {"apiKey", "************"}, {"pwd", "******"}, {"n", 2}}));
}

TEST_F(NetworkLogTest, RequestResponseAndFailureLines) {
  ApiRequest req = request("login", "POST", "/api/user/login");
  req.body = OrderedJson{{"email_code", "123456"}, {"token", "abcdefghijklmnop"}};
  logHttpRequest(7, req, {false, true});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[HttpClient] Request: {id: 7, name: login, query_params: {}, body: {email_code: ******, token: ****************}}");
  EXPECT_TRUE(logs.empty());

  ApiResponse r;
  initApiResponse(r, 7, "login", 200, 0, "ok", OrderedJson{{"text", std::string(250, 'x')}});
  r.headers["x-request-id"] = "rq1";
  lines.clear();
  logHttpResponse(r, {true, true}, "dns=1");
  ASSERT_EQ(lines.size(), 1u);
  const std::string data = "{text: " + std::string(250, 'x') + "}";
  EXPECT_EQ(lines[0], "[HttpClient] Response: (rq1) {id: 7, name: login, http_status: 200, code: 0, message: ok, data: " +
                          data.substr(0, 86) + "...(truncated) (original_length=" + std::to_string(data.size()) +
                          ")} timings=dns=1");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, kLevelDebug);
  EXPECT_NE(logs[0].message.find(std::string(250, 'x')), std::string::npos);

  logs.clear();
  lines.clear();
  logUnauthorized(r, {false, true});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[HttpClient] Received 401 response: {id: 7, code: 0, message: ok}");
  EXPECT_TRUE(logs.empty());
  warnAndPersist("quiet", {true, false});
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, kLevelWarn);
}

struct FakeTransport : HttpTransport {
  std::function<void(HttpExchange)> pending;
  bool ready() const override { return true; }
  bool submit(unsigned, const ApiRequest&, std::function<void(HttpExchange)> done) override {
    pending = std::move(done);
    return true;
  }
};

TEST_F(NetworkLogTest, ClientWritesItsLinesByPolicy) {
  FakeTransport t;
  HttpClient client(0, false);
  client.setTransport(&t);
  ApiGetOptions o;
  client.apiGet("getAppConfig", "/api/app/config", o, nullptr);
  HttpExchange ex;
  ex.httpStatus = 401;
  ex.unauthorized = true;
  t.pending(ex);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[HttpClient] Request: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("[HttpClient] Response: () ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("[HttpClient] Received 401 response", 0), 0u);
  lines.clear();
  client.apiPost(false, "analyseEvent", "/api/analyse/event", {}, nullptr);
  ex = {};
  ex.failureKind = 2;
  ex.failureMessage = "refused";
  t.pending(ex);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tavo::ui
