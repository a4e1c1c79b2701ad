// The VPN flow in process: connect, disconnect, preload, rule push and catalogue prefetch
// against a scripted service (the transport hooks) and a scripted host (slot 17).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/domain.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/tests/fake_app.hpp"
#include "core/ffi/transport_hooks.hpp"
#include "core/ffi/vpn_flow.hpp"
#include "core/vpn/flow.hpp"
#include "core/vpn/region_actions.hpp"
#include "core/vpn/app_support.hpp"
#include "core/vpn/app_usage.hpp"
#include "core/vpn/region_catalog.hpp"
#include "core/vpn/rule_push.hpp"
#include "lib/async/clock.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/msgpack/msgpack.hpp"


namespace tavo::ffi {
namespace {

namespace mc = tavo::methodcodec;
using transport::ExchangeReply;

std::string text_of(const mc::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string ok(const mc::MethodValue& v) { return text_of(mc::encode_success_envelope(v)); }
std::string refused(const std::string& detail) {
    return text_of(mc::encode_error_envelope("E", std::nullopt, mc::MethodValue(detail)));
}

// The service: answers named operations from a table, may hold one until released.
struct ScriptedService : TransportHooks {
    std::mutex m;
    std::map<std::string, ExchangeReply> replies;
    std::vector<std::pair<std::string, std::string>> sent;  // name, body
    std::vector<transport::Pairs> headers, queries;
    std::string held;
    std::atomic<bool> holding{false}, release{false};
    // Answers by operation name and query first ("getNodeRegions?mode=local").
    std::map<std::string, ExchangeReply> by_query;

    asio::awaitable<std::optional<ExchangeReply>> send_call(std::optional<uint64_t>, uint64_t id,
                                                            transport::HttpCall call,
                                                            transport::SessionHeaders) override {
        std::optional<ExchangeReply> reply;
        bool hold;
        {
            std::lock_guard<std::mutex> lk(m);
            sent.emplace_back(call.name, call.body ? std::string(call.body->begin(), call.body->end()) : "");
            headers.push_back(call.headers);
            queries.push_back(call.query);
            if (auto it = replies.find(call.name); it != replies.end()) reply = it->second;
            std::string keyed = call.name;
            for (size_t i = 0; i < call.query.size(); ++i)
                keyed += (i == 0 ? "?" : "&") + call.query[i].first + "=" + call.query[i].second;
            if (auto it = by_query.find(keyed); it != by_query.end()) reply = it->second;
            hold = call.name == held;
        }
        if (hold) {
            holding = true;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!release) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        if (reply) reply->request_id = id;
        co_return reply;
    }
    int count(const std::string& name) {
        std::lock_guard<std::mutex> lk(m);
        int n = 0;
        for (auto& s : sent) n += s.first == name;
        return n;
    }
};

// As the transport hands it on: the entries beside "code" and "msg" as one map.
ExchangeReply envelope_reply(int32_t code, std::string msg, std::string data) {
    if (data.empty()) data = "\x80";
    ExchangeReply r;
    r.status = 200;
    transport::Envelope e;
    e.code = code;
    e.msg = std::move(msg);
    e.data = std::make_shared<const transport::Bytes>(data.begin(), data.end());
    r.envelope = e;
    return r;
}

std::string vpn_info_data(const std::string& ip, const std::string& token) {
    msgpack::Writer w;
    w.map_header(2);
    w.str("ip");
    w.str(ip);
    w.str("token");
    w.str(token);
    return w.take_string();
}

struct SeenCall {
    uint64_t id;
    std::string method;
    mc::MethodValue args;
};

// The host: answers kind-6 calls by method; a method without an answer is not implemented.
// `on_call` runs before a call is answered and may hold it (return false) for a later pass.
struct Host {
    std::map<std::string, std::string> answers;
    std::function<bool(const SeenCall&)> on_call;
    std::vector<SeenCall> seen;
    std::set<uint64_t> answered;
};

class VpnFlow : public ::testing::Test {
public:  // the case tables reach into the fixture
    const TavoOpTable* t = zq();
    fake::Inbox inbox{t};
    uint64_t client = 0;
    std::shared_ptr<DomainContext> ctx;
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();

    void SetUp() override {
        install_transport_hooks(service);
        client = fake::attach_callback(t, &inbox);
        fake::PrefHolder prefs;
        fake::InputsHolder in;
        in.token = "session";
        in.email = "a@b";
        in.user_id = 7;
        t->free_init_record(fake::vpn_init(t, client, prefs, in));
        TransportConfigRecord cfg{};
        ASSERT_EQ(t->transport_init(client, &cfg), 1);
        ctx = domain();
        ASSERT_TRUE(ctx);
        // Every case starts from a fresh domain state.
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state = build_default_vpn_state("Auto");
            ctx->state.mode = ctx->state.effective_mode = 0;
            ctx->state.global_code = "US";
        }
        {
            std::lock_guard<std::mutex> lk(ctx->coord_m);
            ctx->tracker = ConnectTracker{};
        }
        {
            std::lock_guard<std::mutex> lk(ctx->rule_push.m);
            ctx->rule_push.last_payload.reset();
            ctx->rule_push.last_rules.reset();
            ctx->rule_push.force_next = false;
        }
        {
            std::lock_guard<std::mutex> lk(ctx->ua_m);
            ctx->user_agent = "agent/1";
        }
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["getVpnInfo"] = envelope_reply(0, "", vpn_info_data("10.7.0.2", "tunnel-token"));
        service->sent.clear();
        service->headers.clear();
        service->queries.clear();
    }
    void TearDown() override {
        t->transport_detach(client);
        install_transport_hooks(std::make_shared<TransportHooks>());
    }

    static Host happy_host() {
        Host h;
        h.answers = {{"tunnel.start", ok(mc::MethodValue(true))},   {"tunnel.connectTime", ok(mc::MethodValue(1700000000.5))},
                     {"rules.set", ok(mc::MethodValue(true))},      {"tunnel.status", ok(mc::MethodValue(true))},
                     {"tunnel.stop", ok(mc::MethodValue(true))},    {"setNetworkLock", ok(mc::MethodValue())},
                     {"vpn.catalog.etag.get", ok(mc::MethodValue(std::string("e1")))},
                     {"vpn.catalog.seed.set", ok(mc::MethodValue(true))}};
        return h;
    }

    // Answers host calls until the result of `id` arrives.
    CommandResultRecord* serve(Host& host, uint64_t id, int seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (bool first = true; first || std::chrono::steady_clock::now() < deadline; first = false) {
            for (auto& r : inbox.snapshot()) {
                if (r.kind == 5 && static_cast<CommandResultRecord*>(r.record)->request_id == id)
                    return static_cast<CommandResultRecord*>(r.record);
                if (r.kind != 6) continue;
                auto* hc = static_cast<HostCallRecord*>(r.record);
                if (host.answered.count(hc->call_id)) continue;
                std::string bytes = fake::str(hc->call);
                auto call = mc::decode_method_call(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
                if (!call) continue;
                SeenCall seen{hc->call_id, call.value->method, call.value->args};
                if (host.on_call && !host.on_call(seen)) continue;  // held for now
                host.answered.insert(hc->call_id);
                host.seen.push_back(seen);
                auto it = host.answers.find(seen.method);
                if (it == host.answers.end()) {
                    HostReplyRecord hr{1, 0, nullptr, 0};
                    t->host_reply(hc->call_id, &hr);
                } else {
                    HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()};
                    t->host_reply(hc->call_id, &hr);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }

    std::vector<std::string> methods(const Host& h) {
        std::vector<std::string> out;
        for (auto& s : h.seen) out.push_back(s.method);
        return out;
    }
    bool has_log(const std::string& text) {
        for (auto& r : inbox.snapshot())
            if (r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) == text) return true;
        return false;
    }
    bool wait_log(const std::string& text) {
        return inbox.wait_for(
            [&](const fake::Received& r) {
                return r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) == text;
            },
            nullptr, 10);
    }
    uint8_t status() { return read_connect_status(*ctx); }
    uint64_t connect(uint32_t source = 0, uint8_t notify_start = 0, uint8_t wait_preload = 0, uint32_t policy = 0) {
        ConnectArgs a{};
        a.source = source;
        a.options[0] = notify_start;
        a.options[2] = wait_preload;
        a.kind = policy;
        return t->connect(client, &a);
    }
    uint64_t disconnect(uint32_t reason, bool cancel, uint32_t lock, uint32_t writeback, bool ignore) {
        DisconnectArgs a{};
        a.source = 3;
        a.reason = reason;
        a.flag8 = cancel;
        a.network_lock = lock;
        a.further_mode = writeback;
        a.flag20 = ignore;
        return t->disconnect(client, &a);
    }
    uint64_t attempt() {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        return ctx->tracker.attempt;
    }
    // A fresh start (and a fresh service) for the next case of a table.
    void restart() {
        TearDown();
        inbox.free_all();
        service = std::make_shared<ScriptedService>();
        SetUp();
    }
};

TEST_F(VpnFlow, ConnectLoadsStartsPushesAndConfirms) {
    Host host = happy_host();
    uint64_t id = connect(3);
    ASSERT_NE(id, 0u);
    CommandResultRecord* r = serve(host, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 0u);
    EXPECT_EQ(fake::str(r->text1), "");
    EXPECT_EQ(r->stage, 0u);  // phase none
    EXPECT_EQ(methods(host), (std::vector<std::string>{"tunnel.start", "tunnel.connectTime", "rules.set", "tunnel.status"}));
    // tunnel.start carries the VPN information and the session's agent.
    const auto& start = host.seen[0].args;
    ASSERT_NE(start.find("vip"), nullptr);
    EXPECT_EQ(*start.find("vip")->as_string(), "10.7.0.2");
    ASSERT_NE(start.find("authz"), nullptr);
    std::string authz = text_of(*start.find("authz")->as_bytes());
    EXPECT_EQ(authz, build_tunnel_authz("tunnel-token", "agent/1"));
    // The rules: ["", "", "US", {}].
    EXPECT_EQ(text_of(*host.seen[2].args.as_bytes()), std::string("\x94\xa0\xa0\xa2US\x80", 7));
    EXPECT_EQ(status(), kConnected);
    EXPECT_TRUE(has_log("[VpnCommand] connect source=tray outcome=Done stage=-"));
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_TRUE(ctx->state.have_connected);
        EXPECT_EQ(ctx->state.presence.flags[2], 1);  // rules applied
        EXPECT_EQ(ctx->state.presence.flags[1], 0);  // no start pending
    }
    // The service saw {"global": "US"}.
    std::lock_guard<std::mutex> lk(service->m);
    ASSERT_EQ(service->sent.size(), 1u);
    EXPECT_EQ(service->sent[0].second, std::string("\x81\xa6global\xa2US", 11));
}

// How a connect ends for the host's answers; the tunnel it started is always stopped.
TEST_F(VpnFlow, ConnectFailuresEndWithTheirStageAndPhase) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> answers;  // over the happy host's
        uint8_t notify;
        uint32_t outcome;
        std::string stage;
        uint32_t phase;
        bool reported;
        std::vector<std::string> calls;
        bool event;
    } cases[] = {
        {"permission refused", {{"tunnel.start", refused("permission denied")}}, 1, 6, "permission denied", 4, false,
         {"tunnel.start"}, false},
        {"start refused", {{"tunnel.start", ok(mc::MethodValue(false))}}, 1, 6, "start tunnel failed: failed", 3, true,
         {"tunnel.start"}, true},
        {"rules refused", {{"rules.set", ok(mc::MethodValue(false))}, {"tunnel.status", ok(mc::MethodValue(false))}},
         0, 6, "set rules", 3, false,
         {"tunnel.start", "tunnel.connectTime", "rules.set", "tunnel.stop", "tunnel.status"}, false},
        {"rules refused and the stop fails", {{"rules.set", ok(mc::MethodValue(false))}, {"tunnel.stop", refused("x")}},
         0, 6, "start tunnel and set rules", 3, false,
         {"tunnel.start", "tunnel.connectTime", "rules.set", "tunnel.stop", "tunnel.stop"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Host host = happy_host();
        for (auto& [m, a] : c.answers) host.answers[m] = a;
        uint64_t id = connect(0, c.notify);
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(fake::str(r->text1), c.stage);
        EXPECT_EQ(r->stage, c.phase);
        EXPECT_EQ(r->flag != 0, c.reported);
        EXPECT_EQ(methods(host), c.calls);
        EXPECT_EQ(status(), kDisconnected);
        bool event = false;
        for (auto& x : inbox.snapshot()) event = event || x.kind == 9;
        EXPECT_EQ(event, c.event);
        inbox.free_all();
    }
}

TEST_F(VpnFlow, ConnectBeforeTheTunnelCanStart) {
    struct Case {
        const char* name;
        std::function<void(VpnFlow&)> prepare;
        uint32_t outcome;
        std::string stage;
        uint32_t phase;
        int service_calls;
    } cases[] = {
        {"no mode", [](VpnFlow& f) { std::lock_guard<std::mutex> lk(f.ctx->state_m); f.ctx->state.mode = f.ctx->state.effective_mode = 2; },
         2, "load vpn info", 1, 0},
        {"signed out and refused",
         [](VpnFlow& f) {
             fake::InputsHolder in;
             f.t->update_inputs(in.get());
             f.service->replies["getVpnInfo"] = envelope_reply(20001, "sign in", "");
         },
         1, "load vpn info", 1, 1},
        {"both routing groups off",
         [](VpnFlow& f) {
             std::lock_guard<std::mutex> lk(f.ctx->state_m);
             f.ctx->state.effective_features.f[0] = 0;  // the mode in effect becomes advance,
             f.ctx->state.effective_features.f[1] = 0;  // which needs fast routing
         },
         7, "routing capability", 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.prepare(*this);
        Host host = happy_host();
        uint64_t id = connect();
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(fake::str(r->text1), c.stage);
        EXPECT_EQ(r->stage, c.phase);
        for (auto& m : methods(host)) EXPECT_NE(m.rfind("tunnel.", 0), 0u) << m;
        EXPECT_EQ(service->count("getVpnInfo"), c.service_calls);
        EXPECT_EQ(status(), kDisconnected);
        inbox.free_all();
    }
}

// A connect overtaken at each of its waits ends Cancelled there; it stops the tunnel only when
// a disconnect cancelled its own start.
TEST_F(VpnFlow, OvertakenConnectEndsCancelledAtItsWait) {
    struct Case {
        const char* name;
        std::string hold;      // host method held while the overtaking command starts
        bool by_disconnect;    // else a second connect
        std::string stage;
        bool stops_cancelled;  // "tunnel.stop(cancelled_attempt)"
    } cases[] = {
        {"disconnect at start", "tunnel.start", true, "cancelled: start tunnel", true},
        {"disconnect at rules", "rules.set", true, "cancelled: set rules", true},
        {"disconnect at confirmation", "tunnel.status", true, "cancelled: complete start", true},
        {"second connect at start", "tunnel.start", false, "cancelled: start tunnel", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Host host = happy_host();
        uint64_t first = connect();
        uint64_t second = 0;
        bool overtaken = false;
        host.on_call = [&](const SeenCall& call) {
            if (overtaken || call.method != c.hold) return true;
            overtaken = true;
            uint64_t before = attempt();
            second = c.by_disconnect ? disconnect(0, true, 0, 0, false) : connect();
            // The overtaking command has taken the attempt before the held call is answered.
            for (int i = 0; i < 10000 && attempt() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        };
        CommandResultRecord* r = serve(host, first);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 5u);
        EXPECT_EQ(fake::str(r->text1), c.stage);
        EXPECT_NE(r->flag, 0);
        ASSERT_NE(serve(host, second), nullptr);
        if (c.stops_cancelled) {
            EXPECT_TRUE(wait_log("[VpnHost] tunnel.stop(cancelled_attempt) -> Ok"));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(has_log("[VpnHost] tunnel.stop(cancelled_attempt) -> Ok"));
        }
        inbox.free_all();
    }
}

TEST_F(VpnFlow, PreloadedInformationServesTheSameAccountOnly) {
    Host host = happy_host();
    uint64_t pre = t->preload_info(client);
    CommandResultRecord* p = serve(host, pre);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->outcome, 0u);
    // Connected? no: the prefetch ran while disconnected and asked the host for its tag.
    uint64_t id = connect(0, 0, 1);
    ASSERT_NE(serve(host, id), nullptr);
    EXPECT_EQ(service->count("getVpnInfo"), 1);  // the preload's load was used

    // Another account: the earlier VPN information is never used for it.
    fake::InputsHolder other;
    other.token = "session-2";
    other.email = "c@d";
    other.user_id = 8;
    t->update_inputs(other.get());
    auto [vip, token] = tunnel_credentials(*ctx, 8);
    EXPECT_EQ(token, "");
    Host second = happy_host();
    uint64_t id2 = connect(0, 0, 1);
    ASSERT_NE(serve(second, id2), nullptr);
    EXPECT_EQ(service->count("getVpnInfo"), 2);  // a load of its own
    EXPECT_EQ(tunnel_credentials(*ctx, 8).second, "tunnel-token");
}

TEST_F(VpnFlow, DisconnectPoliciesAndWriteBacks) {
    struct Case {
        const char* name;
        uint32_t reason, lock, writeback;
        bool ignore, lock_checked;
        std::string stop_answer;
        uint32_t outcome;
        std::vector<std::string> calls;
        uint8_t status_after;
    } cases[] = {
        {"tray ignores a failed stop", 2, 0, 2, true, false, refused("x"), 0, {"tunnel.stop"}, kDisconnected},
        {"failed stop keeps the status", 0, 0, 1, false, false, refused("x"), 6, {"tunnel.stop"}, kConnected},
        {"lock waited for", 0, 2, 1, false, false, ok(mc::MethodValue(true)), 0, {"setNetworkLock", "tunnel.stop"},
         kDisconnected},
        {"lock only when checked", 3, 3, 1, false, false, ok(mc::MethodValue(true)), 0, {"tunnel.stop"}, kDisconnected},
        {"lock checked", 3, 3, 1, false, true, ok(mc::MethodValue(true)), 0, {"setNetworkLock", "tunnel.stop"},
         kDisconnected},
        {"the host decides", 0, 0, 3, false, false, ok(mc::MethodValue(true)), 0, {"tunnel.stop", "tunnel.status"},
         kDisconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        fake::InputsHolder in;
        in.token = "session";
        in.email = "a@b";
        in.user_id = 7;
        in.platform = "macOS";  // where the host keeps a network lock
        in.network_lock = c.lock_checked;
        t->update_inputs(in.get());
        apply_connect_status(*ctx, kConnected);
        apply_tunnel_presence(*ctx, true, 1000);
        Host host = happy_host();
        host.answers["tunnel.stop"] = c.stop_answer;
        host.answers["tunnel.status"] = ok(mc::MethodValue(false));
        uint64_t id = disconnect(c.reason, false, c.lock, c.writeback, c.ignore);
        ASSERT_NE(id, 0u);
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        std::vector<std::string> calls;  // the account change of the inputs asks for more
        for (auto& m : methods(host))
            if (m.rfind("tunnel.", 0) == 0 || m == "setNetworkLock") calls.push_back(m);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(status(), c.status_after);
        if (c.writeback == 2) {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            EXPECT_FALSE(ctx->state.presence.connected_since.has_value());
        }
        inbox.free_all();
    }
    EXPECT_EQ(disconnect(8, false, 0, 0, false), 0u);  // reasons of the core itself
    EXPECT_EQ(disconnect(0, false, 4, 0, false), 0u);
    EXPECT_EQ(disconnect(0, false, 0, 4, false), 0u);
}

TEST_F(VpnFlow, StatusCheckNeverLeavesConnectingWhileAStartIsPending) {
    Host host = happy_host();
    host.answers["tunnel.status"] = ok(mc::MethodValue(false));
    apply_connect_status(*ctx, kConnecting);
    uint64_t id = t->refresh(client, 6, 0);
    ASSERT_NE(serve(host, id), nullptr);
    EXPECT_EQ(status(), kConnecting);
    EXPECT_TRUE(has_log("[VpnConnectionCoordinator] Skip disconnect sync while VPN start is still pending."));
    apply_connect_status(*ctx, kConnected);
    uint64_t id2 = t->refresh(client, 6, 0);
    ASSERT_NE(serve(host, id2), nullptr);
    EXPECT_EQ(status(), kDisconnected);
    EXPECT_TRUE(has_log(
        "[VpnConnectionCoordinator] updateConnectStatus: ConnectStatus.connected -> ConnectStatus.disconnected"));
}

asio::awaitable<void> push_into(std::shared_ptr<DomainContext> ctx, std::shared_ptr<std::promise<int>> out) {
    out->set_value(co_await set_vpn_rules(ctx, ReplyTarget{}));
}

std::future<int> push(std::shared_ptr<DomainContext> ctx) {
    auto p = std::make_shared<std::promise<int>>();
    auto f = p->get_future();
    asio::post(core_runtime()->io(), [ctx, p] { asio::co_spawn(core_runtime()->io(), push_into(ctx, p), asio::detached); });
    return f;
}

TEST_F(VpnFlow, RulePushesCoalesce) {
    // Three requests for the same rules: one "rules.set", one outcome for all.
    std::vector<std::future<int>> same;
    for (int i = 0; i < 3; ++i) same.push_back(push(ctx));
    Host host = happy_host();
    auto wait_all = [&](std::vector<std::future<int>>& fs) {
        for (int i = 0; i < 4000; ++i) {
            serve(host, 0, 0);
            bool ready = true;
            for (auto& f : fs) ready = ready && f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
            if (ready) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    ASSERT_TRUE(wait_all(same));
    for (auto& f : same) EXPECT_EQ(f.get(), 0);
    EXPECT_EQ(methods(host), std::vector<std::string>{"rules.set"});
    // Unchanged rules are not pushed again.
    auto again = push(ctx);
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get(), 0);
    EXPECT_EQ(host.seen.size(), 1u);

    // While "rules.set" is outstanding, a queued job replaced by newer rules waits for them.
    bool hold_first = true;
    host.on_call = [&](const SeenCall& c) { return !(hold_first && c.method == "rules.set"); };
    auto set_code = [&](const std::string& code) {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.global_code = code;
    };
    set_code("JP");
    auto in_flight = push(ctx);
    inbox.wait_for([](const fake::Received& r) { return r.kind == 6 && fake::call_method(static_cast<HostCallRecord*>(r.record)) == "rules.set"; }, nullptr, 10);
    serve(host, 0, 0);  // sees the held call
    set_code("HK");
    auto replaced = push(ctx);
    set_code("SG");
    auto newest = push(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    hold_first = false;
    std::vector<std::future<int>> rest;
    rest.push_back(std::move(in_flight));
    rest.push_back(std::move(replaced));
    rest.push_back(std::move(newest));
    ASSERT_TRUE(wait_all(rest));
    for (auto& f : rest) EXPECT_EQ(f.get(), 0);
    std::vector<std::string> payloads;
    for (auto& s : host.seen) payloads.push_back(text_of(*s.args.as_bytes()));
    ASSERT_EQ(payloads.size(), 3u);  // US, JP, then straight to SG
    EXPECT_EQ(payloads[2], std::string("\x94\xa0\xa0\xa2SG\x80", 7));

    // A connection that ends while "rules.set" is outstanding: applied by the host, yet failed.
    set_code("DE");
    hold_first = true;
    auto stale = push(ctx);
    inbox.wait_for([&](const fake::Received& r) { return r.kind == 6 && fake::call_method(static_cast<HostCallRecord*>(r.record)) == "rules.set" && !host.answered.count(static_cast<HostCallRecord*>(r.record)->call_id); }, nullptr, 10);
    bump_connection_generation(*ctx);
    hold_first = false;
    std::vector<std::future<int>> last;
    last.push_back(std::move(stale));
    ASSERT_TRUE(wait_all(last));
    EXPECT_EQ(last[0].get(), 1);
    std::lock_guard<std::mutex> lk(ctx->rule_push.m);
    EXPECT_EQ(ctx->rule_push.last_payload, std::string("\x94\xa0\xa0\xa2SG\x80", 7));
}

TEST_F(VpnFlow, NoModeMeansNoPush) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.mode = ctx->state.effective_mode = 2;
    }
    auto f = push(ctx);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 1);
}

TEST_F(VpnFlow, CatalogueBodiesAndSeed) {
    auto map_of = [](std::function<void(msgpack::Writer&)> fill, uint32_t n) {
        msgpack::Writer w;
        w.map_header(n);
        fill(w);
        return w.take_string();
    };
    EXPECT_TRUE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("nodes"); w.array_header(0); }, 1)));
    EXPECT_TRUE(is_catalog_body(map_of([](msgpack::Writer& w) { w.uint(1); w.nil(); w.str("dns"); w.uint(0); }, 2)));
    EXPECT_FALSE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("nodes"); w.nil(); }, 1)));
    EXPECT_FALSE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("other"); w.uint(1); }, 1)));
    EXPECT_FALSE(is_catalog_body(std::string("\x91\xa5nodes", 7)));
    EXPECT_FALSE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("nodes"); w.uint(1); }, 1) + "x"));
    std::string deep(1100, '\x91');
    EXPECT_FALSE(is_catalog_body("\x81\xa5nodes" + deep + "\xc0"));
    EXPECT_EQ(encode_catalog_seed("", "e2", "ab"), std::string("\x84\xa1v\x01\xa4" "base\xa0\xa4" "etag\xa2" "e2\xa4" "body\xc4\x02" "ab", 27));
}

