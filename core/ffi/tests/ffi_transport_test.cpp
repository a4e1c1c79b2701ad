// Runs the table's transport slots and the domain's service calls of the library's test
// build against a local stand-in of the service API.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/ffi/tests/fake_app.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "testing/core_service/api_server.hpp"

using namespace fake;

// The core runtime thread lives until the process ends, so OpenSSL's per-thread state
// (error queue, random generator) on it is still held at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

std::string temp_file(const std::string& content) {
    char name[] = "/tmp/tavo-ffi-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return {};
    (void)!write(fd, content.data(), content.size());
    close(fd);
    return name;
}

// The longest text, binary, array or map the test build's request encoder writes.
constexpr size_t kBodyLimit = 65536;

// Set before the library is first loaded: the root that its test build trusts (a file named
// by TAVO_FFI_TEST_ROOT), a transport configuration file with a value it must refuse, and a
// lowered encoder limit (TAVO_FFI_TEST_BODY_LIMIT) no other request here comes near.
struct LoadEnvironment {
    tavo::h2::TestPki pki = tavo::h2::make_test_pki({"localhost", "127.0.0.1"});
    std::string root_path = temp_file(pki.root_pem);
    std::string config_path = temp_file(R"({"core":{"reality_short_id":"not hex"}})");
    LoadEnvironment() {
        setenv("TAVO_FFI_TEST_ROOT", root_path.c_str(), 1);
        setenv("TAVO_CORE_CONFIG", config_path.c_str(), 1);
        setenv("TAVO_FFI_TEST_BODY_LIMIT", std::to_string(kBodyLimit).c_str(), 1);
    }
    ~LoadEnvironment() {
        if (!root_path.empty()) unlink(root_path.c_str());
        if (!config_path.empty()) unlink(config_path.c_str());
    }
};
const LoadEnvironment g_root;

// Set once a test of this process applied a transport configuration.
bool g_configured = false;

// The stand-in on its own thread.
struct Service {
    asio::io_context io;
    std::unique_ptr<tavo::fixtures::ApiServer> server;
    std::thread thread;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);

    explicit Service(const tavo::h2::TestPki& pki = g_root.pki) {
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
        g_configured = true;
    }
    void TearDown() override { t()->transport_detach(client); }
    const TavoOpTable* t() { return lib.table(); }
    // A signed-in user on the domain side and the transport pointed at the service.
    void sign_in(PrefHolder& prefs, Service& service) {
        InputsHolder in;
        in.token = "tok-secret";
        in.email = "user@example.com";
        in.user_id = 7;
        VpnInitRecord* init = vpn_init(t(), client, prefs, in);
        ASSERT_NE(init, nullptr);
        t()->free_init_record(init);
        std::string base = service.server->base_url();
        TransportConfigRecord cfg{};
        cfg.custom_base_url = txt(base);
        ASSERT_EQ(t()->transport_init(client, &cfg), 1);
    }

    Library lib;
    Inbox inbox{lib.table()};
    uint64_t client = 0;
};

struct RawRequest {
    std::string name = "echo", path = "/api/echo", host = "127.0.0.1";
    HttpRequestRecord r{};
    explicit RawRequest(uint16_t port) {
        r.client_kind = 0;
        r.method = 0;
        r.name = txt(name);
        r.path = txt(path);
        r.host = txt(host);
        r.port = port;
        // Generous limits: the handshakes run under sanitizers on a loaded machine.
        r.connect_timeout_ms = 20000;
        r.retries = 0;
        r.retry_interval_ms = 0xFFFFFFFFu;
        r.request_timeout_ms = 20000;
        r.idempotent = 1;
    }
};

ExchangeReplyRecord* wait_exchange(Inbox& inbox, uint64_t id) {
    Received got{};
    if (!inbox.wait_for(
            [id](const Received& x) {
                return x.kind == TAVO_KIND_EXCHANGE_REPLY && static_cast<ExchangeReplyRecord*>(x.record)->request_id == id;
            },
            &got, 30))
        return nullptr;
    return static_cast<ExchangeReplyRecord*>(got.record);
}

int count_exchanges(Inbox& inbox, uint64_t id) {
    int replies = 0;
    for (auto& x : inbox.snapshot())
        if (x.kind == TAVO_KIND_EXCHANGE_REPLY && static_cast<ExchangeReplyRecord*>(x.record)->request_id == id)
            ++replies;
    return replies;
}

std::string header(const ExchangeReplyRecord* rec, const std::string& name) {
    const auto* p = static_cast<const StringPairRecord*>(rec->headers.ptr);
    for (uint64_t i = 0; i < rec->headers.count; ++i)
        if (str(p[i].name) == name) return str(p[i].value);
    return {};
}

TEST_F(FfiTransport, RawRequestReachesTheServiceAndAnswersOneExchangeRecord) {
    Service service;
    Headers h;
    RawRequest raw(service.server->port());
    HttpRequestRecord& r = raw.r;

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
    ExchangeReplyRecord* rec = wait_exchange(inbox, id);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->origin, 0u);
    EXPECT_EQ(rec->client_kind, 0u);
    EXPECT_EQ(rec->method, 0u);
    EXPECT_EQ(str(rec->name), "echo");
    EXPECT_EQ(rec->status, 200u);
    EXPECT_EQ(rec->failure_kind, 0u);
    EXPECT_EQ(header(rec, ":status"), "200");
    EXPECT_EQ(str(rec->api_host), "127.0.0.1");
    ASSERT_EQ(service.server->count("/api/echo"), 1u);
    // The session headers reached the service; the token never shows in the record's texts.
    bool token_seen = false;
    auto log = service.server->requests();
    for (auto& [k, v] : log.back().headers) token_seen |= v == "tok-secret";
    EXPECT_TRUE(token_seen);
    EXPECT_EQ(str(rec->timings).find("tok-secret"), std::string::npos);
    EXPECT_EQ(count_exchanges(inbox, id), 1);
}

// Stored base URLs are scheme and authority only; any other text, and a stored endpoint the
// core would not have written (type https), is ignored. A request without a host of its own
// then has no address at all (no host list), or goes to the first listed host, which refuses.
TEST_F(FfiTransport, StoredBaseUrlsAndEndpointsAreTakenOnlyInTheirOwnForm) {
    Service service;
    const std::string base = service.server->base_url();
    const std::string authority = base.substr(base.find("://") + 3);
    const std::string https_endpoint = R"(v1:{"type":"https","base_url":")" + base + R"("})";
    const std::string refusing = "127.0.0.1:9";
    struct Case {
        std::string custom, resolved, endpoint;
        bool listed;            // the host list holds one host that refuses connections
        uint32_t failure_kind;  // 0: the request reaches the service
    };
    const Case cases[] = {
        {base, "", "", false, 0},
        {base + "?from=store", "", "", false, 0},
        {base + "/", "", "", false, 3},
        {base + "/x", "", "", false, 3},
        {authority, "", "", false, 3},
        {"ftp://" + authority, "", "", false, 3},
        {"", base, "", true, 0},
        {"", base + "/api", "", true, 2},
        {"", "", https_endpoint, true, 2},
    };
    Headers h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.custom + " | " + c.resolved + " | " + c.endpoint);
        TavoText hosts[] = {txt(refusing)};
        TransportConfigRecord cfg{};
        if (c.listed) {
            cfg.hosts = hosts;
            cfg.host_count = 1;
        }
        cfg.custom_base_url = txt(c.custom);
        cfg.resolved_base_url = txt(c.resolved);
        cfg.resolved_endpoint = txt(c.endpoint);
        ASSERT_EQ(t()->transport_init(client, &cfg), 1);
        RawRequest raw(0);
        raw.host.clear();
        raw.r.host = txt(raw.host);
        const size_t before = service.server->count("/api/echo");
        uint64_t id = t()->http_request(client, &raw.r, h.get());
        ASSERT_NE(id, 0u);
        ExchangeReplyRecord* rec = wait_exchange(inbox, id);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->failure_kind, c.failure_kind) << str(rec->failure_message);
        if (c.failure_kind == 0) {
            EXPECT_EQ(rec->status, 200u);
            EXPECT_EQ(service.server->count("/api/echo"), before + 1);
        } else {
            EXPECT_EQ(rec->status, 0u);
            EXPECT_EQ(service.server->count("/api/echo"), before);
        }
        if (c.failure_kind == 3) {
            EXPECT_EQ(str(rec->failure_message), "HttpRequest.host is required when no defaultHost is set");
        }
    }
}

