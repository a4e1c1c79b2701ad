// core-tunnel-demo: App's part played by a small program, for the demo. It loads libtavo_ffi,
// starts the core's service stand-in in this process (the VPN information with the tunnel
// credential the engine's stand-in takes, and a route catalogue for the user's selection),
// and answers the core's host calls: the tunnel's through the host's relay to the tunnel
// daemon, the user agent itself. It runs preload, connect, a page fetch through the tunnel,
// route next, a region choice and a node pin, and disconnect, and prints every host call with its judged reply, every
// command's result and the core's flow lines.
//
//   core-tunnel-demo LIBTAVO_FFI DAEMON_SOCKET STANDIN_DIR URL
//
// STANDIN_DIR is the folder tunnel-standin wrote its "authz" header map into. The library
// build that trusts the test root named by TAVO_FFI_TEST_ROOT (libtavo_ffi_test) is the one
// to load; this program writes that root and sets the variable.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/ffi/tests/fake_app.hpp"
#include "host/tunnel_relay.hpp"
#include "lib/h2/tls.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/msgpack/tree.hpp"
#include "testing/core_service/api_server.hpp"
#include "testing/service/standin.hpp"

namespace {

using namespace std::chrono_literals;
using namespace fake;

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string outcome_text(uint32_t outcome) {
    switch (outcome) {
        case 0: return "Done";
        case 1: return "NotSignedIn";
        case 2: return "ModeNotSelected";
        case 5: return "Cancelled";
        case 6: return "Failed";
        case 7: return "NotAllowed";
        default: return "outcome " + std::to_string(outcome);
    }
}

std::string judged(const std::string& reply) {
    if (reply.empty()) return "not implemented";
    auto env = tavo::methodcodec::read_reply_envelope(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    switch (env.kind) {
        case tavo::methodcodec::ReplyKind::success: return "Ok " + tavo::methodcodec::format_method_value(env.value);
        case tavo::methodcodec::ReplyKind::error: return "Error " + env.code + (env.detail ? ": " + *env.detail : "");
        default: return "malformed";
    }
}

class AppInPlace {
public:
    AppInPlace(const TavoOpTable* t, std::unique_ptr<tavo::host::TunnelRelay> relay) : t_(t), inbox_(t), relay_(std::move(relay)) {
        client_ = attach_callback(t_, &inbox_);
    }
    ~AppInPlace() {
        if (client_ != 0) t_->transport_detach(client_);
    }
    uint64_t client() const { return client_; }

    // Answers the host calls that arrived and prints the core's new log lines; true once the
    // result of `id` is there (its record in `*out`).
    bool pump(uint64_t id, CommandResultRecord** out) {
        bool done = false;
        auto items = inbox_.snapshot();
        for (size_t i = 0; i < items.size(); ++i) {
            auto& r = items[i];
            if (r.kind == TAVO_KIND_COMMAND_RESULT) {
                auto* rec = static_cast<CommandResultRecord*>(r.record);
                if (rec->request_id == id && id != 0) {
                    done = true;
                    if (out) *out = rec;
                }
            }
            if (i < seen_) continue;
            if (r.kind == TAVO_KIND_LOG) {
                std::string text = str(static_cast<LogRecord*>(r.record)->text);
                if (text.rfind("[ConnectionFlow]", 0) == 0 || text.rfind("[VpnCommand]", 0) == 0 ||
                    text.rfind("[AutoOptimizeService]", 0) == 0)
                    std::printf("   core: %s\n", text.c_str());
                logs_.insert(text);
            }
            if (r.kind != TAVO_KIND_HOST_CALL) continue;
            auto* hc = static_cast<HostCallRecord*>(r.record);
            const std::string method = call_method(hc), call = str(hc->call);
            std::string reply;
            if (tavo::host::isTunnelMethod(method)) {
                auto bytes = relay_->call(method, std::vector<uint8_t>(call.begin(), call.end()));
                reply.assign(bytes.begin(), bytes.end());
            } else if (method == "userAgent") {
                reply = ok_string("tavo-demo/1");
            }
            std::printf("   host call %s -> %s\n", method.c_str(), judged(reply).c_str());
            if (method == "vpn.auto.selected.get") note_nodes(reply);
            HostReplyRecord hr{1, 0, nullptr, 0};
            if (!reply.empty()) hr = {0, 0, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()};
            t_->host_reply(client_, hc->call_id, &hr);
        }
        seen_ = items.size();
        return done;
    }

    // Runs one command to its result (at most two minutes) and prints it.
    bool run(const char* name, uint64_t id) {
        CommandResultRecord* rec = nullptr;
        for (int i = 0; i < 2400 && id != 0 && !pump(id, &rec); ++i) std::this_thread::sleep_for(50ms);
        if (rec == nullptr) {
            std::printf("%s: no result\n", name);
            return false;
        }
        std::string line = std::string(name) + ": " + outcome_text(rec->outcome);
        if (!str(rec->text1).empty()) line += " \"" + str(rec->text1) + "\"";
        if (!str(rec->text2).empty()) line += " \"" + str(rec->text2) + "\"";
        std::printf("%s\n", line.c_str());
        return rec->outcome == 0;
    }

    // The engine's node of the across lane (the global scope) in its last report.
    const std::string& across_node() const { return across_; }
    bool saw_log_prefix(const std::string& prefix) const {
        for (const auto& l : logs_)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    bool wait_log(const std::string& text) {
        for (int i = 0; i < 2400 && !logs_.count(text); ++i) {
            pump(0, nullptr);
            std::this_thread::sleep_for(50ms);
        }
        return logs_.count(text) != 0;
    }

private:
    void note_nodes(const std::string& reply) {
        auto env = tavo::methodcodec::read_reply_envelope(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        if (env.kind != tavo::methodcodec::ReplyKind::success) return;
        const auto* bytes = std::get_if<tavo::methodcodec::Bytes>(&env.value.v);
        if (bytes == nullptr) return;
        auto tree = tavo::msgpack::read_tree(*bytes);
        if (!tree || tree->kind != tavo::msgpack::TreeValue::Kind::Map) return;
        for (const auto& e : tree->entries)
            if (e.first.text() == "across") across_ = std::string(e.second.text().value_or("none"));
    }

    const TavoOpTable* t_;
    Inbox inbox_;
    std::unique_ptr<tavo::host::TunnelRelay> relay_;
    uint64_t client_ = 0;
    size_t seen_ = 0;
    std::set<std::string> logs_;
    std::string across_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: core-tunnel-demo LIBTAVO_FFI DAEMON_SOCKET STANDIN_DIR URL\n");
        return 2;
    }
    const std::string library = argv[1], socket = argv[2], standin = argv[3], url = argv[4];
    const std::string authz = slurp(standin + "/authz");
    const auto bearer = authz.find("Bearer");
    if (bearer == std::string::npos) {
        std::fprintf(stderr, "core-tunnel-demo: no credential in %s/authz\n", standin.c_str());
        return 1;
    }
    const std::string tunnel_token = authz.substr(bearer);

    // The core's service: the VPN information and the route catalogue for the selection the
    // core sends ("US" for everything, no application choices).
    auto pki = tavo::h2::make_test_pki({"localhost", "127.0.0.1"});
    char root_path[] = "/tmp/tavo_core_demo_root_XXXXXX";
    int fd = ::mkstemp(root_path);
    if (fd < 0) return 1;
    ::close(fd);
    std::ofstream(root_path) << pki.root_pem;
    ::setenv("TAVO_FFI_TEST_ROOT", root_path, 1);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    tavo::fixtures::ApiServer service(io.get_executor(), pki);
    service.set_vpn_info("10.7.0.9", tunnel_token);
    tavo::msgpack::Writer selection;
    selection.array_header(4);
    for (const char* word : {"", "", "US"}) selection.str(word);
    selection.map_header(0);
    auto [body, etag] = tavo::testing::ServiceStandin::sample_answer(selection.take());
    service.set_route_catalog(tavo::fixtures::Bytes(body.begin(), body.end()), etag);
    // The global region list: US, whose nodes us1 and us2 the engine's catalogue names too.
    service.set_regions("global", {"US"});
    service.set_region_nodes("US", {{"us1"}, {"us2"}});
    std::thread io_thread([&] { io.run(); });

    int rc = 1;
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto zq = handle ? reinterpret_cast<TavoZqFn>(::dlsym(handle, "zq")) : nullptr;
    const TavoOpTable* t = zq ? zq() : nullptr;
    if (t == nullptr) {
        std::fprintf(stderr, "core-tunnel-demo: cannot load %s: %s\n", library.c_str(), ::dlerror());
    } else {
        AppInPlace app(t, tavo::host::makeDaemonTunnel(socket));
        PrefHolder prefs;
        prefs.add_int("mode", 0);
        prefs.add_text("global.select.code", "US");
        InputsHolder in;
        in.token = "demo-session-token";
        in.email = "demo@example.com";
        in.user_id = 7;
        if (VpnInitRecord* init = vpn_init(t, app.client(), prefs, in)) t->free_init_record(init);
        const std::string base = service.base_url();
        TransportConfigRecord cfg{};
        cfg.custom_base_url = txt(base);
        t->transport_init(app.client(), &cfg);

        std::printf("-> preload (VPN information, route catalogue seeded into the engine's folder)\n");
        bool ok = app.run("preload", t->preload_info(app.client())) &&
                  app.wait_log("[ConnectionFlow] route catalog prefetch: seeded");
        if (ok) {
            std::printf("-> connect\n");
            ConnectArgs args{};
            args.options[2] = 1;  // take the preload's information
            ok = app.run("connect", t->connect(app.client(), &args));
        }
        if (ok) {
            std::printf("-> %s through the tunnel\n", url.c_str());
            std::fflush(stdout);
            const std::string cmd = "curl -sS --max-time 10 " + url;
            ok = std::system(cmd.c_str()) == 0;
            std::printf("\n-> route next\n");
            app.run("route next", t->route_next(app.client()));
            // The pin holds only while its region is the one in force: US is chosen through the
            // service first, so the region lists the service answers name it as the selection.
            std::printf("-> US selected for the global scope (the service told), then the global region list\n");
            const std::string us = "US", us_name = "United States", us2 = "us2";
            SelectArgs choice{};
            choice.source = 2;
            choice.scope = 0;
            choice.region_code = txt(us);
            choice.region_name = txt(us_name);
            choice.flag56 = 1;
            ok = app.run("select US", t->select(app.client(), &choice)) && ok;
            std::printf("   service: global selection \"%s\"\n", service.selected("global").c_str());
            ok = app.run("region lists", t->refresh(app.client(), 0, 0)) && ok;
            std::printf("-> node us2 of US pinned (the engine's own choice, us1, paused)\n");
            ok = app.run("pin us2", t->select_optimize_node(app.client(), 0, reinterpret_cast<const uint8_t*>(us.data()),
                                                            us.size(), reinterpret_cast<const uint8_t*>(us2.data()),
                                                            us2.size(), nullptr, 0)) &&
                 ok;
            std::printf("-> the region lists again (pins are checked against them), then the engine's nodes in use\n");
            ok = app.run("region lists", t->refresh(app.client(), 0, 0)) && ok;
            std::string pinned;
            if (BytesRecord* b = t->selected_optimize_node(0, reinterpret_cast<const uint8_t*>(us.data()), us.size(),
                                                           nullptr, 0)) {
                pinned = str(b->bytes);
                t->free_bytes_record(b);
            }
            std::printf("   pinned for US: %s\n", pinned.empty() ? "none" : pinned.c_str());
            ok = app.run("nodes in use", t->refresh(app.client(), 3, 0)) && ok;
            std::printf("   engine: global node in use %s\n", app.across_node().c_str());
            if (pinned != us2 || app.across_node() != us2 || app.saw_log_prefix("[AutoOptimizeService] prune stale")) {
                std::printf("the pin did not hold\n");
                ok = false;
            }
        }
        std::printf("-> disconnect\n");
        DisconnectArgs d{};
        d.further_mode = 1;
        const bool stopped = app.run("disconnect", t->disconnect(app.client(), &d));
        rc = ok && stopped ? 0 : 1;
    }
    asio::post(io, [&] { service.stop(); });
    work.reset();
    io.stop();
    io_thread.join();
    std::filesystem::remove(root_path);
    return rc;
}
