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
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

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
#include "core/vpn/auto_node.hpp"
#include "core/vpn/history.hpp"
#include "core/vpn/optimize.hpp"
#include "core/vpn/routing.hpp"
#include "testing/child/child.hpp"
#include "core/vpn/region_catalog.hpp"
#include "core/vpn/select.hpp"
#include "core/vpn/rule_push.hpp"
#include "lib/async/clock.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/msgpack/msgpack.hpp"


namespace tavo::ffi {
namespace {

namespace mc = tavo::methodcodec;
using transport::ExchangeReply;

// Both sides of most comparisons are byte strings. The codec's byte vector becomes a std::string,
// which keeps zero and non-ASCII bytes and compares directly with a literal of known length.
std::string text_of(const mc::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string ok(const mc::MethodValue& v) { return text_of(mc::encode_success_envelope(v)); }
// The detail goes into the envelope's third field, with no message in the second. The flow looks
// at it: a connect that gets "permission denied" this way ends with another stage and phase than
// one whose start is answered with false.
std::string refused(const std::string& detail) {
    return text_of(mc::encode_error_envelope("E", std::nullopt, mc::MethodValue(detail)));
}

// The service: answers named operations from a table, may hold one until released.
struct ScriptedService : UnstartedTransport {
    // Guards the reply tables, the recorded calls, the held name and the selection result, which
    // the core's runtime and the test thread both use. The flags beside them are atomics, so a
    // waiting coroutine can poll them without taking this lock.
    std::mutex m;
    std::map<std::string, ExchangeReply> replies;
    // One entry per call in the order of arrival, also for a call that gets no reply. headers,
    // queries and session grow in step with it, so the same index describes the same call in all
    // four lists.
    std::vector<std::pair<std::string, std::string>> sent;  // name, body
    std::vector<transport::Pairs> headers, queries;
    std::vector<transport::SessionHeaders> session;
    // Name of the operation to hold, empty for none. A call decides on arrival whether it is held,
    // so clearing the name lets later calls through while an earlier one goes on waiting for the
    // release flag.
    std::string held;
    // holding goes up when a held call arrives and stays up. release is a level and not a pulse:
    // once it is set, later held calls pass at their first check. A case that uses the pair again
    // on the same service has to lower both first.
    std::atomic<bool> holding{false}, release{false};
    // Answers by operation name and query first ("getNodeRegions?mode=local").
    std::map<std::string, ExchangeReply> by_query;

    asio::awaitable<std::optional<ExchangeReply>> send_call(std::optional<uint64_t>, uint64_t id,
                                                            transport::HttpCall call,
                                                            transport::SessionHeaders values) override {
        // The reply is chosen under the lock before the wait. A test can therefore hold a call,
        // change the table and let a second call get the new answer, while the held one still
        // returns the old one; the late-refusal cases rest on this.
        std::optional<ExchangeReply> reply;
        bool hold;
        {
            std::lock_guard<std::mutex> lk(m);
            // A call without a body is recorded with an empty text, which is what the cases for
            // operations without a body compare with, clearApps and getNodeRegions for example.
            sent.emplace_back(call.name, call.body ? std::string(call.body->begin(), call.body->end()) : "");
            headers.push_back(call.headers);
            queries.push_back(call.query);
            session.push_back(std::move(values));
            // A name that is not in the table leaves the reply empty, and the flow then sees a
            // call that got no answer at all, which is something else than a refusal with a code.
            if (auto it = replies.find(call.name); it != replies.end()) reply = it->second;
            // Builds the key for by_query. A call getNodeRegions with the pair mode and local
            // gives getNodeRegions?mode=local, and further pairs would follow with &. This lookup
            // comes second and overwrites the answer found by name, so one scope can be answered
            // apart from the others.
            std::string keyed = call.name;
            for (size_t i = 0; i < call.query.size(); ++i)
                keyed += (i == 0 ? "?" : "&") + call.query[i].first + "=" + call.query[i].second;
            if (auto it = by_query.find(keyed); it != by_query.end()) reply = it->second;
            hold = call.name == held;
        }
        if (hold) {
            holding = true;
            asio::steady_timer timer(co_await asio::this_coro::executor);
            // Polls with a timer and does not block the thread, because this coroutine runs on the
            // core's runtime, which also has to run the command that is to overtake it. The lock
            // has been given back by now, so count() and the tables stay usable during the wait.
            while (!release) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        // One table entry serves many calls, so the copy gets the id of the call it answers before
        // it goes back.
        if (reply) reply->request_id = id;
        co_return reply;
    }
    int count(const std::string& name) {
        std::lock_guard<std::mutex> lk(m);
        int n = 0;
        for (auto& s : sent) n += s.first == name;
        return n;
    }

    // The endpoint selection: 2 none running, 0 running and asking for a host check first, 1
    // running; a running one ends when `selection_ended` is set, with `selection_result`.
    std::atomic<uint8_t> selection{2};
    // selection_waited tells the test that the connect has reached its wait, and the test sets
    // selection_ended after that. Ended earlier, the connect would pass straight through and the
    // case would not show that it waits.
    std::atomic<bool> selection_ended{false}, selection_waited{false};
    // Counts how often the flow reports a tunnel start to a selection that has asked for the host
    // check. The selection cases expect 1 when the state is 0 and the host has endpoints of its
    // own, and 0 in the other rows.
    std::atomic<int> tunnel_marks{0};
    std::optional<EndpointSnapshot> selection_result;  // set before the selection ends
    uint8_t selection_state() override { return selection; }
    bool mark_tunnel_started() override {
        ++tunnel_marks;
        return true;
    }
    asio::awaitable<void> wait_selection() override {
        // Set before the loop, so the test can see the wait while it lasts. As in send_call the
        // wait polls every 5 ms and leaves the runtime's thread free in between.
        selection_waited = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!selection_ended) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    std::optional<EndpointSnapshot> endpoint_snapshot() override {
        std::lock_guard<std::mutex> lk(m);
        return selection_result;
    }
};

// As the transport hands it on: the entries beside "code" and "msg" as one map.
ExchangeReply envelope_reply(int32_t code, std::string msg, std::string data) {
    // A case that does not care about the data passes an empty text. It becomes 0x80, an empty
    // MessagePack map, so the reader still finds a map. The HTTP status below is 200 in any case:
    // a refusal by the service is expressed by the envelope's code, such as 20001, and not by the
    // status.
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

// The two fields a connect passes on: ip comes back as vip in the tunnel.start arguments, and
// token goes into authz together with the user agent.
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
    // Complete reply envelopes by method name, built with ok or refused. They are looked up when a
    // call is answered and not when it arrives, so a test may change an answer between two passes.
    std::map<std::string, std::string> answers;
    // Called again for the same call on each pass of serve until it returns true. A hook that
    // counts or starts something must therefore recognise a repeat, by a flag or by the call's id.
    std::function<bool(const SeenCall&)> on_call;
    // Calls in the order they were answered. One that is still held is not in the list, so
    // methods() leaves out a tunnel.start that got no answer.
    std::vector<SeenCall> seen;
    // Ids already replied to. serve walks the whole inbox on each pass, and without this set an
    // old call would be answered and listed again every time.
    std::set<uint64_t> answered;
};

// The built-in follow-ups, except the automatic-node request: its host call a second after a
// push would interleave with the host calls the cases look at (its own cases run it directly).
struct QuietServices : VpnFlowServices {
    explicit QuietServices(tavo::async::Clock& clock = tavo::async::system_clock()) : VpnFlowServices(clock) {}
    // Ends at once. record_connection and connection_established are not replaced, so a confirmed
    // connect under these services still writes its history and sends reportConnected; cases that
    // count requests have to allow for that.
    asio::awaitable<void> auto_node_refresh(std::shared_ptr<DomainContext>, ReplyTarget) override { co_return; }
    // Likewise the optimisation payload after a push (its own cases below run it for real).
    asio::awaitable<void> sync_optimize_selection(std::shared_ptr<DomainContext>, ReplyTarget) override { co_return; }
};

class VpnFlow : public ::testing::Test {
public:  // the case tables reach into the fixture
    const TavoOpTable* t = zq();
    fake::Inbox inbox{t};
    uint64_t client = 0;
    std::shared_ptr<DomainContext> ctx;
    std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();

    void SetUp() override {
        // The transport hooks and the follow-up services go in before the init below, so work that
        // the init sets off already meets the scripted ones.
        install_transport_hooks(service);
        install_vpn_flow_services(std::make_shared<QuietServices>());
        client = fake::attach_callback(t, &inbox);
        fake::PrefHolder prefs;
        fake::InputsHolder in;
        in.token = "session";
        in.email = "a@b";
        in.user_id = 7;
        // The init record itself is of no interest and is given back at once. What counts are the
        // inputs it carried into the domain: token session and user id 7, which later cases
        // compare with or replace by another account.
        t->free_init_record(fake::vpn_init(t, client, prefs, in));
        TransportConfigRecord cfg{};
        ASSERT_EQ(t->transport_init(client, &cfg), 1);
        ctx = domain();
        ASSERT_TRUE(ctx);
        // Every case starts from a fresh domain state.
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state = build_default_vpn_state("Auto");
            // The stored modes are 0 for global, 1 for advance and 2 for none. The commands count
            // differently: SwitchModeArgs takes 1 for global and 2 for advance, so a switch with
            // mode 2 is expected to leave 1 here.
            ctx->state.mode = ctx->state.effective_mode = 0;
            ctx->state.global_code = "US";
        }
        {
            std::lock_guard<std::mutex> lk(ctx->coord_m);
            // A new tracker forgets the VPN information and the attempt of an earlier case.
            // Otherwise a connect could use the token loaded there, and the getVpnInfo call that a
            // case counts would not be made.
            ctx->tracker = ConnectTracker{};
        }
        {
            // Lists only: the counter keeps moving so a report of an earlier case marks nothing.
            std::lock_guard<std::mutex> lk(ctx->history_m);
            ctx->history.lists.clear();
        }
        {
            std::lock_guard<std::mutex> lk(ctx->rule_push.m);
            // A push compares the rules with the last payload. Left over from an earlier case, the
            // usual US rules would count as unchanged and the rules.set that the cases expect
            // would not come.
            ctx->rule_push.last_payload.reset();
            ctx->rule_push.last_rules.reset();
            ctx->rule_push.force_next = false;
        }
        {
            std::lock_guard<std::mutex> lk(ctx->ua_m);
            // With a cached agent the flow need not ask the host for one, so the lists of host
            // calls begin with tunnel.start. Cases about the agent reset it themselves.
            ctx->user_agent = "agent/1";
        }
        std::lock_guard<std::mutex> lk(service->m);
        // The usual answer is set again because a case may have replaced it. The recorded calls
        // are then cleared, after the init, so that sent[0] is the first request the case itself
        // causes.
        service->replies["getVpnInfo"] = envelope_reply(0, "", vpn_info_data("10.7.0.2", "tunnel-token"));
        service->sent.clear();
        service->headers.clear();
        service->queries.clear();
        service->session.clear();
    }
    void TearDown() override {
        // The client is detached first and the scripted service is then exchanged for a plain
        // transport, so requests made after a case no longer reach its script.
        t->transport_detach(client);
        install_transport_hooks(std::make_shared<UnstartedTransport>());
    }

    static Host happy_host() {
        Host h;
        // Success for the host calls of a plain connect, a disconnect and a catalogue prefetch.
        // userAgent and vpn.baseUrl.get have no entry and are answered as not implemented unless a
        // case adds them.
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
        // The first pass runs even with a limit of 0 seconds. A pass without a result ends with a
        // pause of 5 ms, so a loop of 2000 pump steps waits for at least 10 s before it gives up.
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
                // The hook runs here on the test's thread and may take its time. Until it returns,
                // this call stays unanswered and the flow stays at the step that made it, which is
                // how cases start another command at an exact point.
                if (host.on_call && !host.on_call(seen)) continue;  // held for now
                // Marked before the reply goes out, and listed in seen just below. Both happen
                // once for a call, however often later passes meet its record again.
                host.answered.insert(hc->call_id);
                host.seen.push_back(seen);
                auto it = host.answers.find(seen.method);
                if (it == host.answers.end()) {
                    // A first field of 1 tells the core that the host does not implement the
                    // method. The branch below sends 0 with an envelope, which may itself hold a
                    // refusal; the flow can treat the two differently.
                    HostReplyRecord hr{1, 0, nullptr, 0};
                    t->host_reply(client, hc->call_id, &hr);
                } else {
                    HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()};
                    t->host_reply(client, hc->call_id, &hr);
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
    // Compares the whole text and looks only at what has arrived by now. Use it for a line that
    // must come before a result already seen, or to show that a line is absent.
    bool has_log(const std::string& text) {
        for (auto& r : inbox.snapshot())
            if (r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) == text) return true;
        return false;
    }
    // For lines written by work that goes on after the command's result. Looking once would depend
    // on timing, so this waits for the line to arrive.
    bool wait_log(const std::string& text) {
        return inbox.wait_for(
            [&](const fake::Received& r) {
                return r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text) == text;
            },
            nullptr, 10);
    }
    uint8_t status() { return read_state_flag(*ctx); }
    // Returns the request id to pass to serve. options[0] is set by the cases that look for a
    // failure event, options[2] by those whose connect is to wait for a running preload. The other
    // parts of the arguments stay zero.
    uint64_t connect(uint32_t source = 0, uint8_t notify_start = 0, uint8_t wait_preload = 0, uint32_t policy = 0) {
        ConnectArgs a{};
        a.source = source;
        a.options[0] = notify_start;
        a.options[2] = wait_preload;
        a.kind = policy;
        return t->connect(client, &a);
    }
    // As the table of policies shows, lock is 0 for none, 1 for a call that is sent and not waited
    // for, 2 for one that is waited for and 3 for one that depends on the user's setting.
    // writeback 0 writes nothing and 3 goes by the host's tunnel.status. A 4 in either place is
    // refused with id 0.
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
    // A connect, or a disconnect that cancels, moves this number on. A test that sees it change
    // knows that the overtaking command is in force and can let the held step continue.
    uint64_t attempt() {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        return ctx->tracker.attempt;
    }
    // A fresh start (and a fresh service) for the next case of a table.
    void restart() {
        // A new service object and not just cleared tables, since a call of the previous case may
        // still be waiting inside the old one. Emptying the inbox also ends the use of records
        // that serve returned, so nothing read from them may be kept across a restart.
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
    // The order matters to the host: the tunnel is started and its connect time read before the
    // rules go out, and tunnel.status comes last to confirm the start.
    EXPECT_EQ(methods(host), (std::vector<std::string>{"tunnel.start", "tunnel.connectTime", "rules.set", "tunnel.status"}));
    // tunnel.start carries the VPN information and the session's agent.
    const auto& start = host.seen[0].args;
    ASSERT_NE(start.find("vip"), nullptr);
    EXPECT_EQ(*start.find("vip")->as_string(), "10.7.0.2");
    ASSERT_NE(start.find("authz"), nullptr);
    std::string authz = text_of(*start.find("authz")->as_bytes());
    // The expected text is built with the core's own function. What the case shows is that the
    // token from getVpnInfo and the cached agent are the two values that reach it.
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
    // The service saw {"global": "US"} (and then, from the history, the connection report).
    std::lock_guard<std::mutex> lk(service->m);
    // At least one and not exactly one, because the connection report of the history may or may
    // not have arrived by now. The information request is the first either way.
    ASSERT_GE(service->sent.size(), 1u);
    EXPECT_EQ(service->sent[0].first, "getVpnInfo");
    EXPECT_EQ(service->sent[0].second, std::string("\x81\xa6global\xa2US", 11));
}

// How a connect ends for the host's answers; the tunnel it started is always stopped.
// The user agent is asked from the host before a request until the host answers with a text;
// until then the request goes out with an empty one. Then the cached text serves every request.
TEST_F(VpnFlow, TheUserAgentIsAskedUntilTheHostGivesAText) {
    {
        std::lock_guard<std::mutex> lk(ctx->ua_m);
        ctx->user_agent.reset();
    }
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["getBlockList"] = envelope_reply(0, "", "");
    }
    // One host serves the four steps, so the number of userAgent calls runs on: 1 without an
    // answer, 2 after the empty text, 3 for the real text. It stays at 3 in the last step, where
    // the host would say other/9, because tavo-ua/2 is cached by then.
    Host host;  // first: "userAgent" not implemented
    struct Step {
        const char* label;
        std::optional<std::string> answer;  // the host's text, none: not answered
        int asked;                          // "userAgent" calls so far
        const char* sent;
    } steps[] = {{"host without an answer", std::nullopt, 1, ""},
                 {"empty text", "", 2, ""},
                 {"a text", "tavo-ua/2", 3, "tavo-ua/2"},
                 {"cached", "other/9", 3, "tavo-ua/2"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        if (step.answer) host.answers["userAgent"] = ok(mc::MethodValue(*step.answer));
        auto* r = serve(host, t->block_list(client));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
        const auto seen = methods(host);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string("userAgent")), step.asked);
        std::lock_guard<std::mutex> lk(service->m);
        ASSERT_FALSE(service->session.empty());
        // The last entry belongs to the getBlockList call of this step. In the first two steps it
        // shows an empty agent: the request is sent without one and is not held back or failed.
        EXPECT_EQ(service->session.back().user_agent, step.sent);
        EXPECT_EQ(service->session.back().user_token, "session");
    }
}

TEST_F(VpnFlow, ConnectFailuresEndWithTheirStageAndPhase) {
    // The rows differ in how far the connect gets. When tunnel.start itself fails, no further host
    // call follows. When the rules are refused, the running tunnel is stopped with the reason
    // vpn_setup_failed, and if that stop fails a second one follows as the clean-up, so
    // tunnel.stop stands twice in that row.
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
        std::vector<std::string> lines = {};
    } cases[] = {
        {"permission refused", {{"tunnel.start", refused("permission denied")}}, 1, 6, "permission denied", 4, false,
         {"tunnel.start"}, false, {"[ConnectionFlow] tunnel.start permission denied by user"}},
        {"start refused", {{"tunnel.start", ok(mc::MethodValue(false))}}, 1, 6, "start tunnel failed: failed", 3, true,
         {"tunnel.start"}, true},
        {"rules refused", {{"rules.set", ok(mc::MethodValue(false))}, {"tunnel.status", ok(mc::MethodValue(false))}},
         0, 6, "set rules", 3, false,
         {"tunnel.start", "tunnel.connectTime", "rules.set", "tunnel.stop", "tunnel.status"}, false,
         {"[VpnRuleBuilder] setVpnRules result: false", "[VpnHost] tunnel.stop(vpn_setup_failed) -> Ok"}},
        {"rules refused and the stop fails", {{"rules.set", ok(mc::MethodValue(false))}, {"tunnel.stop", refused("x")}},
         0, 6, "start tunnel and set rules", 3, false,
         {"tunnel.start", "tunnel.connectTime", "rules.set", "tunnel.stop", "tunnel.stop"}, false,
         {"[VpnHost] tunnel.stop(vpn_setup_failed) -> Error", "[ConnectionFlow] startVpn failed",
          "[VpnHost] tunnel.stop(start_failed_cleanup) -> Error",
          "[ConnectionFlow] stop VPN after start failure failed"}},
        // The host started the tunnel without a connect time: it still counts as started.
        {"no connect time", {{"tunnel.connectTime", refused("x")}}, 0, 0, "", 0, false,
         {"tunnel.start", "tunnel.connectTime", "rules.set", "tunnel.status"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Host host = happy_host();
        // A row names only the answers that differ. For the failing stop it replaces two of them
        // and leaves tunnel.start and tunnel.connectTime as they are, so the connect gets as far
        // as the rules.
        for (auto& [m, a] : c.answers) host.answers[m] = a;
        uint64_t id = connect(0, c.notify);
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(fake::str(r->text1), c.stage);
        EXPECT_EQ(r->stage, c.phase);
        EXPECT_EQ(r->flag != 0, c.reported);
        EXPECT_EQ(methods(host), c.calls);
        EXPECT_EQ(status(), c.outcome == 0 ? kConnected : kDisconnected);
        // Waited for, because the line about the clean-up stop can be written after the command's
        // result is already out.
        for (const auto& line : c.lines) EXPECT_TRUE(wait_log(line)) << line;
        // Kind 9 is an event for the user interface. The row with the refused permission sets
        // notify and still expects none, while the start that answers false sets it as well and
        // expects one.
        bool event = false;
        for (auto& x : inbox.snapshot()) event = event || x.kind == 9;
        EXPECT_EQ(event, c.event);
        // Without this the log lines, events and calls of this row would be found again in the
        // next one, and wait_log would succeed at once on an old line.
        inbox.free_all();
    }
}

// A "tunnel.start" whose answer never comes: the call gives up after the host-call limit, the
// connect fails and the tunnel the host may have started is stopped; the late answer is only
// logged.
TEST_F(VpnFlow, ALostStartAnswerFailsTheConnectAndStopsTheTunnel) {
    // With this limit the lost answer is noticed after 300 ms. The usual limit is put back right
    // after serve and before the first ASSERT, since a failed ASSERT leaves the function and would
    // pass the short limit on to later cases.
    set_host_call_timeout_ms(300);
    Host host = happy_host();
    std::optional<uint64_t> start_call;
    // Returning false on every pass keeps tunnel.start unanswered. Its id is kept for the late
    // answer at the end, which has to name the same call.
    host.on_call = [&](const SeenCall& call) {
        if (call.method != "tunnel.start") return true;
        start_call = call.id;
        return false;  // never answered here
    };
    uint64_t id = connect(0, 1);
    CommandResultRecord* r = serve(host, id);
    set_host_call_timeout_ms(45000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 6u);
    EXPECT_EQ(fake::str(r->text1), "start tunnel failed: failed");
    EXPECT_EQ(r->stage, 3u);  // phase start
    EXPECT_TRUE(has_log("[NativeGateway] tunnel.start unanswered after 300 ms"));
    EXPECT_TRUE(has_log("[VpnAssembly] start"));
    // The stop goes out at once; the start stays unanswered.
    ASSERT_TRUE(wait_log("[NativeGateway] tunnel.stop requested from VpnHost reason=start_failed_cleanup"));
    // Pumps with id 0 because the stop belongs to no command the test still waits for: the
    // connect's result came before it. The loop ends as soon as the line of the answered stop
    // appears.
    for (int i = 0; i < 2000 && !has_log("[VpnHost] tunnel.stop(start_failed_cleanup) -> Ok"); ++i) serve(host, 0, 0);
    EXPECT_TRUE(has_log("[VpnHost] tunnel.stop(start_failed_cleanup) -> Ok"));
    // The held start is not among the answered calls. That nothing else is listed shows that a
    // connect without a start answer asks neither for the connect time nor for the rules.
    EXPECT_EQ(methods(host), std::vector<std::string>{"tunnel.stop"});
    EXPECT_EQ(status(), kDisconnected);

    // The host's answer arrives after all: logged, nothing else changes.
    ASSERT_TRUE(start_call.has_value());
    std::string late = ok(mc::MethodValue(true));
    HostReplyRecord hr{0, 0, reinterpret_cast<const uint8_t*>(late.data()), late.size()};
    // Sent by hand and not through serve, whose hook would hold this call again. By now the core
    // has given the call up, so the answer can only be logged.
    t->host_reply(client, *start_call, &hr);
    EXPECT_TRUE(wait_log("[VpnHost] tunnel.start -> Ok"));
    EXPECT_EQ(status(), kDisconnected);
    // Counts the command results in the inbox: the late success must not complete the connect a
    // second time.
    int results = 0;
    for (auto& x : inbox.snapshot()) results += x.kind == 5;
    EXPECT_EQ(results, 1);
}

// Before its start the connect makes sure of the endpoints the host will use: it goes on at
// once when the host has its own, else it waits for the running selection, and hands its
// result to this client when the selection was addressed to another.
TEST_F(VpnFlow, ConnectWaitsForTheEndpointSelection) {
    // An array with one short text, and below it an empty array. The cases need the flow to tell
    // only one thing from the bytes, whether the host's list has an entry.
    const std::string has_endpoints = ok(mc::MethodValue(mc::Bytes{0x91, 0xa1, 0x61}));
    const std::string no_endpoints = ok(mc::MethodValue(mc::Bytes{0x90}));
    struct Case {
        const char* name;
        uint8_t state;
        std::optional<std::string> base_answer;  // "vpn.baseUrl.get"
        // 0 is replaced below by the id of this client, which can change with each SetUp, and 999
        // is some other client. A result addressed to another client is handed on to this one; for
        // 0 that is not needed, so bytes_sent is false in that row.
        std::optional<uint64_t> result_client;   // none: the selection ends without endpoints
        bool waits;
        std::string line;
        bool bytes_sent;
    } cases[] = {
        {"the host has endpoints", 0, has_endpoints, std::nullopt, false,
         "[ConnectionFlow] native endpoints present, start tunnel without waiting for selection", false},
        {"the host has none", 0, no_endpoints, 999, true,
         "[ConnectionFlow] waiting for endpoint selection before starting tunnel", true},
        {"running for another client", 1, std::nullopt, 999, true,
         "[ConnectionFlow] waiting for endpoint selection before starting tunnel", true},
        {"running for this client", 1, std::nullopt, 0, true,
         "[ConnectionFlow] waiting for endpoint selection before starting tunnel", false},
        {"ended without endpoints", 1, std::nullopt, std::nullopt, true,
         "[ConnectionFlow] endpoint selection ended without endpoints for current generation, starting tunnel anyway",
         false},
        {"none running, the last one for another client", 2, std::nullopt, 999, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        service->selection = c.state;
        // TearDown and SetUp keep the service object, so its selection flags and counter are put
        // back by hand. A selection_ended left from the row before would let the next connect pass
        // its wait unnoticed.
        service->selection_ended = false;
        service->selection_waited = false;
        service->tunnel_marks = 0;
        {
            std::lock_guard<std::mutex> lk(service->m);
            service->selection_result.reset();
            if (c.result_client)
                service->selection_result = EndpointSnapshot{true, *c.result_client == 0 ? client : *c.result_client,
                                                             "encoded-base-url-call"};
        }
        Host host = happy_host();
        if (c.base_answer) host.answers["vpn.baseUrl.get"] = *c.base_answer;
        uint64_t id = connect();
        if (c.waits) {
            // The selection ends only once the connect waits for it.
            for (int i = 0; i < 20000 && !service->selection_waited; ++i) {
                // The host is served during the wait because in state 0 the flow first asks it for
                // vpn.baseUrl.get. Without an answer the connect would not get as far as waiting
                // for the selection.
                serve(host, 0, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(service->selection_waited);
            for (auto& m : methods(host)) EXPECT_NE(m, "tunnel.start");  // not before the selection ended
            // Ended only after the check above, so that a tunnel.start answered up to here would
            // have been too early for certain.
            service->selection_ended = true;
        }
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
        EXPECT_EQ(service->selection_waited, c.waits);
        // The mark is expected in one combination, a selection still asking for the host check and
        // a host with endpoints of its own. In the waiting rows and in state 2 the count stays 0.
        EXPECT_EQ(service->tunnel_marks, c.state == 0 && !c.waits ? 1 : 0);
        if (!c.line.empty()) EXPECT_TRUE(has_log(c.line)) << c.line;
        // The selection's call reaches this client before the tunnel starts, or not at all.
        int bytes_at = -1, start_at = -1, index = 0;
        for (auto& x : inbox.snapshot()) {
            // Kind 2 carries raw bytes to the client and kind 6 a host call. Positions in the
            // inbox give the order of delivery, and for tunnel.start the first one counts.
            if (x.kind == 2 && fake::str(static_cast<BytesRecord*>(x.record)->bytes) == "encoded-base-url-call")
                bytes_at = index;
            if (x.kind == 6 && start_at < 0 && fake::call_method(static_cast<HostCallRecord*>(x.record)) == "tunnel.start")
                start_at = index;
            ++index;
        }
        EXPECT_EQ(bytes_at >= 0, c.bytes_sent);
        if (c.bytes_sent) EXPECT_LT(bytes_at, start_at);
        inbox.free_all();
    }
    service->selection = 2;
}

// A connect waiting for the endpoint selection is overtaken there by a newer connect: it never
// starts the tunnel, the newer one does.
TEST_F(VpnFlow, ConnectOvertakenWhileWaitingForTheSelection) {
    service->selection = 1;
    service->selection_ended = false;
    service->selection_waited = false;
    Host host = happy_host();
    uint64_t first = connect();
    // Nothing is served here: with the selection in state 1 the connect reaches its wait without
    // asking the host anything, so the host's first calls come later.
    for (int i = 0; i < 20000 && !service->selection_waited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(service->selection_waited);
    uint64_t before = attempt();
    uint64_t second = connect();
    // The attempt must have moved to the second connect before the selection ends. Ended earlier,
    // the first connect would find itself still the newest and would start the tunnel.
    for (int i = 0; i < 10000 && attempt() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    service->selection_ended = true;
    CommandResultRecord* r = serve(host, first);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 5u);
    EXPECT_EQ(fake::str(r->text1), "cancelled: wait selection");
    CommandResultRecord* s = serve(host, second);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->outcome, 0u);
    int starts = 0;
    // Both connects are answered by one host, so a single tunnel.start in total means that the
    // overtaken one made none. For the same reason there is nothing to stop, and no line with
    // cancelled_attempt may appear.
    for (auto& m : methods(host)) starts += m == "tunnel.start";
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(has_log("[NativeGateway] tunnel.stop requested from VpnHost reason=cancelled_attempt"));
    service->selection = 2;
}

TEST_F(VpnFlow, ConnectBeforeTheTunnelCanStart) {
    struct Case {
        const char* name;
        // Changes the fresh state before the connect is made. The rows end at three points:
        // without a mode before any request, signed out at the service's refusal, and with both
        // routing groups off only after the information was loaded, hence 0, 1 and 1 service
        // calls.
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
        // Tests the beginning of the name, so other questions to the host are allowed while
        // nothing that starts with tunnel. may have been asked.
        for (auto& m : methods(host)) EXPECT_NE(m.rfind("tunnel.", 0), 0u) << m;
        EXPECT_EQ(service->count("getVpnInfo"), c.service_calls);
        EXPECT_EQ(status(), kDisconnected);
        inbox.free_all();
    }
}

// A connect overtaken at each of its waits ends Cancelled there; it stops the tunnel only when
// a disconnect cancelled its own start.
TEST_F(VpnFlow, OvertakenConnectEndsCancelledAtItsWait) {
    // An answer of false to rules.set makes the flow stop the tunnel it has just started. Holding
    // that tunnel.stop gives the rows at the setup stop; refusing it as well, as in the next map,
    // leads on to the start-failure clean-up.
    const std::map<std::string, std::string> rules_refused = {{"rules.set", ok(mc::MethodValue(false))}};
    const std::map<std::string, std::string> rules_and_stop_refused = {{"rules.set", ok(mc::MethodValue(false))},
                                                                       {"tunnel.stop", refused("x")}};
    struct Case {
        const char* name;
        std::string hold;      // host method held while the overtaking command starts
        // With userAgent the first call is made while the VPN information is loaded. A skip of 1
        // lets it pass and catches the second, which is the flow's own step and the one named in
        // the expected stage.
        int skip;              // calls of that method let through first
        bool by_disconnect;    // else a second connect
        std::string stage;
        bool stops_cancelled;  // "tunnel.stop(cancelled_attempt)"
        std::map<std::string, std::string> answers = {};  // over the happy host's
        bool no_agent = false;                            // the user agent is not cached yet
    } cases[] = {
        // The VPN information load asks for the agent first; the flow's own step asks again.
        {"disconnect at the user agent", "userAgent", 1, true, "cancelled: user agent", false, {}, true},
        {"second connect at the user agent", "userAgent", 1, false, "cancelled: user agent", false, {}, true},
        {"disconnect at start", "tunnel.start", 0, true, "cancelled: start tunnel", true},
        {"disconnect at rules", "rules.set", 0, true, "cancelled: set rules", true},
        {"disconnect at confirmation", "tunnel.status", 0, true, "cancelled: complete start", true},
        {"second connect at start", "tunnel.start", 0, false, "cancelled: start tunnel", false},
        {"second connect at rules", "rules.set", 0, false, "cancelled: set rules", false},
        // Rules refused: the tunnel is being stopped (reason vpn_setup_failed) when overtaken.
        {"disconnect at the setup stop", "tunnel.stop", 0, true, "cancelled: stop tunnel", false, rules_refused},
        {"second connect at the setup stop", "tunnel.stop", 0, false, "cancelled: stop tunnel", false, rules_refused},
        // ... and that stop failed: the start-failure clean-up is overtaken.
        {"disconnect before the clean-up", "tunnel.stop", 0, true, "cancelled: start failed", true,
         rules_and_stop_refused},
        {"second connect before the clean-up", "tunnel.stop", 0, false, "cancelled: start failed", false,
         rules_and_stop_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.no_agent) {
            std::lock_guard<std::mutex> lk(ctx->ua_m);
            // Only without a cached agent does the flow ask the host at all, so the two userAgent
            // rows need this reset to have a call to hold.
            ctx->user_agent.reset();
        }
        Host host = happy_host();
        for (auto& [m, a] : c.answers) host.answers[m] = a;
        uint64_t first = connect();
        uint64_t second = 0;
        bool overtaken = false;
        int passed = 0;
        // Runs inside serve when the call to hold is met. The overtaking command is started here,
        // before the call is answered, so the connect is certain to sit at that wait. Afterwards
        // the flag lets every call pass, also those of the second command.
        host.on_call = [&](const SeenCall& call) {
            if (overtaken || call.method != c.hold) return true;
            if (passed < c.skip) {
                ++passed;
                return true;
            }
            overtaken = true;
            if (c.no_agent) {
                // Known by now, so the overtaking connect does not wait for the held call.
                std::lock_guard<std::mutex> lk(ctx->ua_m);
                ctx->user_agent = "agent/1";
            }
            uint64_t before = attempt();
            // The disconnect carries the cancel flag, without which it would not take the attempt
            // away from the connect. Neither lock nor write-back is asked for.
            second = c.by_disconnect ? disconnect(0, true, 0, 0, false) : connect();
            // The overtaking command has taken the attempt before the held call is answered.
            for (int i = 0; i < 10000 && attempt() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        };
        CommandResultRecord* r = serve(host, first);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 5u);
        EXPECT_EQ(fake::str(r->text1), c.stage);
        // Outcome 5 is the cancelled end in these cases, and the result's flag is set along with
        // it, whichever command did the overtaking.
        EXPECT_NE(r->flag, 0);
        // The overtaking command has to end as well, or its remaining host calls and its result
        // would arrive during the next row.
        ASSERT_NE(serve(host, second), nullptr);
        const std::string stop_line = "[NativeGateway] tunnel.stop requested from VpnHost reason=cancelled_attempt";
        if (c.stops_cancelled) {
            EXPECT_TRUE(wait_log(stop_line));
        } else {
            // A line can be waited for, but that it does not come can only be shown by giving it
            // time. Both commands have ended by now, so 100 ms are left for a stray stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(has_log(stop_line));
        }
        // Overtaken before its start, the first connect never asked for one.
        if (c.hold == "userAgent") {
            int starts = 0;
            for (auto& m : methods(host)) starts += m == "tunnel.start";
            EXPECT_EQ(starts, c.by_disconnect ? 0 : 1);  // the second connect's own
        }
        inbox.free_all();
    }
}

// Overtaken before it has the VPN information: a connect waiting for a running preload, or
// loading on its own, ends Cancelled and never reaches the host.
TEST_F(VpnFlow, ConnectOvertakenBeforeItsInformationNeverStarts) {
    struct Case {
        const char* name;
        bool wait_for_preload;
        bool by_disconnect;
        std::string stage;
    } cases[] = {
        {"disconnect at the preload", true, true, "cancelled: preload"},
        {"second connect at the preload", true, false, "cancelled: preload"},
        {"disconnect at the load", false, true, "cancelled: load vpn info"},
        {"second connect at the load", false, false, "cancelled: load vpn info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        service->held = "getVpnInfo";
        service->holding = false;
        service->release = false;
        Host host = happy_host();
        // With the flag set, a preload is started first and the connect is told to wait for it, so
        // both depend on one held getVpnInfo. Otherwise the held request is the connect's own. 0
        // means that there is no preload to collect at the end.
        uint64_t pre = c.wait_for_preload ? t->preload_info(client) : 0;
        // Both kinds of command move this counter. It shows that a command has been taken in even
        // while nothing is sent, as for a connect that waits for a preload and makes no request of
        // its own.
        auto generation = [&] {
            std::lock_guard<std::mutex> lk(ctx->coord_m);
            return ctx->tracker.generation;
        };
        uint64_t before = generation();
        uint64_t first = connect(0, 0, c.wait_for_preload ? 1 : 0);
        // Both conditions are needed. With a preload, the held request may be the preload's, seen
        // before the connect is registered at all; overtaking at that moment would not meet a
        // waiting connect.
        for (int i = 0; i < 10000 && !(service->holding && generation() != before); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(service->holding);
        uint64_t mid = generation();
        uint64_t second = c.by_disconnect ? disconnect(0, true, 0, 0, false) : connect();
        ASSERT_NE(second, 0u);
        // The overtaking command must be registered before the service answers. Otherwise the
        // first connect could take the information and go on to the host as the newest one.
        for (int i = 0; i < 10000 && generation() == mid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        service->release = true;
        CommandResultRecord* r = serve(host, first);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 5u);
        EXPECT_EQ(fake::str(r->text1), c.stage);
        EXPECT_NE(r->flag, 0);
        EXPECT_EQ(r->stage, 0u);  // phase none
        ASSERT_NE(serve(host, second), nullptr);
        // The preload has a result of its own. It is collected here so that nothing of it arrives
        // after the inbox has been emptied for the next row.
        if (pre != 0) ASSERT_NE(serve(host, pre), nullptr);
        int starts = 0;
        for (auto& m : methods(host)) starts += m == "tunnel.start";
        // Counted over both commands: no start when a disconnect did the overtaking, one when a
        // second connect did, which then loads and starts by itself.
        EXPECT_EQ(starts, c.by_disconnect ? 0 : 1);  // only the second connect's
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
    // The connect is told to wait for a preload. That one has already ended well for the same
    // account, so its information is taken over and no second request is made.
    ASSERT_NE(serve(host, id), nullptr);
    EXPECT_EQ(service->count("getVpnInfo"), 1);  // the preload's load was used

    // Another account: the earlier VPN information is never used for it.
    fake::InputsHolder other;
    other.token = "session-2";
    other.email = "c@d";
    other.user_id = 8;
    // The token of user 7 is still in the tracker after this change. Asked for user 8, the
    // credentials must be empty, and the next connect has to load its own, which takes the count
    // from 1 to 2.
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
        {"nothing written back", 0, 0, 0, false, false, ok(mc::MethodValue(true)), 0, {"tunnel.stop"}, kConnected},
        // Sent and not waited for: it may reach the host before or after the stop.
        {"lock fired", 7, 1, 1, false, false, ok(mc::MethodValue(true)), 0, {"setNetworkLock", "tunnel.stop"},
         kDisconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // The network lock depends on the platform and on the user's setting, both of which come
        // with the inputs. The account stays that of SetUp, so only those two values differ.
        fake::InputsHolder in;
        in.token = "session";
        in.email = "a@b";
        in.user_id = 7;
        in.platform = "macOS";  // where the host keeps a network lock
        in.network_lock = c.lock_checked;
        t->update_inputs(in.get());
        // The state is put to connected by hand, with a connect time, so no connect has to run
        // first and the write-back has something to change.
        apply_connect_status(*ctx, kConnected);
        apply_tunnel_presence(*ctx, true, 1000);
        Host host = happy_host();
        host.answers["tunnel.stop"] = c.stop_answer;
        // The host says that the tunnel is down. It is asked only in the row whose write-back
        // leaves the decision to it, where this answer leads to disconnected.
        host.answers["tunnel.status"] = ok(mc::MethodValue(false));
        uint64_t id = disconnect(c.reason, false, c.lock, c.writeback, c.ignore);
        ASSERT_NE(id, 0u);
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        std::vector<std::string> calls;  // the account change of the inputs asks for more
        for (auto& m : methods(host))
            if (m.rfind("tunnel.", 0) == 0 || m == "setNetworkLock") calls.push_back(m);
        if (c.lock == 1) {
            // The fired call may still be on its way when the command ends.
            for (int i = 0; i < 2000 && calls.size() < c.calls.size(); ++i) {
                serve(host, 0, 0);
                calls.clear();
                for (auto& m : methods(host))
                    if (m.rfind("tunnel.", 0) == 0 || m == "setNetworkLock") calls.push_back(m);
            }
            // The fired lock call may come before or after the stop, so the list is sorted before
            // it is compared. setNetworkLock sorts in front of tunnel.stop, which is the order the
            // table gives.
            std::sort(calls.begin(), calls.end());
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(status(), c.status_after);
        // This write-back also clears the time since when the tunnel has been up. The row for it
        // has a failed stop that is ignored, so the state is cleared even though the host refused.
        if (c.writeback == 2) {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            EXPECT_FALSE(ctx->state.presence.connected_since.has_value());
        }
        inbox.free_all();
    }
    // The three values lie just past the largest ones used in the table, 7 for the reason and 3
    // for lock and write-back. No command is started for them, and the id is 0.
    EXPECT_EQ(disconnect(8, false, 0, 0, false), 0u);  // reasons of the core itself
    EXPECT_EQ(disconnect(0, false, 4, 0, false), 0u);
    EXPECT_EQ(disconnect(0, false, 0, 4, false), 0u);
}

// A disconnect that lets the host decide, while a connect confirms its start: the host says the
// tunnel is down, yet the status stays where the confirming connect has it.
TEST_F(VpnFlow, ADisconnectAskingTheHostLeavesAConfirmingConnectAlone) {
    Host host = happy_host();
    host.answers["tunnel.status"] = ok(mc::MethodValue(false));
    std::optional<uint64_t> held;
    bool holding = true;
    uint64_t off = 0;
    // The first tunnel.status is the connect's confirmation. It is held on this and each later
    // pass, and the disconnect is started while it waits. The disconnect asks tunnel.status too;
    // that call has another id and is answered with false at once.
    host.on_call = [&](const SeenCall& call) {
        if (call.method != "tunnel.status" || !holding) return true;
        if (!held) {
            held = call.id;  // the connect's confirmation
            off = disconnect(0, false, 0, 3, false);
        }
        return call.id != *held;
    };
    uint64_t id = connect();
    // The disconnect's id is set inside the hook, so the host is served until the connect has come
    // as far as its confirmation.
    for (int i = 0; i < 20000 && off == 0; ++i) {
        serve(host, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(off, 0u);
    CommandResultRecord* d = serve(host, off);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->outcome, 0u);
    EXPECT_EQ(status(), kConnecting);
    EXPECT_TRUE(has_log("[VpnConnectionCoordinator] Skip disconnect sync while VPN start is still pending."));
    EXPECT_FALSE(has_log("[VpnConnectionCoordinator] updateConnectStatus: ConnectStatus.connecting -> "
                         "ConnectStatus.disconnected"));
    // The confirmation is let go so that the connect ends before the fixture is taken down. Its
    // outcome is not looked at.
    holding = false;
    ASSERT_NE(serve(host, id), nullptr);
}

TEST_F(VpnFlow, StatusCheckNeverLeavesConnectingWhileAStartIsPending) {
    Host host = happy_host();
    host.answers["tunnel.status"] = ok(mc::MethodValue(false));
    apply_connect_status(*ctx, kConnecting);
    // Refresh kind 6 is the status check. The host says twice that the tunnel is down. While
    // connecting this is also true of a start that is not finished, so the status stays; once
    // connected the same answer moves it to disconnected.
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

// A coroutine of its own with parameters by value. They are copied into its frame and live through
// the co_await, whereas the posted handler that starts it is gone by then.
asio::awaitable<void> push_into(std::shared_ptr<DomainContext> ctx, std::shared_ptr<std::promise<int>> out) {
    out->set_value(co_await set_vpn_rules(ctx, ReplyTarget{}));
}

std::future<int> push(std::shared_ptr<DomainContext> ctx) {
    // The push runs on the core's runtime so that the test thread is free to serve the host. The
    // shared promise brings the outcome back, 0 for applied and 1 for failed. A push that needs
    // rules.set stays open until somebody serves the host.
    auto p = std::make_shared<std::promise<int>>();
    auto f = p->get_future();
    asio::post(core_runtime()->io(), [ctx, p] { asio::co_spawn(core_runtime()->io(), push_into(ctx, p), asio::detached); });
    return f;
}

TEST_F(VpnFlow, RulePushesCoalesce) {
    // Three requests for the same rules: one "rules.set", one outcome for all.
    std::vector<std::future<int>> same;
    // No host is served until the three are requested, so none of them can have finished before
    // the others arrive, and they can share one outcome.
    for (int i = 0; i < 3; ++i) same.push_back(push(ctx));
    Host host = happy_host();
    // The futures are only polled, with the host served in between, because the pushes need its
    // answer to end. get() is left to the caller, as a future gives its value once.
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
    // Nothing is served during this wait. A push that went to the host would still be open at its
    // end, so a ready future already shows that the unchanged rules stayed in the core.
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get(), 0);
    EXPECT_EQ(host.seen.size(), 1u);

    // While "rules.set" is outstanding, a queued job replaced by newer rules waits for them.
    bool hold_first = true;
    // hold_first is captured by reference. Setting it to false later lets the very call that was
    // held be answered on the next pass.
    host.on_call = [&](const SeenCall& c) { return !(hold_first && c.method == "rules.set"); };
    auto set_code = [&](const std::string& code) {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.global_code = code;
    };
    // Each push reads the rules when its task runs, so each step waits until its push is
    // queued before the rules change again.
    auto held_rules_set = [&](const fake::Received& r) {
        return r.kind == 6 && fake::call_method(static_cast<HostCallRecord*>(r.record)) == "rules.set" &&
               !host.answered.count(static_cast<HostCallRecord*>(r.record)->call_id);
    };
    auto queued_job = [&] {
        std::lock_guard<std::mutex> lk(ctx->rule_push.m);
        return ctx->rule_push.queued;
    };
    // Until a job other than `before` waits behind the push in flight.
    auto wait_queued = [&](const std::shared_ptr<RulePushJob>& before) {
        // Jobs are compared by identity. The HK job is already waiting when SG is pushed, so
        // merely finding a queued job proves nothing; another object in its place does.
        for (int i = 0; i < 4000; ++i) {
            if (auto q = queued_job(); q && q != before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    set_code("JP");
    auto in_flight = push(ctx);
    ASSERT_TRUE(inbox.wait_for(held_rules_set, nullptr, 30));
    serve(host, 0, 0);  // sees the held call
    // JP is with the host, HK waits behind it, and SG then replaces HK. The HK request is neither
    // sent nor failed: its future stays open and takes the outcome of SG. The host therefore sees
    // US from the first part, then JP, then SG.
    set_code("HK");
    auto replaced = push(ctx);
    ASSERT_TRUE(wait_queued(nullptr));
    const auto hk_job = queued_job();
    set_code("SG");
    auto newest = push(ctx);
    ASSERT_TRUE(wait_queued(hk_job));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A wait of 0 ms only asks for the state. The replaced request must still be open 50 ms after
    // its job was replaced, since the rules it now depends on have not been applied.
    EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    hold_first = false;
    std::vector<std::future<int>> rest;
    rest.push_back(std::move(in_flight));
    rest.push_back(std::move(replaced));
    rest.push_back(std::move(newest));
    // Served with the hold lifted, the host answers JP and then the queued SG, and the three
    // futures become ready together with them, all with outcome 0.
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
    ASSERT_TRUE(inbox.wait_for(held_rules_set, nullptr, 30));
    // The connection generation moves on while DE is with the host. The host accepts the rules,
    // yet the push reports 1 and last_payload stays at SG, so DE does not count as applied and a
    // later push of it is not taken for unchanged.
    bump_connection_generation(*ctx);
    hold_first = false;
    std::vector<std::future<int>> last;
    last.push_back(std::move(stale));
    ASSERT_TRUE(wait_all(last));
    EXPECT_EQ(last[0].get(), 1);
    std::lock_guard<std::mutex> lk(ctx->rule_push.m);
    EXPECT_EQ(ctx->rule_push.last_payload, std::string("\x94\xa0\xa0\xa2SG\x80", 7));
}

// What the tunnel is told and what the VPN information is asked for, by the mode in effect
// and the routing features.
TEST_F(VpnFlow, RulesAndVpnInformationFollowTheModeAndFeatures) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        uint8_t mode;
        bool international, apps;
        // Four elements: local, foreign, global and the map of the applications. Global mode fills
        // the third, advance mode the first two. With international off the foreign place reads
        // DIRECT, with applications off the map is empty. The local place reads DIRECT although CN
        // is selected, while getVpnInfo does name CN.
        std::string payload;  // "rules.set"
        // The literals in the rows are cut where a letter behind a hex escape would be read as one
        // more hex digit, as in \xa1 followed by a. Joined into one piece they would no longer
        // give the same bytes. The s suffix makes each one a std::string.
        std::string body;     // getVpnInfo
    } cases[] = {
        {"global", 0, true, true, "\x94\xa0\xa0\xa2US\x81\xa1" "a\xa2HK"s, "\x81\xa6global\xa2US"s},
        {"advance with everything", 1, true, true, "\x94\xa6" "DIRECT\xa2JP\xa0\x81\xa1" "a\xa2HK"s,
         "\x83\xa5local\xa2" "CN\xa6" "across\xa2JP\xa3" "app\x81\xa1" "a\xa2HK"s},
        {"advance without international", 1, false, true, "\x94\xa6" "DIRECT\xa6" "DIRECT\xa0\x81\xa1" "a\xa2HK"s,
         "\x83\xa5local\xa2" "CN\xa6" "across\xa6" "DIRECT\xa3" "app\x81\xa1" "a\xa2HK"s},
        {"advance without applications", 1, true, false, "\x94\xa6" "DIRECT\xa2JP\xa0\x80"s,
         "\x83\xa5local\xa2" "CN\xa6" "across\xa2JP\xa3" "app\x80"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            auto& st = ctx->state;
            st.mode = st.effective_mode = c.mode;
            st.local_code = "CN";
            st.foreign_code = "JP";
            st.app_select_codes = {{"a", "HK"}};
            // The flags are, in this order, safe, fast, international and applications. The first
            // two stay on, because advance mode needs fast routing; the rows vary the last two.
            st.effective_features.f = {1, 1, static_cast<uint8_t>(c.international), static_cast<uint8_t>(c.apps)};
        }
        Host host = happy_host();
        auto f = push(ctx);
        for (int i = 0; i < 2000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
            serve(host, 0, 0);
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(f.get(), 0);
        ASSERT_EQ(methods(host), std::vector<std::string>{"rules.set"});
        EXPECT_EQ(text_of(*host.seen[0].args.as_bytes()), c.payload);
        // A preload forms the getVpnInfo request from the state without a tunnel start around it,
        // so the body can be checked for each mode and feature set.
        ASSERT_NE(serve(host, t->preload_info(client)), nullptr);
        std::lock_guard<std::mutex> lk(service->m);
        ASSERT_FALSE(service->sent.empty());
        EXPECT_EQ(service->sent[0].first, "getVpnInfo");
        EXPECT_EQ(service->sent[0].second, c.body);
        inbox.free_all();
    }
}

TEST_F(VpnFlow, NoModeMeansNoPush) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.mode = ctx->state.effective_mode = 2;
    }
    auto f = push(ctx);
    // Without a mode there are no rules to form. No host is served here, so a future that becomes
    // ready also shows that no host call was waited for.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 1);
}

TEST_F(VpnFlow, CatalogueBodiesAndSeed) {
    // The header is written before the entries and is not corrected afterwards, so n has to equal
    // the number of entries that fill writes.
    auto map_of = [](std::function<void(msgpack::Writer&)> fill, uint32_t n) {
        msgpack::Writer w;
        w.map_header(n);
        fill(w);
        return w.take_string();
    };
    // A body counts as a catalogue when it is one complete map with a known section, nodes or dns
    // here, whose value is not nil. Other entries may stand beside it, even one with a number as
    // its key. An array in place of the map, a byte after the map or 1100 levels of nesting make
    // it fail.
    EXPECT_TRUE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("nodes"); w.array_header(0); }, 1)));
    EXPECT_TRUE(is_catalog_body(map_of([](msgpack::Writer& w) { w.uint(1); w.nil(); w.str("dns"); w.uint(0); }, 2)));
    EXPECT_FALSE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("nodes"); w.nil(); }, 1)));
    EXPECT_FALSE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("other"); w.uint(1); }, 1)));
    EXPECT_FALSE(is_catalog_body(std::string("\x91\xa5nodes", 7)));
    EXPECT_FALSE(is_catalog_body(map_of([](msgpack::Writer& w) { w.str("nodes"); w.uint(1); }, 1) + "x"));
    std::string deep(1100, '\x91');
    EXPECT_FALSE(is_catalog_body("\x81\xa5nodes" + deep + "\xc0"));
    // The seed is a map of four entries: v with 1, base with the tag the host already has (empty
    // here), etag with the new tag e2, and body as binary data, introduced by 0xc4 and the length
    // 2.
    EXPECT_EQ(encode_catalog_seed("", "e2", "ab"), std::string("\x84\xa1v\x01\xa4" "base\xa0\xa4" "etag\xa2" "e2\xa4" "body\xc4\x02" "ab", 27));
}