// A network notice empties the service connections of the old network, once per network: the
// same network text again keeps the connection a request opened meanwhile.
TEST_F(FfiTransport, ANetworkNoticeEmptiesTheServiceConnectionsOncePerNetwork) {
    Service service;
    Headers h;
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), client, prefs, in));
    auto request = [&] {
        RawRequest raw(service.server->port());
        uint64_t id = t()->http_request(client, &raw.r, h.get());
        ASSERT_NE(id, 0u);
        ExchangeReplyRecord* rec = wait_exchange(inbox, id);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->status, 200u);
    };
    auto notify = [&](const std::string& network) {
        t()->host_notify(client, 4, reinterpret_cast<const uint8_t*>(network.data()), network.size());
    };
    const std::string prefix = "[ConnectionPool] Clearing all connections in the pool: {client: Business, closed: ";
    auto clearings = [&] {
        std::vector<std::string> out;
        for (auto& x : inbox.snapshot()) {
            if (x.kind != TAVO_KIND_LOG) continue;
            std::string text = str(static_cast<LogRecord*>(x.record)->text);
            if (text.rfind(prefix, 0) == 0) out.push_back(text.substr(prefix.size()));
        }
        return out;
    };
    auto wait_clearings = [&](size_t n) {
        for (int i = 0; i < 600 && clearings().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return clearings().size() >= n;
    };
    request();
    notify("wifi:home");
    ASSERT_TRUE(wait_clearings(1));
    notify("wifi:home");  // the same network: nothing to empty
    request();
    notify("wifi:office");
    ASSERT_TRUE(wait_clearings(2));
    EXPECT_EQ(clearings(), (std::vector<std::string>{"1}", "1}"}));
}

// Probes through the library: each session answers its client with one probe reply naming the
// stages it passed and the one it failed in.
TEST_F(FfiTransport, ProbeSessionsAnswerTheirStagesThroughTheLibrary) {
    Service service;
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    const std::string node = "127.0.0.1:" + std::to_string(service.server->port());
    const std::string uuid(16, '\x01');
    struct Case {
        uint32_t kind;
        std::string endpoint, user_id;
        std::string error_prefix;     // empty: any failure after the TCP connect
        std::vector<std::string> stages;
    };
    const std::vector<Case> cases = {
        {1, refused, uuid, "connection failed: ", {"tcp_connect"}},
        {1, node, "short", "invalid vless uuid length 5", {}},
        {0, "no port", "", "no port is not a valid endpoint", {}},
        {0, node, "", "", {"tcp_connect"}},  // the stand-in is no proxy node: it fails later
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        ProbeRequestRecord req{};
        req.kind = c.kind;
        req.endpoint = txt(c.endpoint);
        req.user_id = txt(c.user_id);
        uint64_t session = t()->probe_start(client, &req);
        ASSERT_NE(session, 0u);
        Received got{};
        ASSERT_TRUE(inbox.wait_for(
            [session](const Received& x) {
                return x.kind == TAVO_KIND_PROBE_REPLY && static_cast<ProbeReplyRecord*>(x.record)->session_id == session;
            },
            &got, 30));
        auto* reply = static_cast<ProbeReplyRecord*>(got.record);
        EXPECT_EQ(reply->outcome, 1u);
        const std::string error = str(reply->error);
        if (!c.error_prefix.empty()) {
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        }
        EXPECT_FALSE(error.empty());
        std::vector<std::string> stages;
        const auto* steps = static_cast<const ProbeStepRecord*>(reply->steps.ptr);
        for (uint64_t i = 0; i < reply->steps.count; ++i) stages.push_back(str(steps[i].stage));
        if (c.error_prefix.empty()) {
            ASSERT_FALSE(stages.empty());
            EXPECT_EQ(stages.front(), "tcp_connect");
            EXPECT_NE(str(reply->last_stage), "tcp_connect");
        } else {
            EXPECT_EQ(stages, c.stages);
        }
    }
    ProbeRequestRecord bad{};
    bad.kind = 3;
    EXPECT_EQ(t()->probe_start(client, &bad), 0u);
}

