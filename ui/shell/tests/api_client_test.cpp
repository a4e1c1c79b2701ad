/*
 * Runs HttpClient against a fake transport that records each request and keeps its completion, so
 * a test decides when and how an exchange ends. A post either fails on the spot, when the
 * transport is not ready or refuses it, or waits for the test to hand back an HttpExchange. The
 * client turns that into an ApiOutcome and reports the call as good or bad. The user-agent test
 * adds a stage before the transport, where requests wait for the host's answer. The other tests
 * check how replies are flattened and validated, and how loose values become numbers and host
 * lists.
 */
#include "ui/shell/api_client.hpp"

#include <gtest/gtest.h>

#include "ui/shell/logger.hpp"
#include "ui/shell/reply_envelope.hpp"

namespace tavo::ui {
namespace {

struct FakeTransport : HttpTransport {
  bool isReady = true;
  // When false, submit refuses the request and drops its callback, so the client has to produce
  // the outcome itself.
  bool accept = true;
  std::vector<std::pair<unsigned, ApiRequest>> submitted;
  // Holds the latest accepted completion only; a test that needs an answer calls it before posting
  // again.
  std::function<void(HttpExchange)> pending;
  bool ready() const override { return isReady; }
  bool submit(unsigned kind, const ApiRequest& r, std::function<void(HttpExchange)> done) override {
    // Recorded even when refused, so submitted counts attempts and not accepted requests.
    submitted.emplace_back(kind, r);
    if (!accept) return false;
    pending = std::move(done);
    return true;
  }
};

// The client keeps a pointer to transport, which is declared first and so outlives it.
struct ApiClientTest : ::testing::Test {
  FakeTransport transport;
  HttpClient client{0, true};
  std::vector<std::tuple<std::string, std::int64_t, bool>> reports;
  std::vector<AppLogRecord> logs;
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(r); });
    client.setTransport(&transport);
    // The prefix makes a translated message recognisable: "tr:" plus the key shows that the client
    // chose the text and did not take it from the reply.
    client.setTranslate([](const std::string& k) { return "tr:" + k; });
    client.setNow([] { return 1000; });
    client.setCallReport([this](const std::string&, const std::string& name, std::int64_t d, bool ok) {
      reports.emplace_back(name, d, ok);
    });
  }
  void TearDown() override { appLogger().resetForTests(); }
  // For requests that are answered before apiPost returns, as when the transport is unavailable or
  // refuses. The callback writes to a local by reference, so tests with a later completion post
  // directly and keep their own outcome alive.
  ApiOutcome post(const std::string& name = "op") {
    ApiOutcome got;
    client.apiPost(false, name, "/api/x", {}, [&](ApiOutcome o) { got = std::move(o); });
    return got;
  }
};

// Neither case reaches a server, yet the caller gets an ordinary response with status and code 500
// and id 0. Only the error text in data tells the two apart.
TEST_F(ApiClientTest, TransportUnavailableAndRejected) {
  transport.isReady = false;
  ApiOutcome o = post();
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->httpStatus, 500);
  EXPECT_EQ(o.response->code, 500);
  EXPECT_EQ(o.response->id, 0);
  EXPECT_EQ(o.response->message, "tr:network_unstable_retry");
  EXPECT_EQ(o.response->data.dump(), R"({"error":"tavo transport unavailable"})");
  // A failure made up by the client is not a business error, although its code is not zero.
  EXPECT_FALSE(o.response->isBizzError());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(std::get<2>(reports[0]));
  transport.isReady = true;
  transport.accept = false;
  o = post();
  EXPECT_EQ(o.response->data["error"], "http_request rejected");
}

