/*
 * Checks the application catalogue at two levels: the parser on hand-built reply maps, and the
 * fetch through a client whose transport gives scripted answers. The parser tests separate values
 * that may be missing or null from wrong types, which refuse the reply as a whole. The fetch tests
 * run each answer through the fixture, which collects error messages, so that both the delivered
 * items and the logging can be checked.
 */
#include "ui/skeins/app_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ui/shell/logger.hpp"
#include "ui/skeins/tests/scripted_transport.hpp"

namespace tavo::ui::skeins {
namespace {

// Builds a complete, valid reply, with the applications both inside "data" and at the top level.
// The failing cases each spoil one thing in it, so a throw can be put down to that one change.
OrderedJson replyMap(OrderedJson apps, OrderedJson code = 0) {
  return OrderedJson{{"id", 4}, {"name", "getAppCatalog"}, {"http_status", 200}, {"code", code}, {"message", ""},
                     {"data", OrderedJson{{"apps", apps}}}, {"apps", apps}};
}

TEST(AppCatalogParse, ItemsTakeTheirEmptyValuesAndTruncateTheCategory) {
  auto r = parseAppCatalogResponse(replyMap(OrderedJson::parse(R"([
    {"name": "Mail", "favicon_url": "https://x/m.png", "classify": 7.9, "classify_name": "Work",
     "aliases": ["post", "email"], "available": true, "blocked": true, "display": true},
    {},
    {"name": null, "classify": -2.5, "aliases": null, "available": null}
  ])")));
  ASSERT_EQ(r.apps.size(), 3u);
  EXPECT_EQ(r.head.code, 0);
  const auto& a = r.apps[0];
  EXPECT_EQ(a.name, "Mail");
  EXPECT_EQ(a.faviconUrl, "https://x/m.png");
  // 7.9 becomes 7, and -2.5 below becomes -2: the fraction is dropped toward zero, where rounding
  // down would give -3.
  EXPECT_EQ(a.classify, 7);
  EXPECT_EQ(a.classifyName, "Work");
  EXPECT_EQ(a.aliases, (std::vector<std::string>{"post", "email"}));
  EXPECT_TRUE(a.available && a.blocked && a.display);
  // An item without any fields is kept as a default item and not skipped, which is why three
  // entries give three applications.
  EXPECT_EQ(r.apps[1], AppCatalogItem{});
  EXPECT_EQ(r.apps[2].classify, -2);
}

// A missing list and a null one both mean no applications, but an empty map in its place is a
// wrong type and throws.
TEST(AppCatalogParse, NoAppsIsAnEmptyListAndWrongTypesRefuseTheWholeReply) {
  auto noApps = replyMap(nullptr);
  noApps.erase("apps");
  EXPECT_TRUE(parseAppCatalogResponse(noApps).apps.empty());
  EXPECT_TRUE(parseAppCatalogResponse(replyMap(nullptr)).apps.empty());

  struct Case {
    const char* what;
    OrderedJson map;
  };
  auto without = [](OrderedJson m, const char* key) {
    m.erase(key);
    return m;
  };
  auto with = [](OrderedJson m, const char* key, OrderedJson v) {
    m[key] = std::move(v);
    return m;
  };
  const auto ok = replyMap(OrderedJson::array());
  // In the first case a good item comes before the bad one: a single wrong alias must refuse the
  // good item too. The later cases leave the list empty and spoil the reply's own fields, so those
  // are checked even when there is nothing to read.
  const Case cases[] = {
      {"alias that is a number", replyMap(OrderedJson::parse(R"([{"name": "a"}, {"aliases": ["x", 3]}])"))},
      {"item that is a text", replyMap(OrderedJson::parse(R"(["Mail"])"))},
      {"apps that is a map", replyMap(OrderedJson::object())},
      {"name that is a number", replyMap(OrderedJson::parse(R"([{"name": 5}])"))},
      {"flag that is a text", replyMap(OrderedJson::parse(R"([{"blocked": "yes"}])"))},
      {"classify that is a text", replyMap(OrderedJson::parse(R"([{"classify": "7"}])"))},
      {"no id", without(ok, "id")},
      {"http status as text", with(ok, "http_status", "200")},
      {"code as text", with(ok, "code", "0")},
      {"no message", without(ok, "message")},
      {"data as list", with(ok, "data", OrderedJson::array())},
  };
  // The case's description is added to the failure message, since the loop would otherwise not
  // tell which map failed to throw.
  for (const auto& c : cases) EXPECT_THROW(parseAppCatalogResponse(c.map), CatalogShapeError) << c.what;
}

// Connects the client to the scripted transport and gathers the messages logged at error level.
// The logger is shared beyond one test, so it is reset on both sides of each.
struct FetchTest : ::testing::Test {
  testing::ScriptedTransport transport;
  HttpClient client{0, false};
  std::vector<std::string> errors;
  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    // The listener holds a pointer to this fixture, so it must not stay registered after the test;
    // TearDown resets the logger for that reason.
    appLogger().addListener([this](const AppLogRecord& r) {
      if (r.level.value == kLevelError.value) errors.push_back(r.message);
    });
    client.setTransport(&transport);
  }
  void TearDown() override { appLogger().resetForTests(); }
  // Has two levels of emptiness: an outer none means the callback never ran, an inner none that it
  // ran and delivered no items. The callback writes to a local variable, so this relies on the
  // scripted transport answering before fetchAppCatalog returns.
  std::optional<kit::AppCatalogStore::Items> fetch() {
    std::optional<kit::AppCatalogStore::Items> got;
    fetchAppCatalog(client, [&](kit::AppCatalogStore::Items i) { got = std::move(i); });
    return got;
  }
};

TEST_F(FetchTest, ReadsTheCatalogueOfCodeZero) {
  transport.answer.httpStatus = 200;
  transport.answer.hasCode = true;
  transport.answer.fields = {{"apps", OrderedJson::parse(R"([{"name": "Mail", "available": true}])")}};
  auto got = fetch();
  // Tests both levels before the list is read, as the next line would otherwise dereference an
  // empty value.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->at(0).name, "Mail");
  // Exactly one request may go out; the count is asserted first because the lines below index into
  // the list.
  ASSERT_EQ(transport.seen.size(), 1u);
  EXPECT_EQ(transport.seen[0].name, "getAppCatalog");
  EXPECT_EQ(transport.seen[0].path, "/api/proxy/app/catalog");
  EXPECT_EQ(transport.seen[0].method, "GET");
  EXPECT_TRUE(errors.empty());
}

// Only a request that got no reply of the service, or a reply that cannot be read, is logged: a
// reply the service refused (a real 401 or 500, a code other than 0, no code) fails quietly.
TEST_F(FetchTest, RefusedRepliesFailQuietlyAndOnlyTransportOrShapeFailuresAreLogged) {
  // A missing code is marked by hasCode alone; the code field then holds 0, so a fetch that looked
  // only at the number would take the reply for a success.
  auto exchange = [](int status, std::optional<std::int64_t> code) {
    HttpExchange ex;
    ex.httpStatus = status;
    ex.hasCode = code.has_value();
    ex.code = code.value_or(0);
    return ex;
  };
  auto failed = [](int kind, const char* message) {
    HttpExchange ex;
    ex.failureKind = kind;
    ex.failureMessage = message;
    return ex;
  };
  // Status 200 and code 0 make this pass as a success up to the parsing, so the numeric alias is
  // the only reason for it to fail.
  HttpExchange badShape = exchange(200, 0);
  badShape.fields = {{"apps", OrderedJson::parse(R"([{"aliases": [1]}])")}};
  const struct {
    const char* what;
    HttpExchange answer;
    bool logged;
  } cases[] = {
      {"code 401 in a 200 reply", exchange(200, 401), false},
      {"a real 401 without a code", exchange(401, std::nullopt), false},
      {"a real 401 with its code", exchange(401, 401), false},
      {"a real 500", exchange(500, std::nullopt), false},
      {"a 200 reply without a code", exchange(200, std::nullopt), false},
      {"a service code 20001", exchange(200, 20001), false},
      {"an unreadable reply", badShape, true},
      {"the connection failed", failed(2, "connection refused"), true},
      {"the request timed out", failed(1, "timed out"), true},
      {"the endpoints were unusable", failed(static_cast<int>(HttpFailureKind::invalidEndpoints), "no endpoints"),
       true},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so without this the line logged by one case would be counted in
    // the next.
    errors.clear();
    transport.answer = c.answer;
    auto got = fetch();
    // Failures must be reported too: the callback has to run, with no items, or a caller would
    // wait without end.
    ASSERT_TRUE(got) << c.what;
    EXPECT_FALSE(*got) << c.what;
    // Counts only the catalogue's own message, exactly once for a logged case, so other error
    // lines do not disturb the result.
    const auto lines = std::count(errors.begin(), errors.end(), std::string("[AppCatalog] load failed"));
    EXPECT_EQ(lines, c.logged ? 1 : 0) << c.what;
  }
}

}  // namespace
}  // namespace tavo::ui::skeins