TEST_F(FfiTransport, AServiceWithAnUntrustedRootIsNeverAnswered) {
    // Another root than the one the library was told to trust.
    Service service(tavo::h2::make_test_pki({"localhost", "127.0.0.1"}));
    Headers h;
    RawRequest raw(service.server->port());
    uint64_t id = t()->http_request(client, &raw.r, h.get());
    ASSERT_NE(id, 0u);
    ExchangeReplyRecord* rec = wait_exchange(inbox, id);
    ASSERT_NE(rec, nullptr);
    // The exchange reaches it and ends in a connection failure, never in a reply from an
    // unchecked peer.
    EXPECT_GE(service.server->accepted(), 1u);
    EXPECT_EQ(rec->status, 0u);
    EXPECT_NE(rec->failure_kind, 0u);
    EXPECT_FALSE(str(rec->failure_message).empty());
    EXPECT_EQ(str(rec->failure_message).find("tok-secret"), std::string::npos);
    EXPECT_EQ(service.server->count("/api/echo"), 0u);
    EXPECT_EQ(count_exchanges(inbox, id), 1);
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

// Slot 11: the chosen endpoint goes to the front of the ranked list and becomes the one in
// use; an endpoint the list does not hold, or one that cannot be addressed, switches nothing.
TEST_F(FfiTransport, ManualEndpointSwitchPutsTheChoiceFirst) {
    Service first, second;
    const std::string a = first.server->base_url(), b = second.server->base_url();
    first.server->set_endpoints(
        tavo::fixtures::endpoints_body({{"https", a}, {"https", b}, {"https", a}}));  // a listed twice
    std::string host = "127.0.0.1:" + std::to_string(first.server->port());
    TavoText hosts[] = {txt(host)};
    TransportConfigRecord cfg{};
    cfg.hosts = hosts;
    cfg.host_count = 1;
    cfg.ignore_storage_host = 1;
    ASSERT_EQ(t()->transport_init(client, &cfg), 1);
    Headers h;
    auto switch_to = [&](int32_t type, const std::string& base, uint16_t port) {
        SwitchEndpointRecord e{};
        e.type = type;
        e.base_url = txt(base);
        e.ip = txt(base);
        e.port = port;
        uint64_t id = t()->switch_endpoint(client, &e, h.get());
        EXPECT_NE(id, 0u);
        Received got{};
        EXPECT_TRUE(inbox.wait_for(
            [id](const Received& x) {
                return x.kind == TAVO_KIND_ENDPOINT_LIST && static_cast<EndpointListRecord*>(x.record)->request_id == id;
            },
            &got, 30));
        std::vector<std::pair<std::string, bool>> list;  // base URL, in use
        auto* rec = static_cast<EndpointListRecord*>(got.record);
        if (rec == nullptr) return std::make_pair(false, list);
        const auto* entries = static_cast<const EndpointEntryRecord*>(rec->entries.ptr);
        for (uint64_t i = 0; i < rec->entries.count; ++i) list.emplace_back(str(entries[i].base_url), entries[i].current != 0);
        return std::make_pair(rec->success != 0, list);
    };
    // Each endpoint once, the chosen one first and the only one in use.
    auto chosen_first = [&](const std::vector<std::pair<std::string, bool>>& l) {
        std::set<std::string> seen;
        int in_use = 0;
        for (auto& [url, current] : l) {
            EXPECT_TRUE(seen.insert(url).second) << url;
            in_use += current;
        }
        return !l.empty() && l[0] == std::make_pair(b, true) && in_use == 1;
    };
    // No list yet: the selection runs first, then b is put first and used.
    auto [switched, list] = switch_to(0, b, 0);
    EXPECT_TRUE(switched);
    EXPECT_TRUE(chosen_first(list));
    EXPECT_TRUE(inbox.wait_for(
        [](const Received& x) {
            return x.kind == TAVO_KIND_LOG &&
                   str(static_cast<LogRecord*>(x.record)->text).rfind("[EndpointSelector] Switched endpoint (manual_select)", 0) == 0;
        },
        nullptr, 10));
    // The one in use again: still a switch.
    std::tie(switched, list) = switch_to(0, b, 0);
    EXPECT_TRUE(switched);
    // Not in the list, or an addressed endpoint without a port: nothing changes.
    std::tie(switched, list) = switch_to(0, "https://127.0.0.1:2", 0);
    EXPECT_FALSE(switched);
    EXPECT_TRUE(chosen_first(list));
    std::tie(switched, list) = switch_to(1, "127.0.0.1", 0);
    EXPECT_FALSE(switched);
    EXPECT_TRUE(chosen_first(list));
    // A base address the configuration pins: no list at all, and nothing switches.
    cfg.custom_base_url = txt(a);
    ASSERT_EQ(t()->transport_init(client, &cfg), 1);
    std::tie(switched, list) = switch_to(0, b, 0);
    EXPECT_FALSE(switched);
    EXPECT_TRUE(list.empty());
}

// Domain service calls: held until a transport configuration is in force, then sent with
// the session headers through the core transport, mirrored to the client and ended with
// one command result.
const tavo::h2::ServerRequest* find_request(const std::vector<tavo::h2::ServerRequest>& log, const std::string& path) {
    for (auto& r : log)
        if (r.path == path) return &r;
    return nullptr;
}

std::string request_header(const tavo::h2::ServerRequest& r, const std::string& name) {
    for (auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

tavo::h2::ServerResponse envelope_response(int code, const std::string& msg) {
    tavo::h2::ServerResponse resp;
    resp.status = 200;
    resp.headers = {{"content-type", "application/msgpack"}};
    resp.body = tavo::fixtures::envelope(code, msg);
    return resp;
}

CommandResultRecord* as_result(const Received& r, uint64_t id) {
    if (r.kind != TAVO_KIND_COMMAND_RESULT) return nullptr;
    auto* rec = static_cast<CommandResultRecord*>(r.record);
    return rec->request_id == id ? rec : nullptr;
}

// Answers the host calls that arrived so far ("userAgent" with a text, others unavailable)
// and reports whether the command result of `id` has arrived.
bool pump(const TavoOpTable* t, Inbox& inbox, std::set<uint64_t>& answered, uint64_t id, int* ua_calls) {
    bool done = false;
    for (auto& r : inbox.snapshot()) {
        if (as_result(r, id) != nullptr) done = true;
        if (r.kind != TAVO_KIND_HOST_CALL) continue;
        auto* hc = static_cast<HostCallRecord*>(r.record);
        if (!answered.insert(hc->call_id).second) continue;
        if (call_method(hc) == "userAgent") {
            ++*ua_calls;
            std::string ua = ok_string("tavo-ua/1");
            HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(ua.data()), ua.size()};
            t->host_reply(inbox.client, hc->call_id, &hr);
        } else {
            HostReplyRecord hr{2, 0, nullptr, 0};
            t->host_reply(inbox.client, hc->call_id, &hr);
        }
    }
    return done;
}

CommandResultRecord* wait_result(const TavoOpTable* t, Inbox& inbox, std::set<uint64_t>& answered, uint64_t id,
                                 int* ua_calls) {
    for (int i = 0; i < 600; ++i) {
        if (pump(t, inbox, answered, id, ua_calls)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& r : inbox.snapshot())
        if (auto* rec = as_result(r, id)) return rec;
    return nullptr;
}

TEST(FfiDomainCalls, HeldUntilConfiguredThenSentThroughTheTransport) {
    if (g_configured) GTEST_SKIP() << "needs a process whose transport has not been configured yet";
    Library lib;
    const TavoOpTable* t = lib.table();
    ASSERT_NE(t, nullptr) << dlerror();
    Inbox inbox(t);
    uint64_t client = attach_callback(t, &inbox);
    ASSERT_NE(client, 0u);
    PrefHolder prefs;
    InputsHolder in;
    in.token = "tok-secret";
    in.email = "user@example.com";
    in.user_id = 7;
    VpnInitRecord* init = vpn_init(t, client, prefs, in);
    ASSERT_NE(init, nullptr);
    t->free_init_record(init);

    Service service;
    service.server->set_route("/api/proxy/app/delete", envelope_response(0, "   "));
    service.server->set_route("/api/proxy/app/block", envelope_response(4001, "not yours"));
    service.server->set_route("/api/proxy/app/clear", envelope_response(0, ""));
    std::string app = "app.one";
    std::set<uint64_t> answered;
    int ua_calls = 0;

    uint64_t id = t->remove_app(client, reinterpret_cast<const uint8_t*>(app.data()), app.size(), 0);
    ASSERT_NE(id, 0u);
    // Held, not dropped: nothing reaches the service while no configuration is in force.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(pump(t, inbox, answered, id, &ua_calls));
    EXPECT_EQ(service.server->requests().size(), 0u);

    std::string base = service.server->base_url();
    TransportConfigRecord cfg{};
    cfg.custom_base_url = txt(base);
    ASSERT_EQ(t->transport_init(client, &cfg), 1);
    g_configured = true;

    CommandResultRecord* done = wait_result(t, inbox, answered, id, &ua_calls);
    ASSERT_NE(done, nullptr);
    // The refused configuration file was reported once the transport started.
    EXPECT_TRUE(inbox.wait_for(
        [](const Received& x) {
            return x.kind == TAVO_KIND_LOG &&
                   str(static_cast<LogRecord*>(x.record)->text) ==
                       "[Transport] configuration ignored: " + g_root.config_path +
                           ": reality_short_id is not 16 hexadecimal digits";
        },
        nullptr, 5));
    EXPECT_EQ(done->outcome, 0u);
    EXPECT_EQ(done->code, 0);
    EXPECT_EQ(str(done->text2), "");  // a blank service message counts as none
    EXPECT_EQ(ua_calls, 1);
    auto log = service.server->requests();
    const auto* del = find_request(log, "/api/proxy/app/delete");
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->method, "POST");
    const std::vector<uint8_t> body = {0x81, 0xa3, 'a', 'p', 'p', 0xa7, 'a', 'p', 'p', '.', 'o', 'n', 'e'};
    EXPECT_EQ(del->body, body);
    EXPECT_EQ(request_header(*del, "x-user-token"), "tok-secret");
    EXPECT_EQ(request_header(*del, "user-agent"), "tavo-ua/1");
    EXPECT_EQ(request_header(*del, "x-device-id"), "dev-1");
    // The exchange reply went to the client as well, numbered by the transport's counter.
    Received mirrored{};
    ASSERT_TRUE(inbox.wait_for(
        [](const Received& x) {
            return x.kind == TAVO_KIND_EXCHANGE_REPLY && str(static_cast<ExchangeReplyRecord*>(x.record)->name) == "deleteApp";
        },
        &mirrored, 5));
    auto* ex = static_cast<ExchangeReplyRecord*>(mirrored.record);
    EXPECT_EQ(ex->origin, 4u);
    EXPECT_EQ(ex->status, 200u);
    EXPECT_NE(ex->request_id, 0u);

    // A service refusal fails the command with its message and code; the agent stays cached.
    uint64_t id2 = t->remove_app(client, reinterpret_cast<const uint8_t*>(app.data()), app.size(), 1);
    ASSERT_NE(id2, 0u);
    CommandResultRecord* refused = wait_result(t, inbox, answered, id2, &ua_calls);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->outcome, 6u);
    EXPECT_EQ(refused->code, 4001);
    EXPECT_EQ(str(refused->text2), "not yours");
    EXPECT_EQ(str(refused->text3), "");
    EXPECT_EQ(ua_calls, 1);

    // An operation without fields sends no body at all.
    uint64_t id3 = t->clear_apps(client, 0);
    ASSERT_NE(id3, 0u);
    CommandResultRecord* cleared = wait_result(t, inbox, answered, id3, &ua_calls);
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(cleared->outcome, 0u);
    log = service.server->requests();
    const auto* clear = find_request(log, "/api/proxy/app/clear");
    ASSERT_NE(clear, nullptr);
    EXPECT_TRUE(clear->body.empty());

    // An HTTP error without an envelope: no code, and the generic retry key.
    tavo::h2::ServerResponse bad_gateway;
    bad_gateway.status = 502;
    service.server->set_route("/api/proxy/app/unblock", bad_gateway);
    uint64_t id4 = t->unblock_app(client, reinterpret_cast<const uint8_t*>(app.data()), app.size());
    CommandResultRecord* failed = wait_result(t, inbox, answered, id4, &ua_calls);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->outcome, 6u);
    EXPECT_EQ(failed->code, -1);
    EXPECT_EQ(str(failed->text2), "");
    EXPECT_EQ(str(failed->text3), "network_unstable_retry");
    t->transport_detach(client);
}