TEST_F(ApiClientTest, ExchangeOutcomes) {
  // One exchange and what the caller should see. The bizz and reportedOk columns are separate
  // because a reply can be neither a business error nor a success.
  struct Case {
    HttpExchange ex;
    int status;
    std::optional<std::int64_t> code;
    std::string message;
    bool bizz;
    bool reportedOk;
  };
  // The failure text is set on every exchange, so the rows also show that it does not leak into
  // the message of a response.
  auto ex = [](int status, bool hasCode, std::int64_t code, std::string msg, int kind = 0) {
    HttpExchange e;
    e.id = 9;
    e.httpStatus = status;
    e.hasCode = hasCode;
    e.code = code;
    e.message = std::move(msg);
    e.failureKind = kind;
    e.failureMessage = "core says no";
    return e;
  };
  // Under HTTP 200 anything but code 0 is a business error, a missing code included. A blank
  // message is replaced on a failure such as 502 but stays blank on 302, which is also reported as
  // good. Failure kinds 1 and 2 become 408 and 503, kind 7 falls back to 500, and each fills both
  // status and code.
  const Case cases[] = {
      {ex(200, true, 0, ""), 200, 0, "", false, true},
      {ex(200, false, 0, ""), 200, std::nullopt, "", true, false},
      {ex(200, true, 20001, "expired"), 200, 20001, "expired", true, false},
      {ex(502, false, 0, "  "), 502, std::nullopt, "tr:network_unstable_retry", false, false},
      {ex(302, false, 0, ""), 302, std::nullopt, "", false, true},
      {ex(0, false, 0, "", 1), 408, 408, "tr:network_unstable_retry", false, false},
      {ex(0, false, 0, "", 2), 503, 503, "tr:network_connect_failed_check_settings", false, false},
      {ex(0, false, 0, "", 7), 500, 500, "tr:network_unstable_retry", false, false},
  };
  for (const auto& c : cases) {
    reports.clear();
    ApiOutcome got;
    client.apiPost(false, "op", "/api/x", {}, [&](ApiOutcome o) { got = std::move(o); });
    // The completion runs after apiPost has returned, unlike the immediate failures in the test
    // above.
    transport.pending(c.ex);
    ASSERT_TRUE(got.response) << c.ex.httpStatus;
    EXPECT_EQ(got.response->httpStatus, c.status);
    EXPECT_EQ(got.response->code, c.code);
    EXPECT_EQ(got.response->message, c.message);
    EXPECT_EQ(got.response->isBizzError(), c.bizz);
    EXPECT_EQ(got.response->id, 9);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(std::get<2>(reports[0]), c.reportedOk) << c.ex.httpStatus << "/" << c.ex.failureKind;
  }
  ApiOutcome got;
  client.apiPost(false, "op", "/api/x", {}, [&](ApiOutcome o) { got = std::move(o); });
  // Kind 3 gives no response at all: the transport's own failure text is passed on as stateError.
  transport.pending(ex(0, false, 0, "", 3));
  EXPECT_FALSE(got.response);
  EXPECT_EQ(got.stateError, "core says no");
}

TEST_F(ApiClientTest, RequestShapesAndDownloadFailureIsQuiet) {
  ApiGetOptions g;
  // Inserted b before a, and the request text below must keep that order.
  g.queryParams = OrderedJson{{"b", 1}, {"a", "x"}};
  client.apiGet("getUserInfo", "/api/user/info", g, nullptr);
  ApiPostOptions p;
  // Zero has to arrive as zero and not be taken for an unset limit.
  p.attemptLimit = 0;
  p.passive = true;
  // The first argument ends up as the idempotent flag of the request. No completion is run in this
  // test, so the null callback is never needed.
  client.apiPost(true, "analyseEvent", "/api/analyse/event", p, nullptr);
  ASSERT_EQ(transport.submitted.size(), 2u);
  // An unset host is written as null and an absent body as an empty map; neither key is left out.
  EXPECT_EQ(apiRequestText(transport.submitted[0].second),
            R"({"name":"getUserInfo","host":null,"path":"/api/user/info","method":"GET","queryParams":{"b":1,"a":"x"},"body":{}})");
  const auto& pr = transport.submitted[1].second;
  EXPECT_EQ(pr.method, "POST");
  EXPECT_TRUE(pr.idempotent);
  EXPECT_TRUE(pr.passive);
  EXPECT_EQ(pr.attemptLimit, 0);
  logs.clear();
  // The same failure is logged or not depending on the request name: "Download" is quiet,
  // "getUserInfo" is not.
  client.failureResponse("x", 2, 0, "Download");
  EXPECT_TRUE(logs.empty());
  client.failureResponse("x", 2, 0, "getUserInfo");
  EXPECT_FALSE(logs.empty());
}

