// tavo-core-service: the core's service stand-in as a process of its own, for scripts and
// the demo. It serves HTTPS/2 on a free loopback port with a fresh test root, writes the port
// and the root's PEM to the files named on its command line, answers the service's named
// operations (Ack replies by default) or what a JSON script says, and appends every request
// it sees to a log as one JSON line with the MessagePack body decoded.
//
//   tavo-core-service --port-file FILE --root-file FILE [--script FILE] [--log FILE]
//                     [--route-catalog FILE]
//
// Script: {"vpn_info": {"ip": TEXT, "token": TEXT},
//          "regions": {"global"|"local"|"foreign": [CODE, ...]},
//          "routes": {"/api/...": {"status": 200, "code": 0, "msg": "", "fields": {...},
//                                  "delay_ms": 0, "action": "respond"|"reset"|"drop",
//                                  "cut": BYTES}}}
// "fields" become the envelope's own keys beside "code" and "msg", as the service sends a
// reply record; "cut" truncates the body. The log carries no request headers (they hold the
// session token). --route-catalog serves FILE's bytes as the route catalogue, with the text of
// FILE.etag as its entity tag (tunnel-standin writes both).
#include <nlohmann/json.hpp>

#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>

#include "testing/core_service/api_server.hpp"

namespace {

using tavo::fixtures::Bytes;
using json = nlohmann::json;

// The named operations the stand-in answers with code 0 unless scripted, and the record
// fields of the replies that carry more than an acknowledgement.
const char* const kAckPaths[] = {
    "/api/proxy/app/add",         "/api/proxy/app/block",        "/api/proxy/app/clear",
    "/api/proxy/app/train",       "/api/proxy/app/visit",        "/api/proxy/app/delete",
    "/api/proxy/app/unblock",     "/api/proxy/app/block_all",    "/api/proxy/app/batch_auto",
    "/api/proxy/app/batch_delete", "/api/proxy/app/support_list", "/api/regions/action/favorite",
};
// The region lists, the mode and the region choices are the stand-in's own state: a choice
// or a mode told to it shows in the next region list of its scope.

tavo::h2::ServerResponse reply_from(const json& spec) {
    json envelope = json::object();
    if (spec.contains("fields") && spec["fields"].is_object()) envelope = spec["fields"];
    envelope["code"] = spec.value("code", 0);
    envelope["msg"] = spec.value("msg", std::string());
    std::vector<std::uint8_t> body = json::to_msgpack(envelope);
    if (spec.contains("cut") && spec["cut"].is_number_unsigned())
        body.resize(std::min<std::size_t>(body.size(), spec["cut"].get<std::size_t>()));
    tavo::h2::ServerResponse r;
    r.status = spec.value("status", 200);
    r.headers = {{"content-type", "application/msgpack"}};
    r.body = Bytes(body.begin(), body.end());
    std::string action = spec.value("action", std::string("respond"));
    if (action == "reset") r.action = tavo::h2::ServerResponse::Action::reset_stream;
    if (action == "drop") r.action = tavo::h2::ServerResponse::Action::drop_connection;
    return r;
}

json body_json(const Bytes& body) {
    if (body.empty()) return nullptr;
    json decoded = json::from_msgpack(body, true, false);
    if (decoded.is_discarded()) return "<" + std::to_string(body.size()) + " bytes that are not MessagePack>";
    return decoded;
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

int usage() {
    std::fprintf(stderr, "usage: tavo-core-service --port-file FILE --root-file FILE [--script FILE] [--log FILE] "
                             "[--route-catalog FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string port_file, root_file, script_file, log_file, catalog_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--port-file") port_file = argv[++i];
        else if (a == "--root-file") root_file = argv[++i];
        else if (a == "--script") script_file = argv[++i];
        else if (a == "--log") log_file = argv[++i];
        else if (a == "--route-catalog") catalog_file = argv[++i];
        else return usage();
    }
    if (port_file.empty() || root_file.empty()) return usage();

    json script = json::object();
    if (!script_file.empty()) {
        std::ifstream in(script_file);
        script = json::parse(in, nullptr, false);
        if (script.is_discarded() || !script.is_object()) {
            std::fprintf(stderr, "tavo-core-service: %s is not a JSON object\n", script_file.c_str());
            return 2;
        }
    }

    asio::io_context io;
    auto pki = tavo::h2::make_test_pki({"localhost", "127.0.0.1"});
    tavo::fixtures::ApiServer server(io.get_executor(), pki);
    for (const char* path : kAckPaths) server.set_route(path, reply_from(json::object()));
    server.set_route("/api/proxy/app/prefs",
                     reply_from({{"fields", {{"app_learn_mode", "active"}, {"app_discovery", true}, {"app_auto_apply", false}}}}));
    server.set_route("/api/proxy/app/block_list", reply_from({{"fields", {{"items", json::array()}}}}));
    if (auto v = script.find("vpn_info"); v != script.end() && v->is_object())
        server.set_vpn_info(v->value("ip", std::string("10.7.0.2")), v->value("token", std::string("tunnel-token")));
    if (auto regions = script.find("regions"); regions != script.end() && regions->is_object()) {
        for (auto& [scope, codes] : regions->items()) {
            std::vector<std::string> list;
            if (codes.is_array())
                for (auto& c : codes)
                    if (c.is_string()) list.push_back(c.get<std::string>());
            server.set_regions(scope, std::move(list));
        }
    }
    if (auto routes = script.find("routes"); routes != script.end() && routes->is_object()) {
        for (auto& [path, spec] : routes->items()) {
            if (!spec.is_object()) continue;
            server.set_route(path, reply_from(spec));
            if (spec.contains("delay_ms") && spec["delay_ms"].is_number_unsigned())
                server.set_delay(path, std::chrono::milliseconds(spec["delay_ms"].get<int64_t>()));
        }
    }

    if (!catalog_file.empty()) {
        std::ifstream body_in(catalog_file, std::ios::binary), etag_in(catalog_file + ".etag", std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(body_in)), std::istreambuf_iterator<char>());
        std::string etag((std::istreambuf_iterator<char>(etag_in)), std::istreambuf_iterator<char>());
        if (!body_in || !etag_in || body.empty() || etag.empty()) {
            std::fprintf(stderr, "tavo-core-service: cannot read %s and its .etag\n", catalog_file.c_str());
            return 2;
        }
        server.set_route_catalog(Bytes(body.begin(), body.end()), etag);
    }

    std::mutex log_m;
    std::ofstream log;
    if (!log_file.empty()) log.open(log_file, std::ios::app);
    server.set_observer([&](const tavo::h2::ServerRequest& req) {
        if (!log.is_open()) return;
        json line = {{"method", req.method}, {"path", req.path}, {"body", body_json(req.body)}};
        std::lock_guard lk(log_m);
        log << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        log.flush();
    });

    if (!write_text(root_file, pki.root_pem) || !write_text(port_file, std::to_string(server.port()) + "\n")) {
        std::fprintf(stderr, "tavo-core-service: cannot write %s or %s\n", root_file.c_str(), port_file.c_str());
        return 1;
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code&, int) {
        server.stop();
        io.stop();
    });
    io.run();
    return 0;
}