TEST_F(VpnFlow, PrefetchSeedsOnlyANewCatalogueWhileDisconnected) {
    {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        ctx->tracker.has_info = true;
        ctx->tracker.info_user_id = 7;
        ctx->tracker.token = "tunnel-token";
    }
    struct Case {
        const char* name;
        uint16_t http;
        transport::Pairs headers;
        std::string log;
    } cases[] = {
        {"not modified", 304, {}, "[ConnectionFlow] route catalog prefetch: no delta"},
        {"other protocol", 200, {{"X-Corvel-Protocol-Version", "6"}, {"x-etag", "e2"}}, "[ConnectionFlow] route catalog prefetch: no delta"},
        {"new catalogue", 200, {{"X-Corvel-Protocol-Version", "5"}, {"x-etag", "e2"}}, "[ConnectionFlow] route catalog prefetch: seeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeReply reply;
        reply.status = c.http;
        reply.headers = c.headers;
        std::string body("\x81\xa5nodes\x90", 8);
        reply.body = std::make_shared<const transport::Bytes>(body.begin(), body.end());
        service->replies["prefetchRouteCatalog"] = reply;
        Host host = happy_host();
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        asio::post(core_runtime()->io(), [this, done] {
            asio::co_spawn(core_runtime()->io(),
                           [](std::shared_ptr<DomainContext> ctx, ReplyTarget t, std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
                               co_await prefetch_route_catalog(ctx, t);
                               d->set_value();
                           }(ctx, ReplyTarget{true, client, 0}, done),
                           asio::detached);
        });
        for (int i = 0; i < 2000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) serve(host, 0, 0);
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(wait_log(c.log));
        if (std::string(c.name) == "new catalogue") {
            ASSERT_EQ(host.seen.size(), 2u);
            EXPECT_EQ(host.seen[1].method, "vpn.catalog.seed.set");
            EXPECT_EQ(text_of(*host.seen[1].args.find("data")->as_bytes()), encode_catalog_seed("e1", "e2", body));
        }
        inbox.free_all();
    }
    std::lock_guard<std::mutex> lk(service->m);
    ASSERT_FALSE(service->headers.empty());
    transport::Pairs want = {{"authorization", "tunnel-token"}, {"x-corvel-protocol-version", "5"},
                             {"x-route-reason", "prefetch"}, {"if-none-match", "e1"}};
    EXPECT_EQ(service->headers.back(), want);
    EXPECT_EQ(service->sent.back().second, std::string("\x94\xa2US\xa0\xa0\x80", 7));
}

TEST_F(VpnFlow, NoPrefetchWhileConnected) {
    {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        ctx->tracker.has_info = true;
        ctx->tracker.info_user_id = 7;
        ctx->tracker.token = "tunnel-token";
    }
    apply_connect_status(*ctx, kConnected);
    auto f = std::async(std::launch::async, [this] {
        return run_on_core_runtime([this] {
            asio::co_spawn(core_runtime()->io(), prefetch_route_catalog(ctx, ReplyTarget{true, client, 0}), asio::detached);
            return true;
        });
    });
    f.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& r : inbox.snapshot()) EXPECT_NE(r.kind, 6);
    EXPECT_EQ(service->count("prefetchRouteCatalog"), 0);
}