TEST(ApiResponseMap, FlattenedDataAndUserInfo) {
  ApiResponse r;
  // The data carries its own message, to show which of the two wins when the maps are merged.
  initApiResponse(r, 3, "getUserInfo", 200, 0, "ok",
                  OrderedJson{{"message", "inner"}, {"email", "a@b.c"}, {"user_id", "17"},
                              {"token_expire", 5.9}, {"invited", true}, {"vless_user_id", {1, "2", "x"}},
                              {"settings", {{"auto_optimize_node", true}}}});
  // The fields of data are laid over the envelope, so "inner" replaces "ok". apiResponseText below
  // keeps data nested, and there the outer message stays.
  OrderedJson m = apiResponseToMap(r);
  EXPECT_EQ(m["message"], "inner");
  EXPECT_EQ(m["is_bizz_error"], false);
  EXPECT_EQ(apiResponseText(r).rfind(R"({"id":3,"name":"getUserInfo","http_status":200,"code":0,"message":"ok","data":)", 0), 0u);
  UserInfo u = parseUserInfo(m);
  EXPECT_EQ(u.email, "a@b.c");
  EXPECT_EQ(u.userId, 0);  // a text is not a number here
  // Fractions are cut off and not rounded: 5.9 gives 5.
  EXPECT_EQ(u.tokenExpire, 5);
  EXPECT_TRUE(u.invited);
  // List elements are read more loosely than user_id: the text "2" is converted, and "x" is
  // skipped without failing the list.
  EXPECT_EQ(u.vlessUserId, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(u.settings.autoOptimizeNode);
  // Fields missing from the reply, such as register_time, are written as 0, so the map has a full
  // set of keys.
  EXPECT_EQ(userInfoToMap(u).dump(),
            R"({"code":0,"message":"inner","is_bizz_error":false,"email":"a@b.c","user_id":0,"token_expire":5,)"
            R"("invited":true,"register_time":0,"invite_deadline":0,"vless_user_id":[1,2],"settings":{"auto_optimize_node":true}})");
  EXPECT_THROW(parseUserInfo(OrderedJson{{"id", 1}}), std::runtime_error);
  EXPECT_THROW(parseUserInfo(OrderedJson("x")), std::runtime_error);
}

// The envelope every typed reply reader starts with: what a broken one says, and what a
// whole one keeps.
TEST(ApiResponseMap, ReplyEnvelope) {
  const OrderedJson whole{{"id", 4}, {"name", "getInviteInfo"}, {"http_status", 200}, {"code", 7},
                          {"message", "m"}, {"data", OrderedJson::object()}};
  const ApiResponse r = readReplyEnvelope(whole, "invite info");
  EXPECT_EQ(r.id, 4);
  EXPECT_EQ(r.name, "getInviteInfo");
  EXPECT_EQ(r.httpStatus, 200);
  EXPECT_EQ(r.code, std::optional<std::int64_t>(7));
  EXPECT_EQ(r.message, "m");
  // Returns a copy of the whole envelope with one key changed. A discarded JSON value serves as
  // the signal to erase the key, since null is itself a case under test.
  auto with = [&](const char* key, OrderedJson value) {
    OrderedJson m = whole;
    if (value.is_discarded()) m.erase(key);
    else m[key] = std::move(value);
    return m;
  };
  EXPECT_FALSE(readReplyEnvelope(with("code", "7"), "x").code);  // only a number is a code
  // A missing key is named in the error, while a wrong type gets one common text. Null under
  // http_status counts as a wrong type and not as missing. A bad code is not listed because it
  // only reads as no code.
  const struct {
    OrderedJson map;
    const char* error;
  } broken[] = {
      {OrderedJson::array(), "user info is not a map"},
      {with("id", OrderedJson(OrderedJson::value_t::discarded)), "user info lacks \"id\""},
      {with("data", OrderedJson(OrderedJson::value_t::discarded)), "user info lacks \"data\""},
      {with("id", "4"), "user info envelope has a wrong type"},
      {with("name", 1), "user info envelope has a wrong type"},
      {with("http_status", nullptr), "user info envelope has a wrong type"},
      {with("message", OrderedJson::array()), "user info envelope has a wrong type"},
      {with("data", "x"), "user info envelope has a wrong type"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.map.dump());
    try {
      readReplyEnvelope(c.map, "user info");
      // Reached only when nothing was thrown; the loop then goes on with the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(ApiConversions, IntsListsAndHosts) {
  using J = OrderedJson;
  // Fractions are cut in numbers and texts alike, and texts are trimmed first. A number too large
  // for a double, 1e400, gives no value instead of a clamped one.
  const std::pair<J, std::optional<std::int64_t>> ints[] = {
      {J(12), 12}, {J(12.9), 12}, {J(true), 1}, {J(" 42 "), 42}, {J("3.7"), 3},
      {J("abc"), std::nullopt}, {J(""), std::nullopt}, {J(), std::nullopt}, {J("1e400"), std::nullopt},
      {J::array(), std::nullopt}};
  for (const auto& [v, want] : ints) EXPECT_EQ(asIntOrNull(v), want) << v.dump();
  // Unreadable elements are skipped. 3.0 is skipped as well, although asIntOrNull would turn a
  // fraction into a whole number, so the two readers are not interchangeable.
  EXPECT_EQ(parseIntList(J{1, "2", "x", 3.0, nullptr}), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(parseIntList(J("1")).empty());
  auto all = mapEachOrNull<std::int64_t>(J{1, "2"}, [](const J& v) { return asIntOrNull(v); });
  EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2}));
  // All or nothing: one element without a value voids the whole list, where parseIntList would
  // have returned the 1.
  EXPECT_FALSE((mapEachOrNull<std::int64_t>(J{1, "x"}, [](const J& v) { return asIntOrNull(v); })));
  EXPECT_FALSE((mapEachOrNull<std::int64_t>(J(5), [](const J& v) { return asIntOrNull(v); })));
  // Names are trimmed and the empty piece between the commas is dropped.
  EXPECT_EQ(parseApiHostList(" a.example , , b.example "), (std::vector<std::string>{"a.example", "b.example"}));
  // A list that yields no host is an error, not an empty result, even when it holds commas and
  // spaces.
  for (const char* bad : {"", " , ,  "}) {
    try {
      parseApiHostList(bad);
      ADD_FAILURE() << "no error for '" << bad << "'";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("API_HOST is not set: this build has no API endpoint compiled in.", 0), 0u);
    }
  }
  // The run-time setting overrides the built-in list only when it says something.
  EXPECT_EQ(apiHostSetting("x.example", "a.example"), "x.example");
  EXPECT_EQ(apiHostSetting("", "a.example"), "a.example");
  EXPECT_EQ(apiHostSetting(nullptr, "a.example"), "a.example");
  EXPECT_FALSE(apiHostList().empty());
}

}  // namespace