TEST_F(FfiTransport, EndpointParsingAnswersTheEntriesWithTheirHostTexts) {
    // Format 1: one entry as text; format 0: a MessagePack list.
    std::string text = R"({"type":"no_dns","ip":"192.0.2.1","port":443,"domain":"api.example"})";
    EndpointListRecord* one =
        t()->parse_endpoints(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->request_id, 0u);
    EXPECT_EQ(one->success, 1u);
    ASSERT_EQ(one->entries.count, 1u);
    const auto* e = static_cast<const EndpointEntryRecord*>(one->entries.ptr);
    EXPECT_EQ(e[0].type, 2u);
    EXPECT_EQ(str(e[0].ip), "192.0.2.1");
    EXPECT_EQ(e[0].port, 443u);
    EXPECT_EQ(str(e[0].domain), "api.example");
    EXPECT_EQ(e[0].current, 0u);
    EXPECT_EQ(str(e[0].host_text), R"({"type":"no_dns","ip":"192.0.2.1","port":443,"domain":"api.example"})");
    t()->free_kind3(one);

    // ["https://a.example", 5] : the second element is skipped, the list still succeeds.
    const std::vector<uint8_t> list = {0x92, 0xb1, 'h', 't', 't', 'p', 's', ':', '/', '/', 'a', '.',
                                       'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x05};
    EndpointListRecord* two = t()->parse_endpoints(0, list.data(), list.size());
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->success, 1u);
    ASSERT_EQ(two->entries.count, 1u);
    e = static_cast<const EndpointEntryRecord*>(two->entries.ptr);
    EXPECT_EQ(e[0].type, 0u);
    EXPECT_EQ(str(e[0].base_url), "https://a.example");
    EXPECT_EQ(str(e[0].host_text), "https://a.example");
    t()->free_kind3(two);

    EndpointListRecord* bad = t()->parse_endpoints(7, list.data(), list.size());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->success, 0u);
    EXPECT_EQ(bad->entries.count, 0u);
    t()->free_kind3(bad);
}

// Runs `fn` on a thread whose stack is as small as the core runtime's (2 MiB).
void on_small_stack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2u << 20);
    pthread_t th;
    auto* task = new std::function<void()>(fn);
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void* p) -> void* {
                      auto* f = static_cast<std::function<void()>*>(p);
                      (*f)();
                      delete f;
                      return nullptr;
                  },
                  task),
              0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

TEST_F(FfiTransport, DeeplyNestedEndpointTextIsRefusedWithoutExhaustingTheStack) {
    // An entry whose extra member nests `depth` objects (the entry itself is one more level).
    auto entry = [](int depth) {
        std::string s = R"({"type":"no_dns","ip":"192.0.2.1","port":443,"domain":"api.example","x":)";
        for (int i = 0; i < depth; ++i) s += R"({"a":)";
        s += "1";
        s += std::string(depth, '}');
        return s + "}";
    };
    // Within the bound the text reads as a "no_dns" entry (type 2); beyond it the text is not
    // read as JSON at all and stands as a base address (type 0).
    struct Case {
        int depth;
        uint32_t type;
    } cases[] = {{255, 2}, {256, 0}, {20000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        std::string text = entry(c.depth);
        uint32_t type = 99;
        on_small_stack([&] {
            EndpointListRecord* r = t()->parse_endpoints(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            if (r == nullptr) return;
            if (r->entries.count == 1) type = static_cast<const EndpointEntryRecord*>(r->entries.ptr)[0].type;
            t()->free_kind3(r);
        });
        EXPECT_EQ(type, c.type);
    }
}

}  // namespace

// The generic call through the library: every way a call can end, as the command result
// App sees, and the reply records read from the service's flat envelope.
namespace {

tavo::h2::ServerResponse record_response(int code, const std::string& msg,
                                         const std::function<void(tavo::msgpack::Writer&)>& pairs, uint32_t count) {
    tavo::msgpack::Writer w;
    pairs(w);
    tavo::h2::ServerResponse resp;
    resp.status = 200;
    resp.headers = {{"content-type", "application/msgpack"}};
    resp.body = tavo::fixtures::record_envelope(code, msg, w.take(), count);
    return resp;
}

// A support list of one application, "Browser", with no selection of its own.
tavo::h2::ServerResponse browser_support_list() {
    return record_response(0, "", [](tavo::msgpack::Writer& w) {
        w.str("app");
        w.array_header(1);
        w.map_header(1);
        w.str("name");
        w.str("Browser");
    }, 1);
}

std::vector<std::pair<std::string, uint64_t>> items_of(const CommandResultRecord* r) {
    std::vector<std::pair<std::string, uint64_t>> out;
    const auto* p = static_cast<const CommandValueRecord*>(r->values.ptr);
    for (uint64_t i = 0; i < r->values.count; ++i) out.emplace_back(str(p[i].name), p[i].value);
    return out;
}

}  // namespace

TEST_F(FfiTransport, ApiCallOutcomesReachTheCommandResult) {
    PrefHolder prefs;
    Service service;
    sign_in(prefs, service);
    TransportConfigRecord cfg{};

    tavo::h2::ServerResponse bad_gateway;
    bad_gateway.status = 502;
    service.server->set_route("/api/proxy/app/add", bad_gateway);
    service.server->set_route("/api/proxy/app/delete", envelope_response(20001, "not yours"));
    service.server->set_route("/api/proxy/app/unblock", envelope_response(0, "   "));
    service.server->set_route("/api/proxy/app/block_list",
                              record_response(0, "", [](tavo::msgpack::Writer& w) {
                                  w.str("items");
                                  w.array_header(2);
                                  w.map_header(2);
                                  w.str("name");
                                  w.str("Mail");
                                  w.str("added_at");
                                  w.uint(1700000000);
                                  w.map_header(1);
                                  w.uint(0);
                                  w.str("Mail");
                              }, 1));
    service.server->set_route("/api/proxy/app/prefs",
                              record_response(0, "", [](tavo::msgpack::Writer& w) {
                                  w.str("app_discovery");
                                  w.boolean(true);
                                  w.str("app_discovery");
                                  w.boolean(false);
                              }, 2));
    service.server->set_delay("/api/proxy/app/batch_auto", std::chrono::seconds(60));

    std::string app = "app.one";
    auto bytes = reinterpret_cast<const uint8_t*>(app.data());
    TavoText names[] = {txt(app)};
    AppPrefsArgs prefs_args{0, 0, 1, 1};
    struct Case {
        const char* name;
        std::function<uint64_t()> start;
        uint32_t outcome;
        int32_t code;
        const char* message;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"502 without envelope", [&] { return t()->add_app(client, bytes, app.size()); }, 6, -1, "",
         "network_unstable_retry"},
        {"service refusal", [&] { return t()->remove_app(client, bytes, app.size(), 0); }, 6, 20001, "not yours", ""},
        {"blank message succeeds", [&] { return t()->unblock_app(client, bytes, app.size()); }, 0, 0, "", ""},
        {"record with items", [&] { return t()->block_list(client); }, 0, 0, "", ""},
        {"record that does not decode", [&] { return t()->set_app_prefs(client, &prefs_args); }, 6, -1, "",
         ""},
        {"timeout", [&] { return t()->batch_auto_apps(client, names, 1); }, 6, 408, "", "network_unstable_retry"},
    };
    std::set<uint64_t> answered;
    int ua_calls = 0;
    std::map<std::string, CommandResultRecord*> results;
    for (const auto& c : cases) {
        uint64_t id = c.start();
        ASSERT_NE(id, 0u) << c.name;
        CommandResultRecord* r = wait_result(t(), inbox, answered, id, &ua_calls);
        ASSERT_NE(r, nullptr) << c.name;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(str(r->text2), c.message);
        EXPECT_EQ(str(r->text3), c.key);
        results[c.name] = r;
    }
    EXPECT_EQ(items_of(results["record with items"]),
              (std::vector<std::pair<std::string, uint64_t>>{{"Mail", 1700000000}, {"Mail", 0}}));
    // The decode failure is one warning with the decoder's text and no body bytes.
    EXPECT_TRUE(inbox.wait_for(
        [](const Received& x) {
            return x.kind == TAVO_KIND_LOG &&
                   str(static_cast<LogRecord*>(x.record)->text) ==
                       "[Api] setAppPrefs response decode failed: duplicate field `app_discovery`; treated as "
                       "request failure";
        },
        nullptr, 5));
    // The body of set_app_prefs carries only the switch that was given.
    auto log = service.server->requests();
    const auto* sent = find_request(log, "/api/proxy/app/prefs");
    ASSERT_NE(sent, nullptr);
    const std::vector<uint8_t> body = {0x81, 0xa9, 'd', 'i', 's', 'c', 'o', 'v', 'e', 'r', 'y', 0xc3};
    EXPECT_EQ(sent->body, body);
    // The agent was asked once and then taken from the cache.
    EXPECT_EQ(ua_calls, 1);

    // Nothing listens: the connection failure key and the substitute status.
    std::string closed = "https://127.0.0.1:1";
    cfg.custom_base_url = txt(closed);
    ASSERT_EQ(t()->transport_init(client, &cfg), 1);
    uint64_t id = t()->add_app(client, bytes, app.size());
    CommandResultRecord* refused = wait_result(t(), inbox, answered, id, &ua_calls);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->outcome, 6u);
    EXPECT_EQ(refused->code, 503);
    EXPECT_EQ(str(refused->text3), "network_connect_failed_check_settings");

    // No host at all (no base address, an empty host list): the request cannot be formed,
    // nothing reaches the service, and the failure carries no code and no key.
    const size_t seen = service.server->requests().size();
    TransportConfigRecord no_host{};
    ASSERT_EQ(t()->transport_init(client, &no_host), 1);
    uint64_t unaddressed = t()->add_app(client, bytes, app.size());
    ASSERT_NE(unaddressed, 0u);
    CommandResultRecord* invalid = wait_result(t(), inbox, answered, unaddressed, &ua_calls);
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->outcome, 6u);
    EXPECT_EQ(invalid->code, -1);
    EXPECT_EQ(str(invalid->text2), "");
    EXPECT_EQ(str(invalid->text3), "");
    EXPECT_EQ(service.server->requests().size(), seen);
}