TEST_F(VpnFlow, RegionListOperation) {
    auto regions_reply = [](int32_t code, std::function<void(msgpack::Writer&)> fill, uint32_t n) {
        msgpack::Writer w;
        w.map_header(n);
        fill(w);
        return envelope_reply(code, "", w.take_string());
    };
    struct Case {
        const char* name;
        std::optional<ExchangeReply> reply;
        std::optional<int32_t> code;
        bool record;
        std::vector<std::string> favorite;
        std::string select;
    } cases[] = {
        {"normalised", regions_reply(0, [](msgpack::Writer& w) {
             w.str("regions"); w.array_header(0);
             w.str("select"); w.str(" JP ");
             w.str("favorite"); w.array_header(2); w.str("JP"); w.str(" US ");
             w.str("recent"); w.array_header(2); w.str("JP"); w.str("");
         }, 4), 0, true, {"JP", "US"}, " JP "},
        {"refused with a record", regions_reply(20001, [](msgpack::Writer& w) { w.str("usable"); w.boolean(true); }, 1),
         20001, true, {}, ""},
        {"regions of the wrong type", regions_reply(0, [](msgpack::Writer& w) { w.str("regions"); w.str("x"); }, 1),
         std::nullopt, false, {}, ""},
        {"no answer", std::nullopt, 500, false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lk(service->m);
            if (c.reply) service->replies["getNodeRegions"] = *c.reply;
            else service->replies.erase("getNodeRegions");
        }
        auto p = std::make_shared<std::promise<ApiResult<api::NodeRegionsWire>>>();
        auto f = p->get_future();
        asio::post(core_runtime()->io(), [this, p] {
            asio::co_spawn(core_runtime()->io(),
                           [](std::shared_ptr<DomainContext> ctx, ReplyTarget t,
                              std::shared_ptr<std::promise<ApiResult<api::NodeRegionsWire>>> p) -> asio::awaitable<void> {
                               p->set_value(co_await get_node_regions(ctx, t, 2));
                           }(ctx, ReplyTarget{true, client, 0}, p),
                           asio::detached);
        });
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto r = f.get();
        EXPECT_EQ(r.outcome.code, c.code);
        ASSERT_EQ(r.record.has_value(), c.record);
        if (r.record) {
            EXPECT_EQ(r.record->favorite, c.favorite);
            EXPECT_TRUE(r.record->recent.empty());
            EXPECT_EQ(r.record->select, c.select);
        }
    }
    EXPECT_TRUE(wait_log("[Api] getNodeRegions response decode failed: invalid type: string \"x\", expected a sequence; "
                         "treated as request failure"));
    std::lock_guard<std::mutex> lk(service->m);
    ASSERT_FALSE(service->queries.empty());
    EXPECT_EQ(service->queries[0], (transport::Pairs{{"mode", "foreign"}}));
    EXPECT_EQ(service->sent[0].second, "");
}