TEST_F(VpnFlow, PrefetchSeedsOnlyANewCatalogueWhileDisconnected) {
    {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        // The prefetch uses the token of the VPN information, so the tracker is filled as if user
        // 7 had loaded it before. The request checked at the end carries this token in its
        // authorization header.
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
        // A raw HTTP reply without an envelope. The three rows share one body and differ in status
        // and headers alone, so what keeps the first two from being seeded is the status 304 or
        // the protocol number 6.
        reply.status = c.http;
        reply.headers = c.headers;
        std::string body("\x81\xa5nodes\x90", 8);
        reply.body = std::make_shared<const transport::Bytes>(body.begin(), body.end());
        service->replies["prefetchRouteCatalog"] = reply;
        Host host = happy_host();
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        // The coroutine below is a lambda without captures that takes its values as parameters.
        // Captures live in the closure object, which is gone once the posted handler returns,
        // while parameters are kept in the coroutine's frame across its waits.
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
            // Two host calls: first the tag the host has, answered with e1, and then the seed. e1
            // is the base in the seed and also the if-none-match of the request checked below.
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
    // This body has another order than rules.set: the global region stands first, so US gives an
    // array of US, two empty texts and an empty map.
    EXPECT_EQ(service->sent.back().second, std::string("\x94\xa2US\xa0\xa0\x80", 7));
}

TEST_F(VpnFlow, NoPrefetchWhileConnected) {
    {
        std::lock_guard<std::mutex> lk(ctx->coord_m);
        ctx->tracker.has_info = true;
        ctx->tracker.info_user_id = 7;
        ctx->tracker.token = "tunnel-token";
    }
    // The tracker is filled as in the case before, so the status is what keeps the prefetch from
    // running.
    apply_connect_status(*ctx, kConnected);
    auto f = std::async(std::launch::async, [this] {
        return run_on_core_runtime([this] {
            asio::co_spawn(core_runtime()->io(), prefetch_route_catalog(ctx, ReplyTarget{true, client, 0}), asio::detached);
            return true;
        });
    });
    f.get();
    // The prefetch runs detached and reports nothing back. It gets 100 ms in which a host call or
    // a request would show up in the checks below.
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
    // Four kinds of answer. An accepted one is tidied: blanks are cut from the favourites, a
    // recent list with an empty text comes back empty, and select stays as it was sent. A refusal
    // keeps its code and its record. An undecodable reply has neither code nor record, and no
    // reply at all is given the code 500.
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
            // The last row has no reply. The entry is erased for it, as the answer of the row
            // before would serve the call otherwise.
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
    // The scope 2 passed to get_node_regions becomes mode=foreign in the query. The request
    // carries its scope there and has no body.
    EXPECT_EQ(service->queries[0], (transport::Pairs{{"mode", "foreign"}}));
    EXPECT_EQ(service->sent[0].second, "");
}

// One string for each write to the key, in which every list item is closed by a line feed. A write
// of an empty list, or of a value that holds no list, gives an empty string, so the number of
// strings is still the number of writes; the cases for the usable flags count them this way.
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

// The writer of the applications' selections: an unchanged list writes nothing, a changed one
// writes its flat form; either way the per-application labels of the tunnel's own node
// choices go, and nothing else of them.
TEST_F(VpnFlow, TheApplicationSelectionWriterForgetsTheApplicationsNodeLabels) {
    const std::optional<std::string> local_label("Auto\u30FBcn");
    auto with_labels = [&] {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Set again before each row, since the writer is expected to remove the application
        // labels. The local label is there to show that the labels of the scopes are left alone.
        ctx->state.details_pairs = {{"Mail", "Auto\u30FBJapan"}};
        ctx->state.details_text2 = local_label;
    };
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.app_select_codes = {{"Mail", "JP"}};
    }
    {
        std::lock_guard<std::mutex> lk(ctx->memo_m);
        // Forgets what earlier cases wrote, so that a write skipped in the first row is skipped
        // because the state already holds this list.
        ctx->memo.clear();
    }
    const ReplyTarget target{true, client, 0};
    struct Case {
        const char* name;
        OrderedPairs codes;
        std::vector<std::string> writes;
    };
    // The rows build on each other: the first repeats the list stored above, the second changes
    // the list the first one left. The flat form is name, code, name, code, so two applications
    // give four lines.
    const std::vector<Case> cases = {
        {"the list already stored", {{"Mail", "JP"}}, {}},
        {"a changed list", {{"Mail", "KR"}, {"Chat", "ready"}}, {"Mail\nKR\nChat\nready\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inbox.free_all();
        with_labels();
        persist_app_select_code(*ctx, target, c.codes);
        EXPECT_EQ(pref_writes(inbox, "app.select.code"), c.writes);
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.app_select_codes, c.codes);
        EXPECT_TRUE(ctx->state.details_pairs.empty());
        EXPECT_EQ(ctx->state.details_text2, local_label);
    }
}

TEST_F(VpnFlow, FavouritesChangeTheScopesListAndItsCacheOnceAccepted) {
    // The flag in the state is set even when the service refuses, while the cache is written only
    // after acceptance. The local scope tells the service local but marks and writes the foreign
    // list. An application that is not known changes no list, though the service is still told.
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
            // Both lists hold US and JP, so the wrong list or the wrong region being marked would
            // show. The checks below look at index 1, which is JP.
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
            // Exactly one request in each row, also in the refused one: nothing is sent a second
            // time to take the favourite back.
            ASSERT_EQ(service->sent.size(), 1u);
            EXPECT_EQ(service->sent[0].second, c.body);
        }
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            EXPECT_EQ(ctx->state.foreign_regions[1].is_favorite, c.foreign_flag);
            EXPECT_EQ(ctx->state.global_regions[1].is_favorite, c.global_flag);
        }
        // The three keys are checked in each row, so a write to the cache of another scope is
        // noticed as well as one that does not come.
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
    // Scope 4 lies past the application scope 3 and gives no command.
    EXPECT_EQ(t->favorite_region(client, 4, nullptr, 0, reinterpret_cast<const uint8_t*>("JP"), 2, 1), 0u);
}