// A body the encoder cannot write is not sent in part: the command fails as a request that
// could not be formed and the service sees nothing, while the same command with a value the
// encoder takes goes out whole.
TEST_F(FfiTransport, ABodyTheEncoderRefusesSendsNothing) {
    PrefHolder prefs;
    Service service;
    sign_in(prefs, service);
    service.server->set_route("/api/proxy/app/add", envelope_response(0, ""));
    service.server->set_route("/api/proxy/app/batch_auto", envelope_response(0, ""));

    const std::string long_name(kBodyLimit + 1, 'a');
    const std::string short_name = "app.one";
    std::vector<TavoText> many(kBodyLimit + 1, txt(short_name));
    struct Case {
        const char* label;
        std::function<uint64_t()> start;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"a text one byte over",
         [&] { return t()->add_app(client, reinterpret_cast<const uint8_t*>(long_name.data()), long_name.size()); },
         "/api/proxy/app/add"},
        {"an array one element over", [&] { return t()->batch_auto_apps(client, many.data(), many.size()); },
         "/api/proxy/app/batch_auto"},
    };
    std::set<uint64_t> answered;
    int ua_calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        uint64_t id = c.start();
        ASSERT_NE(id, 0u);
        CommandResultRecord* r = wait_result(t(), inbox, answered, id, &ua_calls);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 6u);
        EXPECT_EQ(r->code, -1);
        EXPECT_EQ(str(r->text2), "");
        EXPECT_EQ(str(r->text3), "");
        EXPECT_EQ(find_request(service.server->requests(), c.path), nullptr);
    }

    // At the limit the body goes out whole.
    const std::string at_limit(kBodyLimit, 'a');
    uint64_t id = t()->add_app(client, reinterpret_cast<const uint8_t*>(at_limit.data()), at_limit.size());
    CommandResultRecord* done = wait_result(t(), inbox, answered, id, &ua_calls);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->outcome, 0u);
    auto log = service.server->requests();
    const auto* sent = find_request(log, "/api/proxy/app/add");
    ASSERT_NE(sent, nullptr);
    // One map of one field, the text in its shortest form (str32 above 65535 bytes).
    static_assert(kBodyLimit > 0xffff);
    std::vector<uint8_t> body = {0x81, 0xa3, 'a', 'p', 'p', 0xdb, uint8_t(kBodyLimit >> 24), uint8_t(kBodyLimit >> 16),
                                 uint8_t(kBodyLimit >> 8), uint8_t(kBodyLimit)};
    body.insert(body.end(), at_limit.begin(), at_limit.end());
    EXPECT_EQ(sent->body, body);
}

namespace {

// A host in App's place: answers the core's host calls by method (unknown ones as not
// implemented) and remembers them in order.
struct HostDouble {
    std::map<std::string, std::string> answers;
    std::vector<std::pair<std::string, std::string>> calls;  // method, call bytes
    std::set<uint64_t> answered;

