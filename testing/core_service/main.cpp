// tavo-core-service: the core's service stand-in as a process of its own, for scripts and
// the demo. It serves HTTPS/2 on a free port (of loopback, or of the address --listen names, which
// its certificate then names too) with a fresh test root, writes the port
// and the root's PEM to the files named on its command line, answers the service's named
// operations (Ack replies by default) or what a JSON script says, and appends every request
// it sees to a log as one JSON line with the MessagePack body decoded (a body that is not
// MessagePack, such as the feedback upload's, also as "body_hex", for the scripts to decode).
//
//   tavo-core-service --port-file FILE --root-file FILE [--script FILE] [--log FILE]
//                     [--route-catalog FILE] [--listen IP]
//
// Script: {"vpn_info": {"ip": TEXT, "token": TEXT},
//          "invite": {"info": {FIELD: VALUE, ...}, "codes": [CODE, ...]},
//          "user": {"email": TEXT, "user_id": N, "invited": BOOL, "invite_deadline_in_s": N},
//          "regions": {"global"|"local"|"foreign": [CODE, ...]},
//          "region_nodes": {CODE: [{"name": TEXT, "type": "h2", "addr": "IP:PORT"}, ...]},
//                           (or a node's entries: {"name": TEXT, "ingress": [{"type": "vless",
//                            "addr": "IP:PORT", "domain": [NAME, ...], "short_id": [8 bytes],
//                            "pub_key": TEXT}, ...]})
//          "choices": {"mode": "global"|"advance", "selected": {SCOPE|"app:NAME": CODE, ...}},
//          "routes": {"/api/...": {"status": 200, "code": 0, "msg": "", "fields": {...},
//                                  "delay_ms": 0, "action": "respond"|"reset"|"drop",
//                                  "cut": BYTES}}}
// "fields" become the envelope's own keys beside "code" and "msg", as the service sends a
// reply record; "cut" truncates the body. The log carries, of the request headers, only
// "accept-language", "x-clientregion" and "user-agent" (the others hold the session).
// --route-catalog serves FILE's bytes as the route catalogue, with the text of FILE.etag as its
// entity tag (tunnel-standin writes both).
#include <nlohmann/json.hpp>

#include <asio.hpp>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <memory>
#include <vector>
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
    "/api/feedback/upload",       "/api/analyse/speed_test",
};
// The region lists, the mode and the region choices are the stand-in's own state: a choice
// or a mode told to it shows in the next region list of its scope.

// The invitation program of the signed-in account: its own code, link, counters, records and
// reward preview ("inviteInfo"), the friends' codes it accepts ("inviteSubmit": 0 once, then
// 20009 for an account already invited, 20008 for a code it does not know, 20010 for a
// malformed one) and the share reports it counted ("inviteActionShare"). With a "user" in the
// script it also answers "getUserInfo", whose invited flag and deadline follow a submission.
// Every call without a session token answers 20001, as the service does.
tavo::h2::ServerResponse reply_from(const json& spec);

struct InviteProgram {
    std::mutex m;
    json info;
    std::vector<std::string> codes;
    bool has_user = false;
    json user;
    bool invited = false;
    std::int64_t deadline = 0;
    int shares = 0;
};

json default_invite_info() {
    return {{"invite_code", "TAVO42"},
            {"short_url", "https://tavo.cc/i/TAVO42"},
            {"invite_member_count", 2},
            {"total_points", "12.5"},
            {"total_traffic", "10 GB"},
            {"record", json::array({{{"time", 1765000000}, {"user_status", "registered"}, {"reward_status", "done"}, {"reward", "+5 GB"}},
                                    {{"time", 1765400000}, {"user_status", "subscribed"}, {"reward_status", "pending"}, {"reward", "+12.5"}}})},
            {"reward_preview",
             {{"inviter", json::array({{{"type", "traffic"}, {"trigger", "register"}, {"gb", 5}},
                                       {{"type", "point_percent"}, {"trigger", "subscribe"}, {"percent_bp", 1250}}})},
              {"invitee", json::array({{{"type", "traffic"}, {"trigger", "register"}, {"gb", 3}}})}}}};
}