asio::awaitable<void> rule_sync_into(std::shared_ptr<DomainContext> ctx, uint64_t region_gen, uint64_t mode_gen,
                                     std::shared_ptr<std::promise<RuleSyncOutcome>> out) {
    // 1 is the mode to set and 0 the mode to go back to. Starting from 0, an accepted sync leaves
    // 1 and a refused one that is still the newest leaves 0.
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
            // Held, so that the row can make a newer generation while the mode update is under
            // way. The reply is still taken from the table on arrival, before the hold.
            service->held = "modeRegion";
        }
        service->release = false;
        service->holding = false;
        // Each bump returns the number that the sync compares with when its answer comes. If a row
        // bumps one of the two again, the sync is no longer the newest and may not roll back: the
        // mode stays 1 and the outcome is stale.
        uint64_t region_gen = bump_sync_generation(*ctx, "select:global");
        uint64_t mode_gen = bump_sync_generation(*ctx, kModeSyncKey);
        auto p = std::make_shared<std::promise<RuleSyncOutcome>>();
        auto f = p->get_future();
        asio::post(core_runtime()->io(), [this, p, region_gen, mode_gen] {
            asio::co_spawn(core_runtime()->io(), rule_sync_into(ctx, region_gen, mode_gen, p), asio::detached);
        });
        for (int i = 0; i < 20000 && !service->holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The count of region actions covers the time of the request. It has to be 1 while the
        // service holds the call and 0 again afterwards, for the stale and refused rows too.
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

// Signed out the service is not told: the switch counts as accepted and the mode applies.
TEST_F(VpnFlow, ModeSwitchSignedOutTellsNobodyAndApplies) {
    {
        std::lock_guard<std::mutex> lk(ctx->inputs_m);
        // An empty token is what signed out means here. The other inputs stay, so the missing
        // token alone keeps the request from being made.
        ctx->inputs.token.clear();
    }
    Host host = happy_host();
    SwitchModeArgs a{};
    a.source = 1;
    a.mode = 2;  // advance
    a.flag8 = 1;
    auto* r = serve(host, t->switch_mode(client, &a));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 0u);
    EXPECT_EQ(service->count("modeRegion"), 0);
    EXPECT_EQ(region_actions_in_flight(*ctx), 0u);
    std::lock_guard<std::mutex> lk(ctx->state_m);
    // 1 is advance as it is stored, while the command above calls the same mode 2. The switch
    // applies although no service has confirmed it.
    EXPECT_EQ(ctx->state.mode, 1);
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
        // When the rules are refused the service hears advance and then global: it had accepted
        // the switch, so undoing it means telling it again. When the service itself refuses,
        // nothing has to be taken back there and one call is enough.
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
            // Advance mode needs fast routing. With that flag off the command ends with outcome 7
            // before it sends anything, and the mode stays 0.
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
            // No row leaves the rules marked, neither the disconnected switch nor the two that
            // roll back.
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
        // One push where the switch takes effect while connected, also in the row where the host
        // then refuses it. Disconnected rows have no tunnel to tell and expect none.
        EXPECT_EQ(pushes, c.connected && c.outcome != 7 && std::string(c.name) != "already in effect" ? 1 : 0);
    }
    SwitchModeArgs bad{};
    // The accepted values are 1 and 2 in these cases; 3 is refused without a command.
    bad.mode = 3;
    EXPECT_EQ(t->switch_mode(client, &bad), 0u);
}

TEST_F(VpnFlow, ModeSwitchFromNoneAndARequestThatCannotBeFormed) {
    ExchangeReply unaddressable;
    // This marks a request that could not be formed at all, which is treated differently from a
    // refusal: the command fails, but the new mode stays, the rules stay marked for a push and no
    // failure event is raised.
    unaddressable.failure_kind = transport::FailureKind::not_addressable;
    struct Case {
        const char* name;
        ExchangeReply service_reply;
        bool rules_accepted;
        uint32_t outcome;
        uint8_t mode_after;
        bool dirty_after;
        std::vector<std::string> bodies;
        bool failed_event;
    };
    const std::vector<Case> cases = {
        {"rules refused after leaving none: none again, no second mode call", envelope_reply(0, "", ""), false, 6, 2,
         false, {"global"}, true},
        {"the mode call cannot be formed: the new mode stays, the rules still to push", unaddressable, true, 6, 0,
         true, {"global"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // 2 is no mode. Rolling back to it tells the service nothing, so the row with the
            // refused rules has global alone among its bodies and not a second call as in the case
            // above.
            ctx->state.mode = ctx->state.effective_mode = 2;
        }
        apply_connect_status(*ctx, kConnected);
        {
            std::lock_guard<std::mutex> lk(service->m);
            service->replies["modeRegion"] = c.service_reply;
        }
        Host host = happy_host();
        host.answers["rules.set"] = ok(mc::MethodValue(c.rules_accepted));
        SwitchModeArgs a{};
        a.source = 1;
        a.mode = 1;   // global
        a.flag8 = 1;  // notify a failure
        CommandResultRecord* r = serve(host, t->switch_mode(client, &a));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            EXPECT_EQ(ctx->state.mode, c.mode_after);
            EXPECT_EQ(ctx->state.rules_dirty, c.dirty_after);
        }
        std::vector<std::string> bodies;
        {
            std::lock_guard<std::mutex> lk(service->m);
            for (auto& [name, body] : service->sent)
                if (name == "modeRegion") bodies.push_back(body.substr(7));
        }
        EXPECT_EQ(bodies, c.bodies);
        bool event = false;
        for (auto& x : inbox.snapshot())
            event = event || (x.kind == 9 && static_cast<UiEventRecord*>(x.record)->kind == 3);
        EXPECT_EQ(event, c.failed_event);
    }
}

// The first switch's refusal arrives after a second switch: the first ends without undoing
// the mode the second one set.
TEST_F(VpnFlow, ALateModeRefusalDoesNotUndoANewerSwitch) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.mode = ctx->state.effective_mode = 2;
    }
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["modeRegion"] = envelope_reply(20001, "no", "");
        // The first switch takes its refusal from the table when its request arrives and then
        // waits. Changing the table further down reaches only the second switch, so the first gets
        // 20001 and the second 0.
        service->held = "modeRegion";
    }
    Host host = happy_host();
    SwitchModeArgs a{};
    a.source = 1;
    a.mode = 1;  // global
    a.flag8 = 1;
    const uint64_t first = t->switch_mode(client, &a);
    ASSERT_NE(first, 0u);
    // The host is served while the first switch is on its way, so a host call it may need does not
    // keep it from reaching the service.
    for (int i = 0; i < 4000 && !service->holding; ++i) serve(host, 0, 0);
    ASSERT_TRUE(service->holding);
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->held.clear();
        service->replies["modeRegion"] = envelope_reply(0, "", "");
    }
    // The second switch asks for advance, which is stored as 1. It runs to its end while the first
    // is still held at the service.
    a.mode = 2;  // advance
    CommandResultRecord* second = serve(host, t->switch_mode(client, &a));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->outcome, 0u);
    service->release = true;
    CommandResultRecord* late = serve(host, first);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->outcome, 0u);  // overtaken: done without touching the state again
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.mode, 1);
        EXPECT_FALSE(ctx->state.rules_dirty);
    }
    // The refusal came to a switch that was no longer the newest, so no event of kind 3, the
    // failed switch, may be raised for it.
    for (auto& x : inbox.snapshot()) EXPECT_FALSE(x.kind == 9 && static_cast<UiEventRecord*>(x.record)->kind == 3);
}

TEST_F(VpnFlow, ClearingTheHistoryWritesOnlyTheRecentListsThatHeldCodes) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Only the global list holds codes. Clearing writes it once as an empty list, which
        // pref_writes shows as one empty string; the foreign list was empty before and is not
        // written at all.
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
        // The notes come from tasks on the core's runtime, so they are taken under the lock, and
        // seen() hands out a copy.
        std::lock_guard<std::mutex> lk(m);
        calls.push_back(what);
    }
    // With this hook and the next one replaced, nothing is recorded in the history or reported to
    // the service in the cases that install this class; only the call itself is noted.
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
    // The follow-ups go on after the command's result, so the test waits for the fourth note. The
    // first is certain, as the pusher awaits it. The order of the other three depends on their
    // tasks, and the list is sorted before it is compared.
    for (int i = 0; i < 20000 && services->seen().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
        // Another region, because unchanged rules are not pushed again and would have no
        // follow-ups.
        ctx->state.global_code = "JP";
    }
    auto f = push(ctx);
    for (int i = 0; i < 2000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) serve(host, 0, 0);
    EXPECT_EQ(f.get(), 0);
    ASSERT_NE(serve(host, t->route_next(client)), nullptr);
    // Eight notes in the end: four of the connect, three of the push while connected and one of
    // the route switch.
    for (int i = 0; i < 20000 && services->seen().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto seen = services->seen();
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()),
              (std::vector<std::string>{"record_connection", "sync_optimize_selection", "auto_node_refresh",
                                        "auto_node_refresh"}));  // the push's refresh, then the route switch's
    install_vpn_flow_services(std::make_shared<QuietServices>());
}