    // Answers what arrived; true once the result of `id` is there.
    bool pump(const TavoOpTable* t, Inbox& inbox, uint64_t id) {
        bool done = false;
        for (auto& r : inbox.snapshot()) {
            if (as_result(r, id) != nullptr) done = true;
            if (r.kind != TAVO_KIND_HOST_CALL) continue;
            auto* hc = static_cast<HostCallRecord*>(r.record);
            if (!answered.insert(hc->call_id).second) continue;
            std::string method = call_method(hc);
            calls.emplace_back(method, str(hc->call));
            auto it = answers.find(method);
            HostReplyRecord hr{1, 0, nullptr, 0};
            if (it != answers.end()) hr = {0, 0, reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()};
            t->host_reply(inbox.client, hc->call_id, &hr);
        }
        return done;
    }
    CommandResultRecord* run(const TavoOpTable* t, Inbox& inbox, uint64_t id) {
        for (int i = 0; i < 600 && !pump(t, inbox, id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (auto& r : inbox.snapshot())
            if (auto* rec = as_result(r, id)) return rec;
        return nullptr;
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (auto& c : calls) out.push_back(c.first);
        return out;
    }
};

// A success envelope of the method codec around one short value of the given type tag.
std::string ok_value(char type, const std::string& v) {
    std::string s{'\x00', type};
    s.push_back(static_cast<char>(v.size()));
    return s + v;
}

std::string ok_text(const std::string& v) { return ok_value('\x07', v); }

}  // namespace

// The VPN flow through the library: preload with the catalogue seed, connect, route next and
// disconnect against the service stand-in, with this test in the host's place.
TEST_F(FfiTransport, ConnectThroughTheLibraryReachesTheHostsTunnel) {
    PrefHolder prefs;
    prefs.add_int("mode", 0);
    prefs.add_text("global.select.code", "US");
    Service service;
    service.server->set_vpn_info("10.7.0.9", "tunnel-secret");
    sign_in(prefs, service);

    HostDouble host;
    host.answers = {{"userAgent", ok_string("tavo-ua/1")},      {"vpn.catalog.etag.get", ok_text("")},
                    {"vpn.catalog.seed.set", ok_bool(true)},    {"tunnel.start", ok_bool(true)},
                    {"rules.set", ok_bool(true)},               {"tunnel.status", ok_bool(true)},
                    {"vpn.route.next", ok_bool(true)},          {"tunnel.stop", ok_bool(true)}};
    // The domain core starts once per process: the preferences above count only when this case
    // runs first. The mode and the region are chosen the way a user chooses them, so the case
    // does not depend on the cases before it.
    {
        std::string code = "US", name = "United States";
        SelectArgs sel{};
        sel.scope = 0;
        sel.region_code = txt(code);
        sel.region_name = txt(name);
        CommandResultRecord* chosen = host.run(t(), inbox, t()->select(client, &sel));
        ASSERT_NE(chosen, nullptr);
        ASSERT_EQ(chosen->outcome, 0u);
        EXPECT_EQ(service.server->selected("global"), "US");
    }

    auto has_log = [&](const std::string& text) {
        return inbox.wait_for(
            [&](const Received& x) { return x.kind == TAVO_KIND_LOG && str(static_cast<LogRecord*>(x.record)->text) == text; },
            nullptr, 20);
    };

    uint64_t pre = t()->preload_info(client);
    ASSERT_NE(pre, 0u);
    CommandResultRecord* loaded = host.run(t(), inbox, pre);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->outcome, 0u);
    // The prefetch runs after the preload's result: keep answering until it has seeded.
    for (int i = 0; i < 400; ++i) {
        host.pump(t(), inbox, 0);
        auto seen = host.methods();
        if (std::find(seen.begin(), seen.end(), "vpn.catalog.seed.set") != seen.end()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(has_log("[ConnectionFlow] route catalog prefetch: seeded"));

    ConnectArgs args{};
    args.source = 0;
    args.options[2] = 1;  // take the preload's information
    uint64_t id = t()->connect(client, &args);
    ASSERT_NE(id, 0u);
    CommandResultRecord* connected = host.run(t(), inbox, id);
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->outcome, 0u) << str(connected->text1);
    EXPECT_TRUE(has_log("[VpnCommand] connect source=home_a outcome=Done stage=-"));
    // The library's own follow-ups of the applied rules: the connection enters the history
    // (its recent global region is written back) and the engine's automatic nodes are asked for.
    EXPECT_TRUE(inbox.wait_for(
        [](const Received& x) {
            return x.kind == TAVO_KIND_PREF_WRITE_BACK &&
                   str(static_cast<PrefWriteBackRecord*>(x.record)->value.key) == "cache.recent.global";
        },
        nullptr, 20));
    bool asked = false;
    for (int i = 0; i < 400 && !asked; ++i) {
        host.pump(t(), inbox, 0);
        auto seen = host.methods();
        asked = std::find(seen.begin(), seen.end(), "vpn.auto.selected.get") != seen.end();
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(asked);

    uint64_t next = t()->route_next(client);
    CommandResultRecord* routed = host.run(t(), inbox, next);
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(routed->outcome, 0u);

    DisconnectArgs d{};
    d.source = 0;
    d.further_mode = 1;
    uint64_t off = t()->disconnect(client, &d);
    CommandResultRecord* stopped = host.run(t(), inbox, off);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->outcome, 0u);

    std::vector<std::string> tunnel_calls;
    std::string start_bytes, rules_bytes;
    int optimize_calls = 0;
    for (auto& [m, bytes] : host.calls) {
        // The automatic-node request follows a push and a route switch by a second, and the
        // optimisation payload follows the start as a task of its own: when they come depends
        // on the machine's pace.
        if (m == "vpn.auto.selected.get") continue;
        if (m == "vpn.optimize") {
            ++optimize_calls;
            continue;
        }
        if (m.rfind("tunnel.", 0) == 0 || m == "rules.set" || m.rfind("vpn.", 0) == 0) tunnel_calls.push_back(m);
        if (m == "tunnel.start") start_bytes = bytes;
        if (m == "rules.set") rules_bytes = bytes;
    }
    EXPECT_EQ(tunnel_calls, (std::vector<std::string>{"vpn.catalog.etag.get", "vpn.catalog.seed.set", "tunnel.start",
                                                      "tunnel.connectTime", "rules.set", "tunnel.status",
                                                      "vpn.route.next", "tunnel.stop"}));
    EXPECT_GE(optimize_calls, 1);
    // The tunnel's address and credential of the VPN information reached the host.
    EXPECT_NE(start_bytes.find("10.7.0.9"), std::string::npos);
    EXPECT_NE(start_bytes.find("tunnel-secret"), std::string::npos);
    EXPECT_NE(rules_bytes.find(std::string("\x94\xa0\xa0\xa2US\x80", 7)), std::string::npos);
    // One VPN information load for both commands; the prefetch carried the tunnel credential.
    auto log = service.server->requests();
    int loads = 0;
    for (auto& r : log) loads += r.path == "/api/proxy/vpn_info";
    EXPECT_EQ(loads, 1);
    const auto* route = find_request(log, "/api/proxy/route");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(request_header(*route, "authorization"), "tunnel-secret");
    EXPECT_EQ(request_header(*route, "x-route-reason"), "prefetch");
    // No log line carries the tunnel credential.
    for (auto& x : inbox.snapshot()) {
        if (x.kind == TAVO_KIND_LOG)
            EXPECT_EQ(str(static_cast<LogRecord*>(x.record)->text).find("tunnel-secret"), std::string::npos);
    }

    // The host holds the service's catalogue now: the next prefetch sends that version, the
    // service answers 304 and nothing is seeded.
    host.answers["vpn.catalog.etag.get"] = ok_text("catalog-1");
    uint64_t again = t()->preload_info(client);
    ASSERT_NE(again, 0u);
    ASSERT_NE(host.run(t(), inbox, again), nullptr);
    auto logged = [&](const std::string& text) {
        for (auto& x : inbox.snapshot())
            if (x.kind == TAVO_KIND_LOG && str(static_cast<LogRecord*>(x.record)->text) == text) return true;
        return false;
    };
    for (int i = 0; i < 400 && !logged("[ConnectionFlow] route catalog prefetch: no delta"); ++i) {
        host.pump(t(), inbox, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(logged("[ConnectionFlow] route catalog prefetch: no delta"));
    int seeds = 0;
    for (auto& m : host.methods()) seeds += m == "vpn.catalog.seed.set";
    EXPECT_EQ(seeds, 1);
    auto later = service.server->requests();
    const tavo::h2::ServerRequest* last_route = nullptr;
    for (auto& r : later)
        if (r.path == "/api/proxy/route") last_route = &r;
    ASSERT_NE(last_route, nullptr);
    EXPECT_EQ(request_header(*last_route, "if-none-match"), "catalog-1");
}

// An application visit the host reports reaches the service: the host's notice starts the usage
// sync, which fetches the visit times after its coalescing second and reports the visits of the
// catalogue's applications.
TEST_F(FfiTransport, AVisitNoticeReportsTheHostsVisitTimesToTheService) {
    PrefHolder prefs;
    Service service;
    sign_in(prefs, service);
    service.server->set_route("/api/proxy/app/support_list", browser_support_list());
    service.server->set_route("/api/proxy/app/visit", envelope_response(0, ""));
    HostDouble host;
    // The host's visit times: {"Browser": 1700000000} in the method codec's success envelope.
    std::string visits("\x00\x0d\x01\x07\x07"
                       "Browser\x03",
                       13);
    for (int i = 0; i < 4; ++i) visits.push_back(static_cast<char>((1700000000u >> (8 * i)) & 0xFF));
    host.answers = {{"getAppsVisitTimes", std::string("\x00\x0d\x00", 3)}};  // none while the list loads
    // The catalogue from the support list (the first run sees no visit yet).
    CommandResultRecord* listed = host.run(t(), inbox, t()->refresh(client, 2, 0));
    ASSERT_NE(listed, nullptr);
    ASSERT_EQ(listed->outcome, 0u);
    {
        auto before = service.server->requests();
        ASSERT_EQ(find_request(before, "/api/proxy/app/visit"), nullptr);  // nothing to report yet
    }
    host.answers["getAppsVisitTimes"] = visits;
    t()->host_notify(client, 3, nullptr, 0);
    const tavo::h2::ServerRequest* report = nullptr;
    std::vector<tavo::h2::ServerRequest> log;
    for (int i = 0; i < 600 && report == nullptr; ++i) {
        host.pump(t(), inbox, 0);
        log = service.server->requests();
        report = find_request(log, "/api/proxy/app/visit");
        if (report == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(report, nullptr);
    tavo::msgpack::Writer w;
    w.map_header(1);
    w.str("visits");
    w.array_header(1);
    w.map_header(2);
    w.str("app");
    w.str("Browser");
    w.str("at");
    w.sint(1700000000);
    const std::string expected = w.take_string();
    EXPECT_EQ(std::string(report->body.begin(), report->body.end()), expected);
    // A host that does not answer within two seconds: the sync goes on without its visit times.
    host.answers.erase("getAppsVisitTimes");
    t()->host_notify(client, 3, nullptr, 0);
    bool held = false;
    for (int i = 0; i < 200 && !held; ++i) {
        for (auto& r : inbox.snapshot()) {
            if (r.kind != TAVO_KIND_HOST_CALL) continue;
            auto* hc = static_cast<HostCallRecord*>(r.record);
            if (call_method(hc) == "getAppsVisitTimes" && host.answered.insert(hc->call_id).second) held = true;
        }
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held);  // left unanswered
    EXPECT_TRUE(inbox.wait_for(
        [](const Received& x) {
            return x.kind == TAVO_KIND_LOG && str(static_cast<LogRecord*>(x.record)->text) ==
                                                  "[AppUsageSync] fetch native visit times failed: TimeoutException";
        },
        nullptr, 20));
    EXPECT_TRUE(inbox.wait_for(
        [](const Received& x) {
            return x.kind == TAVO_KIND_LOG && str(static_cast<LogRecord*>(x.record)->text) ==
                                                  "[VpnCommand] refresh:app_visits source=- outcome=Done stage=-";
        },
        nullptr, 20));
}

// Two choices of the global region through the library, the first held at the service and
// refused there after the second went through: the newer choice stays, on both sides.
TEST_F(FfiTransport, ALateRefusalDoesNotUndoANewerRegionChoice) {
    PrefHolder prefs;
    Service service;
    sign_in(prefs, service);
    HostDouble host;
    host.answers = {{"userAgent", ok_string("tavo-ua/1")}};
    const std::string path = "/api/regions/action/select";
    service.server->fail_next(path, 500, 1);
    service.server->hold(path);
    std::string jp = "JP", japan = "Japan", de = "DE", germany = "Germany";
    SelectArgs sel{};
    sel.scope = 0;
    sel.region_code = txt(jp);
    sel.region_name = txt(japan);
    uint64_t first = t()->select(client, &sel);
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 800 && service.server->held(path) == 0; ++i) {
        host.pump(t(), inbox, first);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_EQ(service.server->held(path), 1u);
    sel.region_code = txt(de);
    sel.region_name = txt(germany);
    CommandResultRecord* second = host.run(t(), inbox, t()->select(client, &sel));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->outcome, 0u);
    service.server->release(path);
    CommandResultRecord* late = host.run(t(), inbox, first);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->outcome, 0u);  // overtaken: no rollback
    EXPECT_EQ(service.server->selected("global"), "DE");
    std::string last_written;
    for (auto& x : inbox.snapshot()) {
        if (x.kind != TAVO_KIND_PREF_WRITE_BACK) continue;
        const auto& v = static_cast<PrefWriteBackRecord*>(x.record)->value;
        if (str(v.key) == "global.select.code") last_written = str(v.text_value);
    }
    EXPECT_EQ(last_written, "DE");
    EXPECT_EQ(service.server->count(path), 2u);
}

namespace {

// The write-backs of `key` so far, each as its list of texts.
std::vector<std::vector<std::string>> list_writes(Inbox& inbox, const std::string& key) {
    std::vector<std::vector<std::string>> out;
    for (auto& x : inbox.snapshot()) {
        if (x.kind != TAVO_KIND_PREF_WRITE_BACK) continue;
        const auto& v = static_cast<PrefWriteBackRecord*>(x.record)->value;
        if (str(v.key) != key || v.type != 4) continue;
        std::vector<std::string> items;
        const auto* p = static_cast<const TavoText*>(v.list_value.ptr);
        for (uint64_t i = 0; i < v.list_value.count; ++i) items.push_back(str(p[i]));
        out.push_back(std::move(items));
    }
    return out;
}

// The routing part last published, as {effective, server state, server}.
std::optional<std::tuple<std::vector<int>, uint32_t, std::vector<int>>> last_routing(Inbox& inbox) {
    std::optional<std::tuple<std::vector<int>, uint32_t, std::vector<int>>> out;
    for (auto& x : inbox.snapshot()) {
        if (x.kind != TAVO_KIND_STATE_PART || static_cast<StatePartRecord*>(x.record)->tag != 4) continue;
        const RoutingPartRecord* r = static_cast<StatePartRecord*>(x.record)->routing;
        out = std::make_tuple(std::vector<int>(r->effective, r->effective + 4), r->server_state,
                              std::vector<int>(r->server, r->server + 4));
    }
    return out;
}

}  // namespace

// The service's routing features through the library: a value narrows them, a value that could
// not be had keeps what is cached, and no value from the service opens all four again.
TEST_F(FfiTransport, TheServicesRoutingFeaturesAreAdoptedByKind) {
    PrefHolder prefs;
    InputsHolder in;
    t()->free_init_record(vpn_init(t(), client, prefs, in));
    HostDouble host;
    auto apply = [&](uint32_t kind, std::vector<uint8_t> flags) {
        RoutingFeaturesArg arg{kind, {flags[0], flags[1], flags[2], flags[3]}};
        CommandResultRecord* r = host.run(t(), inbox, t()->routing_apply_server(client, &arg));
        return r != nullptr && r->outcome == 0;
    };
    auto logged = [&](const std::string& text) {
        int n = 0;
        for (auto& x : inbox.snapshot())
            if (x.kind == TAVO_KIND_LOG && str(static_cast<LogRecord*>(x.record)->text) == text) ++n;
        return n;
    };
    const std::vector<int> narrowed = {1, 1, 1, 0}, all_on = {1, 1, 1, 1};
    ASSERT_TRUE(apply(2, {1, 1, 1, 1}));  // whatever an earlier case of this process left
    ASSERT_TRUE(apply(2, {1, 1, 1, 0}));
    ASSERT_EQ(last_routing(inbox), std::make_tuple(narrowed, 2u, narrowed));
    ASSERT_TRUE(apply(1, {0, 0, 0, 0}));
    EXPECT_EQ(logged("[RoutingFeatures] server value unavailable, keep cached"), 1);
    EXPECT_EQ(last_routing(inbox), std::make_tuple(narrowed, 2u, narrowed));
    ASSERT_TRUE(apply(0, {0, 0, 0, 0}));
    EXPECT_EQ(logged("[RoutingFeatures] adopt {safe: true, fast: true, international: true, apps: false} -> "
                     "{safe: true, fast: true, international: true, apps: true}"),
              1);
    EXPECT_EQ(last_routing(inbox), std::make_tuple(all_on, 2u, all_on));
    EXPECT_EQ(logged("[RoutingFeatures] server value unavailable, keep cached"), 1);
}

// What the service's lists leave in App's store through the library: a node's signed short ids
// are cached signed, and an application the service gives no selection is named by the
// not-accelerated label.
TEST_F(FfiTransport, TheServicesListsAreCachedAsTheServiceSentThem) {
    Service service;
    PrefHolder prefs;
    InputsHolder in;
    in.token = "tok-secret";
    in.email = "user@example.com";
    in.user_id = 7;
    in.not_accelerated = "Not accelerated";
    t()->free_init_record(vpn_init(t(), client, prefs, in));
    t()->update_inputs(in.get());  // the labels also when the domain started in an earlier case
    const std::string base = service.server->base_url();
    TransportConfigRecord cfg{};
    cfg.custom_base_url = txt(base);
    ASSERT_EQ(t()->transport_init(client, &cfg), 1);

    tavo::fixtures::ApiServer::Ingress vless{"vless", "10.0.0.1:443", {"www.example.com"}, {7, -5}, "pk"};
    service.server->set_region_nodes("US", {{"n1", "vless", "", {vless}}});
    service.server->set_regions("global", {"US"});
    service.server->set_route("/api/proxy/app/support_list", browser_support_list());
    HostDouble host;
    host.answers = {{"userAgent", ok_string("tavo-ua/1")}};
    CommandResultRecord* regions = host.run(t(), inbox, t()->refresh(client, 0, 0));
    ASSERT_NE(regions, nullptr);
    EXPECT_EQ(regions->outcome, 0u) << str(regions->text1);
    auto cached = list_writes(inbox, "cache.region.global");
    ASSERT_FALSE(cached.empty());
    ASSERT_EQ(cached.back().size(), 1u);
    EXPECT_NE(cached.back()[0].find("\"short_id\":[7,-5]"), std::string::npos) << cached.back()[0];

    CommandResultRecord* listed = host.run(t(), inbox, t()->refresh(client, 2, 0));
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->outcome, 0u);
    auto names = list_writes(inbox, "app.select.name");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), (std::vector<std::string>{"Browser", "Not accelerated"}));
    auto codes = list_writes(inbox, "app.select.code");
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), (std::vector<std::string>{"Browser", "ready"}));
}