bool has_token(const tavo::h2::ServerRequest& r) {
    for (auto& [n, v] : r.headers)
        if (n == "x-user-token" && !v.empty()) return true;
    return false;
}

void serve_invitations(tavo::fixtures::ApiServer& server, const std::shared_ptr<InviteProgram>& p) {
    auto reply = [](int code, const std::string& msg, json fields = json::object()) {
        return reply_from({{"code", code}, {"msg", msg}, {"fields", std::move(fields)}});
    };
    server.set_handler("/api/user/invite/info", [p, reply](const tavo::h2::ServerRequest& r) {
        if (!has_token(r)) return reply(20001, "please sign in");
        std::lock_guard l(p->m);
        return reply(0, "", p->info);
    });
    server.set_handler("/api/user/invite/submit", [p, reply](const tavo::h2::ServerRequest& r) {
        if (!has_token(r)) return reply(20001, "please sign in");
        json body = json::from_msgpack(r.body, true, false);
        const std::string code = body.is_object() && body.contains("code") && body["code"].is_string()
                                     ? body["code"].get<std::string>() : std::string();
        std::lock_guard l(p->m);
        if (p->invited) return reply(20009, "This account has already used an invite code");
        if (code.size() != 6) return reply(20010, "An invite code has 6 letters and digits");
        if (std::find(p->codes.begin(), p->codes.end(), code) == p->codes.end())
            return reply(20008, "This invite code does not exist");
        p->invited = true;
        p->deadline = 0;
        return reply(0, "");
    });
    server.set_handler("/api/user/invite/action/share", [p, reply](const tavo::h2::ServerRequest& r) {
        if (!has_token(r)) return reply(20001, "please sign in");
        std::lock_guard l(p->m);
        ++p->shares;
        return reply(0, "");
    });
    if (!p->has_user) return;
    server.set_handler("/api/user/info", [p, reply](const tavo::h2::ServerRequest& r) {
        if (!has_token(r)) return reply(20001, "please sign in");
        std::lock_guard l(p->m);
        json u = p->user;
        u["invited"] = p->invited;
        u["invite_deadline"] = p->deadline;
        return reply(0, "", u);
    });
}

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
                             "[--route-catalog FILE] [--listen IP]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string port_file, root_file, script_file, log_file, catalog_file, listen = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--port-file") port_file = argv[++i];
        else if (a == "--root-file") root_file = argv[++i];
        else if (a == "--script") script_file = argv[++i];
        else if (a == "--log") log_file = argv[++i];
        else if (a == "--route-catalog") catalog_file = argv[++i];
        else if (a == "--listen") listen = argv[++i];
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

    asio::error_code bad;
    const auto bind = asio::ip::make_address(listen, bad);
    if (bad) {
        std::fprintf(stderr, "tavo-core-service: --listen %s is no IP address\n", listen.c_str());
        return 2;
    }
    asio::io_context io;
    std::vector<std::string> names{"localhost", "127.0.0.1"};
    if (listen != "127.0.0.1") names.push_back(bind.to_string());
    auto pki = tavo::h2::make_test_pki(names);
    tavo::fixtures::ApiServer server(io.get_executor(), pki, true, bind);
    for (const char* path : kAckPaths) server.set_route(path, reply_from(json::object()));
    server.set_route("/api/proxy/app/prefs",
                     reply_from({{"fields", {{"app_learn_mode", "active"}, {"app_discovery", true}, {"app_auto_apply", false}}}}));
    server.set_route("/api/proxy/app/block_list", reply_from({{"fields", {{"items", json::array()}}}}));
    auto invitations = std::make_shared<InviteProgram>();
    invitations->info = default_invite_info();
    invitations->codes = {"FRND01"};
    if (auto inv = script.find("invite"); inv != script.end() && inv->is_object()) {
        if (auto info = inv->find("info"); info != inv->end() && info->is_object())
            for (auto& [k, v] : info->items()) invitations->info[k] = v;
        if (auto codes = inv->find("codes"); codes != inv->end() && codes->is_array()) {
            invitations->codes.clear();
            for (auto& c : *codes)
                if (c.is_string()) invitations->codes.push_back(c.get<std::string>());
        }
    }
    if (auto user = script.find("user"); user != script.end() && user->is_object()) {
        invitations->has_user = true;
        invitations->user = {{"email", user->value("email", std::string("me@example.com"))},
                             {"user_id", user->value("user_id", 42)},
                             {"token_expire", 0},
                             {"register_time", static_cast<std::int64_t>(std::time(nullptr))},
                             {"vless_user_id", json::array()},
                             {"settings", json::object()}};
        invitations->invited = user->value("invited", false);
        const std::int64_t in_s = user->value("invite_deadline_in_s", static_cast<std::int64_t>(0));
        invitations->deadline = in_s > 0 ? static_cast<std::int64_t>(std::time(nullptr)) + in_s : 0;
    }
    serve_invitations(server, invitations);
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
    if (auto listed = script.find("region_nodes"); listed != script.end() && listed->is_object()) {
        for (auto& [code, nodes] : listed->items()) {
            std::vector<tavo::fixtures::ApiServer::RegionNode> list;
            auto text = [](const json& n, const char* key, std::string fallback) {
                auto v = n.find(key);
                return v != n.end() && v->is_string() ? v->get<std::string>() : fallback;
            };
            if (nodes.is_array())
                for (auto& n : nodes) {
                    if (!n.is_object() || !n.contains("name") || !n["name"].is_string()) continue;
                    tavo::fixtures::ApiServer::RegionNode node{n["name"].get<std::string>(), text(n, "type", "h2"),
                                                               text(n, "addr", ""), {}};
                    if (auto in = n.find("ingress"); in != n.end() && in->is_array())
                        for (auto& e : *in) {
                            if (!e.is_object()) continue;
                            tavo::fixtures::ApiServer::Ingress entry{text(e, "type", "h2"), text(e, "addr", ""), {}, {},
                                                                     text(e, "pub_key", "")};
                            if (auto d = e.find("domain"); d != e.end() && d->is_array())
                                for (auto& v : *d)
                                    if (v.is_string()) entry.domain.push_back(v.get<std::string>());
                            if (auto d = e.find("short_id"); d != e.end() && d->is_array())
                                for (auto& v : *d)
                                    if (v.is_number_integer()) entry.short_id.push_back(v.get<std::int64_t>());
                            node.ingress.push_back(std::move(entry));
                        }
                    list.push_back(std::move(node));
                }
            server.set_region_nodes(code, std::move(list));
        }
    }
    if (auto choices = script.find("choices"); choices != script.end() && choices->is_object()) {
        std::map<std::string, std::string> selected;
        if (auto sel = choices->find("selected"); sel != choices->end() && sel->is_object())
            for (auto& [scope, code] : sel->items())
                if (code.is_string()) selected[scope] = code.get<std::string>();
        auto mode = choices->find("mode");
        server.set_choices(mode != choices->end() && mode->is_string() ? mode->get<std::string>() : std::string(),
                           std::move(selected));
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
        // The client's language, region and agent (no session values).
        for (auto& [n, v] : req.headers)
            if (n == "accept-language" || n == "x-clientregion" || n == "user-agent") line["headers"][n] = v;
        if (line["body"].is_string()) {
            static const char* const digits = "0123456789abcdef";
            std::string hex;
            hex.reserve(req.body.size() * 2);
            for (std::uint8_t b : req.body) {
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            line["body_hex"] = std::move(hex);
        }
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