// Route next passes the host's answer on; only a switch that happened refreshes the automatic
// nodes.
TEST_F(VpnFlow, RouteNextReportsTheHostsAnswer) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: not implemented
        uint32_t outcome;
        std::string response;
        size_t refreshes;
    } cases[] = {
        {"switched", ok(mc::MethodValue(true)), 0, "true", 1},
        {"not switched", ok(mc::MethodValue(false)), 6, "false", 0},
        {"refused", refused("no route"), 6, "false", 0},
        {"not implemented", std::nullopt, 6, "false", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each row, so the number of refreshes starts at 0 and a late note of
        // the row before cannot be counted here.
        auto services = std::make_shared<RecordingServices>();
        install_vpn_flow_services(services);
        Host host = happy_host();
        if (c.answer) host.answers["vpn.route.next"] = *c.answer;
        CommandResultRecord* r = serve(host, t->route_next(client));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(fake::str(r->text1), "");
        // Route next is one host call. Refused, answered with false or not implemented, it is not
        // repeated and no other method is tried.
        EXPECT_EQ(methods(host), std::vector<std::string>{"vpn.route.next"});
        EXPECT_TRUE(has_log("[VpnActions] routeNext request"));
        EXPECT_TRUE(has_log("[VpnActions] routeNext response: " + c.response));
        EXPECT_TRUE(has_log(std::string("[VpnCommand] route_next source=- outcome=") +
                            (c.outcome == 0 ? "Done" : "Failed") + " stage=-"));
        for (int i = 0; i < 4000 && services->seen().size() < c.refreshes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop above ends at once when no refresh is expected, so 50 ms are added in which an
        // unwanted one would show.
        if (c.refreshes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(services->seen(), std::vector<std::string>(c.refreshes, "auto_node_refresh"));
        inbox.free_all();
    }
    install_vpn_flow_services(std::make_shared<QuietServices>());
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
        // MessagePack maps state their size up front: two entries for an application without a
        // selected code, name and regions, and three when select is written as well.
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
    // Names the service holds as blocked. The training case puts GAMES here to see that games is
    // neither offered nor kept in the host's list.
    w.str("blocked_apps");
    w.array_header(static_cast<uint32_t>(blocked.size()));
    for (auto& b : blocked) w.str(b);
    return w.take_string();
}

std::string body_of(ScriptedService& s, const std::string& name) {
    std::lock_guard<std::mutex> lk(s.m);
    // The first call of that name counts. A call that was not made gives a text of its own,
    // because an empty string is the valid body of operations such as clearApps.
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
    // An argument that is absent or not a list gives the same empty result as an empty list. Cases
    // that have to tell them apart also look at the methods called.
    const auto* list = args.find(key) ? args.find(key)->as_list() : nullptr;
    if (list)
        for (auto& v : *list) out.push_back(*v.as_string());
    return out;
}

// Work a command leaves behind (the catalogue prefetch after a preload, the optimisation sync
// after a connect) needs the core's runtime; once that is gone the command's client is told
// and the work never runs. Checked in a second process, whose runtime is stopped for good:
// this binary run afresh for the role below (a fork of this process, whose runtime threads
// run, could inherit a lock one of them held and hang).
constexpr const char* kRuntimeGoneRole = "TAVO_VPNFLOW_RUNTIME_GONE_ROLE";

TEST_F(VpnFlow, DISABLED_RuntimeGoneRole) {
    // GoogleTest leaves out tests whose name starts with DISABLED_ unless told otherwise. The
    // variable is asked as well, so a run that includes disabled tests skips this one and does not
    // stop its own runtime.
    if (!std::getenv(kRuntimeGoneRole)) GTEST_SKIP() << "run by BackgroundTaskWithoutRuntimeIsSkippedWithAWarning only";
    inbox.free_all();
    {
        core_runtime()->shutdown(false);
        bool ran = false;
        auto task = [](bool* flag) -> asio::awaitable<void> {
            *flag = true;
            co_return;
        };
        // The task gets a pointer to ran and would set it if it were ever resumed. The reply
        // target names request 42, so the warning can be traced to this call.
        spawn_background(*ctx, ReplyTarget{true, client, 42}, task(&ran));
        // Exactly one warning is accepted, of level 2 and addressed to request 42. None would mean
        // that the client was not told, two that it was told twice.
        int warnings = 0;
        for (auto& r : inbox.snapshot()) {
            if (r.kind != 1) continue;
            auto* log = static_cast<LogRecord*>(r.record);
            if (fake::str(log->text) == "[VpnCommand] background task skipped: runtime unavailable" &&
                log->level == 2 && log->request_id == 42)
                ++warnings;
        }
        // _exit leaves without running destructors or exit handlers, which could wait for the
        // runtime that was just stopped. The code tells the first process whether the task ran or
        // how the warnings counted.
        _exit(ran ? 3 : warnings == 1 ? 0 : 4);
    }
}

TEST_F(VpnFlow, BackgroundTaskWithoutRuntimeIsSkippedWithAWarning) {
    const auto status = tavo::testing::run_role("VpnFlow.DISABLED_RuntimeGoneRole",
                                                {std::string(kRuntimeGoneRole) + "=1"}, std::chrono::seconds(45));
    // An empty status means that no exit was seen in time. WIFEXITED then separates a normal end
    // from one by a signal, since only a normal end has an exit code to read.
    ASSERT_TRUE(status) << "the second process did not start or did not end within 45 s";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);  // 3: the task ran, 4: no single warning
}

// ---- automatic node optimisation ------------------------------------------------------------

RegionEntry region_of(const std::string& code, std::vector<std::string> nodes) {
    RegionEntry r;
    r.code = code;
    // Each name becomes a group without nodes in it. What the selection commands call a node is
    // looked up by the name of the group.
    for (auto& n : nodes) r.groups.push_back(NodeGroup{n, {}});
    return r;
}

// The real optimisation sync, with the pause on virtual time.
struct OptimiseServices : VpnFlowServices {
    explicit OptimiseServices(tavo::async::Clock& c) : VpnFlowServices(c) {}
    asio::awaitable<void> auto_node_refresh(std::shared_ptr<DomainContext>, ReplyTarget) override { co_return; }
};

class Optimise : public VpnFlow {
public:
    static tavo::async::VirtualClock& clock() {
        // A function-local static outlives the single cases, so a pause timer that still waits on
        // the clock when a case ends keeps a valid one.
        static tavo::async::VirtualClock c;
        return c;
    }
    void SetUp() override {
        VpnFlow::SetUp();
        // After the base SetUp, which installs the quiet services and would otherwise replace
        // these. Here the optimisation sync runs for real on the virtual clock.
        install_vpn_flow_services(std::make_shared<OptimiseServices>(clock()));
        {
            std::lock_guard<std::mutex> lk(ctx->manual_m);
            ctx->manual.clear();
        }
        std::lock_guard<std::mutex> lk(ctx->state_m);
        VpnState& s = ctx->state;
        // Two of the US names may not be pinned: intelligent is a pseudo code and JP a region
        // code. They stand in the catalogue so that a refusal of them comes from the check of the
        // name and not from a failed lookup.
        s.global_regions = {region_of("US", {"us-1", "us-2", "intelligent", "JP"}), region_of("JP", {"jp-1"})};
        s.local_regions = {region_of("CN", {"cn-1"})};
        s.foreign_regions = {region_of("SG", {"sg-1"})};
        AppEntry chat;
        chat.name = "Chat";
        chat.regions = {region_of("JP", {"jp-1", "jp-2"})};
        s.apps = {chat};
    }
    void TearDown() override {
        // The services that use the virtual clock are exchanged before the base takes the client
        // down, so later cases begin with the ordinary ones.
        install_vpn_flow_services(std::make_shared<QuietServices>());
        VpnFlow::TearDown();
    }
    void advance_mode() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Puts a region in force for each scope: CN for local, SG for foreign and JP for Chat. A
        // pin is sent only if it belongs to the region in force, so the pins of the cases are
        // chosen to match these or to miss them.
        ctx->state.mode = ctx->state.effective_mode = 1;
        ctx->state.local_code = "CN";
        ctx->state.foreign_code = "SG";
        ctx->state.app_select_codes = {{"Chat", "JP"}};
    }
    uint64_t select(uint32_t scope, const std::string& region, const std::string& node, const std::string& app = "") {
        return t->select_optimize_node(client, scope, reinterpret_cast<const uint8_t*>(region.data()), region.size(),
                                       reinterpret_cast<const uint8_t*>(node.data()), node.size(),
                                       app.empty() ? nullptr : reinterpret_cast<const uint8_t*>(app.data()),
                                       app.size());
    }
    uint64_t clear(uint32_t scope, const std::string& region, const std::string& app = "") {
        return t->clear_optimize_node(client, scope, reinterpret_cast<const uint8_t*>(region.data()), region.size(),
                                      app.empty() ? nullptr : reinterpret_cast<const uint8_t*>(app.data()),
                                      app.size());
    }
    std::vector<ManualSelection> manual() {
        std::lock_guard<std::mutex> lk(ctx->manual_m);
        return ctx->manual;
    }
    std::optional<int64_t> pause() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        return ctx->state.paused_until;
    }
    // The "vpn.optimize" calls the host saw: payload bytes and the effective flag.
    std::vector<std::pair<std::string, bool>> optimize_calls(const Host& h) {
        std::vector<std::pair<std::string, bool>> out;
        for (auto& c : h.seen) {
            if (c.method != "vpn.optimize") continue;
            const auto* data = c.args.find("data");
            const auto* flag = c.args.find("autoOptimize");
            // Reported with ADD_FAILURE and skipped, since a function that returns a value cannot
            // use ASSERT, and going on would read through a null pointer.
            if (data == nullptr || data->as_bytes() == nullptr || flag == nullptr || flag->as_bool() == nullptr) {
                ADD_FAILURE() << "malformed vpn.optimize arguments";
                continue;
            }
            out.emplace_back(text_of(*data->as_bytes()), *flag->as_bool());
        }
        return out;
    }
    static Host optimize_host(std::optional<bool> answer = true) {
        Host h;
        // Without a value the method has no entry and is answered as not implemented, which the
        // refusal case compares with a plain false.
        if (answer) h.answers["vpn.optimize"] = ok(mc::MethodValue(*answer));
        return h;
    }
};

TEST(OptimizePayloadWire, SixFieldsInOrderWithNilForAbsentNodes) {
    OptimizePayload p;
    p.local = "cn-1";
    p.service = {{"Chat", std::nullopt}};
    p.auto_across = true;
    p.auto_service = {{"Chat", true}};
    // The expected bytes are written out by hand: six keys in a fixed order, nil for a node that
    // is absent, the false flag included, and each application as an array of two. An absent value
    // is written and not left out, which would change the map's size.
    msgpack::Writer w;
    w.map_header(6);
    w.str("local");
    w.str("cn-1");
    w.str("across");
    w.nil();
    w.str("service");
    w.array_header(1);
    w.array_header(2);
    w.str("Chat");
    w.nil();
    w.str("auto_local");
    w.boolean(false);
    w.str("auto_across");
    w.boolean(true);
    w.str("auto_service");
    w.array_header(1);
    w.array_header(2);
    w.str("Chat");
    w.boolean(true);
    EXPECT_EQ(encode_optimize_payload(p), w.take_string());
    EXPECT_EQ(optimize_payload_text(p),
              "OptimizeNodeSelect { local: Some(\"cn-1\"), across: None, service: [(\"Chat\", None)], auto_local: false, "
              "auto_across: true, auto_service: [(\"Chat\", true)] }");
}

TEST_F(Optimise, PlanFollowsTheModeThePinsAndThePause) {
    const int64_t now = optimize_now();
    auto pin = [](uint32_t scope, std::string app, std::string region, std::string node) {
        // A pin with sequence 1 that has not been delivered yet. The blanks and letter case of the
        // region are kept as given, so the plan has to compare them loosely itself.
        return ManualSelection{scope, std::move(app), std::move(region), std::move(node), 1, false};
    };
    struct Case {
        const char* name;
        bool advance, auto_on;
        std::optional<int64_t> pause;
        std::vector<ManualSelection> pins;
        // The fields are local, across, the applications and the automatic flags in the same
        // order. The flag of a pinned scope is off only while the pause runs: with now + 1000 it
        // is false, with a pause that ends at now it is true again. The pin itself is sent in both
        // rows.
        OptimizePayload want;
    } cases[] = {
        {"global mode: the global pin is the across node", false, true, std::nullopt,
         {pin(0, "", "us", "us-2"), pin(1, "", "CN", "cn-1")},
         {std::nullopt, "us-2", {}, true, true, {}}},
        {"a running pause holds the pinned scope only", false, true, now + 1000, {pin(0, "", "US", "us-1")},
         {std::nullopt, "us-1", {}, true, false, {}}},
        {"an ended pause lets the engine choose again", false, true, now, {pin(0, "", "US", "us-1")},
         {std::nullopt, "us-1", {}, true, true, {}}},
        {"optimisation off: no flag is set", false, false, std::nullopt, {},
         {std::nullopt, std::nullopt, {}, false, false, {}}},
        {"advance mode: local, foreign and application pins", true, true, now + 1000,
         {pin(1, "", " cn ", "cn-1"), pin(2, "", "SG", "sg-1"), pin(3, "Chat", "JP", "jp-2")},
         {"cn-1", "sg-1", {{"Chat", "jp-2"}}, false, false, {{"Chat", false}}}},
        {"a pin of another region than the one in force is not sent", true, true, std::nullopt,
         {pin(1, "", "HK", "hk-1"), pin(3, "Chat", "US", "us-1")},
         {std::nullopt, std::nullopt, {{"Chat", std::nullopt}}, true, true, {{"Chat", true}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing undoes this between rows, so the rows in global mode have to stand before those
        // in advance mode.
        if (c.advance) advance_mode();
        OptimizeView view = snapshot_optimize_view(*ctx);
        // The view is a snapshot, so the switch and the pause are varied in it without a change to
        // the stored state. The pins are read from the context and are set there.
        view.auto_optimize = c.auto_on;
        view.paused_until = c.pause;
        {
            std::lock_guard<std::mutex> lk(ctx->manual_m);
            ctx->manual = c.pins;
        }
        OptimizePlan plan = build_optimize_plan(*ctx, view, now);
        EXPECT_EQ(plan.payload, c.want) << optimize_payload_text(plan.payload);
        // There is one key for each pin, also for pins that do not reach the payload, such as the
        // local one in global mode or the one for HK while CN is in force.
        EXPECT_EQ(plan.keys.size(), c.pins.size());
    }
}

TEST_F(Optimise, SelectionsOutsideTheCatalogueAreRefused) {
    // The rows fail one after the other at different checks: a region that is blank after
    // trimming, the application scope without a name, a node that the region or the application
    // does not have, and a name that is a pseudo code or a region code. Trimming and letter case
    // do not help such a name through.
    struct Case {
        uint32_t scope;
        std::string region, node, app, line;
    } cases[] = {
        {0, " ", "us-1", "",
         "[AutoOptimizeService] selectOptimizeNode skipped: scope=OptimizeNodeSelectionScope.global, regionCode=\" \", "
         "nodeCode=\"us-1\""},
        {3, "JP", "jp-1", "", "[AutoOptimizeService] selectOptimizeNode skipped: missing appName for app scope"},
        {0, "US", "jp-1", "",
         "[AutoOptimizeService] selectOptimizeNode skipped: region=US, node=jp-1, "
         "scope=OptimizeNodeSelectionScope.global, appName=null"},
        {3, "JP", "jp-9", "Chat",
         "[AutoOptimizeService] selectOptimizeNode skipped: region=JP, node=jp-9, "
         "scope=OptimizeNodeSelectionScope.app, appName=Chat"},
        {0, "US", " Intelligent ", "",
         "[AutoOptimizeService] selectOptimizeNode skipped invalid child node: region=US, node=Intelligent"},
        {0, "US", "jp", "", "[AutoOptimizeService] selectOptimizeNode skipped invalid child node: region=US, node=jp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        uint64_t id = select(c.scope, c.region, c.node, c.app);
        ASSERT_NE(id, 0u);
        Host h = optimize_host();
        CommandResultRecord* r = serve(h, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, kOutcomeFailed);
        EXPECT_TRUE(has_log(c.line));
        // A refused selection leaves no pin behind and asks the host nothing, so nothing of it can
        // come up at the next connect.
        EXPECT_TRUE(manual().empty());
        EXPECT_TRUE(h.seen.empty());
    }
    // Scopes run from 0 to 3; 4 gives no command, unlike the rows above, which start one that
    // fails.
    EXPECT_EQ(select(4, "US", "us-1"), 0u);  // no such scope
}

TEST_F(Optimise, ASelectionWhileDisconnectedWaitsForTheNextConnect) {
    Host h = optimize_host();
    ASSERT_EQ(serve(h, select(0, " US ", "us-1"))->outcome, kOutcomeDone);
    EXPECT_TRUE(has_log("[AutoOptimizeService] select optimize node: scope=OptimizeNodeSelectionScope.global, "
                        "region=US, node=us-1, appName=null, connected=false"));
    EXPECT_TRUE(has_log("[AutoOptimizeService] cached optimize node selection for next connect"));
    // A second pin for the same scope replaces the first, so one is left, us-2, under the trimmed
    // region code. Without a tunnel it stays unsynced, no pause begins and the host hears nothing.
    ASSERT_EQ(serve(h, select(0, "US", "us-2"))->outcome, kOutcomeDone);
    auto pins = manual();
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].node, "us-2");
    EXPECT_EQ(pins[0].region_code, "US");
    EXPECT_GE(pins[0].sequence, 2u);
    EXPECT_FALSE(pins[0].synced);
    EXPECT_FALSE(pause().has_value());
    EXPECT_TRUE(h.seen.empty());
}

TEST_F(Optimise, APinWhileConnectedPausesItsScopeUntilThePauseEnds) {
    advance_mode();
    apply_connect_status(*ctx, kConnected);
    // Equality with now plus the pause can be demanded because the pause runs on the virtual
    // clock, which stands still until the test advances it.
    const int64_t now = optimize_now();
    Host h = optimize_host();
    ASSERT_EQ(serve(h, select(1, "CN", "cn-1"))->outcome, kOutcomeDone);
    EXPECT_EQ(pause(), std::optional<int64_t>(now + kAutoOptimizePauseMs));
    EXPECT_TRUE(has_log("[AutoOptimizeService] pause auto optimize after manual selection until " +
                        std::to_string(now + kAutoOptimizePauseMs)));
    // While the pause runs, the flag of the pinned local scope is off and the others stay on. The
    // call's own autoOptimize argument is false for that time, and the pin counts as synced once
    // the host has said true.
    OptimizePayload pinned{"cn-1", std::nullopt, {{"Chat", std::nullopt}}, false, true, {{"Chat", true}}};
    ASSERT_EQ(optimize_calls(h), (std::vector<std::pair<std::string, bool>>{{encode_optimize_payload(pinned), false}}));
    ASSERT_EQ(manual().size(), 1u);
    EXPECT_TRUE(manual()[0].synced);

    // Five minutes on: the delivered pin goes and the engine chooses again. The pause's timer
    // starts on the core's runtime and may not be waiting yet, so the clock moves on again
    // until it has fired (the end it logs is the stored one, however far the clock went).
    const std::string ended =
        "[AutoOptimizeService] auto optimize pause ended at " + std::to_string(now + kAutoOptimizePauseMs);
    for (int round = 0; round < 20 && optimize_calls(h).size() < 2; ++round) {
        clock().advance(std::chrono::milliseconds(kAutoOptimizePauseMs));
        for (int i = 0; i < 200 && optimize_calls(h).size() < 2; ++i) serve(h, 0, 0);
    }
    EXPECT_TRUE(has_log(ended));
    // After the pause the pin is gone, all scopes are free again and the call's own flag is true.
    // Two calls in total show that nothing was sent in between.
    OptimizePayload free_choice{std::nullopt, std::nullopt, {{"Chat", std::nullopt}}, true, true, {{"Chat", true}}};
    EXPECT_EQ(optimize_calls(h), (std::vector<std::pair<std::string, bool>>{{encode_optimize_payload(pinned), false},
                                                                            {encode_optimize_payload(free_choice), true}}));
    EXPECT_TRUE(manual().empty());
    EXPECT_FALSE(pause().has_value());
}

TEST_F(Optimise, AnAnswerAfterAReconnectIsIgnoredAndMarksNothing) {
    advance_mode();
    apply_connect_status(*ctx, kConnected);
    Host h = optimize_host();
    bool asked = false, released = false;
    // The call is noticed on every pass and answered only after the test has set released, so the
    // reconnect below falls between the question and its answer.
    h.on_call = [&](const SeenCall& call) {
        if (call.method != "vpn.optimize") return true;
        asked = true;
        return released;
    };
    const uint64_t id = select(1, "CN", "cn-1");
    ASSERT_NE(id, 0u);
    for (int i = 0; i < 4000 && !asked; ++i) serve(h, 0, 0);
    ASSERT_TRUE(asked);
    // The status is connected again afterwards, but it is another connection. The answer belongs
    // to the earlier one, so it may not mark the pin as delivered.
    apply_connect_status(*ctx, kDisconnected);
    apply_connect_status(*ctx, kConnected);
    released = true;
    CommandResultRecord* r = serve(h, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, kOutcomeDone);  // a stale answer is no failure
    EXPECT_TRUE(has_log("[AutoOptimizeService] ignore stale optimize sync response"));
    ASSERT_EQ(manual().size(), 1u);
    EXPECT_FALSE(manual()[0].synced);  // the next sync sends it again
}

TEST_F(Optimise, ARefusedSyncFailsTheCommandAndKeepsThePinForTheNextSync) {
    struct Case {
        const char* name;
        std::optional<bool> answer;  // none: not implemented
    } cases[] = {{"answered false", false}, {"not implemented", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        apply_connect_status(*ctx, kConnected);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // With automatic choice off there is no pause to start, and every flag in the payload
            // is false. What is left to see is the pin and how its failed delivery is treated.
            ctx->state.auto_optimize_node = false;  // no pause: every flag off
        }
        Host h = optimize_host(c.answer);
        ASSERT_EQ(serve(h, select(0, "US", "us-1"))->outcome, kOutcomeFailed);
        EXPECT_TRUE(has_log("[AutoOptimizeService] sync optimize selection failed"));
        EXPECT_FALSE(pause().has_value());
        OptimizePayload pinned{std::nullopt, "us-1", {}, false, false, {}};
        EXPECT_EQ(optimize_calls(h), (std::vector<std::pair<std::string, bool>>{{encode_optimize_payload(pinned), false}}));
        // false and a method the host does not implement are treated alike: the command fails, and
        // the pin stays in the list as not synced, so a later sync sends it again.
        ASSERT_EQ(manual().size(), 1u);
        EXPECT_FALSE(manual()[0].synced);
    }
}

TEST_F(Optimise, ClearingTheLastPinEndsThePauseAndAStalePinIsPruned) {
    advance_mode();
    apply_connect_status(*ctx, kConnected);
    Host h = optimize_host();
    ASSERT_EQ(serve(h, select(1, "CN", "cn-1"))->outcome, kOutcomeDone);
    ASSERT_TRUE(pause().has_value());
    ASSERT_EQ(serve(h, clear(1, "CN"))->outcome, kOutcomeDone);
    EXPECT_TRUE(has_log("[AutoOptimizeService] clear optimize node: scope=OptimizeNodeSelectionScope.local, region=CN, "
                        "appName=null, connected=true"));
    EXPECT_TRUE(has_log("[AutoOptimizeService] clear auto optimize pause: no manual selection left"));
    EXPECT_FALSE(pause().has_value());
    EXPECT_TRUE(manual().empty());
    // One call for the pin and one for its removal. The second has the flag on again, since the
    // pause ended with the last pin.
    ASSERT_EQ(optimize_calls(h).size(), 2u);
    EXPECT_TRUE(optimize_calls(h)[1].second);
    Host none = optimize_host();
    EXPECT_EQ(serve(none, clear(3, "JP"))->outcome, kOutcomeFailed);
    EXPECT_TRUE(has_log("[AutoOptimizeService] clearOptimizeNode skipped: missing appName for app scope"));

    // The local region changes under a pin: the next sync drops it with a line.
    ASSERT_EQ(serve(h, select(1, "CN", "cn-1"))->outcome, kOutcomeDone);
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.local_code = "HK";
    }
    // The sync for the foreign pin looks at the other pins first. The local pin is for CN while HK
    // is in force now, so it is dropped with a log line and the foreign pin alone is left.
    ASSERT_EQ(serve(h, select(2, "SG", "sg-1"))->outcome, kOutcomeDone);
    EXPECT_TRUE(has_log("[AutoOptimizeService] prune stale local selection: CN/cn-1"));
    auto pins = manual();
    ASSERT_EQ(pins.size(), 1u);
    EXPECT_EQ(pins[0].scope, kScopeForeign);
}

TEST_F(Optimise, AutoOptimizeSwitchDropsPinsOnlyWhenTurnedOn) {
    Host h = optimize_host();
    auto set = [&](bool on) { return serve(h, t->set_auto_optimize(client, on ? 1 : 0))->outcome; };
    auto writebacks = [&] {
        int n = 0;
        // Counts writes to this key and not their values; the number tells whether a call of the
        // switch changed anything.
        for (auto& r : inbox.snapshot())
            n += r.kind == 8 && fake::str(static_cast<PrefWriteBackRecord*>(r.record)->value.key) ==
                                    "com.tavo.cc/autoOptimizeNode";
        return n;
    };
    const std::string dropped = "[AutoOptimizeService] drop manual selections because auto optimize turned on";
    ASSERT_EQ(serve(h, select(0, "US", "us-1"))->outcome, kOutcomeDone);
    // The switch is on to begin with. Setting it again writes nothing and keeps the pin, turning
    // it off writes once and keeps the pin too, and turning it on from off writes a second time
    // and drops the pin.
    EXPECT_EQ(set(true), kOutcomeDone);  // unchanged
    EXPECT_EQ(writebacks(), 0);
    EXPECT_FALSE(has_log(dropped));
    EXPECT_EQ(manual().size(), 1u);
    EXPECT_EQ(set(false), kOutcomeDone);
    EXPECT_EQ(writebacks(), 1);
    EXPECT_EQ(manual().size(), 1u);
    EXPECT_EQ(set(true), kOutcomeDone);
    EXPECT_EQ(writebacks(), 2);
    EXPECT_TRUE(has_log(dropped));
    EXPECT_TRUE(manual().empty());
}

TEST_F(Optimise, ClearingTheLocalApplicationsEmptiesTheHostsAndTheCatalogue) {
    Host h;
    h.answers["setAppsLearnList"] = ok(mc::MethodValue());
    ASSERT_EQ(serve(h, t->clear_skeins_local(client))->outcome, kOutcomeDone);
    ASSERT_EQ(methods(h), std::vector<std::string>{"setAppsLearnList"});
    const auto* list = h.seen[0].args.find("appsLearnList");
    // The argument is accepted as a map with the key appsLearnList and also as the bare list. Only
    // that the list is there and empty matters here.
    if (list == nullptr) list = &h.seen[0].args;
    ASSERT_NE(list->as_list(), nullptr);
    EXPECT_TRUE(list->as_list()->empty());
    std::lock_guard<std::mutex> lk(ctx->state_m);
    EXPECT_TRUE(ctx->state.apps.empty());
}

// ---- routing features ----------------------------------------------------------------------

class Routing : public VpnFlow {
public:
    void SetUp() override {
        VpnFlow::SetUp();
        {
            std::lock_guard<std::mutex> lk(ctx->adopted_m);
            // A value from the service is adopted once. One remembered from an earlier case would
            // turn the first adoption here into a repeat that changes nothing.
            ctx->last_adopted_server.reset();
        }
        override_enabled(true);
    }
    void override_enabled(bool on) {
        std::lock_guard<std::mutex> lk(ctx->inputs_m);
        ctx->inputs.routing_override_available = on;
    }
    void store_server(RoutingFeatures f) {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.server_features = {FeatureState::Value, f};
        // What is in effect is the service's value merged with the user's override. The override
        // is all on here, so the service's value decides alone.
        ctx->state.effective_features = merge_routing_features(f, RoutingFeatures::all_on(), true);
    }
    RoutingFeatures effective() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        return ctx->state.effective_features;
    }
    CommandResultRecord* apply(Host& h, uint32_t tag, std::array<uint8_t, 4> f, bool server) {
        // The tag says how to read the argument: with 2 the four flags are a value, with 1 the
        // service's value could not be had, and with 0 the service sent none, which means all on.
        // In the last two the cases pass zeros that do not count.
        RoutingFeaturesArg arg{tag, {f[0], f[1], f[2], f[3]}};
        uint64_t id = server ? t->routing_apply_server(client, &arg) : t->routing_set_override(client, &arg);
        EXPECT_NE(id, 0u);
        return serve(h, id);
    }
    int writebacks(const std::string& key) {
        int n = 0;
        for (auto& r : inbox.snapshot())
            n += r.kind == 8 && fake::str(static_cast<PrefWriteBackRecord*>(r.record)->value.key) == key;
        return n;
    }
    int logs_starting(const std::string& prefix) {
        int n = 0;
        // The prefix is enough, as the lines about an adoption go on with the old and the new
        // value. Counting them shows how many adoptions took place.
        for (auto& r : inbox.snapshot())
            n += r.kind == 1 && fake::str(static_cast<LogRecord*>(r.record)->text).rfind(prefix, 0) == 0;
        return n;
    }
};