// Another account through the library: the recent regions of the previous one are emptied in
// App's store.
TEST_F(FfiTransport, AnotherAccountEmptiesThePreviousAccountsRecentRegions) {
    PrefHolder prefs;
    prefs.add_list("cache.recent.global", {"US", "JP"});
    prefs.add_list("cache.recent.foreign", {"HK"});
    InputsHolder in;
    in.token = "tok-secret";
    in.email = "user@example.com";
    in.user_id = 7;
    VpnInitRecord* init = vpn_init(t(), client, prefs, in);
    ASSERT_NE(init, nullptr);
    const uint64_t recents = init->view.recent_global.count;
    t()->free_init_record(init);
    if (recents != 2) GTEST_SKIP() << "the domain started in an earlier case of this process";
    in.user_id = 8;
    t()->update_inputs(in.get());
    for (const std::string key : {"cache.recent.global", "cache.recent.foreign"}) {
        EXPECT_TRUE(inbox.wait_for(
            [&key](const Received& x) {
                if (x.kind != TAVO_KIND_PREF_WRITE_BACK) return false;
                const auto& v = static_cast<PrefWriteBackRecord*>(x.record)->value;
                return str(v.key) == key && v.type == 4 && v.list_value.count == 0;
            },
            nullptr))
            << key;
    }
}