std::vector<std::string> pref_writes(fake::Inbox& inbox, const std::string& key) {
    std::vector<std::string> out;
    for (auto& r : inbox.snapshot()) {
        if (r.kind != 8) continue;
        auto* w = static_cast<PrefWriteBackRecord*>(r.record);
        if (fake::str(w->value.key) != key) continue;
        std::string joined;
        const auto* items = static_cast<const TavoText*>(w->value.list_value.ptr);
        for (uint64_t i = 0; i < w->value.list_value.count; ++i) joined += fake::str(items[i]) + "\n";
        out.push_back(joined);
    }
    return out;
}

TEST_F(VpnFlow, FavouritesChangeTheScopesListAndItsCacheOnceAccepted) {
    struct Case {
        const char* name;
        uint32_t scope;
        std::string app;
        int32_t code;
        std::string body;
        const char* key;  // written back, or none
        bool foreign_flag, global_flag;
    } cases[] = {
        {"global", 0, "", 0, std::string("\x83\xa4" "code\x91\xa2JP\xa8" "favorite\xc3\xa4" "mode\xa6global", 32),
         "cache.region.global", false, true},
        {"local edits the foreign list", 1, "", 0,
         std::string("\x83\xa4" "code\x91\xa2JP\xa8" "favorite\xc3\xa4" "mode\xa5local", 31), "cache.region.foreign",
         true, false},
        {"refused keeps the flag, writes nothing", 2, "", 20001,
         std::string("\x83\xa4" "code\x91\xa2JP\xa8" "favorite\xc3\xa4" "mode\xa7" "foreign", 33), nullptr, true, false},
        {"unknown application", 3, "Mail", 0,
         std::string("\x83\xa4" "code\x91\xa2JP\xa8" "favorite\xc3\xa3" "app\xa4Mail", 29), nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        inbox.free_all();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            RegionEntry us, jp;
            us.code = "US";
            jp.code = "JP";
            ctx->state.global_regions = {us, jp};
            ctx->state.foreign_regions = {us, jp};
        }
        {
            std::lock_guard<std::mutex> lk(ctx->memo_m);
            ctx->memo.clear();
        }
        {
            std::lock_guard<std::mutex> lk(service->m);
            service->replies["favoriteRegion"] = envelope_reply(c.code, "", "");
        }
        uint64_t id = t->favorite_region(client, c.scope, reinterpret_cast<const uint8_t*>(c.app.data()), c.app.size(),
                                         reinterpret_cast<const uint8_t*>("JP"), 2, 1);
        ASSERT_NE(id, 0u);
        Host host;
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.code == 0 ? 0u : 6u);
        {
            std::lock_guard<std::mutex> lk(service->m);
            ASSERT_EQ(service->sent.size(), 1u);
            EXPECT_EQ(service->sent[0].second, c.body);
        }
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            EXPECT_EQ(ctx->state.foreign_regions[1].is_favorite, c.foreign_flag);
            EXPECT_EQ(ctx->state.global_regions[1].is_favorite, c.global_flag);
        }
        for (const char* key : {"cache.region.global", "cache.region.foreign", "cache.app"}) {
            auto writes = pref_writes(inbox, key);
            if (c.key != nullptr && std::string(key) == c.key) {
                ASSERT_EQ(writes.size(), 1u) << key;
                EXPECT_NE(writes[0].find("\"is_favorite\":true"), std::string::npos);
            } else {
                EXPECT_TRUE(writes.empty()) << key;
            }
        }
    }
    EXPECT_EQ(t->favorite_region(client, 4, nullptr, 0, reinterpret_cast<const uint8_t*>("JP"), 2, 1), 0u);
}

asio::awaitable<void> rule_sync_into(std::shared_ptr<DomainContext> ctx, uint64_t region_gen, uint64_t mode_gen,
                                     std::shared_ptr<std::promise<RuleSyncOutcome>> out) {
    out->set_value(co_await region_rule_sync(ctx, ReplyTarget{}, 1, 0, "select:global", region_gen, mode_gen, true));
}

