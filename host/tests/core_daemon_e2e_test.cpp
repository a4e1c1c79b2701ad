// The whole VPN chain below the user interface, in network namespaces the test makes: the
// test stands in App's place and loads libtavo_ffi; the core loads its VPN information from
// the core's service stand-in, seeds the route catalogue and connects; every host call that
// belongs to the tunnel goes through the host's relay to the real tunnel daemon, whose real
// engine fetches its catalogue from the engine's service stand-in. Traffic then flows through
// the TUN and the engine, and a disconnect brings the network back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/ffi/tests/fake_app.hpp"
#include "engine/rules/records.hpp"
#include "host/tunnel_relay.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/h2/tls.hpp"
#include "platform/control/client.hpp"
#include "platform/netlink/tests/netns.hpp"
#include "testing/child/child.hpp"
#include "testing/core_service/api_server.hpp"
#include "testing/service/standin.hpp"

namespace {

using namespace std::chrono_literals;
using namespace fake;
using tavo::testing::run;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

pid_t spawn(const std::vector<std::string>& args) { return tavo::testing::spawn_program(args); }

void end_process(pid_t& pid, int sig) {
    tavo::testing::end_child(pid, sig);
    pid = -1;
}

CommandResultRecord* as_result(const Received& r, uint64_t id) {
    if (r.kind != TAVO_KIND_COMMAND_RESULT) return nullptr;
    auto* rec = static_cast<CommandResultRecord*>(r.record);
    return rec->request_id == id ? rec : nullptr;
}

struct CoreDaemon : ::testing::Test {
    void SetUp() override {
        // Before any thread starts: the test, the daemon and the stand-ins share one namespace.
        if (auto why = tavo::testing::enter_netns(true); !why.empty()) GTEST_SKIP() << why;
        if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "needs socat";
        char pattern[] = "/tmp/tavo_core_e2e_XXXXXX";
        dir = ::mkdtemp(pattern);
        std::ofstream(dir + "/resolv.conf") << "nameserver 192.0.2.53\n";
        ASSERT_EQ(::mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
        server_ns = "tavocore" + std::to_string(::getpid());
        run("ip netns add " + server_ns + "; ip link add veth0 type veth peer name veth1 netns " + server_ns +
            "; ip link set veth0 up; ip addr add 192.0.2.1/24 dev veth0; ip route add default via 192.0.2.2; "
            "ip -n " + server_ns + " link set lo up; ip -n " + server_ns + " link set veth1 up; ip -n " + server_ns +
            " addr add 192.0.2.2/24 dev veth1; ip -n " + server_ns + " addr add 10.200.0.1/32 dev lo");
        // A peer in the second namespace that answers with the address it sees (from a script:
        // socat reads quotes and backslashes of its address texts itself). It answers once the
        // request's first line came: a script that ended before socat handed it the request
        // made socat's write fail and close the connection with no answer.
        std::ofstream(dir + "/peer.sh") << "read -r line\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\n%s' \"$SOCAT_PEERADDR\"\n";
        peer = spawn({"/usr/sbin/ip", "netns", "exec", server_ns, "/usr/bin/socat",
                      "TCP-LISTEN:8080,bind=10.200.0.1,fork,reuseaddr", "EXEC:/bin/sh " + dir + "/peer.sh"});
        before = tavo::testing::network_state("/etc/resolv.conf");

        // The daemon with the real engine and the engine's service stand-in.
        std::filesystem::create_directories(dir + "/standin");
        std::filesystem::create_directories(dir + "/cache");
        socket = dir + "/tunnel.sock";
        daemon = spawn({TUNNEL_STANDIN_PATH, "--standin-dir", dir + "/standin", "--socket", socket, "--state-dir",
                        dir + "/state", "--cache-dir", dir + "/cache", "--ipv6-resolver", "2001:db8::53"});
        bool listening = false;
        for (int i = 0; i < 2000 && !listening; ++i) {
            tavo::platform::control::Client c;
            listening = c.connect(socket, nullptr);
            if (!listening) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(listening) << "daemon did not listen";
        relay = tavo::host::makeDaemonTunnel(socket);

        // The core's service: the tunnel credential the engine's stand-in takes, and that
        // stand-in's catalogue as the prefetched route catalogue.
        const std::string authz = slurp(dir + "/standin/authz");
        ASSERT_NE(authz.find("Bearer"), std::string::npos);
        tunnel_token = authz.substr(authz.find("Bearer"));
        pki_root = dir + "/root.pem";
        std::ofstream(pki_root) << pki.root_pem;
        setenv("TAVO_FFI_TEST_ROOT", pki_root.c_str(), 1);
        service = std::make_unique<tavo::fixtures::ApiServer>(io.get_executor(), pki);
        service->set_vpn_info("10.7.0.9", tunnel_token);
        // That catalogue answers the user's selection below: "US" for everything and no
        // application choices, as the core sends it in its rules.
        tavo::msgpack::Writer selection;
        selection.array_header(4);
        for (const char* word : {"", "", "US"}) selection.str(word);
        selection.map_header(0);
        auto [body, etag] = tavo::testing::ServiceStandin::sample_answer(selection.take());
        catalog_etag = etag;
        service->set_route_catalog(tavo::fixtures::Bytes(body.begin(), body.end()), catalog_etag);
        io_thread = std::thread([this] { io.run(); });

        lib = std::make_unique<Library>();
        ASSERT_NE(t(), nullptr) << dlerror();
        inbox = std::make_unique<Inbox>(t());
        client = attach_callback(t(), inbox.get());
        ASSERT_NE(client, 0u);
        PrefHolder prefs;
        prefs.add_int("mode", 0);
        prefs.add_text("global.select.code", "US");
        InputsHolder in;
        in.token = "user-session-token";
        in.email = "user@example.com";
        in.user_id = 7;
        VpnInitRecord* init = vpn_init(t(), client, prefs, in);
        ASSERT_NE(init, nullptr);
        t()->free_init_record(init);
        std::string base = service->base_url();
        TransportConfigRecord cfg{};
        cfg.custom_base_url = txt(base);
        ASSERT_EQ(t()->transport_init(client, &cfg), 1);
    }

    void TearDown() override {
        if (lib && t() && client) t()->transport_detach(client);
        inbox.reset();
        if (io_thread.joinable()) {
            asio::post(io, [this] { service->stop(); });
            work.reset();
            io.stop();
            io_thread.join();
        }
        relay.reset();
        end_process(daemon, SIGKILL);
        end_process(peer, SIGKILL);
        if (!server_ns.empty()) run("ip netns del " + server_ns);
        if (!dir.empty()) {
            ::umount("/etc/resolv.conf");
            std::filesystem::remove_all(dir);
        }
    }

    const TavoOpTable* t() { return lib->table(); }

    // App's part: tunnel methods through the relay to the daemon, the user agent from here,
    // anything else not implemented. True once the result of `id` is there.
    bool pump(uint64_t id) {
        bool done = false;
        for (auto& r : inbox->snapshot()) {
            if (as_result(r, id) != nullptr) done = true;
            if (r.kind != TAVO_KIND_HOST_CALL) continue;
            auto* hc = static_cast<HostCallRecord*>(r.record);
            if (!answered.insert(hc->call_id).second) continue;
            std::string method = call_method(hc);
            std::string call = str(hc->call);
            methods.push_back(method);
            std::string reply;
            if (tavo::host::isTunnelMethod(method)) {
                auto bytes = relay->call(method, std::vector<uint8_t>(call.begin(), call.end()));
                reply.assign(bytes.begin(), bytes.end());
            } else if (method == "userAgent") {
                reply = ok_string("tavo-e2e/1");
            }
            HostReplyRecord hr{1, 0, nullptr, 0};
            if (!reply.empty()) hr = {0, 0, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
            t()->host_reply(client, hc->call_id, &hr);
        }
        return done;
    }
    CommandResultRecord* run_command(uint64_t id) {
        for (int i = 0; i < 1200 && !pump(id); ++i) std::this_thread::sleep_for(50ms);
        for (auto& r : inbox->snapshot())
            if (auto* rec = as_result(r, id)) return rec;
        return nullptr;
    }
    bool has_log(const std::string& text) {
        for (auto& x : inbox->snapshot())
            if (x.kind == TAVO_KIND_LOG && str(static_cast<LogRecord*>(x.record)->text) == text) return true;
        return false;
    }
    std::string curl() { return run("curl -sS --max-time 5 http://10.200.0.1:8080/"); }

    std::string dir, socket, server_ns, before, pki_root, tunnel_token, catalog_etag;
    pid_t daemon = -1, peer = -1;
    std::unique_ptr<tavo::host::TunnelRelay> relay;
    tavo::h2::TestPki pki = tavo::h2::make_test_pki({"localhost", "127.0.0.1"});
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::unique_ptr<tavo::fixtures::ApiServer> service;
    std::thread io_thread;
    std::unique_ptr<Library> lib;
    std::unique_ptr<Inbox> inbox;
    uint64_t client = 0;
    std::set<uint64_t> answered;
    std::vector<std::string> methods;
};

TEST_F(CoreDaemon, ConnectFromTheCoreRunsTheRealTunnelAndDisconnectRestoresTheNetwork) {
    // Preload: the VPN information, then the catalogue seeded into the engine's data folder.
    uint64_t pre = t()->preload_info(client);
    ASSERT_NE(pre, 0u);
    CommandResultRecord* loaded = run_command(pre);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->outcome, 0u);
    const std::string seed_path = dir + "/cache/catalog.seed";
    for (int i = 0; i < 1200 && !has_log("[ConnectionFlow] route catalog prefetch: seeded"); ++i) {
        pump(0);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(has_log("[ConnectionFlow] route catalog prefetch: seeded"));
    EXPECT_GT(std::filesystem::file_size(seed_path), 100u);

    ConnectArgs args{};
    args.source = 0;
    args.options[2] = 1;  // take the preload's information
    uint64_t id = t()->connect(client, &args);
    ASSERT_NE(id, 0u);
    CommandResultRecord* connected = run_command(id);
    ASSERT_NE(connected, nullptr);
    ASSERT_EQ(connected->outcome, 0u) << str(connected->text1) << " / " << str(connected->text2) << "\n"
                                      << slurp(dir + "/state/group/VQPLMDNX3T.com.tavo.macos/library.log");
    EXPECT_TRUE(has_log("[VpnCommand] connect source=home_a outcome=Done stage=-"));
    // The engine took the seed over at its start.
    EXPECT_EQ(std::filesystem::file_size(seed_path), 0u);
    // Through the TUN and the engine, whose own socket leaves by the physical address.
    EXPECT_EQ(curl(), "192.0.2.1");
    tavo::platform::control::Client control;
    ASSERT_TRUE(control.connect(socket, nullptr));
    // One HTTP exchange over TCP: curl sends at least five packets (the handshake's two, the
    // request, its acknowledgement of the answer and its close); the engine's side needs no
    // more than three (its half of the handshake, the answer carrying the acknowledgement and
    // the close, the acknowledgement of curl's close). How many more depends on the pace. The
    // counters move once the provider has handed the packets over, which may come after curl
    // has returned: they are read until they get there (within 10 s).
    std::int64_t sent = 0, received = 0;
    const auto counted_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto tunnel = control.call("status", {});
        ASSERT_TRUE(tunnel);
        sent = tavo::platform::control::int_field(*tunnel, "sent_packets").value_or(0);
        received = tavo::platform::control::int_field(*tunnel, "received_packets").value_or(0);
        if ((sent > 4 && received >= 3) || std::chrono::steady_clock::now() > counted_by) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(sent, 4);
    EXPECT_GE(received, 3);

    // A console command's output comes back line by line while it is written.
    {
        std::mutex om;
        std::condition_variable ocv;
        std::vector<std::string> lines;
        relay->setEventSink([&](std::vector<uint8_t> bytes) {
            auto c = tavo::methodcodec::decode_method_call(bytes);
            std::lock_guard lk(om);
            if (c && c.value->method == "command.output") lines.push_back(*c.value->args.find("output")->as_string());
            ocv.notify_all();
        });
        auto sent = relay->call("tunnel.command",
                                tavo::methodcodec::encode_method_call(
                                    "tunnel.command", tavo::methodcodec::method_args_map(
                                                          {{"command", tavo::methodcodec::MethodValue("traffic")}})));
        auto env = tavo::methodcodec::decode_envelope(sent);
        ASSERT_TRUE(env && env.value->success);
        std::unique_lock lk(om);
        EXPECT_TRUE(ocv.wait_for(lk, std::chrono::seconds(30), [&] { return !lines.empty(); }));
        lk.unlock();
        relay->setEventSink(nullptr);
    }

    uint64_t next = t()->route_next(client);
    CommandResultRecord* routed = run_command(next);
    ASSERT_NE(routed, nullptr);

    DisconnectArgs d{};
    d.source = 0;
    d.further_mode = 1;
    uint64_t off = t()->disconnect(client, &d);
    CommandResultRecord* stopped = run_command(off);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->outcome, 0u);
    EXPECT_EQ(tavo::testing::network_state("/etc/resolv.conf"), before);
    auto status = relay->call("tunnel.status", tavo::methodcodec::encode_method_call("tunnel.status", {}));
    EXPECT_EQ(std::string(status.begin(), status.end()), ok_bool(false));

    std::vector<std::string> tunnel_calls;
    int optimize_calls = 0;
    for (auto& m : methods) {
        // The automatic-node request follows a push and a route switch by a second, and the
        // optimisation payload follows the push and the start: when they come depends on the
        // machine's pace.
        if (m == "vpn.auto.selected.get") continue;
        if (m == "vpn.optimize") {
            ++optimize_calls;
            continue;
        }
        if (tavo::host::isTunnelMethod(m)) tunnel_calls.push_back(m);
    }
    // The engine read every optimisation payload the core sent.
    EXPECT_GE(optimize_calls, 1);
    for (auto& x : inbox->snapshot()) {
        if (x.kind == TAVO_KIND_LOG)
            EXPECT_NE(str(static_cast<LogRecord*>(x.record)->text), "[AutoOptimizeService] sync optimize selection failed");
    }
    EXPECT_EQ(tunnel_calls, (std::vector<std::string>{"vpn.catalog.etag.get", "vpn.catalog.seed.set", "tunnel.start",
                                                      "tunnel.connectTime", "rules.set", "tunnel.status",
                                                      "vpn.route.next", "tunnel.stop"}));
    // The engine kept the seeded catalogue's version; no credential reached a log.
    EXPECT_EQ(slurp(dir + "/cache/catalog.etag"), catalog_etag);
    const std::string group = dir + "/state/group/VQPLMDNX3T.com.tavo.macos/";
    const std::string notify = slurp(group + "notify.log"), library = slurp(group + "library.log");
    EXPECT_EQ(library.find("catalog seed:"), std::string::npos) << library;
    for (const std::string& needle : {tunnel_token, tunnel_token.substr(7, 12), std::string("user-session-token")}) {
        EXPECT_EQ(notify.find(needle), std::string::npos) << needle;
        EXPECT_EQ(library.find(needle), std::string::npos) << needle;
        for (auto& x : inbox->snapshot()) {
            if (x.kind == TAVO_KIND_LOG)
                EXPECT_EQ(str(static_cast<LogRecord*>(x.record)->text).find(needle), std::string::npos);
        }
    }
}

}  // namespace
