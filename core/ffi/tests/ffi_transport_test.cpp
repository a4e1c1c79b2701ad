// Runs the table's transport slots of libtavo_ffi.so against a local stand-in of the service API.
#include <gtest/gtest.h>

#include <thread>

#include "core/ffi/tests/fake_app.hpp"
#include "testing/core_service/api_server.hpp"

using namespace fake;

// The core runtime thread lives until the process ends, so OpenSSL's per-thread state
// (error queue, random generator) on it is still held at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

// The stand-in on its own thread; its test root is not one the library trusts.
struct Service {
    asio::io_context io;
    tavo::h2::TestPki pki = tavo::h2::make_test_pki({"localhost", "127.0.0.1"});
    std::unique_ptr<tavo::fixtures::ApiServer> server;
    std::thread thread;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

    Service() {
        server = std::make_unique<tavo::fixtures::ApiServer>(io.get_executor(), pki);
        thread = std::thread([this] { io.run(); });
    }
    ~Service() {
        asio::post(io, [this] { server->stop(); });
        work.reset();
        io.stop();
        thread.join();
    }
};

struct Headers {
    std::string platform = "linux", token = "tok-secret", agent = "tavo-test", device = "dev-1";
    SessionHeadersRecord rec{};
    const SessionHeadersRecord* get() {
        rec.platform = txt(platform);
        rec.user_token = txt(token);
        rec.user_agent = txt(agent);
        rec.device_id = txt(device);
        return &rec;
    }
};

class FfiTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(t(), nullptr) << dlerror();
        client = attach_callback(t(), &inbox);
        ASSERT_NE(client, 0u);
        TransportConfigRecord cfg{};
        ASSERT_EQ(t()->transport_init(client, &cfg), 1);
    }
    void TearDown() override { t()->transport_detach(client); }
    const TavoOpTable* t() { return lib.table(); }

    Library lib;
    Inbox inbox{lib.table()};
    uint64_t client = 0;
};

TEST_F(FfiTransport, RawRequestReachesTheServiceAndAnswersOneExchangeRecord) {
    Service service;
    Headers h;
    std::string name = "echo", path = "/api/echo", host = "127.0.0.1";
    HttpRequestRecord r{};
    r.client_kind = 0;
    r.method = 0;
    r.name = txt(name);
    r.path = txt(path);
    r.host = txt(host);
    r.port = service.server->port();
    r.connect_timeout_ms = 2000;
    r.retries = 0;
    r.retry_interval_ms = 0xFFFFFFFFu;
    r.request_timeout_ms = 2000;
    r.idempotent = 1;

    // Rejected records answer 0 and start nothing.
    EXPECT_EQ(t()->http_request(client, nullptr, h.get()), 0u);
    EXPECT_EQ(t()->http_request(client, &r, nullptr), 0u);
    HttpRequestRecord bad = r;
    bad.client_kind = 1;
    EXPECT_EQ(t()->http_request(client, &bad, h.get()), 0u);
    bad = r;
    bad.method = 2;
    EXPECT_EQ(t()->http_request(client, &bad, h.get()), 0u);

    uint64_t id = t()->http_request(client, &r, h.get());
    ASSERT_NE(id, 0u);
    Received got{};
    ASSERT_TRUE(inbox.wait_for(
        [id](const Received& x) {
            return x.kind == TAVO_KIND_EXCHANGE_REPLY && static_cast<ExchangeReplyRecord*>(x.record)->request_id == id;
        },
        &got, 30));
    auto* rec = static_cast<ExchangeReplyRecord*>(got.record);
    EXPECT_EQ(rec->origin, 0u);
    EXPECT_EQ(rec->client_kind, 0u);
    EXPECT_EQ(rec->method, 0u);
    EXPECT_EQ(str(rec->name), "echo");
    // The stand-in's certificate comes from a root the library does not trust: the exchange
    // reaches it and ends in a connection failure, never in a reply from an unchecked peer.
    EXPECT_GE(service.server->accepted(), 1u);
    EXPECT_EQ(rec->status, 0u);
    EXPECT_NE(rec->failure_kind, 0u);
    EXPECT_FALSE(str(rec->failure_message).empty());
    EXPECT_EQ(str(rec->failure_message).find("tok-secret"), std::string::npos);
    // Exactly one reply for the request; the inbox frees every record once.
    int replies = 0;
    for (auto& x : inbox.snapshot())
        if (x.kind == TAVO_KIND_EXCHANGE_REPLY && static_cast<ExchangeReplyRecord*>(x.record)->request_id == id)
            ++replies;
    EXPECT_EQ(replies, 1);
}

TEST_F(FfiTransport, EndpointSlotsNumberFromOneCounterAndAnswerEndpointLists) {
    Headers h;
    EXPECT_EQ(t()->select_endpoint(client, 1, nullptr), 0u);
    SwitchEndpointRecord bad{};
    bad.type = 3;
    EXPECT_EQ(t()->switch_endpoint(client, &bad, h.get()), 0u);

    uint64_t a = t()->select_endpoint(client, 0, h.get());
    uint64_t b = t()->select_endpoint(client, 0, h.get());
    ASSERT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    for (uint64_t id : {a, b}) {
        Received got{};
        ASSERT_TRUE(inbox.wait_for(
            [id](const Received& x) {
                return x.kind == TAVO_KIND_ENDPOINT_LIST && static_cast<EndpointListRecord*>(x.record)->request_id == id;
            },
            &got, 30))
            << id;
    }
}

}  // namespace