TEST(RoutingFeaturesText, LogForm) {
    RoutingFeatures f;
    // The order of the four bytes is safe, fast, international and apps. The tables below write
    // plain 0 and 1 and rely on it.
    f.f = {1, 0, 1, 0};
    EXPECT_EQ(routing_features_text(f), "{safe: true, fast: false, international: true, apps: false}");
}

TEST_F(Routing, AnOverrideNeedsItsSwitchAndAModeAndAScopeInCommonWithTheService) {
    // The flags fall into two pairs, safe and fast as modes, international and apps as scopes. In
    // the second row the modes are 0,1 and 1,0 and share nothing, so extra is 1, although the
    // scopes do not meet either. In the third the modes agree, but the scopes are 1,0 and 0,1,
    // which gives 2.
    struct Case {
        const char* name;
        bool enabled;
        std::array<uint8_t, 4> server, wanted;
        uint32_t outcome;
        int32_t extra;
    } cases[] = {
        {"overrides not available", false, {1, 1, 1, 1}, {1, 0, 1, 1}, kOutcomeFailed, 0},
        {"no mode in common", true, {0, 1, 1, 0}, {1, 0, 0, 1}, kOutcomeFailed, 1},
        {"no scope in common", true, {1, 1, 1, 0}, {1, 1, 0, 1}, kOutcomeFailed, 2},
        {"accepted", true, {1, 1, 1, 1}, {1, 0, 1, 1}, kOutcomeDone, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        override_enabled(c.enabled);
        RoutingFeatures server;
        server.f = c.server;
        // Stored directly, without an adoption, so the host calls and writes that follow come from
        // the override alone.
        store_server(server);
        Host h = happy_host();
        CommandResultRecord* r = apply(h, 2, c.wanted, false);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(r->code2, c.extra);
        if (c.outcome == kOutcomeDone) {
            EXPECT_EQ(effective().f, c.wanted);
            EXPECT_EQ(writebacks("com.tavo.cc/routingFeatures"), 1);
            EXPECT_TRUE(has_log("[RoutingFeatures] adopt {safe: true, fast: true, international: true, apps: true} -> "
                                "{safe: true, fast: false, international: true, apps: true}"));
            // Global mode is requested: the rules go to the tunnel again.
            EXPECT_EQ(methods(h), std::vector<std::string>{"rules.set"});
            EXPECT_TRUE(has_log("[RoutingFeatures] rules resync delivered=true"));
        } else {
            EXPECT_EQ(writebacks("com.tavo.cc/routingFeatures"), 0);
            // Compared with the merge made when the row began: a refused override changes no flag,
            // writes nothing and asks the host nothing.
            EXPECT_EQ(effective(), merge_routing_features(server, RoutingFeatures::all_on(), true));  // unchanged
            EXPECT_TRUE(h.seen.empty());
        }
    }
}

TEST_F(Routing, TheServiceValueIsAdoptedOnceWithTheHostsLearningInStep) {
    Host h = happy_host();
    ASSERT_EQ(apply(h, 1, {0, 0, 0, 0}, true)->outcome, kOutcomeDone);  // unavailable: the cached value stays
    EXPECT_TRUE(has_log("[RoutingFeatures] server value unavailable, keep cached"));
    EXPECT_EQ(logs_starting("[RoutingFeatures] adopt "), 0);

    // Per-application routing off: the host stops learning, the rules are pushed again.
    ASSERT_EQ(apply(h, 2, {1, 1, 1, 0}, true)->outcome, kOutcomeDone);
    EXPECT_TRUE(has_log("[RoutingFeatures] adopt {safe: true, fast: true, international: true, apps: true} -> "
                        "{safe: true, fast: true, international: true, apps: false}"));
    // The host is told to stop learning before the rules go out. Both are single calls, and the
    // value of the service is written back under a key of its own.
    EXPECT_EQ(methods(h), (std::vector<std::string>{"setAppLearnMode", "rules.set"}));
    ASSERT_TRUE(h.seen[0].args.find("appLearnMode") != nullptr);
    EXPECT_EQ(*h.seen[0].args.find("appLearnMode")->as_string(), "stopped");
    EXPECT_EQ(writebacks("com.tavo.cc/routingFeaturesServer"), 1);

    // The same value again: nothing to adopt, nothing written.
    ASSERT_EQ(apply(h, 2, {1, 1, 1, 0}, true)->outcome, kOutcomeDone);
    EXPECT_EQ(logs_starting("[RoutingFeatures] adopt "), 1);
    EXPECT_EQ(writebacks("com.tavo.cc/routingFeaturesServer"), 1);
    EXPECT_EQ(h.seen.size(), 2u);

    // The service's value could not be had: the narrowed value stays.
    ASSERT_EQ(apply(h, 1, {0, 0, 0, 0}, true)->outcome, kOutcomeDone);
    EXPECT_EQ(logs_starting("[RoutingFeatures] server value unavailable, keep cached"), 2);
    EXPECT_EQ(logs_starting("[RoutingFeatures] adopt "), 1);
    EXPECT_FALSE(effective().apps());
    EXPECT_EQ(writebacks("com.tavo.cc/routingFeaturesServer"), 1);

    // Back on while discovery is on: the learned list is emptied before the new value is stored,
    // then the learn mode goes out. No mode requested: no rules.
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // With no mode requested an adoption pushes no rules, so the last list of calls ends with
        // the learn mode.
        ctx->state.mode = 2;
    }
    // Only the list is emptied. The ids the host has answered are kept, so the old calls still in
    // the inbox are not answered and listed a second time.
    h.seen.clear();
    ASSERT_EQ(apply(h, 0, {0, 0, 0, 0}, true)->outcome, kOutcomeDone);  // the service sent none: all on
    EXPECT_EQ(methods(h), (std::vector<std::string>{"setAppsLearnList", "setAppLearnMode"}));
    EXPECT_EQ(effective(), RoutingFeatures::all_on());
    EXPECT_EQ(writebacks("com.tavo.cc/routingFeaturesServer"), 2);
}

// Adoptions run one at a time: a second one waits until the first has finished its host calls
// and its rule push, and then starts from what the first stored.
TEST_F(Routing, AdoptionsRunOneAtATime) {
    Host h = happy_host();
    h.answers["setAppLearnMode"] = ok(mc::MethodValue());
    h.answers["setAppsLearnList"] = ok(mc::MethodValue());
    bool held = true, asked = false;
    // Holds the first adoption at its learn mode call. By then it has already logged its change
    // and still has the rule push in front of it.
    h.on_call = [&](const SeenCall& call) {
        if (call.method != "setAppLearnMode" || !held) return true;
        asked = true;
        return false;
    };
    RoutingFeaturesArg apps_off{2, {1, 1, 1, 0}}, all_on{2, {1, 1, 1, 1}};
    const uint64_t first = t->routing_apply_server(client, &apps_off);
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 4000 && !asked; ++i) serve(h, 0, 0);
    ASSERT_TRUE(asked);
    const uint64_t second = t->routing_apply_server(client, &all_on);
    ASSERT_NE(second, 0u);
    // A hundred passes of at least 5 ms each would be time enough for the second adoption to
    // begin. There is still one adopt line, so it waits.
    for (int i = 0; i < 100; ++i) serve(h, 0, 0);
    EXPECT_EQ(logs_starting("[RoutingFeatures] adopt "), 1);  // the second waits
    held = false;
    CommandResultRecord* a = serve(h, first);
    CommandResultRecord* b = serve(h, second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->outcome, kOutcomeDone);
    EXPECT_EQ(b->outcome, kOutcomeDone);
    EXPECT_TRUE(has_log("[RoutingFeatures] adopt {safe: true, fast: true, international: true, apps: false} -> "
                        "{safe: true, fast: true, international: true, apps: true}"));
    // The first adoption's rules.set stands before the second's first call. Had the two
    // overlapped, the list call of the second would come between the learn mode and the rules of
    // the first.
    EXPECT_EQ(methods(h), (std::vector<std::string>{"setAppLearnMode", "rules.set", "setAppsLearnList",
                                                    "setAppLearnMode", "rules.set"}));
    EXPECT_EQ(effective(), RoutingFeatures::all_on());
}

// ---- application preference action ----

std::string app_prefs_data(const std::string& learn_mode, bool discovery, bool auto_apply) {
    msgpack::Writer w;
    w.map_header(3);
    w.str("app_learn_mode");
    w.str(learn_mode);
    w.str("app_discovery");
    w.boolean(discovery);
    w.str("app_auto_apply");
    w.boolean(auto_apply);
    return w.take_string();
}

class AppPrefs : public VpnFlow {
public:
    void SetUp() override {
        VpnFlow::SetUp();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // A known starting point for the write counts: features on, discovery and auto-apply
            // off and learn mode 0, which is active. A row then sees a write only for a value that
            // its reply changes.
            ctx->state.effective_features = RoutingFeatures::all_on();
            ctx->state.app_discovery = ctx->state.effective_discovery = false;
            ctx->state.app_auto_apply = false;
            ctx->state.app_learn_mode = ctx->state.effective_learn_mode = 0;
        }
        std::lock_guard<std::mutex> lk(ctx->memo_m);
        ctx->memo.clear();
    }
    void reply(const std::string& data) {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["setAppPrefs"] = envelope_reply(0, "", data);
    }
    uint64_t set_prefs(bool discovery) {
        AppPrefsArgs a{0, 0, 1, static_cast<uint8_t>(discovery)};
        return t->set_app_prefs(client, &a);
    }
    // Serves the host until `n` rule pushes were seen (the action's last step).
    bool serve_until_pushes(Host& host, int n) {
        for (int i = 0; i < 4000; ++i) {
            const auto seen = methods(host);
            if (std::count(seen.begin(), seen.end(), "rules.set") >= n) return true;
            serve(host, 0, 0);
        }
        return false;
    }
    // Where in the inbox a record first matches, or -1.
    int position(const std::function<bool(const fake::Received&)>& pred) {
        auto all = inbox.snapshot();
        // The inbox keeps the order of delivery, so comparing two of these positions tells which
        // record reached the client first.
        for (size_t i = 0; i < all.size(); ++i)
            if (pred(all[i])) return static_cast<int>(i);
        return -1;
    }
    int writebacks(const std::string& key) {
        int n = 0;
        for (auto& r : inbox.snapshot())
            n += r.kind == 8 && fake::str(static_cast<PrefWriteBackRecord*>(r.record)->value.key) == key;
        return n;
    }
    static bool host_call(const fake::Received& r, const std::string& method) {
        if (r.kind != 6) return false;
        std::string bytes = fake::str(static_cast<HostCallRecord*>(r.record)->call);
        auto call = mc::decode_method_call(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        return call && call.value->method == method;
    }
};

TEST_F(AppPrefs, AcceptedPreferencesReachTheHostTheStateAndTheRulesAfterTheResult) {
    struct Case {
        const char* name;
        bool apps_feature;
        bool discovery_before;
        std::string reply;
        std::vector<std::string> methods;
        std::string learn_mode_sent;
        std::array<int, 3> writes;  // learn mode, discovery, auto apply
    };
    // The host gets the learn mode in effect and not the one stored: with per-application routing
    // off it is told stopped although the service said active. A text such as Stopped with a
    // capital letter is read as active, which was stored already, so that row writes nothing.
    const std::vector<Case> cases = {
        {"discovery comes into effect: the learned list is emptied first", true, false,
         app_prefs_data("pause", true, false), {"setAppsLearnList", "setAppLearnMode", "rules.set"}, "pause",
         {1, 1, 0}},
        {"per-application routing off: no list, and the host stops learning", false, false,
         app_prefs_data("active", true, false), {"setAppLearnMode", "rules.set"}, "stopped", {0, 1, 0}},
        {"only auto-apply changes", true, true, app_prefs_data("active", true, true),
         {"setAppLearnMode", "rules.set"}, "active", {0, 0, 1}},
        {"\"Stopped\" is not a learn mode the service means: active", true, true,
         app_prefs_data("Stopped", true, false), {"setAppLearnMode", "rules.set"}, "active", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // Index 3 is the applications flag. Without it discovery has no effect, so the learned
            // list is not emptied even though the reply turns discovery on.
            ctx->state.effective_features.f[3] = c.apps_feature;
            ctx->state.app_discovery = ctx->state.effective_discovery = c.discovery_before;
        }
        reply(c.reply);
        Host host = happy_host();
        host.answers["setAppsLearnList"] = ok(mc::MethodValue());
        host.answers["setAppLearnMode"] = ok(mc::MethodValue());
        uint64_t id = set_prefs(true);
        ASSERT_NE(id, 0u);
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
        ASSERT_TRUE(serve_until_pushes(host, 1));
        EXPECT_EQ(methods(host), c.methods);
        // The learn mode goes out in the call before the last, with the rule push behind it.
        // Counting from the end finds it whether or not the list call stands in front.
        const auto* mode = host.seen[c.methods.size() - 2].args.find("appLearnMode");
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(*mode->as_string(), c.learn_mode_sent);
        EXPECT_EQ(writebacks("com.tavo.cc/appLearnMode"), c.writes[0]);
        EXPECT_EQ(writebacks("com.tavo.cc/appDiscovery"), c.writes[1]);
        EXPECT_EQ(writebacks("com.tavo.cc/appAutoApply"), c.writes[2]);
        // The command's result went out before the action's first host call; the learned list
        // was emptied before any preference was written.
        const int result_at = position([&](const fake::Received& x) {
            return x.kind == 5 && static_cast<CommandResultRecord*>(x.record)->request_id == id;
        });
        const int first_call = position([&](const fake::Received& x) { return host_call(x, c.methods.front()); });
        // The result has been sent before the action begins, so a client is not kept waiting for
        // the host. A position of -1 cannot pass unnoticed for the calls, as the list of methods
        // was compared above.
        EXPECT_LT(result_at, first_call);
        if (c.methods.front() == "setAppsLearnList") {
            const int first_write = position([](const fake::Received& x) { return x.kind == 8; });
            EXPECT_LT(first_call, first_write);
        }
    }

    // A refused change starts nothing.
    restart();
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["setAppPrefs"] = envelope_reply(20001, "no", "");
    }
    Host host = happy_host();
    CommandResultRecord* r = serve(host, set_prefs(true));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 6u);
    // The refusal is already out as the command's result. Fifty more passes give an action time to
    // make a host call, which it must not.
    for (int i = 0; i < 50; ++i) serve(host, 0, 0);
    EXPECT_TRUE(host.seen.empty());
}

TEST_F(AppPrefs, AnOlderChangeStopsAfterItsListCallAndOnlyTheNewerPushesTheRules) {
    reply(app_prefs_data("pause", true, false));
    Host host = happy_host();
    host.answers["setAppsLearnList"] = ok(mc::MethodValue());
    host.answers["setAppLearnMode"] = ok(mc::MethodValue());
    // Both actions' list calls are held until both are waiting.
    std::set<uint64_t> lists;
    host.on_call = [&](const SeenCall& call) {
        if (call.method != "setAppsLearnList") return true;
        // The ids go into a set because a held call is seen again on each pass. The call that
        // completes the pair is answered at once and the other one on the next pass.
        lists.insert(call.id);
        return lists.size() >= 2;
    };
    CommandResultRecord* first = serve(host, set_prefs(true));
    ASSERT_NE(first, nullptr);
    CommandResultRecord* second = serve(host, set_prefs(true));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(serve_until_pushes(host, 1));
    for (int i = 0; i < 100; ++i) serve(host, 0, 0);  // nothing more may follow
    // Two list calls but one learn mode and one push: the older change finds after its list call
    // that it has been overtaken and ends there. For the same reason discovery is written once.
    EXPECT_EQ(methods(host),
              (std::vector<std::string>{"setAppsLearnList", "setAppsLearnList", "setAppLearnMode", "rules.set"}));
    EXPECT_EQ(writebacks("com.tavo.cc/appDiscovery"), 1);
    std::lock_guard<std::mutex> lk(ctx->state_m);
    EXPECT_TRUE(ctx->state.app_discovery);
    EXPECT_EQ(ctx->state.app_learn_mode, 1);
}

class AppList : public VpnFlow {
public:
    void SetUp() override {
        VpnFlow::SetUp();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // The catalogue and the selected codes are stored apart from each other, and a case
            // can see one change without the other. The support list below offers Foo and Baz, so
            // a refresh also shows what becomes of Bar.
            ctx->state.apps = {AppEntry{.name = "Foo"}, AppEntry{.name = "Bar"}};
            ctx->state.app_select_codes = {{"Foo", "JP"}, {"Bar", "US"}};
        }
        {
            // What was last written is what the state now holds.
            std::lock_guard<std::mutex> lk(ctx->memo_m);
            ctx->memo.clear();
        }
        std::lock_guard<std::mutex> lk(service->m);
        // Each operation is accepted by default. A case that wants a refusal replaces the single
        // entry after SetUp.
        for (const char* op : {"addApp", "deleteApp", "blockApp", "unblockApp", "clearApps", "blockAllApps",
                               "batchAutoApps", "batchDeleteApps", "submitAppTrainList"})
            service->replies[op] = envelope_reply(0, "", "");
        service->replies["getAppSupportList"] = envelope_reply(0, "", support_list_data({{"Foo", ""}, {"Baz", "KR"}}));
    }
    Host learning_host(std::vector<std::string> learned) {
        Host h = happy_host();
        mc::MethodList list;
        for (auto& n : learned) list.emplace_back(n);
        // The host's learned names have a letter case of their own, such as foo for the
        // catalogue's Foo, so the cases also show how names are compared.
        h.answers["getAppsLearnList"] = ok(mc::MethodValue(std::move(list)));
        h.answers["setAppsLearnList"] = ok(mc::MethodValue());
        h.answers["clearAppsVisitTimes"] = ok(mc::MethodValue(true));
        return h;
    }
    std::vector<std::string> apps() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        return names_of(ctx->state.apps);
    }
    // One support-list run, the host answered meanwhile; its result, none if it did not end.
    std::optional<bool> run_support(Host& host, bool training) {
        // use_future brings the coroutine's result to the test thread, which serves the host
        // meanwhile, since the run asks for the learned names. An empty result means that the run
        // did not end within the loop.
        auto f = asio::co_spawn(core_runtime()->io(), sync_app_support(ctx, ReplyTarget{true, client, 0}, training),
                                asio::use_future);
        for (int i = 0; i < 4000 && f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i)
            serve(host, 0, 0);
        if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
        return f.get();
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
        // The first row uses the state SetUp has left; the others begin afresh, as the commands
        // change the catalogue, the selections and the recorded calls.
        if (&c != &cases.front()) restart();
        // foo differs from the catalogue's Foo in letter case. Deleting Foo and unblocking FOO
        // both have to remove it and must leave Other alone.
        Host host = learning_host({"foo", "Other"});
        CommandResultRecord* r = serve(host, c.run(*this));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
        EXPECT_EQ(body_of(*service, c.op), c.body);
        std::vector<std::string> learned_after;
        for (auto& seen : host.seen)
            if (seen.method == "setAppsLearnList") {
                learned_after = strings_of(seen.args, "appsLearnList");
                // A call with an empty list gets a text of its own, so that clearing the list
                // differs from not calling the host, as in the batch delete of nothing.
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
    // The service's message and code are passed on with the failed result, so the client can show
    // why the removal was refused.
    EXPECT_EQ(fake::str(r->text2), "not yours");
    EXPECT_EQ(r->code, 20010);
    EXPECT_EQ(apps(), (std::vector<std::string>{"Foo", "Bar"}));
    // The host's list is read and written back even though the service refused. The catalogue and
    // the learned list are thus treated differently: the first waits for acceptance, the second
    // does not.
    EXPECT_EQ(methods(host), (std::vector<std::string>{"getAppsLearnList", "setAppsLearnList"}));
}

// A refused clear leaves the catalogue but the host's learned list is empty anyway; a refused
// unblock changes nothing at all, not even the learned list.
TEST_F(AppList, RefusedClearAndUnblock) {
    struct Case {
        const char* what;
        const char* op;
        std::function<uint64_t(AppList&)> run;
        std::vector<std::string> host_methods;
    } cases[] = {
        {"clear", "clearApps", [](AppList& f) { return f.t->clear_apps(f.client, 0); }, {"setAppsLearnList"}},
        {"unblock", "unblockApp", [](AppList& f) { return f.t->unblock_app(f.client, (const uint8_t*)"Foo", 3); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases[0]) restart();
        {
            std::lock_guard<std::mutex> lk(service->m);
            service->replies[c.op] = envelope_reply(20010, "no", "");
        }
        Host host = learning_host({"foo"});
        CommandResultRecord* r = serve(host, c.run(*this));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 6u);
        EXPECT_EQ(r->code, 20010);
        EXPECT_EQ(apps(), (std::vector<std::string>{"Foo", "Bar"}));
        // The selections are stored apart from the catalogue, so that they are untouched has to be
        // checked separately.
        EXPECT_EQ(codes(), (OrderedPairs{{"Foo", "JP"}, {"Bar", "US"}}));
        EXPECT_EQ(methods(host), c.host_methods);
        // For the clear this shows that the list sent was empty. The unblock row has no host call,
        // so there is nothing for the loop to look at.
        for (auto& seen : host.seen) EXPECT_TRUE(strings_of(seen.args, "appsLearnList").empty());
    }
}

// Clearing the applications forgets their connection history, not the scopes'.
TEST_F(AppList, ClearingForgetsOnlyTheApplicationsHistory) {
    {
        std::lock_guard<std::mutex> lk(ctx->history_m);
        // The list is made when its key is new, and lists keep the order in which they were made.
        // Keys that begin with app: go, and the two mode keys remain in their order.
        for (const char* key : {"mode:global", "app:Foo", "mode:foreign", "app:Bar"})
            history_entries_for(ctx->history, key).push_back(HistoryEntry{});
    }
    Host host = learning_host({});
    CommandResultRecord* r = serve(host, t->clear_apps(client, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 0u);
    std::vector<std::string> keys;
    {
        std::lock_guard<std::mutex> lk(ctx->history_m);
        for (auto& [key, entries] : ctx->history.lists) keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"mode:global", "mode:foreign"}));
}