TEST_F(VpnFlow, ModeUpdateOfARegionChangeRollsBackOnlyWhileItIsTheNewest) {
    struct Case {
        const char* name;
        int32_t code;
        bool newer_region, newer_mode;
        RuleSyncOutcome outcome;
        uint8_t mode_after;
    } cases[] = {
        {"accepted", 0, false, false, RuleSyncOutcome::accepted, 1},
        {"refused", 20001, false, false, RuleSyncOutcome::rolled_back_with_event, 0},
        {"refused after a newer region change", 20001, true, false, RuleSyncOutcome::stale, 1},
        {"refused after a newer mode change", 20001, false, true, RuleSyncOutcome::stale, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lk(service->m);
            service->replies["modeRegion"] = envelope_reply(c.code, "", "");
            service->held = "modeRegion";
        }
        service->release = false;
        service->holding = false;
        uint64_t region_gen = bump_sync_generation(*ctx, "select:global");
        uint64_t mode_gen = bump_sync_generation(*ctx, kModeSyncKey);
        auto p = std::make_shared<std::promise<RuleSyncOutcome>>();
        auto f = p->get_future();
        asio::post(core_runtime()->io(), [this, p, region_gen, mode_gen] {
            asio::co_spawn(core_runtime()->io(), rule_sync_into(ctx, region_gen, mode_gen, p), asio::detached);
        });
        for (int i = 0; i < 4000 && !service->holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(region_actions_in_flight(*ctx), 1u);
        if (c.newer_region) bump_sync_generation(*ctx, "select:global");
        if (c.newer_mode) bump_sync_generation(*ctx, kModeSyncKey);
        service->release = true;
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(f.get(), c.outcome);
        EXPECT_EQ(region_actions_in_flight(*ctx), 0u);
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.mode, c.mode_after);
    }
    std::lock_guard<std::mutex> lk(service->m);
    EXPECT_EQ(service->sent.back().second, std::string("\x81\xa4mode\xa7" "advance", 14));
}

TEST_F(VpnFlow, ModeSwitchWithRuleSync) {
    struct Case {
        const char* name;
        uint32_t arg;  // 1 global, 2 advance
        bool connected, fast_off;
        int32_t service_code;
        bool rules_accepted;
        uint32_t outcome;
        uint8_t mode_after;
        std::vector<std::string> bodies;  // modeRegion bodies in order
        bool failed_event;
    } cases[] = {
        {"already in effect", 1, false, false, 0, true, 0, 0, {}, false},
        {"disconnected", 2, false, false, 0, true, 0, 1, {"advance"}, false},
        {"connected and applied", 2, true, false, 0, true, 0, 1, {"advance"}, false},
        {"service refused", 2, false, false, 20001, true, 6, 0, {"advance"}, true},
        {"rules refused", 2, true, false, 0, false, 6, 0, {"advance", "global"}, true},
        {"advance not offered", 2, false, true, 0, true, 7, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        inbox.free_all();
        if (c.connected) apply_connect_status(*ctx, kConnected);
        if (c.fast_off) {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state.effective_features.f[1] = 0;
        }
        {
            std::lock_guard<std::mutex> lk(service->m);
            service->replies["modeRegion"] = envelope_reply(c.service_code, "", "");
        }
        Host host = happy_host();
        host.answers["rules.set"] = ok(mc::MethodValue(c.rules_accepted));
        SwitchModeArgs a{};
        a.source = 1;
        a.mode = c.arg;
        a.flag8 = 1;  // notify a failure
        uint64_t id = t->switch_mode(client, &a);
        ASSERT_NE(id, 0u);
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            EXPECT_EQ(ctx->state.mode, c.mode_after);
            EXPECT_FALSE(ctx->state.rules_dirty);
        }
        std::vector<std::string> bodies;
        {
            std::lock_guard<std::mutex> lk(service->m);
            for (auto& [name, body] : service->sent)
                if (name == "modeRegion") bodies.push_back(body.substr(7));  // after {"mode": and the text's marker
        }
        EXPECT_EQ(bodies, c.bodies);
        bool event = false;
        for (auto& x : inbox.snapshot())
            event = event || (x.kind == 9 && static_cast<UiEventRecord*>(x.record)->kind == 3);
        EXPECT_EQ(event, c.failed_event);
        int pushes = 0;
        for (auto& m : methods(host)) pushes += m == "rules.set";
        EXPECT_EQ(pushes, c.connected && c.outcome != 7 && std::string(c.name) != "already in effect" ? 1 : 0);
    }
    SwitchModeArgs bad{};
    bad.mode = 3;
    EXPECT_EQ(t->switch_mode(client, &bad), 0u);
}

TEST_F(VpnFlow, ClearingTheHistoryWritesOnlyTheRecentListsThatHeldCodes) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.recent_global = {"JP", "US"};
        ctx->state.recent_foreign.clear();
    }
    {
        std::lock_guard<std::mutex> lk(ctx->memo_m);
        ctx->memo.clear();
    }
    Host host;
    host.answers["clearAppsVisitTimes"] = ok(mc::MethodValue(true));
    uint64_t id = t->clear_connection_history(client);
    CommandResultRecord* r = serve(host, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 0u);
    EXPECT_EQ(methods(host), std::vector<std::string>{"clearAppsVisitTimes"});
    EXPECT_EQ(pref_writes(inbox, "cache.recent.global"), std::vector<std::string>{""});
    EXPECT_TRUE(pref_writes(inbox, "cache.recent.foreign").empty());
    std::lock_guard<std::mutex> lk(ctx->state_m);
    EXPECT_TRUE(ctx->state.recent_global.empty());
}

// The catalogues' follow-ups are hooks; the flow calls them in their order.
struct RecordingServices : VpnFlowServices {
    RecordingServices() : VpnFlowServices(tavo::async::system_clock()) {}
    std::mutex m;
    std::vector<std::string> calls;
    void note(const char* what) {
        std::lock_guard<std::mutex> lk(m);
        calls.push_back(what);
    }
    void record_connection(std::shared_ptr<DomainContext>, const VpnRules&) override { note("record_connection"); }
    void connection_established(std::shared_ptr<DomainContext>, ReplyTarget) override { note("connection_established"); }
    asio::awaitable<void> sync_optimize_selection(std::shared_ptr<DomainContext>, ReplyTarget) override {
        note("sync_optimize_selection");
        co_return;
    }
    asio::awaitable<void> auto_node_refresh(std::shared_ptr<DomainContext>, ReplyTarget) override {
        note("auto_node_refresh");
        co_return;
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lk(m);
        return calls;
    }
};

TEST_F(VpnFlow, FollowUpsOfAPushAConnectAndARouteSwitch) {
    auto services = std::make_shared<RecordingServices>();
    install_vpn_flow_services(services);
    Host host = happy_host();
    host.answers["vpn.route.next"] = ok(mc::MethodValue(true));
    ASSERT_NE(serve(host, connect()), nullptr);
    for (int i = 0; i < 2000 && services->seen().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The push happens while connecting (no history record); the connect then confirms.
    auto first = services->seen();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0], "sync_optimize_selection");  // awaited by the pusher
    std::sort(first.begin(), first.end());  // the rest run as tasks of their own
    EXPECT_EQ(first, (std::vector<std::string>{"auto_node_refresh", "connection_established", "sync_optimize_selection",
                                               "sync_optimize_selection"}));
    // A push while connected records the connection first.
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.global_code = "JP";
    }
    auto f = push(ctx);
    for (int i = 0; i < 2000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) serve(host, 0, 0);
    EXPECT_EQ(f.get(), 0);
    ASSERT_NE(serve(host, t->route_next(client)), nullptr);
    for (int i = 0; i < 2000 && services->seen().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto seen = services->seen();
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()),
              (std::vector<std::string>{"record_connection", "sync_optimize_selection", "auto_node_refresh",
                                        "auto_node_refresh"}));  // the push's refresh, then the route switch's
    install_vpn_flow_services(std::make_shared<VpnFlowServices>(tavo::async::system_clock()));
}

// ---- application list ------------------------------------------------------------------

