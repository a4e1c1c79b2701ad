/*
 * Runs CoreHttpTransport against a fake operation table, so both directions of the core boundary
 * can be checked without a network. A submitted request reaches fakeRequest as a record whose
 * texts are copied into FakeCore. answer() then sends a reply record through the attached callback
 * on another thread, and the transport frees it and posts the rest of the work. The test runs the
 * posted closures itself, which stands for the UI loop, and only then does the waiting caller get
 * its exchange. The fake functions share state through the core pointer, so the fixture must set
 * it before any table entry is called.
 */
#include "ui/shell/core_transport.hpp"

#include <gtest/gtest.h>

namespace tavo::ui {
namespace {

// A stand-in of the core's table: records what App passes and lets the test answer.
struct FakeCore {
  // Kept so that answer() can later call back with the context the transport registered.
  AttachRecord attach{};
  std::vector<std::string> hosts;
  // Owned copies: the records hold only pointers and lengths, and the test reads these after
  // submit has returned.
  std::string name, path, body, query, header, token;
  HttpRequestRecord request{};
  int freed = 0, detached = 0;
  // Incremented before use, so the first accepted request gets 42 and the next 43.
  std::uint64_t nextId = 41;
};
// The table takes plain function pointers, which cannot capture the fixture, so the fakes find
// their state here.
FakeCore* core = nullptr;

// Goes by length and not by a terminator, so a binary body may contain zero bytes. A null pointer
// reads as empty text.
std::string s(const TavoText& t) { return t.ptr ? std::string(reinterpret_cast<const char*>(t.ptr), t.len) : ""; }

std::uint64_t fakeAttach(const AttachRecord* r) {
  core->attach = *r;
  // An arbitrary client handle; fakeInit accepts only this one, which shows that the transport
  // passes it on.
  return 7;
}
uint8_t fakeInit(std::uint64_t client, const TransportConfigRecord* c) {
  if (client != 7) return 0;
  for (std::uint64_t i = 0; i < c->host_count; ++i) core->hosts.push_back(s(c->hosts[i]));
  return 1;
}
void fakeDetach(std::uint64_t) { ++core->detached; }
std::uint64_t fakeRequest(std::uint64_t, const HttpRequestRecord* r, const SessionHeadersRecord* h) {
  core->request = *r;
  core->name = s(r->name);
  core->path = s(r->path);
  core->body = s(r->body);
  const auto* q = static_cast<const StringPairRecord*>(r->query_pairs.ptr);
  for (std::uint64_t i = 0; i < r->query_pairs.count; ++i) core->query += s(q[i].name) + "=" + s(q[i].value) + ";";
  const auto* hd = static_cast<const StringPairRecord*>(r->header_pairs.ptr);
  for (std::uint64_t i = 0; i < r->header_pairs.count; ++i) core->header += s(hd[i].name) + "=" + s(hd[i].value) + ";";
  core->token = s(h->user_token);
  // Zero means refused. Client kind 1 takes that path without using up an id.
  return r->client_kind == 1 ? 0 : ++core->nextId;
}
void fakeFree(void* r) {
  ++core->freed;
  // Must match the new in answer(): deleting through void* would be undefined. Only the record is
  // released, since its texts are borrowed.
  delete static_cast<ExchangeReplyRecord*>(r);
}

// Borrows the bytes, so the string must outlive the record that holds the result.
TavoText t(const std::string& v) { return {reinterpret_cast<const uint8_t*>(v.data()), v.size()}; }

struct CoreTransportTest : ::testing::Test {
  FakeCore fake;
  TavoOpTable table{};
  std::vector<std::function<void()>> posted;
  void SetUp() override {
    core = &fake;
    table.tavo_attach = &fakeAttach;
    table.transport_init = &fakeInit;
    table.transport_detach = &fakeDetach;
    table.http_request = &fakeRequest;
    table.free_kind0 = &fakeFree;
  }
  void TearDown() override { core = nullptr; }
  // Queues the work instead of running it, so a test can look at the state between the core
  // callback and the UI step.
  CoreHttpTransport::Post post() {
    return [this](std::function<void()> f) {
      posted.push_back(std::move(f));
      return true;
    };
  }
  // Delivers an exchange the way the core does: on its own thread, through the callback.
  void answer(std::uint64_t id, std::uint32_t origin, const std::vector<std::uint8_t>& fields) {
    // Static because the reply record only points at these bytes.
    static const std::string msg = "ok", timings = "t=1", hname = "x-request-id", hval = "r9";
    static StringPairRecord header{t(hname), t(hval)};
    auto* r = new ExchangeReplyRecord{};
    r->request_id = id;
    r->origin = origin;
    r->status = 200;
    r->envelope_present = 1;
    r->envelope_code = 0;
    r->envelope_message = t(msg);
    r->envelope_data = {fields.empty() ? nullptr : fields.data(), fields.size()};
    r->timings = t(timings);
    r->headers = {&header, 1};
    // Joining at once keeps the test free of locks: whatever the callback posted is visible when
    // answer() returns.
    std::thread([&] { fake.attach.callback(fake.attach.callback_context, TAVO_KIND_EXCHANGE_REPLY, r); }).join();
  }
};

TEST_F(CoreTransportTest, RequestRecordAndExchangeRoundTrip) {
  {
    CoreHttpTransport tr(&table, post());
    EXPECT_FALSE(tr.ready());
    ASSERT_TRUE(tr.start({"a.example", "b.example"}));
    EXPECT_EQ(fake.hosts, (std::vector<std::string>{"a.example", "b.example"}));
    tr.setClientInfo([] {
      ClientInfo i;
      i.userToken = "tk";
      return i;
    });
    ApiRequest r;
    r.name = "getAppConfig";
    r.path = "/api/app/config";
    r.method = "post";
    // The null value must be left out of the query, and b stays before a because insertion order
    // is kept.
    r.queryParams = OrderedJson{{"b", 2}, {"skip", nullptr}, {"a", "x"}};
    r.body = OrderedJson{{"k", 1}};
    r.headers = {{"h", "v"}};
    r.attemptLimit = 0;
    r.requestTimeout = Millis(30000);
    std::vector<HttpExchange> got;
    ASSERT_TRUE(tr.submit(0, r, [&](HttpExchange e) { got.push_back(std::move(e)); }));
    EXPECT_EQ(tr.lastRequestId(), 42);
    EXPECT_EQ(fake.name, "getAppConfig");
    EXPECT_EQ(fake.request.method, 1u);
    EXPECT_EQ(fake.query, "b=2;a=x;");
    EXPECT_EQ(fake.header, "h=v;");
    EXPECT_EQ(fake.token, "tk");
    // MessagePack for {"k": 1}: 0x81 is a map of one entry, 0xa1 a one-byte string, 0x01 the
    // number.
    EXPECT_EQ(fake.body, std::string("\x81\xa1k\x01"));
    EXPECT_EQ(fake.request.retries, 0);
    // No connect timeout was set, and all bits set is the mark for that.
    EXPECT_EQ(fake.request.connect_timeout_ms, 0xFFFFFFFFu);
    EXPECT_EQ(fake.request.request_timeout_ms, 30000u);
    EXPECT_FALSE(tr.submit(1, r, nullptr));  // refused by the core

    const auto fields = OrderedJson::to_msgpack(OrderedJson{{"usable", true}});
    answer(99, 0, fields);   // nobody waits: dropped
    answer(42, 2, fields);   // the core's own exchange: not waited for
    answer(42, 0, fields);
    EXPECT_EQ(fake.freed, 3);  // freed on the core thread, before the UI acts
    EXPECT_TRUE(got.empty());
    for (auto& f : posted) f();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 42);
    EXPECT_EQ(got[0].message, "ok");
    EXPECT_EQ(got[0].fields, (OrderedJson{{"usable", true}}));
    EXPECT_EQ(got[0].headers.at("x-request-id"), "r9");
    EXPECT_EQ(got[0].timings, "t=1");
    EXPECT_EQ(tr.pendingCount(), 0u);
    // Drops the closures that already ran, so the last loop runs only what the reply to 43 posted.
    posted.clear();
    ASSERT_TRUE(tr.submit(0, r, [&](HttpExchange e) { got.push_back(std::move(e)); }));
    answer(43, 0, fields);
  }
  EXPECT_EQ(fake.detached, 1);
  // The vector got ended with the same scope, so a late delivery would write into a destroyed
  // object.
  for (auto& f : posted) f();  // the transport is gone: nothing runs
  EXPECT_EQ(fake.freed, 4);
}

TEST(CoreTransport, FieldDecodingAndTimeouts) {
  // Whatever is not a complete map with text keys gives an empty object instead of an error; the
  // broken bytes announce a one-letter key and then stop.
  EXPECT_EQ(decodeExchangeFields(nullptr, 0), OrderedJson::object());
  const auto list = OrderedJson::to_msgpack(OrderedJson{1, 2});
  EXPECT_EQ(decodeExchangeFields(list.data(), list.size()), OrderedJson::object());
  const std::uint8_t broken[] = {0x81, 0xa1};
  EXPECT_EQ(decodeExchangeFields(broken, sizeof broken), OrderedJson::object());
  const std::uint8_t intKey[] = {0x81, 0x01, 0x02};  // {1: 2}
  EXPECT_EQ(decodeExchangeFields(intKey, sizeof intKey), OrderedJson::object());
  EXPECT_EQ(toTimeoutMillis(std::nullopt), 0xFFFFFFFFu);
  EXPECT_EQ(toTimeoutMillis(Millis(-5)), 0u);
  // The largest value is taken by the "no timeout" mark, so a real timeout of that size is lowered
  // by one. Negative ones become 0.
  EXPECT_EQ(toTimeoutMillis(Millis(0xFFFFFFFFLL)), 0xFFFFFFFEu);
  EXPECT_EQ(toTimeoutMillis(Millis(1500)), 1500u);
}

}  // namespace
}  // namespace tavo::ui