TEST_F(AppList, ARemovalDropsTheSelectionAndPushesTheRulesWhileConnected) {
    // 2 is the connected status, without which the removal would change the selection but push no
    // rules.
    apply_connect_status(*ctx, 2);
    Host host = learning_host({});
    CommandResultRecord* r = serve(host, t->remove_app(client, (const uint8_t*)"Foo", 3, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(codes(), (OrderedPairs{{"Bar", "US"}}));
    auto seen = methods(host);
    // Looked for anywhere in the list, because the place of the push among the calls for the
    // learned names is not what this case is about.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "rules.set"), seen.end());
    EXPECT_EQ(pref_writes(inbox, "app.select.code").back(), "Bar\nUS\n");
}

TEST_F(AppList, AddRefreshesTheSupportListAndPushesOnlyWhileConnected) {
    for (uint8_t status : {0, 2}) {
        SCOPED_TRACE(int(status));
        if (status != 0) restart();
        // 0 is disconnected and 2 connected. Both runs have to bring the same catalogue and
        // selections; the number of rules.set calls is the only difference.
        apply_connect_status(*ctx, status);
        Host host = learning_host({});
        CommandResultRecord* r = serve(host, t->add_app(client, (const uint8_t*)"Baz", 3));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
        EXPECT_EQ(body_of(*service, "addApp"), str_field("app", "Baz"));
        // The catalogue becomes the service's list, so Bar is gone from it. Its selected code
        // stays in the stored pairs all the same.
        EXPECT_EQ(apps(), (std::vector<std::string>{"Foo", "Baz"}));
        // An application without a selected code is on "ready".
        EXPECT_EQ(codes(), (OrderedPairs{{"Foo", "ready"}, {"Bar", "US"}, {"Baz", "KR"}}));
        auto seen = methods(host);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "rules.set"), status == 2 ? 1 : 0);
        {
            // Only IP literals of the nodes may bypass the tunnel, never "https:".
            std::lock_guard<std::mutex> lk(ctx->catalog_m);
            EXPECT_EQ(ctx->app_direct_candidates, (std::vector<std::string>{"203.0.113.3"}));
        }
        {
            // The view part tells App whose application list it is.
            std::lock_guard<std::mutex> lk(ctx->state_m);
            EXPECT_EQ(ctx->state.value64, 7u);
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
    // When the request for the support list is held, the add itself has been accepted, and the
    // answer that still contains Foo has been chosen already.
    for (int i = 0; i < 10000 && !service->holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(service->holding);
    CommandResultRecord* removed = serve(host, t->remove_app(client, (const uint8_t*)"Foo", 3, 0));
    ASSERT_NE(removed, nullptr);
    // The removal runs to its end while the older list is under way, and its effect is there
    // before that list arrives.
    EXPECT_EQ(apps(), (std::vector<std::string>{"Bar"}));
    service->release = true;
    CommandResultRecord* added = serve(host, add);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->outcome, 0u);
    // The older list is dropped as a whole, so Baz, which it also held, does not appear either,
    // although the add ends well.
    EXPECT_EQ(apps(), (std::vector<std::string>{"Bar"}));  // the older list did not bring Foo back
}

// Each application's selection is named: a pseudo code (in any letter case) by its label, "ready"
// (no selection) by the not-accelerated label, a region code by the region's name.
TEST_F(AppList, TheSupportListNamesEachApplicationsSelection) {
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["getAppSupportList"] = envelope_reply(
            0, "", support_list_data({{"Foo", ""}, {"Bar", "JP"}, {"Baz", "Direct"}, {"Qux", "INTELLIGENT"},
                                      {"Zed", "fastest"}, {"Mail", "KR"}}));
    }
    {
        std::lock_guard<std::mutex> lk(ctx->inputs_m);
        // Each label is different, so a wrong one cannot pass for the right one. Bar shows Japan
        // because its region is in the list; Mail has KR, which the list does not name, and falls
        // back to the code itself.
        ctx->inputs.label_auto = "Auto";
        ctx->inputs.label_direct = "Direct route";
        ctx->inputs.label_fastest = "Fastest";
        ctx->inputs.label_not_accelerated = "Not accelerated";
    }
    Host host = learning_host({});
    EXPECT_EQ(run_support(host, false), std::optional<bool>(false));
    std::lock_guard<std::mutex> lk(ctx->state_m);
    const OrderedPairs expected = {{"Foo", "Not accelerated"}, {"Bar", "Japan"}, {"Baz", "Direct route"},
                                   {"Qux", "Auto"},           {"Zed", "Fastest"}, {"Mail", "KR"}};
    for (const auto& [name, label] : expected) {
        auto it = std::find_if(ctx->state.app_select_names.begin(), ctx->state.app_select_names.end(),
                               [&](const auto& p) { return p.first == name; });
        ASSERT_NE(it, ctx->state.app_select_names.end()) << name;
        EXPECT_EQ(it->second, label) << name;
    }
}

TEST_F(AppList, TrainingOffersOnlyUnknownNamesAndRefreshesOnce) {
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["getAppSupportList"] =
            envelope_reply(0, "", support_list_data({{"Telegram", ""}}, {"GAMES"}, true));
    }
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Discovery must be in effect for training to take place; the starting state of the case
        // does not rely on the service's reply for that.
        ctx->state.effective_discovery = true;
    }
    // Of the five names, telegram is in the support list and games is blocked as GAMES, both in
    // another letter case. Tavo is not offered either, and NewApp comes twice but is offered once.
    // After the offer the support list is fetched again, so it is requested two times.
    Host host = learning_host({"Tavo", "telegram", "games", "NewApp", "NewApp"});
    EXPECT_EQ(run_support(host, true), std::optional<bool>(false));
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
    // games is gone because the service holds it as blocked. telegram stays, as being in the
    // catalogue does not remove a name, and the repeated NewApp is reduced to one.
    EXPECT_EQ(learned, (std::vector<std::string>{"Tavo", "telegram", "NewApp"}));
}

// ---- application usage sync ----

class AppUsage : public VpnFlow {
public:
    using Visits = std::vector<std::pair<std::string, int64_t>>;
    // The usage sync's second before its fetch and the fetch's answer limit run on virtual
    // time (kept for the whole process: tasks may still wait on it after a case).
    static tavo::async::VirtualClock& clock() {
        static tavo::async::VirtualClock c;
        return c;
    }
    void SetUp() override {
        VpnFlow::SetUp();
        install_vpn_flow_services(std::make_shared<QuietServices>(clock()));
        reset_usage_tracking(*ctx);
        {
            std::lock_guard<std::mutex> lk(ctx->usage_m);
            // Visits from before the last reset are ignored. With 0 in place of the time the reset
            // above may have stored, the small times used in the cases count.
            ctx->usage.reset_at = 0;
        }
        std::lock_guard<std::mutex> lk(service->m);
        service->replies["reportAppVisits"] = envelope_reply(0, "", "");
    }
    void TearDown() override {
        install_vpn_flow_services(std::make_shared<QuietServices>());
        VpnFlow::TearDown();
    }
    // Serves the host until `n` waits are pending on the virtual clock.
    bool clock_waits(Host& host, size_t n) {
        for (int i = 0; i < 4000; ++i) {
            // Exactly n, so a wait left over from another step would be noticed. The clock may be
            // advanced only once the wait is on it: time that passes earlier does not wake a wait
            // placed afterwards.
            if (clock().pending() == n) return true;
            serve(host, 0, 0);
        }
        return false;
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
        // Runs the report itself and not a refresh, which would first wait its second and ask the
        // host for visits. What goes out is then exactly what was set as pending.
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
            // The parser is told to demand a complete body and not to throw. A body that is not a
            // map with the single key visits gives an empty batch, which then fails the comparison
            // with the expected visits.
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
    // app0 at 1000 up to app299 at 1299. A request takes at most 128 visits, so 300 of them go out
    // as 128, 128 and 44, in the order they were pending.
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
    // A report that succeeded moves its visits into known, the latest time the service has for
    // each name, so app7 is there with 1007.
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
    // A failed batch is merged into what is pending by then. Foo at 20 is newer than the returned
    // Foo at 10 and stays, and Bar at 5 has no newer entry and is added. After a reset the batch
    // belongs to the earlier tracking and is dropped, which leaves Baz alone.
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
        // Set after arrange, so that a change made there, such as a missing token, is in place
        // before the report takes the visits.
        set_pending({{"Foo", 10}, {"Bar", 5}});
        if (c.while_held) {
            std::lock_guard<std::mutex> lk(service->m);
            service->held = "reportAppVisits";
        }
        auto f = asio::co_spawn(core_runtime()->io(), report_app_visits(ctx, ReplyTarget{true, client, 0}),
                                asio::use_future);
        if (c.while_held) {
            for (int i = 0; i < 10000 && !service->holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // While the service holds the call, the batch has been taken out of pending. What
            // while_held stores there is therefore what the failed batch comes back to.
            ASSERT_TRUE(service->holding);
            c.while_held(*this);
            service->release = true;
        }
        ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto u = usage();
        EXPECT_EQ(u.pending, c.pending_after);
        EXPECT_FALSE(u.report_in_flight);
        // Only a successful report fills known. Had the failed one done so, the visits would be
        // taken for reported and not be queued again.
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
    // Foo's time lies far in the future and is brought back to the present, so the reported time
    // has to fall between start and a minute later. Bar's 40 is before the reset at 50 and is left
    // out of the report and of the catalogue.
    visits.emplace_back(mc::MethodValue(std::string("Foo")), mc::MethodValue(int64_t{4102444800}));  // later than now
    visits.emplace_back(mc::MethodValue(std::string("Bar")), mc::MethodValue(int64_t{40}));          // before the reset
    host.answers["getAppsVisitTimes"] = ok(mc::MethodValue(std::move(visits)));
    const size_t cache_writes = pref_writes(inbox, "cache.app").size();
    // Two refreshes are requested right after each other. Both commands end at once, since the
    // sync of the visits runs behind them and waits on the virtual clock.
    uint64_t first = t->refresh(client, 4, 0), second = t->refresh(client, 4, 0);
    for (uint64_t id : {first, second}) {
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
    }
    // Both syncs wait out their second; the second refresh came within it, so only its sync
    // fetches.
    ASSERT_TRUE(clock_waits(host, 2));
    clock().advance(std::chrono::seconds(1));
    // The clock has been moved by the one second both syncs were waiting for. The host is served
    // until the report is out, because the fetch of the visits comes first.
    for (int i = 0; i < 2000 && service->count("reportAppVisits") == 0; ++i) serve(host, 0, 0);
    auto batches = reported();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 1u);
    // Cuts off the four characters of Foo@ and reads the rest as the time.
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
    // The write-back reaches App on the records' own way, which may trail the report.
    for (int i = 0; i < 2000 && pref_writes(inbox, "cache.app").size() <= cache_writes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pref_writes(inbox, "cache.app").size(), cache_writes + 1);

    // A host that does not answer within 2 s: logged, and what is pending still goes out.
    set_pending({{"Bar", 77}});
    host.on_call = [](const SeenCall& c) { return c.method != "getAppsVisitTimes"; };
    uint64_t third = t->refresh(client, 4, 0);
    ASSERT_NE(serve(host, third), nullptr);
    // The two waits follow each other on the same clock: one second before the fetch, then up to
    // two seconds for the host's answer. The clock can be moved for the second only after its wait
    // has been placed, hence the check before each advance.
    ASSERT_TRUE(clock_waits(host, 1));  // the second before the fetch
    clock().advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock_waits(host, 1));  // the fetch's answer limit
    clock().advance(std::chrono::seconds(2));
    for (int i = 0; i < 4000 && service->count("reportAppVisits") < 2; ++i) serve(host, 0, 0);
    EXPECT_TRUE(wait_log("[AppUsageSync] fetch native visit times failed: TimeoutException"));
    batches = reported();
    ASSERT_EQ(batches.size(), 2u);
    // The fetch has given nothing, but the visit set as pending before is reported all the same.
    EXPECT_EQ(batches[1], (std::vector<std::string>{"Bar@77"}));
}

// ---- region catalogue ----

struct RegionSpec {
    std::string code, name, trans_name, addr;
};

std::string node_regions_data(const std::vector<RegionSpec>& regions, const std::string& select, bool usable,
                              const std::string& mode, const std::vector<std::string>& recent) {
    msgpack::Writer w;
    // Five entries: regions, select, usable, mode and recent. The count has to be raised with any
    // entry added below, or the reader would stop before it.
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
        // Each region has one group with one ingress address, which is what the direct candidates
        // are collected from.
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
            // With the memory of earlier writes gone, the first refresh writes its lists, and a
            // second one with the same content can be seen to write nothing.
            ctx->memo.clear();
        }
        // Three forms of address: an IPv6 literal in brackets inside a URL, an IPv4 literal with
        // blanks and a port, and a host name, which gives no direct address. The recent list names
        // JP twice.
        answer("global", node_regions_data({{"JP", "Japan", "日本", "vless://id@[2001:DB8::1]:443?sni=x"},
                                            {"US", "United States", "", " 203.0.113.7:443 "},
                                            {"KR", "Korea", "", "node.example:443"}},
                                           "JP", true, "global", {"JP", "JP", "US"}));
        // local selects a pseudo code and foreign, below, a region that is not in its own list.
        // Together with global this gives the three ways a name is found: from the region, from a
        // label, and the auto label when there is no match.
        answer("local", node_regions_data({{"CN", "China", "", "203.0.113.7"}}, "direct", true, "global", {}));
        answer("foreign", node_regions_data({{"JP", "Japan", "", "198.51.100.2:443"}}, "SG", true, "global", {"SG"}));
    }
    void answer(const std::string& scope, const std::string& data, int32_t code = 0) {
        std::lock_guard<std::mutex> lk(service->m);
        // Answers one scope alone through by_query. A code other than 0 gets a message as well, so
        // it looks like a refusal by the service.
        service->by_query["getNodeRegions?mode=" + scope] = envelope_reply(code, code ? "refused" : "", data);
    }
    uint32_t refresh(uint32_t kind = 0) {
        Host host;
        CommandResultRecord* r = serve(host, t->refresh(client, kind, 0));
        // 99 is none of the outcomes compared here, so a refresh that does not end fails the check
        // and does not read through a null record.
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
        // The addresses keep the spelling of the service, capital letters in 2001:DB8::1 included.
        // KR's host name leaves no entry, so three regions give two addresses.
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
    // Checked before the second refresh, so that the equality at the end means one write and not
    // none.
    EXPECT_EQ(written, 1u);
    ASSERT_EQ(refresh(), 0u);
    EXPECT_EQ(pref_writes(inbox, "cache.region.global").size(), written);
}

// The labels of the nodes the tunnel chose: a scope's goes when a region other than the automatic
// choice is selected for it, and the labels of a mode go when the mode in effect leaves it while
// connected.
TEST_F(RegionCatalog, AutomaticNodeLabelsGoWithAChosenRegionAndWithTheModeThatWasLeft) {
    struct Labels {
        bool global, local, foreign, apps;
        bool operator==(const Labels&) const = default;
    };
    struct Case {
        const char* what;
        uint8_t mode_before;
        uint8_t status;
        std::function<void()> act;
        Labels left;
    };
    // Returns the action to run later. The outer lambda copies scope and code; the inner one may
    // refer to them, because run_on_core_runtime returns only after it has run.
    auto select = [this](uint32_t scope, std::string code) {
        return [this, scope, code] {
            run_on_core_runtime([&] {
                apply_select_code(*ctx, ReplyTarget{true, client, 0}, scope, code);
                return true;
            });
        };
    };
    auto switch_to = [this](uint8_t mode) {
        return [this, mode] {
            run_on_core_runtime([&] {
                sync_mode_state(*ctx, ReplyTarget{true, client, 0}, mode);
                return true;
            });
        };
    };
    // The labels are, in this order, for global, local, foreign and the applications. Leaving
    // global mode drops the first, leaving advance mode the other three. Nothing goes while
    // disconnected, when the mode stays the same, or when the automatic choice is selected, in
    // whatever letter case.
    const std::vector<Case> cases = {
        {"a local region", 1, kConnected, select(1, "US"), {true, false, true, true}},
        {"a foreign pseudo code", 1, kConnected, select(2, "direct"), {true, true, false, true}},
        {"the automatic choice again", 0, kConnected, select(0, "Intelligent"), {true, true, true, true}},
        {"advance while connected", 0, kConnected, switch_to(1), {false, true, true, true}},
        {"global while connected", 1, kConnected, switch_to(0), {true, false, false, false}},
        {"advance while disconnected", 0, kDisconnected, switch_to(1), {true, true, true, true}},
        {"the same mode", 1, kConnected, switch_to(1), {true, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            VpnState& s = ctx->state;
            s.mode = s.effective_mode = c.mode_before;
            // Written directly into the state, since apply_connect_status can itself drop these
            // labels when the connected status is left.
            s.presence.status = c.status;
            s.details_text1 = "Auto・US";
            s.details_text2 = "Auto・CN";
            s.details_text3 = "Auto・JP";
            s.details_pairs = {{"Browser", "Auto・SG"}};
        }
        c.act();
        const VpnState s = state();
        EXPECT_EQ((Labels{s.details_text1.has_value(), s.details_text2.has_value(), s.details_text3.has_value(),
                          !s.details_pairs.empty()}),
                  c.left);
    }
}

TEST_F(RegionCatalog, AFailedScopeFailsTheRefreshButTheOthersStayApplied) {
    // The local scope alone is refused. The other two are applied as they come in, and the refresh
    // as a whole still ends with outcome 6.
    answer("local", "", 20001);
    EXPECT_EQ(refresh(), 6u);
    VpnState s = state();
    EXPECT_EQ(s.global_code, "JP");
    EXPECT_EQ(s.foreign_code, "SG");
    // The refused scope keeps what the fixture started with, which is the default and not an empty
    // code.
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
        // The three scopes name the same mode, so it does not matter which reply is applied first.
        // An empty text means no mode, and that is passed over for a signed-in user.
        for (const char* scope : {"global", "local", "foreign"})
            answer(scope, node_regions_data({}, "intelligent", true, c.reply_mode, {}));
        ASSERT_EQ(refresh(), 0u);
        EXPECT_EQ(state().mode, c.mode_after);
    }
}