// A support list: the applications (name and optional selected code, one node address each),
// the learn mode, discovery and the names the service already holds.
std::string support_list_data(const std::vector<std::pair<std::string, std::string>>& apps,
                              const std::vector<std::string>& blocked = {}, bool discovery = true) {
    msgpack::Writer w;
    w.map_header(4);
    w.str("app");
    w.array_header(static_cast<uint32_t>(apps.size()));
    for (auto& [name, code] : apps) {
        w.map_header(code.empty() ? 2 : 3);
        w.str("name");
        w.str(name);
        if (!code.empty()) {
            w.str("select");
            w.str(code);
        }
        // One region with one node: an IP literal behind a URL, or a host name.
        w.str("regions");
        w.array_header(1);
        w.map_header(3);
        w.str("code");
        w.str("JP");
        w.str("name");
        w.str("Japan");
        w.str("nodes");
        w.array_header(1);
        w.map_header(2);
        w.str("name");
        w.str("g");
        w.str("ingress");
        w.array_header(2);
        w.map_header(1);
        w.str("addr");
        w.str("id@203.0.113." + std::to_string(name.size()) + ":443?sni=x");
        w.map_header(1);
        w.str("addr");
        w.str("https://" + name + ".example/path");
    }
    w.str("app_learn_mode");
    w.str(" active ");
    w.str("app_discovery");
    w.boolean(discovery);
    w.str("blocked_apps");
    w.array_header(static_cast<uint32_t>(blocked.size()));
    for (auto& b : blocked) w.str(b);
    return w.take_string();
}

std::string body_of(ScriptedService& s, const std::string& name) {
    std::lock_guard<std::mutex> lk(s.m);
    for (auto& [n, body] : s.sent)
        if (n == name) return body;
    return "<not sent>";
}

std::vector<std::string> names_of(const std::vector<AppEntry>& apps) {
    std::vector<std::string> out;
    for (auto& a : apps) out.push_back(a.name);
    return out;
}

std::vector<std::string> strings_of(const mc::MethodValue& args, const char* key) {
    std::vector<std::string> out;
    const auto* list = args.find(key) ? args.find(key)->as_list() : nullptr;
    if (list)
        for (auto& v : *list) out.push_back(*v.as_string());
    return out;
}

class AppList : public VpnFlow {
public:
    void SetUp() override {
        VpnFlow::SetUp();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state.apps = {AppEntry{.name = "Foo"}, AppEntry{.name = "Bar"}};
            ctx->state.app_select_codes = {{"Foo", "JP"}, {"Bar", "US"}};
        }
        {
            // What was last written is what the state now holds.
            std::lock_guard<std::mutex> lk(ctx->memo_m);
            ctx->memo.clear();
        }
        std::lock_guard<std::mutex> lk(service->m);
        for (const char* op : {"addApp", "deleteApp", "blockApp", "unblockApp", "clearApps", "blockAllApps",
                               "batchAutoApps", "batchDeleteApps", "submitAppTrainList"})
            service->replies[op] = envelope_reply(0, "", "");
        service->replies["getAppSupportList"] = envelope_reply(0, "", support_list_data({{"Foo", ""}, {"Baz", "KR"}}));
    }
    Host learning_host(std::vector<std::string> learned) {
        Host h = happy_host();
        mc::MethodList list;
        for (auto& n : learned) list.emplace_back(n);
        h.answers["getAppsLearnList"] = ok(mc::MethodValue(std::move(list)));
        h.answers["setAppsLearnList"] = ok(mc::MethodValue());
        h.answers["clearAppsVisitTimes"] = ok(mc::MethodValue(true));
        return h;
    }
    std::vector<std::string> apps() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        return names_of(ctx->state.apps);
    }
    OrderedPairs codes() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        return ctx->state.app_select_codes;
    }
};

std::string str_field(const std::string& key, const std::string& value) {
    msgpack::Writer w;
    w.map_header(1);
    w.str(key);
    w.str(value);
    return w.take_string();
}

// Each command: its operation and body, the learned list it leaves, what stays in the catalogue.
TEST_F(AppList, CommandsCallTheirOperationThenBringTheLocalListsInLine) {
    struct Case {
        const char* what;
        std::function<uint64_t(AppList&)> run;
        const char* op;
        std::string body;
        std::vector<std::string> learned_after;  // empty: setAppsLearnList not called
        std::vector<std::string> apps_after;
    };
    msgpack::Writer empty_batch;
    empty_batch.map_header(1);
    empty_batch.str("apps");
    empty_batch.array_header(0);
    const std::vector<Case> cases = {
        {"delete", [](AppList& f) { return f.t->remove_app(f.client, (const uint8_t*)"Foo", 3, 0); }, "deleteApp",
         str_field("app", "Foo"), {"Other"}, {"Bar"}},
        {"block (any non-zero mode)", [](AppList& f) { return f.t->remove_app(f.client, (const uint8_t*)"Foo", 3, 7); },
         "blockApp", str_field("app", "Foo"), {"Other"}, {"Bar"}},
        {"unblock", [](AppList& f) { return f.t->unblock_app(f.client, (const uint8_t*)"FOO", 3); }, "unblockApp",
         str_field("app", "FOO"), {"Other"}, {"Foo", "Bar"}},
        {"batch delete of nothing", [](AppList& f) { return f.t->batch_delete_apps(f.client, nullptr, 0); },
         "batchDeleteApps", empty_batch.take_string(), {}, {"Foo", "Bar"}},
        {"clear", [](AppList& f) { return f.t->clear_apps(f.client, 0); }, "clearApps", "", {"<empty>"}, {}},
        {"block all", [](AppList& f) { return f.t->clear_apps(f.client, 1); }, "blockAllApps", "", {"<empty>"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front()) restart();
        Host host = learning_host({"foo", "Other"});
        CommandResultRecord* r = serve(host, c.run(*this));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
        EXPECT_EQ(body_of(*service, c.op), c.body);
        std::vector<std::string> learned_after;
        for (auto& seen : host.seen)
            if (seen.method == "setAppsLearnList") {
                learned_after = strings_of(seen.args, "appsLearnList");
                if (learned_after.empty()) learned_after = {"<empty>"};
            }
        EXPECT_EQ(learned_after, c.learned_after);
        EXPECT_EQ(apps(), c.apps_after);
    }
}

TEST_F(AppList, ARefusedRemovalKeepsTheCatalogueButNotTheLearnedEntry) {
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["deleteApp"] = envelope_reply(20010, "not yours", "");
    }
    Host host = learning_host({"foo"});
    CommandResultRecord* r = serve(host, t->remove_app(client, (const uint8_t*)"Foo", 3, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 6u);
    EXPECT_EQ(fake::str(r->text2), "not yours");
    EXPECT_EQ(r->code, 20010);
    EXPECT_EQ(apps(), (std::vector<std::string>{"Foo", "Bar"}));
    EXPECT_EQ(methods(host), (std::vector<std::string>{"getAppsLearnList", "setAppsLearnList"}));
}

TEST_F(AppList, ARemovalDropsTheSelectionAndPushesTheRulesWhileConnected) {
    apply_connect_status(*ctx, 2);
    Host host = learning_host({});
    CommandResultRecord* r = serve(host, t->remove_app(client, (const uint8_t*)"Foo", 3, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(codes(), (OrderedPairs{{"Bar", "US"}}));
    auto seen = methods(host);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "rules.set"), seen.end());
    EXPECT_EQ(pref_writes(inbox, "app.select.code").back(), "Bar\nUS\n");
}

TEST_F(AppList, AddRefreshesTheSupportListAndPushesOnlyWhileConnected) {
    for (uint8_t status : {0, 2}) {
        SCOPED_TRACE(int(status));
        if (status != 0) restart();
        apply_connect_status(*ctx, status);
        Host host = learning_host({});
        CommandResultRecord* r = serve(host, t->add_app(client, (const uint8_t*)"Baz", 3));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
        EXPECT_EQ(body_of(*service, "addApp"), str_field("app", "Baz"));
        EXPECT_EQ(apps(), (std::vector<std::string>{"Foo", "Baz"}));
        // An application without a selected code is on "ready".
        EXPECT_EQ(codes(), (OrderedPairs{{"Foo", "ready"}, {"Bar", "US"}, {"Baz", "KR"}}));
        auto seen = methods(host);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "rules.set"), status == 2 ? 1 : 0);
        {
            // Only IP literals of the nodes may bypass the tunnel, never "https:".
            std::lock_guard<std::mutex> lk(ctx->catalog_m);
            EXPECT_EQ(ctx->app_direct_candidates, (std::vector<std::string>{"203.0.113.3"}));
            EXPECT_EQ(ctx->app_list_user, 7);
        }
    }
}

TEST_F(AppList, ARemovalBeatsASupportListAlreadyUnderWay) {
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->held = "getAppSupportList";
        service->replies["getAppSupportList"] =
            envelope_reply(0, "", support_list_data({{"Foo", ""}, {"Bar", ""}, {"Baz", ""}}));
    }
    Host host = learning_host({});
    uint64_t add = t->add_app(client, (const uint8_t*)"Baz", 3);
    for (int i = 0; i < 2000 && !service->holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(service->holding);
    CommandResultRecord* removed = serve(host, t->remove_app(client, (const uint8_t*)"Foo", 3, 0));
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(apps(), (std::vector<std::string>{"Bar"}));
    service->release = true;
    CommandResultRecord* added = serve(host, add);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->outcome, 0u);
    EXPECT_EQ(apps(), (std::vector<std::string>{"Bar"}));  // the older list did not bring Foo back
}