// A request made while the client's user agent is empty waits for the host's answer, and every
// request then waiting goes on with it; the agent is asked for once per wait, and an answer
// that gave none leaves the next request asking again.
TEST_F(ApiClientTest, RequestsWaitForTheUserAgentOnce) {
  std::vector<std::function<void(std::string)>> asked;
  // The loader only stores the callback, so requests stay parked until the test answers.
  client.setUserAgentLoader([&](std::function<void(std::string)> done) { asked.push_back(std::move(done)); });
  int answered = 0;
  client.apiPost(false, "first", "/api/x", {}, [&](ApiOutcome) { ++answered; });
  client.apiPost(false, "second", "/api/x", {}, [&](ApiOutcome) { ++answered; });
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_TRUE(transport.submitted.empty());
  // The host gives no agent: the waiting requests go out without one.
  asked[0]("");
  ASSERT_EQ(transport.submitted.size(), 2u);
  // Waiting requests leave in the order they were made.
  EXPECT_EQ(transport.submitted[0].second.name, "first");
  EXPECT_EQ(client.userAgent(), "");
  // The next request asks again, and this time the host names the agent.
  client.apiPost(false, "third", "/api/x", {}, [&](ApiOutcome) { ++answered; });
  ASSERT_EQ(asked.size(), 2u);
  asked[1]("Tavo/1.0 (Linux)");
  EXPECT_EQ(client.userAgent(), "Tavo/1.0 (Linux)");
  EXPECT_EQ(transport.submitted.size(), 3u);
  // Known now: no more questions.
  client.apiPost(false, "fourth", "/api/x", {}, [&](ApiOutcome) { ++answered; });
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(transport.submitted.size(), 4u);
  // A loader that fails leaves the agent empty and lets the request go.
  client.setUserAgentLoader([](std::function<void(std::string)>) { throw std::runtime_error("no host"); });
  // The agent was known a moment ago. Setting a loader makes the client forget it, so this request
  // asks the new loader, whose exception must not reach the caller.
  client.apiPost(false, "fifth", "/api/x", {}, [&](ApiOutcome) { ++answered; });
  EXPECT_EQ(transport.submitted.size(), 5u);
  EXPECT_EQ(client.userAgent(), "");
  bool logged = false;
  for (const auto& r : logs) logged |= r.message.find("[HttpClient.getUserAgent] Failed to load user-agent: ") == 0;
  EXPECT_TRUE(logged);
}

}  // namespace tavo::ui