TEST_F(RegionCatalog, EachScopeMarksTheRulesByItsOwnSelectionAndWritesUsabilityOnlyWhenItChanges) {
    struct Case {
        const char* name;
        std::function<void(VpnState&)> before;
        bool dirty;
        std::array<size_t, 3> usable_writes;  // "global.usable", "localUsable", "acrossUsable"
    };
    // The state is first brought to what the replies say, and one field is then changed. A
    // different selection marks the rules in each scope. Of the usable flags only the foreign one
    // marks them, and each flag is written only in the row where it changes.
    const std::vector<Case> cases = {
        {"nothing differs", [](VpnState&) {}, false, {0, 0, 0}},
        {"only the local selection differs", [](VpnState& s) { s.local_code = "intelligent"; }, true, {0, 0, 0}},
        {"only the foreign selection differs", [](VpnState& s) { s.foreign_code = "JP"; }, true, {0, 0, 0}},
        {"only the global selection differs", [](VpnState& s) { s.global_code = "US"; }, true, {0, 0, 0}},
        {"the foreign scope becomes usable", [](VpnState& s) { s.across_usable = false; }, true, {0, 0, 1}},
        {"the global scope becomes usable", [](VpnState& s) { s.global_usable = false; }, false, {1, 0, 0}},
        {"the local scope becomes usable", [](VpnState& s) { s.local_usable = false; }, false, {0, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        {
            // What the replies of the fixture select, all usable, in the mode they name.
            std::lock_guard<std::mutex> lk(ctx->state_m);
            VpnState& s = ctx->state;
            s.global_code = "JP";
            s.local_code = "direct";
            s.foreign_code = "SG";
            s.global_usable = s.local_usable = s.across_usable = true;
            // The mark is taken away by hand, so what is found after the refresh was set by the
            // refresh.
            s.rules_dirty = false;
            c.before(s);
        }
        ASSERT_EQ(refresh(), 0u);
        EXPECT_EQ(state().rules_dirty, c.dirty);
        EXPECT_EQ(pref_writes(inbox, "global.usable").size(), c.usable_writes[0]);
        EXPECT_EQ(pref_writes(inbox, "localUsable").size(), c.usable_writes[1]);
        EXPECT_EQ(pref_writes(inbox, "acrossUsable").size(), c.usable_writes[2]);
    }
}

TEST_F(RegionCatalog, RepliesThatArriveAfterTheUserChangedAreDiscarded) {
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->held = "getNodeRegions";
    }
    Host host;
    const uint64_t id = t->refresh(client, 0, 0);
    ASSERT_NE(id, 0u);
    // The three requests must be at the service before the user changes. One sent later would
    // belong to the new user and would not be discarded.
    for (int i = 0; i < 4000 && service->count("getNodeRegions") < 3; ++i) serve(host, 0, 0);
    ASSERT_EQ(service->count("getNodeRegions"), 3);
    {
        std::lock_guard<std::mutex> lk(ctx->inputs_m);
        // The held replies were asked for by user 7. When they come, the inputs name user 8, so
        // nothing of them is applied: the selection stays US, the lists stay empty and no cache is
        // written.
        ctx->inputs.user_id = 8;
    }
    service->release = true;
    CommandResultRecord* r = serve(host, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 6u);
    VpnState s = state();
    EXPECT_EQ(s.global_code, "US");
    EXPECT_TRUE(s.global_regions.empty() && s.local_regions.empty() && s.foreign_regions.empty());
    EXPECT_TRUE(pref_writes(inbox, "cache.region.global").empty());
    EXPECT_TRUE(pref_writes(inbox, "cache.region.foreign").empty());
}

TEST_F(RegionCatalog, RefreshOfTheRegionsWithTheApplicationsAndOfTheApplicationsAlone) {
    ExchangeReply unformed;
    unformed.failure_kind = transport::FailureKind::not_addressable;
    struct Case {
        const char* name;
        uint32_t kind, flag;
        ExchangeReply support;
        uint32_t outcome;
        int trained, region_calls;
    };
    // Kind 1 refreshes the regions and the applications, kind 2 the applications alone. With kind
    // 1 training is allowed at flag 0, with kind 2 it takes flag 1. A support list that cannot be
    // formed fails the command, while a refused one only ends the run.
    const std::vector<Case> cases = {
        {"regions and applications, training allowed", 1, 0, envelope_reply(0, "", support_list_data({{"Foo", ""}})),
         0, 1, 3},
        {"the support list cannot be formed: failed, the regions still applied", 1, 0, unformed, 6, 0, 3},
        {"applications alone without training", 2, 0, envelope_reply(0, "", support_list_data({{"Foo", ""}})), 0, 0, 0},
        {"applications alone with training", 2, 1, envelope_reply(0, "", support_list_data({{"Foo", ""}})), 0, 1, 0},
        {"a refused support list ends the run without failing it", 2, 1, envelope_reply(20001, "no", ""), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            // Training needs discovery, both as the stored setting and as the value in effect.
            ctx->state.app_discovery = ctx->state.effective_discovery = true;
        }
        {
            std::lock_guard<std::mutex> lk(service->m);
            service->replies["getAppSupportList"] = c.support;
            service->replies["submitAppTrainList"] = envelope_reply(0, "", "");
        }
        Host host = happy_host();
        mc::MethodList learned;
        // A name the service does not know, so a run that is allowed to train has something to
        // offer and makes its submitAppTrainList call.
        learned.emplace_back(std::string("NewApp"));
        host.answers["getAppsLearnList"] = ok(mc::MethodValue(std::move(learned)));
        host.answers["setAppsLearnList"] = ok(mc::MethodValue());
        CommandResultRecord* r = serve(host, t->refresh(client, c.kind, c.flag));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(service->count("submitAppTrainList"), c.trained);
        EXPECT_EQ(service->count("getNodeRegions"), c.region_calls);
        if (c.region_calls != 0) EXPECT_EQ(state().global_code, "JP");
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
    // For the automatic choice the flag decides between the name passed in and the auto label. For
    // a region code such as JP the name is used even with the flag off.
    EXPECT_EQ(selection_display_text("intelligent", "Tokyo", true, labels), "Tokyo");
    EXPECT_EQ(selection_display_text("intelligent", "Tokyo", false, labels), "Auto");
    EXPECT_EQ(selection_display_text("JP", "Japan", false, labels), "Japan");
    std::vector<RegionEntry> list = {RegionEntry{.code = "JP", .name = "Japan"}};
    // The region is taken from the letters at the start of the node code: jp12 gives jp, which
    // matches JP in another letter case and shows its name. Without a list the letters themselves
    // are shown, and a blank code gives the direct label.
    EXPECT_EQ(auto_node_label("jp12", true, labels, {&list}), "Auto\u30FBJapan");
    EXPECT_EQ(auto_node_label("jp12", true, labels, {}), "Auto\u30FBjp");
    EXPECT_EQ(auto_node_label("  ", true, labels, {}), "Auto\u30FBDirect");
    // Eleven different codes with a named twice. The repeated one keeps its first place, and the
    // list ends after ten, so k falls out.
    EXPECT_EQ(merge_recent_codes({"a", "b", "a", "c", "d", "e", "f", "g", "h", "i", "j", "k"}),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
}

TEST(AddressIpText, OnlyLiteralsQualify) {
    // The text is cut at the first slash, at the query and at the port, and what stands before the
    // @ is dropped. What is left has to be an address as it is: a scheme leaves only https: or
    // vless:, and a zone id such as %eth0 also disqualifies it. The letter case is kept.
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
    // The catalogue takes the latest time seen, so Old goes from 100 to 200 and New gets its first
    // time. None has no visit and stays without one. The return value tells that something
    // changed.
    EXPECT_TRUE(merge_app_visit_times(ctx, apps, {{"New", 300}, {"Old", 200}}, true));
    EXPECT_EQ(apps[0].last_used_at, 200);
    EXPECT_EQ(apps[1].last_used_at, 300);
    EXPECT_FALSE(apps[2].last_used_at);
    // Old's 200 is older than what the service knows (500): not queued.
    EXPECT_EQ(ctx.usage.pending, (std::vector<std::pair<std::string, int64_t>>{{"New", 300}}));
    // Two resets in a row, of which the second finds nothing to clear. The generation rises with
    // each call all the same.
    reset_usage_tracking(ctx);
    reset_usage_tracking(ctx);
    EXPECT_EQ(ctx.usage.generation, 2u);
    EXPECT_TRUE(ctx.usage.pending.empty() && ctx.usage.known.empty());
}

TEST(RouteLabel, AutomaticApplicationsJoinTheExplicitPairsOnlyWhileConnected) {
    DomainContext ctx;
    ctx.state.route_values = {{"Mail", "JP"}};
    ctx.state.apps = {AppEntry{.name = "Mail"}, AppEntry{.name = "Chat"}, AppEntry{.name = "Maps"},
                      AppEntry{.name = "News", .select = std::string("intelligent")}, AppEntry{.name = "Pinned"}};
    // Automatic means ready or intelligent, in any letter case and with blanks around it. Maps has
    // a region of its own and is not added, and an added code appears exactly as it is stored.
    ctx.state.app_select_codes = {{"Mail", " Ready "}, {"Chat", "INTELLIGENT"}, {"Maps", "US"}, {"Pinned", "ready"}};
    const OrderedPairs explicit_only = {{"Mail", "JP"}};
    const struct {
        uint8_t status;
        bool apps;
        OrderedPairs want;
    } cases[] = {
        {0, true, explicit_only},
        {1, true, explicit_only},
        // Mail keeps its place with the automatic code; News has no stored selection and
        // falls back to its own.
        {2, true, {{"Mail", " Ready "}, {"Chat", "INTELLIGENT"}, {"News", "intelligent"}, {"Pinned", "ready"}}},
        {2, false, explicit_only},
    };
    const auto apps = ctx.state.apps;
    for (const auto& c : cases) {
        ctx.state.presence.status = c.status;
        // The list is filled or emptied again in each pass from the copy made above. Without
        // applications nothing is added even while connected.
        ctx.state.apps = c.apps ? apps : std::vector<AppEntry>{};
        EXPECT_EQ(read_route_label(ctx), c.want) << int(c.status) << " " << c.apps;
        EXPECT_EQ(read_state_flag(ctx), c.status);
    }
}

TEST(NotNamed, IteratorStepsSkipTheNamedEntries) {
    const std::vector<AppEntry> apps = {AppEntry{.name = "A"}, AppEntry{.name = "B"}, AppEntry{.name = "A"},
                                        AppEntry{.name = "a"}, AppEntry{.name = "C"}};
    auto names_left = [&](const auto& skip) {
        std::vector<std::string> out;
        // The helper moves the iterator past the skipped entries and past the one it returns, and
        // gives an empty value at the end. The loop therefore has no step of its own; adding one
        // would skip entries.
        for (auto it = apps.begin(); auto a = next_app_not_named(it, apps.end(), skip);) out.push_back(a->name);
        return out;
    };
    EXPECT_EQ(names_left(std::string("A")), (std::vector<std::string>{"B", "a", "C"}));  // case counts
    EXPECT_EQ(names_left(std::set<std::string>{"A", "C"}), (std::vector<std::string>{"B", "a"}));
    EXPECT_EQ(names_left(std::set<std::string>{"A", "B", "a", "C"}), std::vector<std::string>{});
    const OrderedPairs pairs = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
    OrderedPairs kept;
    for (auto it = pairs.begin(); auto p = next_pair_not_named(it, pairs.end(), std::string("A"));)
        kept.push_back(*p);
    EXPECT_EQ(kept, (OrderedPairs{{"B", "2"}}));
    // Both iterators are equal, an empty range: the helper must return nothing without reading an
    // entry.
    auto it = pairs.begin();
    auto end = pairs.begin();
    EXPECT_FALSE(next_pair_not_named(it, end, std::string("Z")));
}

TEST(CachedLists, OneUnreadableTextFailsTheWholeList) {
    RegionEntry jp{.code = "JP", .name = "Japan"};
    RegionEntry us{.code = "US", .name = "United States"};
    const std::string good1 = write_region_cache_json(jp), good2 = write_region_cache_json(us);
    auto both = read_cached_regions({good1, good2});
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[0].code, "JP");
    EXPECT_EQ((*both)[1].name, "United States");
    EXPECT_TRUE(read_cached_regions({}).has_value());
    // The bad text stands between two good ones, so stopping at it or skipping it would still give
    // a list. The whole call has to fail instead. The last example is valid JSON whose code has
    // the wrong type.
    for (const std::string bad : {"", "{", "not json", "{\"code\":7}"})
        EXPECT_FALSE(read_cached_regions({good1, bad, good2})) << bad;
    auto texts = write_app_cache_json({AppEntry{.name = "Mail", .select = std::string("JP")}});
    auto apps = read_app_json(texts);
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ((*apps)[0].select, std::optional<std::string>("JP"));
    // Appended to a list that has just been read without trouble, so this text alone is the reason
    // for the failure.
    texts.push_back("{\"name\":[]}");
    EXPECT_FALSE(read_app_json(texts));
}

// ---- connection history ------------------------------------------------------------------

class History : public VpnFlow {
public:
    // For background work that no command reports on. The host is not served here, so the
    // condition may depend on the service and the stored state, but not on an open host call.
    bool wait_for(const std::function<bool()>& done, int seconds = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<HistoryEntry> entries(const std::string& key) {
        std::lock_guard<std::mutex> lk(ctx->history_m);
        for (auto& [k, list] : ctx->history.lists)
            if (k == key) return list;
        return {};
    }
    void set_last_rules(std::optional<VpnRules> rules) {
        // connected_items reads the rules last applied. Setting them directly makes a table
        // possible without a push for each row.
        std::lock_guard<std::mutex> lk(ctx->rule_push.m);
        ctx->rule_push.last_rules = std::move(rules);
    }
    std::vector<std::string> bodies(const std::string& name) {
        std::lock_guard<std::mutex> lk(service->m);
        std::vector<std::string> out;
        for (auto& [n, body] : service->sent)
            if (n == name) out.push_back(body);
        return out;
    }
};

TEST_F(History, AConfirmedConnectRecordsReportsAndMarksItsRegion) {
    service->replies["reportConnected"] = envelope_reply(0, "", "");
    Host host = happy_host();
    CommandResultRecord* r = serve(host, connect(3));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 0u);
    // The report is sent behind the connect's result and is therefore waited for, and so is the
    // mark that its success sets further down.
    ASSERT_TRUE(wait_for([&] { return service->count("reportConnected") == 1; }));
    // {"items": [{"code": "US", "mode": "global"}]}
    EXPECT_EQ(bodies("reportConnected")[0],
              std::string("\x81\xa5items\x91\x82\xa4" "code\xa2US\xa4mode\xa6global"));
    EXPECT_EQ(pref_writes(inbox, "cache.recent.global"), std::vector<std::string>{"US\n"});
    ASSERT_TRUE(wait_for([&] {
        auto list = entries("mode:global");
        return list.size() == 1 && list[0].mark.has_value();
    }));
    auto list = entries("mode:global");
    EXPECT_EQ(list[0].code, "US");
    // Times and marks come from one running counter. The report was confirmed after the connection
    // had been recorded, so its mark is the larger number.
    EXPECT_GT(*list[0].mark, list[0].time);
}

TEST_F(History, ItemsOfTheRulesLastApplied) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.apps = {AppEntry{.name = "a", .usable = true}, AppEntry{.name = "b", .usable = false},
                           AppEntry{.name = "c", .usable = true}};
    }
    using Items = std::vector<ConnectedItem>;
    // An item is a region code for a scope, 0 global or 2 foreign, or for an application, 3.
    // Pseudo codes such as intelligent, ready and DIRECT give none. b is left out because it is
    // not usable, and a learn mode of 2, stopped, leaves out the applications.
    const struct {
        const char* name;
        std::optional<VpnRules> rules;
        uint8_t learn_mode;
        Items want;
    } cases[] = {
        {"no rules applied", std::nullopt, 0, {}},
        {"global region", VpnRules{"", "", "us", {}}, 0, {{std::nullopt, "us", 0}}},
        {"global pseudo code", VpnRules{"", "", "intelligent", {{"a", "HK"}}}, 0, {}},
        {"advance with applications", VpnRules{"DIRECT", "JP", "", {{"a", "HK"}, {"b", "TW"}, {"c", "ready"}}}, 0,
         {{std::nullopt, "JP", 2}, {std::string("a"), "HK", 3}}},
        {"learning stopped", VpnRules{"DIRECT", "JP", "", {{"a", "HK"}}}, 2, {{std::nullopt, "JP", 2}}},
        {"foreign direct", VpnRules{"DIRECT", "DIRECT", "", {{"a", "HK"}}}, 0, {{std::string("a"), "HK", 3}}},
    };
    for (const auto& c : cases) {
        set_last_rules(c.rules);
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state.effective_learn_mode = c.learn_mode;
        }
        EXPECT_EQ(connected_items(*ctx), c.want) << c.name;
    }
    // At most 64 items.
    VpnRules many{"DIRECT", "JP", "", {}};
    std::vector<AppEntry> apps;
    // Eighty usable applications and the foreign region make 81 candidates, of which 64 are kept.
    for (int i = 0; i < 80; ++i) {
        many.apps.emplace_back("app" + std::to_string(i), "HK");
        apps.push_back(AppEntry{.name = "app" + std::to_string(i), .usable = true});
    }
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.apps = apps;
        ctx->state.effective_learn_mode = 0;
    }
    set_last_rules(many);
    EXPECT_EQ(connected_items(*ctx).size(), 64u);
}

TEST_F(History, ARecordingMovesItsCodeToTheFrontAndOnlyItsOwnReportMarksIt) {
    service->replies["reportConnected"] = envelope_reply(0, "", "");
    {
        std::lock_guard<std::mutex> lk(ctx->history_m);
        // Ten entries with US in the fourth place. Recording it again moves it to the front and
        // adds nothing, so the length stays ten and II is still the last, at index 9.
        auto& list = history_entries_for(ctx->history, "mode:global");
        for (const char* code : {"AA", "BB", "CC", "US", "DD", "EE", "FF", "GG", "HH", "II"})
            list.push_back(HistoryEntry{code, 0, 0});
    }
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.apps = {AppEntry{.name = "Mail", .usable = true, .recent = {"hk", "JP"}}};
    }
    // The first report waits at the service while a second recording of the same code is made.
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->held = "reportConnected";
    }
    // The codes are given in small letters and stored in capitals. In Mail's own list hk is
    // replaced by HK, not added beside it.
    record_connection_history(*ctx, ReplyTarget{}, {{std::nullopt, "us", 0}, {std::string("Mail"), "hk", 3}});
    ASSERT_TRUE(wait_for([&] { return service->holding.load(); }));
    auto list = entries("mode:global");
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].code, "US");
    EXPECT_FALSE(list[0].mark);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.code == "US"; }), 1);
    EXPECT_EQ(list[9].code, "II");
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.apps[0].recent, (std::vector<std::string>{"HK", "JP"}));
    }
    EXPECT_EQ(entries("app:Mail")[0].code, "HK");

    {
        std::lock_guard<std::mutex> lk(service->m);
        // Clears the hold for new calls only. The first report has been caught already and goes on
        // waiting for the release flag.
        service->held.clear();
    }
    record_connection_history(*ctx, ReplyTarget{}, {{std::nullopt, "US", 0}});
    ASSERT_TRUE(wait_for([&] { return entries("mode:global")[0].mark.has_value(); }));
    // By now the second report has been confirmed and has marked the US entry. This copy is
    // compared again after the first report has come back.
    const HistoryEntry second = entries("mode:global")[0];
    service->release = true;
    // The mark on Mail's entry shows that the first report has been dealt with. Its US entry was
    // recorded anew in the meantime, so the report may not touch that one.
    ASSERT_TRUE(wait_for([&] { return entries("app:Mail")[0].mark.has_value(); }));
    // The first report marked its own entries (Mail's) but not the newer US entry.
    EXPECT_EQ(entries("mode:global")[0], second);
    EXPECT_EQ(service->count("reportConnected"), 2);
}

TEST_F(History, ARefusedReportIsLoggedAndSignedOutNothingIsSent) {
    service->replies["reportConnected"] = envelope_reply(20001, "busy", "");
    record_connection_history(*ctx, ReplyTarget{}, {{std::nullopt, "JP", 2}});
    ASSERT_TRUE(wait_log("[ConnectionHistory] report connected failed: code=20001 msg=busy count=1"));
    // A refused report leaves its entry without a mark, and the entry goes on counting as not
    // confirmed.
    EXPECT_FALSE(entries("mode:foreign")[0].mark);
    {
        std::lock_guard<std::mutex> lk(ctx->inputs_m);
        ctx->inputs.token.clear();
    }
    record_connection_history(*ctx, ReplyTarget{}, {{std::nullopt, "KR", 2}});
    EXPECT_EQ(entries("mode:foreign").size(), 2u);
    // Signed out, the connection is still recorded and written, KR in front of JP. Only the report
    // to the service is left out, and its count stays at 1.
    EXPECT_EQ(pref_writes(inbox, "cache.recent.foreign").back(), "KR\nJP\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service->count("reportConnected"), 1);
}

TEST(HistoryRecent, PendingEntriesGoInFrontOfTheServicesList) {
    DomainContext ctx;
    auto& list = history_entries_for(ctx.history, "mode:global");
    // Newest first: JP (time 9, not confirmed), US (time 7, confirmed at 8), KR (time 3, confirmed at 4).
    list = {HistoryEntry{"JP", 9, std::nullopt}, HistoryEntry{"US", 7, 8}, HistoryEntry{"KR", 3, 4}};
    const std::vector<std::string> reply = {"KR", "DE", "KR", "FR"};
    // mark is the counter's value when the list was asked for. An entry goes in front of the
    // service's list if it has not been confirmed, or was confirmed after that: US, confirmed at
    // 8, goes in front for 7 but not for 8. Codes already placed are dropped from the service's
    // part, as are repeats in it.
    const struct {
        uint64_t mark;
        std::vector<std::string> want;
    } cases[] = {
        {8, {"JP", "KR", "DE", "FR"}},        // only JP is pending
        {7, {"JP", "US", "KR", "DE", "FR"}},  // US was confirmed after the request went out
        {3, {"JP", "US", "KR", "DE", "FR"}},  // KR's place is its history position
    };
    for (const auto& c : cases) EXPECT_EQ(merge_history_recent(ctx, "mode:global", c.mark, reply), c.want) << c.mark;
    // Confirmed at 2, before the list was asked for at 8. The service knew of JP and does not list
    // it, so it is left out.
    list = {HistoryEntry{"JP", 9, 2}};
    EXPECT_EQ(merge_history_recent(ctx, "mode:global", 8, reply), (std::vector<std::string>{"KR", "DE", "FR"}));
    EXPECT_EQ(merge_history_recent(ctx, "mode:foreign", 0, {}), std::vector<std::string>{});
}

TEST(HistoryRecent, CodesKeysAndTheRecentList) {
    // Two ASCII letters in any case make a region code. The last of the rejected texts has two
    // characters but three bytes, two of them not ASCII.
    for (const char* yes : {"US", "jp", "Hk"}) EXPECT_TRUE(is_region_code(yes)) << yes;
    for (const char* no : {"", "U", "USA", "U1", "intelligent", "\xc3\xa9u"}) EXPECT_FALSE(is_region_code(no)) << no;
    EXPECT_EQ(history_key({std::nullopt, "US", 0}), "mode:global");
    EXPECT_EQ(history_key({std::nullopt, "US", 1}), "mode:local");
    EXPECT_EQ(history_key({std::nullopt, "US", 2}), "mode:foreign");
    EXPECT_EQ(history_key({std::string("Mail"), "US", 3}), "app:Mail");
    // The earlier jp goes when JP is put in front, so codes are compared without regard to case.
    // The others keep their spelling and order.
    EXPECT_EQ(prepend_recent_code({"jp", "US", "kr"}, "JP"), (std::vector<std::string>{"JP", "US", "kr"}));
    std::vector<std::string> ten = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "B0"};
    // Ten is the limit: the new code takes the first place and B0 at the end falls out.
    auto out = prepend_recent_code(ten, "ZZ");
    EXPECT_EQ(out.size(), 10u);
    EXPECT_EQ(out.front(), "ZZ");
    EXPECT_EQ(out.back(), "A9");
}

// ---- region selection ----------------------------------------------------------------------

class Selection : public VpnFlow {
public:
    // SelectArgs refers to the texts and does not hold them, so they are kept in members, which
    // outlive the call that starts the command.
    std::string app_text, code_text, name_text;
    uint64_t select(uint32_t scope, const std::string& code, const std::string& name, bool notify = true,
                    bool background = false, const std::string& app = "") {
        app_text = app;
        code_text = code;
        name_text = name;
        SelectArgs a{};
        a.source = 2;
        a.scope = scope;
        a.app_name = fake::txt(app_text);
        a.region_code = fake::txt(code_text);
        a.region_name = fake::txt(name_text);
        a.flag56 = notify;
        a.flag57 = background;
        return t->select(client, &a);
    }
    void reply(const std::string& op, int32_t code) {
        std::lock_guard<std::mutex> lk(service->m);
        service->replies[op] = envelope_reply(code, code == 0 ? "" : "refused", "");
    }
    std::vector<std::string> sent_names() {
        std::lock_guard<std::mutex> lk(service->m);
        std::vector<std::string> out;
        // The report of the history arrives at a time of its own and would make the order of the
        // list uncertain, so it is left out.
        for (auto& [name, body] : service->sent)
            if (name != "reportConnected") out.push_back(name);  // the history's own report
        return out;
    }
    bool failed_event() {
        for (auto& x : inbox.snapshot())
            if (x.kind == 9 && static_cast<UiEventRecord*>(x.record)->kind == 3) return true;
        return false;
    }
    VpnState state() {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        return ctx->state;
    }
};