TEST_F(AppList, TrainingOffersOnlyUnknownNamesAndRefreshesOnce) {
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["getAppSupportList"] =
            envelope_reply(0, "", support_list_data({{"Telegram", ""}}, {"GAMES"}, true));
    }
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.effective_discovery = true;
    }
    Host host = learning_host({"Tavo", "telegram", "games", "NewApp", "NewApp"});
    auto f = asio::co_spawn(core_runtime()->io(), sync_app_support(ctx, ReplyTarget{true, client, 0}, true),
                            asio::use_future);
    for (int i = 0; i < 4000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
        serve(host, 0, 0);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(f.get());
    msgpack::Writer w;
    w.map_header(1);
    w.str("list");
    w.array_header(1);
    w.str("NewApp");
    EXPECT_EQ(body_of(*service, "submitAppTrainList"), w.take_string());
    EXPECT_EQ(service->count("submitAppTrainList"), 1);
    EXPECT_EQ(service->count("getAppSupportList"), 2);
    // The names the service already holds left the host's list, whatever their case.
    std::vector<std::string> learned;
    for (auto& seen : host.seen)
        if (seen.method == "setAppsLearnList") learned = strings_of(seen.args, "appsLearnList");
    EXPECT_EQ(learned, (std::vector<std::string>{"Tavo", "telegram", "NewApp"}));
}

// ---- application usage sync ----

class AppUsage : public VpnFlow {
public:
    using Visits = std::vector<std::pair<std::string, int64_t>>;
    void SetUp() override {
        VpnFlow::SetUp();
        reset_usage_tracking(*ctx);
        {
            std::lock_guard<std::mutex> lk(ctx->usage_m);
            ctx->usage.reset_at = 0;
        }
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["reportAppVisits"] = envelope_reply(0, "", "");
    }
    void set_pending(const Visits& v) {
        std::lock_guard<std::mutex> lk(ctx->usage_m);
        ctx->usage.pending = v;
    }
    AppUsageStore usage() {
        std::lock_guard<std::mutex> lk(ctx->usage_m);
        return ctx->usage;
    }
    // Runs one report to its end while the host is served.
    void report(Host& host) {
        auto f = asio::co_spawn(core_runtime()->io(), report_app_visits(ctx, ReplyTarget{true, client, 0}),
                                asio::use_future);
        for (int i = 0; i < 4000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
            serve(host, 0, 0);
        ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    // The visits of every reportAppVisits body, one list per call, as "name@time".
    std::vector<std::vector<std::string>> reported() {
        std::vector<std::vector<std::string>> out;
        std::lock_guard<std::mutex> lk(service->m);
        for (auto& [name, body] : service->sent) {
            if (name != "reportAppVisits") continue;
            auto j = nlohmann::json::from_msgpack(body, true, false);
            std::vector<std::string> batch;
            if (j.is_object() && j.size() == 1 && j.contains("visits"))
                for (auto& v : j["visits"]) batch.push_back(v["app"].get<std::string>() + "@" + v["at"].dump());
            out.push_back(std::move(batch));
        }
        return out;
    }
};

TEST_F(AppUsage, ThreeHundredVisitsGoOutAs128And128And44) {
    Visits pending;
    for (int i = 0; i < 300; ++i) pending.emplace_back("app" + std::to_string(i), 1000 + i);
    set_pending(pending);
    Host host;
    report(host);
    auto batches = reported();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 128u);
    EXPECT_EQ(batches[1].size(), 128u);
    EXPECT_EQ(batches[2].size(), 44u);
    EXPECT_EQ(batches[0].front(), "app0@1000");
    EXPECT_EQ(batches[2].back(), "app299@1299");
    auto u = usage();
    EXPECT_TRUE(u.pending.empty());
    EXPECT_FALSE(u.report_in_flight);
    EXPECT_EQ(u.known.size(), 300u);
    EXPECT_EQ(u.known["app7"], 1007);
}

TEST_F(AppUsage, AFailedBatchComesBackUnlessTheTrackingWasResetOrNothingWasSent) {
    struct Case {
        const char* what;
        std::function<void(AppUsage&)> arrange;
        std::function<void(AppUsage&)> while_held;  // set: the report is held until this ran
        Visits pending_after;
        size_t sent;
    };
    const std::vector<Case> cases = {
        {"refused by the service, a later visit of the same name arriving meanwhile",
         [](AppUsage& f) {
             std::lock_guard<std::mutex> lk(f.service->m);
             f.service->replies["reportAppVisits"] = envelope_reply(20001, "busy", "");
         },
         [](AppUsage& f) { f.set_pending({{"Foo", 20}}); }, {{"Foo", 20}, {"Bar", 5}}, 1},
        {"reset while under way", [](AppUsage&) {},
         [](AppUsage& f) {
             reset_usage_tracking(*f.ctx);
             f.set_pending({{"Baz", 1}});
         },
         {{"Baz", 1}}, 1},
        {"not signed in",
         [](AppUsage& f) {
             std::lock_guard<std::mutex> lk(f.ctx->inputs_m);
             f.ctx->inputs.token.clear();
         },
         nullptr, {{"Foo", 10}, {"Bar", 5}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front()) restart();
        c.arrange(*this);
        set_pending({{"Foo", 10}, {"Bar", 5}});
        if (c.while_held) {
            std::lock_guard<std::mutex> lk(service->m);
            service->held = "reportAppVisits";
        }
        auto f = asio::co_spawn(core_runtime()->io(), report_app_visits(ctx, ReplyTarget{true, client, 0}),
                                asio::use_future);
        if (c.while_held) {
            for (int i = 0; i < 10000 && !service->holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(service->holding);
            c.while_held(*this);
            service->release = true;
        }
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto u = usage();
        EXPECT_EQ(u.pending, c.pending_after);
        EXPECT_FALSE(u.report_in_flight);
        EXPECT_TRUE(u.known.empty());
        EXPECT_EQ(reported().size(), c.sent);
    }
}

TEST_F(AppUsage, ARefusalIsLoggedWithItsCodeMessageAndSize) {
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["reportAppVisits"] = envelope_reply(20001, "busy", "");
    }
    set_pending({{"Foo", 10}, {"Bar", 5}});
    Host host;
    report(host);
    EXPECT_TRUE(wait_log("[AppUsageSync] report app visits failed: code=20001 msg=busy count=2"));
}

TEST_F(AppUsage, RefreshesWithinASecondFetchOnceAndTheFetchIsBounded) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.apps = {AppEntry{.name = "Foo", .last_used_at = 100}, AppEntry{.name = "Bar"}};
    }
    {
        std::lock_guard<std::mutex> lk(ctx->usage_m);
        ctx->usage.reset_at = 50;
    }
    const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    Host host;
    mc::MethodMap visits;
    visits.emplace_back(mc::MethodValue(std::string("Foo")), mc::MethodValue(int64_t{4102444800}));  // later than now
    visits.emplace_back(mc::MethodValue(std::string("Bar")), mc::MethodValue(int64_t{40}));          // before the reset
    host.answers["getAppsVisitTimes"] = ok(mc::MethodValue(std::move(visits)));
    const size_t cache_writes = pref_writes(inbox, "cache.app").size();
    uint64_t first = t->refresh(client, 4, 0), second = t->refresh(client, 4, 0);
    for (uint64_t id : {first, second}) {
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
    }
    for (int i = 0; i < 2000 && service->count("reportAppVisits") == 0; ++i) serve(host, 0, 0);
    auto batches = reported();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 1u);
    const int64_t at = std::stoll(batches[0][0].substr(4));
    EXPECT_EQ(batches[0][0].substr(0, 4), "Foo@");
    EXPECT_GE(at, start);
    EXPECT_LE(at, start + 60);
    const auto seen = methods(host);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "getAppsVisitTimes"), 1);
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.apps[0].last_used_at, at);  // the catalogue's last use, written back
        EXPECT_FALSE(ctx->state.apps[1].last_used_at);
    }
    EXPECT_EQ(pref_writes(inbox, "cache.app").size(), cache_writes + 1);

    // A host that does not answer within 2 s: logged, and what is pending still goes out.
    set_pending({{"Bar", 77}});
    host.on_call = [](const SeenCall& c) { return c.method != "getAppsVisitTimes"; };
    uint64_t third = t->refresh(client, 4, 0);
    ASSERT_NE(serve(host, third), nullptr);
    for (int i = 0; i < 4000 && service->count("reportAppVisits") < 2; ++i) serve(host, 0, 0);
    EXPECT_TRUE(has_log("[AppUsageSync] fetch native visit times failed: TimeoutException"));
    batches = reported();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::vector<std::string>{"Bar@77"}));
}

// ---- region catalogue ----

struct RegionSpec {
    std::string code, name, trans_name, addr;
};