namespace {

// The automatic-node view last published: which of the global, local and foreign labels it
// holds, and the global one's text.
struct AutoLabels {
    bool global = false, local = false, foreign = false;
    std::string global_text;
};
std::optional<AutoLabels> last_labels(Inbox& inbox) {
    std::optional<AutoLabels> out;
    for (auto& x : inbox.snapshot()) {
        if (x.kind != TAVO_KIND_STATE_PART || static_cast<StatePartRecord*>(x.record)->tag != 3) continue;
        const DetailsPartRecord* d = static_cast<StatePartRecord*>(x.record)->details;
        out = AutoLabels{d->text1.present != 0, d->text2.present != 0, d->text3.present != 0,
                         d->text1.present ? str(d->text1.text) : std::string()};
    }
    return out;
}

// The engine's automatic nodes in the method codec's success envelope: a byte string holding
// the MessagePack map {"local": local, "across": across}.
std::string auto_nodes_answer(const std::string& local, const std::string& across) {
    tavo::msgpack::Writer w;
    w.map_header(2);
    w.str("local");
    w.str(local);
    w.str("across");
    w.str(across);
    return ok_value('\x08', w.take_string());
}

}  // namespace

// The labels of the tunnel's own nodes through the library while connected: the global label
// goes when the mode in effect becomes advance, and a scope's label goes when a region is
// chosen for it.
TEST_F(FfiTransport, AutomaticNodeLabelsGoWithTheModeLeftAndWithAChosenRegion) {
    PrefHolder prefs;
    prefs.add_int("mode", 0);
    Service service;
    service.server->set_vpn_info("10.7.0.9", "tunnel-secret");
    VpnInitRecord* init = nullptr;
    {
        InputsHolder in;
        in.token = "tok-secret";
        in.email = "user@example.com";
        in.user_id = 7;
        init = vpn_init(t(), client, prefs, in);
    }
    ASSERT_NE(init, nullptr);
    const bool fresh = init->view.effective_mode == 1 && str(init->view.global_code) == "intelligent";
    t()->free_init_record(init);
    if (!fresh) GTEST_SKIP() << "the domain started in an earlier case of this process";
    const std::string base = service.server->base_url();
    TransportConfigRecord cfg{};
    cfg.custom_base_url = txt(base);
    ASSERT_EQ(t()->transport_init(client, &cfg), 1);

    HostDouble host;
    host.answers = {{"userAgent", ok_string("tavo-ua/1")},   {"tunnel.start", ok_bool(true)},
                    {"rules.set", ok_bool(true)},            {"tunnel.status", ok_bool(true)},
                    {"tunnel.stop", ok_bool(true)},          {"vpn.direct", ok_bool(true)},
                    {"vpn.auto.selected.get", auto_nodes_answer("CN2", "US1")}};
    auto labels_are = [&](bool global, bool local, bool foreign) {
        for (int i = 0; i < 400; ++i) {
            host.pump(t(), inbox, 0);
            auto l = last_labels(inbox);
            if (l && l->global == global && l->local == local && l->foreign == foreign) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    };
    ConnectArgs args{};
    CommandResultRecord* connected = host.run(t(), inbox, t()->connect(client, &args));
    ASSERT_NE(connected, nullptr);
    ASSERT_EQ(connected->outcome, 0u) << str(connected->text1);
    // Global mode, the automatic choice: the global label shows the tunnel's node.
    ASSERT_TRUE(labels_are(true, false, false));
    EXPECT_EQ(last_labels(inbox)->global_text, "Auto・US");

    // From here on the refreshes that follow each push fail (the host no longer answers them),
    // so only the step under test changes the labels.
    const std::string nodes = host.answers["vpn.auto.selected.get"];
    host.answers.erase("vpn.auto.selected.get");
    SwitchModeArgs advance{};
    advance.mode = 2;
    CommandResultRecord* switched = host.run(t(), inbox, t()->switch_mode(client, &advance));
    ASSERT_NE(switched, nullptr);
    ASSERT_EQ(switched->outcome, 0u);
    EXPECT_TRUE(labels_are(false, false, false));  // the global label went with global mode

    // The engine reports its nodes again: the local and foreign scopes are labelled.
    host.answers["vpn.auto.selected.get"] = nodes;
    t()->host_notify(client, 0, nullptr, 0);
    ASSERT_TRUE(labels_are(false, true, true));
    host.answers.erase("vpn.auto.selected.get");

    std::string jp = "JP", japan = "Japan";
    SelectArgs sel{};
    sel.scope = 2;
    sel.region_code = txt(jp);
    sel.region_name = txt(japan);
    CommandResultRecord* chosen = host.run(t(), inbox, t()->select(client, &sel));
    ASSERT_NE(chosen, nullptr);
    ASSERT_EQ(chosen->outcome, 0u);
    EXPECT_TRUE(labels_are(false, true, false));  // the foreign label went with the chosen region
}