TEST_F(Selection, ScopesChooseTellTheServiceAndRollBack) {
    // A global or foreign choice made in the other mode switches the mode first, and if that is
    // refused nothing is chosen. The rules follow only while connected. Rules the host refuses
    // fail the command but leave the choice, while a refusal by the service brings back the
    // earlier code and name.
    struct Case {
        const char* name;
        uint32_t scope;
        uint8_t mode;  // in effect before
        bool connected;
        int32_t mode_reply, select_reply;
        bool rules_accepted;
        uint32_t outcome;
        uint8_t mode_after;
        std::string code_after, name_after;
        std::vector<std::string> sent;
        int pushes;
        bool event;
    } cases[] = {
        {"global, disconnected in advance: the mode first", 0, 1, false, 0, 0, true, 0, 0, "JP", "Japan",
         {"modeRegion", "selectRegion"}, 0, false},
        {"global, the mode refused: nothing chosen", 0, 1, false, 20001, 0, true, 6, 1, "US", "Auto", {"modeRegion"}, 0,
         true},
        {"global, connected: the rules follow", 0, 0, true, 0, 0, true, 0, 0, "JP", "Japan", {"selectRegion"}, 1, false},
        {"global, connected, rules refused: the choice stays", 0, 0, true, 0, 0, false, 6, 0, "JP", "Japan",
         {"selectRegion"}, 1, false},
        {"global, the choice refused: the earlier one back", 0, 0, true, 0, 20001, true, 6, 0, "US", "Auto",
         {"selectRegion"}, 0, true},
        {"foreign intelligent: the auto label", 2, 1, false, 0, 0, true, 0, 1, "intelligent", "Auto", {"selectRegion"},
         0, false},
        {"foreign, disconnected in global: advance first", 2, 0, false, 0, 0, true, 0, 1, "JP", "Japan",
         {"modeRegion", "selectRegion"}, 0, false},
        {"local, connected: no rules", 1, 0, true, 0, 0, true, 0, 0, "JP", "Japan", {"selectRegion"}, 0, false},
        {"local refused: the earlier one back", 1, 0, false, 0, 20001, true, 6, 0, "intelligent", "Auto",
         {"selectRegion"}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        {
            std::lock_guard<std::mutex> lk(ctx->state_m);
            ctx->state.mode = ctx->state.effective_mode = c.mode;
            // A name that differs from the one being selected, so it can be seen whether the
            // earlier name comes back after a refusal.
            ctx->state.global_name = "Auto";
        }
        if (c.connected) apply_connect_status(*ctx, kConnected);
        reply("modeRegion", c.mode_reply);
        reply("selectRegion", c.select_reply);
        Host host = happy_host();
        host.answers["rules.set"] = ok(mc::MethodValue(c.rules_accepted));
        // The row's name decides the code: if it contains the word intelligent, the pseudo code is
        // selected. Keep that in mind when a row is renamed.
        const std::string code = std::string(c.name).find("intelligent") != std::string::npos ? "intelligent" : "JP";
        CommandResultRecord* r = serve(host, select(c.scope, code, "Japan"));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        VpnState st = state();
        EXPECT_EQ(st.effective_mode, c.mode_after);
        const std::string& got_code = c.scope == 0 ? st.global_code : c.scope == 1 ? st.local_code : st.foreign_code;
        const std::string& got_name = c.scope == 0 ? st.global_name : c.scope == 1 ? st.local_name : st.foreign_name;
        EXPECT_EQ(got_code, c.code_after);
        EXPECT_EQ(got_name, c.name_after);
        EXPECT_EQ(sent_names(), c.sent);
        int pushes = 0;
        for (auto& m : methods(host)) pushes += m == "rules.set";
        // A local choice expects no push even while connected, unlike a global one, because the
        // rules name the local region only as DIRECT.
        EXPECT_EQ(pushes, c.pushes);
        EXPECT_EQ(failed_event(), c.event);
    }
    // A scope whose routing feature is off changes nothing.
    restart();
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // The third flag is international, on which the foreign scope depends. With it off the
        // command ends before any request is sent.
        ctx->state.effective_features.f[2] = 0;  // international
    }
    Host host = happy_host();
    CommandResultRecord* r = serve(host, select(2, "JP", "Japan"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, kOutcomeNotAllowed);
    EXPECT_TRUE(sent_names().empty());
    SelectArgs bad{};
    bad.scope = 4;
    EXPECT_EQ(t->select(client, &bad), 0u);
}

TEST_F(Selection, ALateRefusalDoesNotUndoANewerChoice) {
    reply("selectRegion", 20001);
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->held = "selectRegion";
    }
    Host host = happy_host();
    // The first choice takes its refusal from the table when its request arrives and is then held.
    // The new reply set further down reaches only the second choice, so the older answer comes
    // last and is the refusal.
    uint64_t first = select(0, "JP", "Japan");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!service->holding && std::chrono::steady_clock::now() < deadline) serve(host, 0, 0);
    ASSERT_TRUE(service->holding);
    {
        std::lock_guard<std::mutex> lk(service->m);
        service->held.clear();
    }
    reply("selectRegion", 0);
    CommandResultRecord* second = serve(host, select(0, "DE", "Germany"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->outcome, 0u);
    service->release = true;
    CommandResultRecord* late = serve(host, first);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->outcome, 0u);  // overtaken
    // The code and the name are both those of the second choice, so the late refusal has brought
    // back neither.
    EXPECT_EQ(state().global_code, "DE");
    EXPECT_EQ(state().global_name, "Germany");
    EXPECT_FALSE(failed_event());
}

TEST_F(Selection, AccelerationOffKeepsTheRegionToReturnTo) {
    reply("selectRegion", 0);
    RegionEntry jp{.code = "JP", .name = "Japan", .trans_name = "Nihon"};
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.mode = ctx->state.effective_mode = 1;
        ctx->state.apps = {AppEntry{.name = "Mail", .regions = {jp}}, AppEntry{.name = "Chat"}};
        // The codes and the names are stored in two lists with the same applications. Turning
        // acceleration off has to change both and leave the other application alone.
        ctx->state.app_select_codes = {{"Mail", "JP"}, {"Chat", "intelligent"}};
        ctx->state.app_select_names = {{"Mail", "Nihon"}, {"Chat", "Auto"}};
    }
    Host host = happy_host();
    auto accelerate = [&](const char* app, bool on) {
        return serve(host, t->set_app_acceleration(client, reinterpret_cast<const uint8_t*>(app), strlen(app), on));
    };
    CommandResultRecord* off = accelerate("Mail", false);
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->outcome, 0u);
    VpnState st = state();
    EXPECT_EQ(st.app_select_codes, (OrderedPairs{{"Mail", "ready"}, {"Chat", "intelligent"}}));
    EXPECT_EQ(st.app_select_names[0], (std::pair<std::string, std::string>{"Mail", ""}));  // the not-accelerated label
    // The region goes into the application's restore value when acceleration is turned off.
    // Turning it on again selects that region, finds its own name Nihon in the application's list
    // and empties the value.
    EXPECT_EQ(st.apps[0].restore, std::optional<std::string>("JP"));
    CommandResultRecord* on = accelerate("Mail", true);
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->outcome, 0u);
    st = state();
    EXPECT_EQ(st.app_select_codes[0], (std::pair<std::string, std::string>{"Mail", "JP"}));
    EXPECT_EQ(st.app_select_names[0], (std::pair<std::string, std::string>{"Mail", "Nihon"}));
    EXPECT_EQ(st.apps[0].restore, std::nullopt);
    CommandResultRecord* chat_off = accelerate("Chat", false);
    ASSERT_NE(chat_off, nullptr);
    // For the automatic choice the value to return to is written in capitals, although the stored
    // code is in small letters.
    EXPECT_EQ(state().apps[1].restore, std::optional<std::string>("INTELLIGENT"));
    // {"code": "JP", "app": "Mail"}: no mode for the app scope.
    std::lock_guard<std::mutex> lk(service->m);
    // Three requests: off, on, and off for Chat. Index 1 is the one that turns Mail on again.
    ASSERT_EQ(service->sent.size(), 3u);
    EXPECT_EQ(service->sent[1].second, std::string("\x82\xa4" "code\xa2JP\xa3" "app\xa4Mail", 18));
}

TEST_F(Selection, ARefusedApplicationChoiceRestoresItsListsAndRestoreValue) {
    reply("selectRegion", 20001);
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.mode = ctx->state.effective_mode = 1;
        ctx->state.apps = {AppEntry{.name = "Mail", .restore = std::string("KR")}};
        ctx->state.app_select_codes = {{"Mail", "JP"}};
        ctx->state.app_select_names = {{"Mail", "Japan"}};
    }
    // A full copy from before, so the lists can be compared as a whole after the refusal.
    const VpnState before = state();
    Host host = happy_host();
    // Choosing ready would replace the restore value KR by JP, the region left. The refusal
    // therefore has to bring back three things: the code, the name and KR.
    CommandResultRecord* r = serve(host, select(3, "ready", "Off", true, false, "Mail"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 6u);
    VpnState st = state();
    EXPECT_EQ(st.app_select_codes, before.app_select_codes);
    EXPECT_EQ(st.app_select_names, before.app_select_names);
    EXPECT_EQ(st.apps[0].restore, std::optional<std::string>("KR"));
    EXPECT_TRUE(failed_event());
    // With per-application routing off nothing is chosen.
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // The fourth flag is the one for applications. The outcome is then the one for a choice
        // that is not allowed, and not a failure.
        ctx->state.effective_features.f[3] = 0;
    }
    CommandResultRecord* off = serve(host, select(3, "JP", "Japan", true, false, "Mail"));
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->outcome, kOutcomeNotAllowed);
}

TEST_F(Selection, BackgroundChoiceAppliesOnlyWhatTheServiceAccepted) {
    // A background choice changes the state only after the service has accepted it. On a refusal
    // the service is told the earlier region US once more, so it hears JP and then US. The local
    // scope fails without any request.
    struct Case {
        const char* name;
        uint32_t scope;
        int32_t select_reply;
        bool cancelled;
        uint32_t outcome;
        std::string code_after;
        std::vector<std::string> sent_codes;
    } cases[] = {
        {"accepted", 0, 0, false, 0, "JP", {"JP"}},
        {"refused: the restore target again", 0, 20001, false, 6, "US", {"JP", "US"}},
        {"cancelled", 0, 0, true, 5, "US", {}},
        {"local has no background form", 1, 0, false, 6, "intelligent", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        reply("selectRegion", c.select_reply);
        if (c.cancelled) {
            std::lock_guard<std::mutex> lk(ctx->sync_m);
            // The counter's present value is the id the next command will get, so the cancellation
            // is in place before the command exists. The command takes its id out again, and the
            // set has to be empty at the end of each row.
            ctx->cancelled_requests.insert(ctx->request_counter.load());
        }
        Host host = happy_host();
        CommandResultRecord* r = serve(host, select(c.scope, "JP", "Japan", false, true));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, c.outcome);
        EXPECT_EQ(read_region_text(*ctx, c.scope), c.code_after);
        std::vector<std::string> codes;
        {
            std::lock_guard<std::mutex> lk(service->m);
            // One byte for the map, five for the key code and one for the marker of the text make
            // seven; the two letters of the region follow.
            for (auto& [name, body] : service->sent)
                if (name == "selectRegion") codes.push_back(body.substr(7, 2));
        }
        EXPECT_EQ(codes, c.sent_codes);
        std::lock_guard<std::mutex> lk(ctx->sync_m);
        EXPECT_TRUE(ctx->cancelled_requests.empty());
    }
}

TEST(RestoreValue, WhatAnApplicationReturnsTo) {
    const struct {
        const char* code;
        std::optional<std::string> previous, current, want;
    } cases[] = {
        {"JP", std::string("US"), std::string("KR"), std::nullopt},
        {"READY", std::nullopt, std::string("KR"), std::nullopt},
        {"ready", std::string("Ready"), std::string("KR"), std::string("KR")},
        {"ready", std::string("Intelligent"), std::nullopt, std::string("INTELLIGENT")},
        {"ready", std::string("DIRECT"), std::string("KR"), std::nullopt},
        {"ready", std::string("jp"), std::nullopt, std::string("jp")},
    };
    // Choosing a region leaves nothing to return to. Choosing ready keeps the region it replaces,
    // writes an automatic choice in capitals, and keeps the present value when the application was
    // on ready already. A direct route, or no earlier code, gives nothing.
    for (const auto& c : cases) EXPECT_EQ(next_restore_value(c.code, c.previous, c.current), c.want) << c.code;
}

// ---- automatic nodes and direct addresses ------------------------------------------------

std::string mp_bytes(const std::function<void(msgpack::Writer&)>& write) {
    // Gives the bytes as a string, so a reply that the writer cannot produce, such as one cut
    // short, can stand beside these in the same table.
    msgpack::Writer w;
    write(w);
    return w.take_string();
}

TEST(AutoNodeReply, WhatTheHostReportedIsRead) {
    const struct {
        const char* name;
        std::string bytes;
        // No value means that the bytes cannot be read. Bytes that are complete but have the wrong
        // shape, nil included, give an empty report. A repeated application keeps its first place
        // with its last node, so Mail with tw2 stands before Chat, whose node is not a text and
        // reads as empty.
        std::optional<AutoNodeReport> want;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"cut", std::string("\x82\xa5local", 7), std::nullopt},
        {"nil", std::string("\xc0", 1), AutoNodeReport{}},
        {"not a map", mp_bytes([](auto& w) { w.str("jp1"); }), AutoNodeReport{}},
        {"all keys, a repeated key takes its last value", mp_bytes([](auto& w) {
             w.map_header(4);
             w.str("local");
             w.str("cn1");
             w.str("across");
             w.str(" jp2 ");
             w.str("local");
             w.str("cn3");
             w.str("service");
             w.array_header(4);
             w.array_header(2);
             w.str("Mail");
             w.str("hk1");
             w.array_header(1);  // one item: skipped
             w.str("Solo");
             w.array_header(2);
             w.str("Chat");
             w.uint(5);  // not a node
             w.array_header(2);
             w.str("Mail");
             w.str("tw2");
         }),
         AutoNodeReport{"cn3", " jp2 ", {{"Mail", "tw2"}, {"Chat", ""}}}},
        {"service not an array, local not a text", mp_bytes([](auto& w) {
             w.map_header(2);
             w.str("service");
             w.str("x");
             w.str("local");
             w.uint(1);
         }),
         AutoNodeReport{}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_auto_node_reply(c.bytes), c.want) << c.name;
}

class AutoNodes : public VpnFlow {
public:
    static std::string reply_bytes() {
        return mp_bytes([](auto& w) {
            w.map_header(3);
            w.str("local");
            w.str("cn1");
            w.str("across");
            w.str("jp2");
            w.str("service");
            w.array_header(1);
            w.array_header(2);
            w.str("Mail");
            w.str("hk3");
        });
    }
};

TEST_F(AutoNodes, ABurstAsksTheHostOnceAndEveryRequestGetsItsAnswer) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.mode = ctx->state.effective_mode = 1;
        // The automatic labels appear only for scopes that are on the automatic choice, in either
        // letter case. Mode 1 is advance, so the foreign and local scopes count here and the
        // global one does not.
        ctx->state.local_code = "intelligent";
        ctx->state.foreign_code = "Intelligent";
        ctx->state.foreign_regions = {RegionEntry{.code = "JP", .name = "Japan"}};
        ctx->state.apps = {AppEntry{.name = "Mail", .regions = {RegionEntry{.code = "HK", .name = "Hong Kong"}}}};
    }
    apply_connect_status(*ctx, kConnected);
    Host host = happy_host();
    const std::string reply = reply_bytes();
    host.answers["vpn.auto.selected.get"] = ok(mc::MethodValue(mc::Bytes(reply.begin(), reply.end())));
    std::vector<uint64_t> ids;
    // The three refreshes are requested before the host is served, so they meet while the first
    // call is still open and share its answer.
    for (int i = 0; i < 3; ++i) ids.push_back(t->refresh(client, 3, 0));
    for (uint64_t id : ids) {
        CommandResultRecord* r = serve(host, id);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->outcome, 0u);
    }
    EXPECT_EQ(methods(host), std::vector<std::string>{"vpn.auto.selected.get"});
    std::lock_guard<std::mutex> lk(ctx->state_m);
    const VpnState& s = ctx->state;
    // The first and the third field both show the across node and the second the local one. The
    // text of the node is stored here, the label in the fields further down.
    EXPECT_EQ(s.display1, "jp2");
    EXPECT_EQ(s.display2, "cn1");
    EXPECT_EQ(s.display3, "jp2");
    EXPECT_EQ(s.text_pairs, (PairList{{"Mail", "hk3"}}));
    EXPECT_EQ(s.details_text1, std::nullopt);  // advance mode: no global label
    EXPECT_EQ(s.details_text2, std::optional<std::string>("Auto\u30FBcn"));
    EXPECT_EQ(s.details_text3, std::optional<std::string>("Auto\u30FBjp"));  // no region lists searched
    // The region of hk3 is looked up in the application's own list, which gives Hong Kong. The
    // foreign label above shows the letters jp instead, although the state has a region JP.
    EXPECT_EQ(s.details_pairs, (PairList{{"Mail", "Auto\u30FBHong Kong"}}));
}

TEST_F(AutoNodes, AFailedFetchKeepsWhatWasThereAndLeavingConnectedEmptiesIt) {
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        ctx->state.global_code = "intelligent";
    }
    apply_connect_status(*ctx, kConnected);
    // Nodes from an earlier fetch, so there is something that the failed one could have
    // overwritten.
    apply_auto_nodes(*ctx, AutoNodeReport{"cn1", "jp2", {}});
    Host host = happy_host();
    // 0x82 announces a map of two entries, but none follows. The host has answered with success,
    // so it is the reading of the bytes that fails.
    host.answers["vpn.auto.selected.get"] = ok(mc::MethodValue(mc::Bytes{0x82}));  // cut short
    CommandResultRecord* r = serve(host, t->refresh(client, 3, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, 6u);
    EXPECT_TRUE(wait_log("[RegionCatalog] _performGetAutoNode failed"));
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.display2, "cn1");
        EXPECT_EQ(ctx->state.details_text1, std::optional<std::string>("Auto\u30FBjp"));  // global mode, intelligent
    }
    apply_connect_status(*ctx, kDisconnected);
    std::lock_guard<std::mutex> lk(ctx->state_m);
    EXPECT_TRUE(ctx->state.display1.empty() && ctx->state.display2.empty() && ctx->state.text_pairs.empty());
    EXPECT_FALSE(ctx->state.details_text1);
}

TEST_F(AutoNodes, OnlyLeavingConnectedForgetsTheNodesAndTheDirectList) {
    // Nodes and direct list are filled while connecting. Going to disconnected from there leaves
    // them, as the connected status was never reached.
    apply_connect_status(*ctx, kConnecting);
    apply_auto_nodes(*ctx, AutoNodeReport{"cn1", "jp2", {{"Mail", "hk3"}}});
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        ctx->last_direct_text = "10.0.0.1";
    }
    apply_connect_status(*ctx, kDisconnected);  // never connected: nothing is forgotten
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_EQ(ctx->state.display2, "cn1");
        EXPECT_EQ(ctx->state.text_pairs, (PairList{{"Mail", "hk3"}}));
    }
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        EXPECT_EQ(ctx->last_direct_text, std::optional<std::string>("10.0.0.1"));
    }
    apply_connect_status(*ctx, kConnected);
    apply_connect_status(*ctx, kConnecting);  // leaving connected, also for another attempt
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        EXPECT_TRUE(ctx->state.display1.empty() && ctx->state.display2.empty() && ctx->state.text_pairs.empty());
    }
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        EXPECT_FALSE(ctx->last_direct_text);
    }
    // Nothing left to empty: leaving connected again publishes no automatic-node view; the
    // start-pending mark published after it shows that everything before it was delivered.
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // Parts of the state are delivered only to clients that have subscribed. Without this the
        // check for an automatic-node part would pass for lack of any delivery.
        ctx->state.subscribers.insert(client);  // the fixture's fresh state has none
    }
    // The inbox also holds records from the steps above, so the search below begins at the length
    // it has now.
    const size_t from = inbox.snapshot().size();
    apply_connect_status(*ctx, kConnected);
    apply_connect_status(*ctx, kDisconnected);
    set_start_pending(*ctx, true);
    ASSERT_TRUE(inbox.wait_for(
        [](const fake::Received& r) {
            return r.kind == 7 && static_cast<StatePartRecord*>(r.record)->tag == 1 &&
                   static_cast<StatePartRecord*>(r.record)->presence->status_flags[1] == 1;
        },
        nullptr));
    const auto items = inbox.snapshot();
    // Tag 3 is the part with the automatic nodes, tag 1 above the one with the presence.
    // Everything delivered since the position taken earlier is searched.
    for (size_t i = from; i < items.size(); ++i)
        EXPECT_FALSE(items[i].kind == 7 && static_cast<StatePartRecord*>(items[i].record)->tag == 3) << i;
    set_start_pending(*ctx, false);
}

TEST_F(AutoNodes, DirectAddressesGoOutWhileConnectedAndOnlyWhenChanged) {
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        ctx->scope_direct_candidates = {std::vector<std::string>{"203.0.113.9", "10.0.0.1"},
                                        std::vector<std::string>{}, std::vector<std::string>{"10.0.0.1", "2001:db8::1"}};
        ctx->app_direct_candidates = {"192.0.2.7"};
        ctx->last_direct_text.reset();
    }
    Host host = happy_host();
    host.answers["vpn.direct"] = ok(mc::MethodValue(true));
    auto refresh = [&] {
        CommandResultRecord* r = serve(host, t->refresh(client, 5, 0));
        // 99 is not an outcome used here and marks a refresh that did not end.
        return r == nullptr ? 99u : r->outcome;
    };
    EXPECT_EQ(refresh(), 0u);  // disconnected: nothing sent
    apply_connect_status(*ctx, kConnected);
    EXPECT_EQ(refresh(), 0u);
    EXPECT_EQ(refresh(), 0u);  // unchanged
    apply_connect_status(*ctx, kDisconnected);
    apply_connect_status(*ctx, kConnected);
    EXPECT_EQ(refresh(), 0u);  // a new connection sends it again
    host.answers["vpn.direct"] = ok(mc::MethodValue(false));
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        // One address is changed so that the list is sent again and the host's false is met. With
        // the same list no call would be made and the refusal would not show.
        ctx->app_direct_candidates = {"192.0.2.8"};
    }
    EXPECT_EQ(refresh(), 6u);
    EXPECT_TRUE(wait_log("[RegionCatalog] sync direct addrs failed"));
    std::vector<std::string> payloads;
    for (auto& c : host.seen)
        if (c.method == "vpn.direct") payloads.push_back(text_of(*c.args.find("data")->as_bytes()));
    const std::string first = mp_bytes([](auto& w) {
        w.array_header(4);
        for (const char* a : {"10.0.0.1", "192.0.2.7", "2001:db8::1", "203.0.113.9"}) w.str(a);
    });
    // Five refreshes up to here, but three calls: the first came while disconnected and the third
    // had nothing new. The list changed last is the third payload.
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0], first);
    EXPECT_EQ(payloads[1], first);
    // Only IP literals: nothing in the payload is a host name or a URL.
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        // The text remembered is that of the last list the host accepted, still with 192.0.2.7.
        // The refused list is not remembered, so the next refresh sends it again, which the check
        // of the levels below relies on.
        EXPECT_EQ(ctx->last_direct_text, std::optional<std::string>("10.0.0.1,192.0.2.7,2001:db8::1,203.0.113.9"));
    }
    // The host's refusal is a warning; a call it cannot serve is an error.
    auto failure_levels = [&] {
        std::vector<uint32_t> levels;
        for (auto& r : inbox.snapshot())
            if (r.kind == 1 &&
                fake::str(static_cast<LogRecord*>(r.record)->text) == "[RegionCatalog] sync direct addrs failed")
                levels.push_back(static_cast<LogRecord*>(r.record)->level);
        return levels;
    };
    EXPECT_EQ(failure_levels(), std::vector<uint32_t>{2});
    host.answers.erase("vpn.direct");  // not implemented
    EXPECT_EQ(refresh(), 6u);
    EXPECT_EQ(failure_levels(), (std::vector<uint32_t>{2, 3}));
}

}  // namespace
}  // namespace tavo::ffi