std::string node_regions_data(const std::vector<RegionSpec>& regions, const std::string& select, bool usable,
                              const std::string& mode, const std::vector<std::string>& recent) {
    msgpack::Writer w;
    w.map_header(5);
    w.str("regions");
    w.array_header(static_cast<uint32_t>(regions.size()));
    for (const auto& r : regions) {
        w.map_header(4);
        w.str("code");
        w.str(r.code);
        w.str("name");
        w.str(r.name);
        w.str("trans_name");
        w.str(r.trans_name);
        w.str("nodes");
        w.array_header(1);
        w.map_header(2);
        w.str("name");
        w.str("in1");
        w.str("ingress");
        w.array_header(1);
        w.map_header(1);
        w.str("addr");
        w.str(r.addr);
    }
    w.str("select");
    w.str(select);
    w.str("usable");
    w.boolean(usable);
    w.str("mode");
    w.str(mode);
    w.str("recent");
    w.array_header(static_cast<uint32_t>(recent.size()));
    for (const auto& c : recent) w.str(c);
    return w.take_string();
}

class RegionCatalog : public VpnFlow {
public:
    void SetUp() override {
        VpnFlow::SetUp();
        {
            std::lock_guard<std::mutex> lk(ctx->inputs_m);
            ctx->inputs.label_auto = "Auto";
            ctx->inputs.label_direct = "Direct";
            ctx->inputs.label_fastest = "Fastest";
            ctx->inputs.label_not_accelerated = "Off";
        }
        {
            std::lock_guard<std::mutex> lk(ctx->catalog_m);
            ctx->mode_adoption_latch = false;
            ctx->scope_direct_candidates = {};
        }
        {
            std::lock_guard<std::mutex> lk(ctx->memo_m);
            ctx->memo.clear();
        }
        answer("global", node_regions_data({{"JP", "Japan", "日本", "vless://id@[2001:DB8::1]:443?sni=x"},
                                            {"US", "United States", "", " 203.0.113.7:443 "},
                                            {"KR", "Korea", "", "node.example:443"}},
                                           "JP", true, "global", {"JP", "JP", "US"}));
        answer("local", node_regions_data({{"CN", "China", "", "203.0.113.7"}}, "direct", true, "global", {}));
        answer("foreign", node_regions_data({{"JP", "Japan", "", "198.51.100.2:443"}}, "SG", true, "global", {"SG"}));
    }
    void answer(const std::string& scope, const std::string& data, int32_t code = 0) {
        std::lock_guard<std::mutex> lk(service->m);
        service->by_query["getNodeRegions?mode=" + scope] = envelope_reply(code, code ? "refused" : "", data);
    }
    uint32_t refresh(uint32_t kind = 0) {
        Host host;
        CommandResultRecord* r = serve(host, t->refresh(client, kind, 0));
        return r ? r->outcome : 99;
    }
    VpnState state() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        return ctx->state;
    }
};

TEST_F(RegionCatalog, ARefreshAppliesTheThreeScopes) {
    ASSERT_EQ(refresh(), 0u);
    VpnState s = state();
    EXPECT_EQ(s.global_code, "JP");
    EXPECT_EQ(s.global_name, "日本");      // the selected region's own name
    EXPECT_EQ(s.local_code, "direct");
    EXPECT_EQ(s.local_name, "Direct");     // a pseudo code's label
    EXPECT_EQ(s.foreign_code, "SG");
    EXPECT_EQ(s.foreign_name, "Auto");     // a code not in the list keeps the auto label
    EXPECT_TRUE(s.global_usable && s.local_usable && s.across_usable);
    EXPECT_EQ(s.global_regions.size(), 3u);
    EXPECT_EQ(s.recent_global, (std::vector<std::string>{"JP", "US"}));
    EXPECT_EQ(s.recent_foreign, (std::vector<std::string>{"SG"}));
    EXPECT_TRUE(s.rules_dirty);
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        EXPECT_EQ(ctx->scope_direct_candidates[0], (std::vector<std::string>{"2001:DB8::1", "203.0.113.7"}));
        EXPECT_EQ(ctx->scope_direct_candidates[1], (std::vector<std::string>{"203.0.113.7"}));
        EXPECT_EQ(ctx->scope_direct_candidates[2], (std::vector<std::string>{"198.51.100.2"}));
    }
    {
        std::lock_guard<std::mutex> lk(service->m);
        std::set<std::string> scopes;
        for (auto& q : service->queries)
            if (!q.empty()) scopes.insert(q[0].first + "=" + q[0].second);
        EXPECT_EQ(scopes, (std::set<std::string>{"mode=foreign", "mode=global", "mode=local"}));
    }
    // The same lists again: no list is written a second time.
    const size_t written = pref_writes(inbox, "cache.region.global").size();
    EXPECT_EQ(written, 1u);
    ASSERT_EQ(refresh(), 0u);
    EXPECT_EQ(pref_writes(inbox, "cache.region.global").size(), written);
}

TEST_F(RegionCatalog, AFailedScopeFailsTheRefreshButTheOthersStayApplied) {
    answer("local", "", 20001);
    EXPECT_EQ(refresh(), 6u);
    VpnState s = state();
    EXPECT_EQ(s.global_code, "JP");
    EXPECT_EQ(s.foreign_code, "SG");
    EXPECT_EQ(s.local_code, build_default_vpn_state("Auto").local_code);
}

TEST_F(RegionCatalog, TheRepliesModeIsAdoptedButNeverTakesASignedInUsersModeToNone) {
    struct Case {
        const char* what;
        std::string reply_mode;
        uint8_t mode_after;
    };
    const std::vector<Case> cases = {
        {"advance over global", "advance", 1},
        {"none while signed in", "", 0},
        {"the same mode", "global", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases.front()) restart();
        for (const char* scope : {"global", "local", "foreign"})
            answer(scope, node_regions_data({}, "intelligent", true, c.reply_mode, {}));
        ASSERT_EQ(refresh(), 0u);
        EXPECT_EQ(state().mode, c.mode_after);
    }
}

TEST(RegionLabels, DisplayTextAndAutomaticNodeLabel) {
    VpnInputs labels;
    labels.label_auto = "Auto";
    labels.label_direct = "Direct";
    labels.label_fastest = "Fastest";
    labels.label_not_accelerated = "Off";
    EXPECT_EQ(selection_display_text("READY", "x", true, labels), "Off");
    EXPECT_EQ(selection_display_text("direct", "x", true, labels), "Direct");
    EXPECT_EQ(selection_display_text("fastest", "x", true, labels), "Fastest");
    EXPECT_EQ(selection_display_text("intelligent", "Tokyo", true, labels), "Tokyo");
    EXPECT_EQ(selection_display_text("intelligent", "Tokyo", false, labels), "Auto");
    EXPECT_EQ(selection_display_text("JP", "Japan", false, labels), "Japan");
    std::vector<RegionEntry> list = {RegionEntry{.code = "JP", .name = "Japan"}};
    EXPECT_EQ(auto_node_label("jp12", true, labels, {&list}), "Auto\u30FBJapan");
    EXPECT_EQ(auto_node_label("jp12", true, labels, {}), "Auto\u30FBjp");
    EXPECT_EQ(auto_node_label("  ", true, labels, {}), "Auto\u30FBDirect");
    EXPECT_EQ(merge_recent_codes({"a", "b", "a", "c", "d", "e", "f", "g", "h", "i", "j", "k"}),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
}

TEST(AddressIpText, OnlyLiteralsQualify) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.2.3.4", "1.2.3.4"},
        {" 10.0.0.1:80 ", "10.0.0.1"},
        {"id@203.0.113.9:443?sni=a", "203.0.113.9"},
        {"vless://id@203.0.113.9:443", ""},  // cut at the first "/"
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"2001:DB8::2", "2001:DB8::2"},
        {"https://example.com/x", ""},
        {"https://1.2.3.4/", ""},  // "https:" is no address
        {"fe80::1%eth0", ""},
        {"", ""},
        {"node.example:443", ""},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(address_ip_text(in).value_or(""), want) << in;
}

TEST(AppVisitMerge, LatestTimeWinsAndOnlyNewerVisitsAreQueued) {
    DomainContext ctx;
    ctx.usage.known["Old"] = 500;
    std::vector<AppEntry> apps = {AppEntry{.name = "Old", .last_used_at = 100}, AppEntry{.name = "New"},
                                  AppEntry{.name = "None"}};
    EXPECT_TRUE(merge_app_visit_times(ctx, apps, {{"New", 300}, {"Old", 200}}, true));
    EXPECT_EQ(apps[0].last_used_at, 200);
    EXPECT_EQ(apps[1].last_used_at, 300);
    EXPECT_FALSE(apps[2].last_used_at);
    // Old's 200 is older than what the service knows (500): not queued.
    EXPECT_EQ(ctx.usage.pending, (std::vector<std::pair<std::string, int64_t>>{{"New", 300}}));
    reset_usage_tracking(ctx);
    reset_usage_tracking(ctx);
    EXPECT_EQ(ctx.usage.generation, 2u);
    EXPECT_TRUE(ctx.usage.pending.empty() && ctx.usage.known.empty());
}

}  // namespace
}  // namespace tavo::ffi
