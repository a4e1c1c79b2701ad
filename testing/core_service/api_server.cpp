/*
 * Plays the service's side of the API in tests, with replies that the test scripts beforehand or
 * while requests run. The setters store state under one mutex, and `handle`, run as a coroutine
 * for a request, reads that state under the same mutex. A request is logged first, then delayed,
 * then perhaps held, and only then answered. Answers come, in order of precedence, from scripted
 * failures, fixed routes, handlers and the built-in paths. The body builders write MessagePack by
 * hand, so a declared map or array size must match what is packed after it.
 */
#include "testing/core_service/api_server.hpp"

#include <brotli/encode.h>
#include <msgpack.hpp>

namespace tavo::fixtures {

namespace {
// Output adapter for `msgpack::packer`, which needs only a `write` method. It keeps a reference,
// so the byte vector must outlive the packer.
struct VecBuf {
  Bytes& b;
  void write(const char* p, std::size_t n) { b.insert(b.end(), p, p + n); }
};

// Compares names exactly, case included, and returns the first match. An absent header and one
// with an empty value both give an empty string, so callers can't tell them apart.
std::string header(const h2::ServerRequest& r, const std::string& name) {
  for (auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

h2::ServerResponse msgpack_response(int status, Bytes body) {
  h2::ServerResponse resp;
  resp.status = status;
  resp.headers = {{"content-type", "application/msgpack"}};
  resp.body = std::move(body);
  return resp;
}

// The text values of a MessagePack map body (other values are left out).
std::map<std::string, std::string> text_fields(const Bytes& body) {
  std::map<std::string, std::string> out;
  // Unpacking throws on malformed or empty input; the exception is swallowed and the caller gets
  // an empty map, as for a body that is not a map.
  try {
    msgpack::object_handle h = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size());
    const msgpack::object& o = h.get();
    if (o.type != msgpack::type::MAP) return out;
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      if (kv.key.type == msgpack::type::STR && kv.val.type == msgpack::type::STR)
        out[kv.key.as<std::string>()] = kv.val.as<std::string>();
    }
  } catch (const std::exception&) {
  }
  return out;
}

// The fields of a region list reply: regions (code, name, usable, selectable), select,
// favorite, usable, mode, recent.
Bytes node_regions_body(const std::vector<std::string>& codes,
                        const std::map<std::string, std::vector<ApiServer::RegionNode>>& nodes,
                        const std::string& select, const std::string& mode) {
  Bytes out;
  VecBuf vb{out};
  msgpack::packer<VecBuf> pk(vb);
  // The eight pairs are code, msg, regions, select, favorite, usable, mode and recent. Adding or
  // dropping a field means changing this number too, or a reader will misparse the body.
  pk.pack_map(8);
  pk.pack(std::string("code"));
  pk.pack(0);
  pk.pack(std::string("msg"));
  pk.pack(std::string());
  pk.pack(std::string("regions"));
  pk.pack_array(static_cast<std::uint32_t>(codes.size()));
  for (const auto& c : codes) {
    auto listed = nodes.find(c);
    // The size goes out before the pairs, so whether "nodes" follows has to be known here. A code
    // without an entry in `nodes` gets four pairs and leaves the loop early below; a code with an
    // entry, even an empty list, gets five.
    pk.pack_map(listed == nodes.end() ? 4 : 5);
    pk.pack(std::string("code"));
    pk.pack(c);
    pk.pack(std::string("name"));
    // The display name is derived from the code: "JP" becomes "Region JP".
    pk.pack("Region " + c);
    pk.pack(std::string("usable"));
    pk.pack(true);
    pk.pack(std::string("selectable"));
    pk.pack(true);
    if (listed == nodes.end()) continue;
    pk.pack(std::string("nodes"));
    pk.pack_array(static_cast<std::uint32_t>(listed->second.size()));
    for (const auto& n : listed->second) {
      pk.pack_map(2);
      pk.pack(std::string("name"));
      pk.pack(n.name);
      pk.pack(std::string("ingress"));
      std::vector<ApiServer::Ingress> entries = n.ingress;
      // A node's own type and address count only when its ingress list is empty; they are then
      // turned into a single entry without VLESS keys. With neither, the array is packed with size
      // 0.
      if (entries.empty() && !n.addr.empty()) entries.push_back({n.type, n.addr, {}, {}, {}});
      pk.pack_array(static_cast<std::uint32_t>(entries.size()));
      for (const auto& e : entries) {
        // One filled VLESS field is enough to send all three, the others being packed empty. The
        // same flag picks the map size and the early `continue`, which keeps the two in step.
        const bool vless_keys = !e.domain.empty() || !e.short_id.empty() || !e.pub_key.empty();
        pk.pack_map(vless_keys ? 5 : 2);
        pk.pack(std::string("type"));
        pk.pack(e.type);
        pk.pack(std::string("addr"));
        pk.pack(e.addr);
        if (!vless_keys) continue;
        pk.pack(std::string("domain"));
        pk.pack(e.domain);
        pk.pack(std::string("short_id"));
        pk.pack(e.short_id);
        pk.pack(std::string("pub_key"));
        pk.pack(e.pub_key);
      }
    }
  }
  pk.pack(std::string("select"));
  pk.pack(select);
  pk.pack(std::string("favorite"));
  pk.pack_array(0);
  pk.pack(std::string("usable"));
  pk.pack(true);
  pk.pack(std::string("mode"));
  pk.pack(mode);
  pk.pack(std::string("recent"));
  pk.pack_array(0);
  return out;
}

Bytes default_route_catalog() {
  // {"nodes": [], "dns": {"servers": []}, "direct": ["10.0.0.0/8"]}
  Bytes out;
  VecBuf vb{out};
  msgpack::packer<VecBuf> pk(vb);
  pk.pack_map(3);
  pk.pack(std::string("nodes"));
  pk.pack_array(0);
  pk.pack(std::string("dns"));
  pk.pack_map(1);
  pk.pack(std::string("servers"));
  pk.pack_array(0);
  pk.pack(std::string("direct"));
  pk.pack_array(1);
  pk.pack(std::string("10.0.0.0/8"));
  return out;
}
}  // namespace

// Starts from two pairs and adds one for each element of `extra`: two extras give a map of four.
// Keys in `extra` are not checked for duplicates, nor against "code" and "msg".
Bytes envelope(int code, const std::string& msg, const std::vector<std::pair<std::string, std::string>>& extra) {
  Bytes out;
  VecBuf vb{out};
  msgpack::packer<VecBuf> pk(vb);
  pk.pack_map(static_cast<std::uint32_t>(2 + extra.size()));
  pk.pack(std::string("code"));
  pk.pack(code);
  pk.pack(std::string("msg"));
  pk.pack(msg);
  for (auto& [k, v] : extra) {
    pk.pack(k);
    pk.pack(v);
  }
  return out;
}

Bytes record_envelope(int code, const std::string& msg, const Bytes& raw_pairs, std::uint32_t count) {
  Bytes out;
  VecBuf vb{out};
  msgpack::packer<VecBuf> pk(vb);
  // The map header promises `count` further pairs, which must be exactly what `raw_pairs` encodes;
  // nothing here checks it.
  pk.pack_map(2 + count);
  pk.pack(std::string("code"));
  pk.pack(code);
  pk.pack(std::string("msg"));
  pk.pack(msg);
  // MessagePack maps have no closing mark, so already encoded pairs can be appended behind the
  // packed ones. The packer writes straight into `out` and holds nothing back, so the order is
  // kept.
  out.insert(out.end(), raw_pairs.begin(), raw_pairs.end());
  return out;
}

Bytes endpoints_body(const std::vector<EndpointSpec>& list) {
  Bytes out;
  VecBuf vb{out};
  msgpack::packer<VecBuf> pk(vb);
  pk.pack_map(3);
  pk.pack(std::string("code"));
  pk.pack(0);
  pk.pack(std::string("msg"));
  pk.pack(std::string(""));
  pk.pack(std::string("endpoints"));
  pk.pack_array(static_cast<std::uint32_t>(list.size()));
  for (auto& e : list) {
    // An "https" entry carries only its base URL. Every other type is sent with ip, domain and
    // port, and its `base_url` is ignored.
    if (e.type == "https") {
      pk.pack_map(2);
      pk.pack(std::string("type"));
      pk.pack(e.type);
      pk.pack(std::string("base_url"));
      pk.pack(e.base_url);
    } else {
      pk.pack_map(4);
      pk.pack(std::string("type"));
      pk.pack(e.type);
      pk.pack(std::string("ip"));
      pk.pack(e.ip);
      pk.pack(std::string("domain"));
      pk.pack(e.domain);
      pk.pack(std::string("port"));
      pk.pack(e.port);
    }
  }
  return out;
}

Bytes brotli(const Bytes& in) {
  Bytes out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  // `n` goes in as the room available and comes back as the compressed length, to which the buffer
  // is then cut.
  std::size_t n = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data());
  out.resize(n);
  return out;
}

// The TLS context is built in both modes, but the server gets a pointer to it only when `tls` is
// true; a null pointer means cleartext.
ApiServer::ApiServer(asio::any_io_executor ex, const h2::TestPki& pki, bool tls, const asio::ip::address& bind)
    : bind_(bind), tls_(h2::make_server_context(pki.leaf_pem, pki.leaf_key_pem, {"h2"})) {
  // The default bodies are set before the server exists, because its callback reads them from
  // `this` once requests come in.
  endpoints_ = endpoints_body({});
  catalog_ = default_route_catalog();
  server_ = std::make_unique<h2::Server>(
      ex, [this](h2::ServerRequest r) { return handle(std::move(r)); }, tls ? &tls_ : nullptr, bind);
}

// `handle` reads the delay when a ping arrives but the status only when it answers, so a call made
// during the wait still changes that ping's status.
void ApiServer::set_ping(std::chrono::milliseconds delay, int status) {
  std::lock_guard l(m_);
  ping_delay_ = delay;
  ping_status_ = status;
}

void ApiServer::set_endpoints(Bytes body, std::chrono::milliseconds delay) {
  std::lock_guard l(m_);
  endpoints_ = std::move(body);
  endpoints_delay_ = delay;
}

void ApiServer::set_route(const std::string& path, h2::ServerResponse resp) {
  std::lock_guard l(m_);
  routes_[path] = std::move(resp);
}

void ApiServer::set_handler(const std::string& path,
                            std::function<h2::ServerResponse(const h2::ServerRequest&)> handler) {
  std::lock_guard l(m_);
  handlers_[path] = std::move(handler);
}

void ApiServer::set_delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard l(m_);
  delays_[path] = delay;
}

// Replaces what was left of an earlier script for the path instead of adding to it. A count of 0
// switches the failures off.
void ApiServer::fail_next(const std::string& path, int status, int count) {
  std::lock_guard l(m_);
  failures_[path] = {status, count};
}

void ApiServer::set_observer(std::function<void(const h2::ServerRequest&)> observer) {
  std::lock_guard l(m_);
  observer_ = std::move(observer);
}

std::vector<h2::ServerRequest> ApiServer::requests() {
  std::lock_guard l(m_);
  return log_;
}

// Counts requests on arrival, so delayed and held ones are included. The query is cut off first:
// "/api/proxy/node/regions?mode=global" counts for "/api/proxy/node/regions". Without a "?",
// `find` gives `npos` and the whole path is compared.
std::size_t ApiServer::count(const std::string& path) {
  std::lock_guard l(m_);
  std::size_t n = 0;
  for (auto& r : log_)
    if (r.path.substr(0, r.path.find('?')) == path) ++n;
  return n;
}

void ApiServer::set_regions(const std::string& scope, std::vector<std::string> codes) {
  std::lock_guard l(m_);
  regions_[scope] = std::move(codes);
}

void ApiServer::set_region_nodes(const std::string& code, std::vector<RegionNode> nodes) {
  std::lock_guard l(m_);
  region_nodes_[code] = std::move(nodes);
}

// Replaces the whole selection map, so choices left by earlier select requests are gone.
void ApiServer::set_choices(const std::string& mode, std::map<std::string, std::string> selected) {
  std::lock_guard l(m_);
  mode_ = mode;
  selected_ = std::move(selected);
}

std::string ApiServer::chosen_mode() {
  std::lock_guard l(m_);
  return mode_;
}

std::string ApiServer::selected(const std::string& scope_or_app) {
  std::lock_guard l(m_);
  auto it = selected_.find(scope_or_app);
  return it == selected_.end() ? std::string() : it->second;
}

void ApiServer::hold(const std::string& path) {
  std::lock_guard l(m_);
  holding_[path] = true;
}

// Clearing `holding_` also cancels a hold that no request has met yet; setting `released_` lets a
// waiting request go at its next poll.
void ApiServer::release(const std::string& path) {
  std::lock_guard l(m_);
  holding_[path] = false;
  released_[path] = true;
}

std::size_t ApiServer::held(const std::string& path) {
  std::lock_guard l(m_);
  return holds_[path];
}

void ApiServer::set_vpn_info(std::string ip, std::string token) {
  std::lock_guard l(m_);
  vpn_ip_ = std::move(ip);
  vpn_token_ = std::move(token);
}

// `body` is the plain MessagePack catalogue; `handle` compresses it when answering. The tag should
// change along with the body, as a client that sends the current tag gets 304 and no body.
void ApiServer::set_route_catalog(Bytes body, std::string etag) {
  std::lock_guard l(m_);
  catalog_ = std::move(body);
  catalog_etag_ = std::move(etag);
}

// `req` is taken by value, so it stays valid in the coroutine frame across the waits. The mutex is
// never held over a `co_await`, which would block the setters and other requests for the length of
// the wait.
asio::awaitable<h2::ServerResponse> ApiServer::handle(h2::ServerRequest req) {
  auto ex = co_await asio::this_coro::executor;
  std::string path = req.path.substr(0, req.path.find('?'));
  std::string query = req.path.find('?') == std::string::npos ? "" : req.path.substr(req.path.find('?') + 1);
  std::chrono::milliseconds delay{0};
  // A scripted failure or fixed route is chosen at arrival and kept here, so changing the script
  // during the wait does not affect this request.
  std::optional<h2::ServerResponse> fixed;
  {
    std::lock_guard l(m_);
    log_.push_back(req);
    // Runs with the mutex held, so an observer must not call the locking methods of this object;
    // `std::mutex` is not recursive and the call would deadlock.
    if (observer_) observer_(req);
    // A failure is used up on arrival, before any delay. With `fail_next(path, 503, 2)` the first
    // two requests take the count from 2 to 1 to 0, and the third falls through to the fixed
    // route, if there is one.
    if (auto it = failures_.find(path); it != failures_.end() && it->second.second > 0) {
      --it->second.second;
      fixed = msgpack_response(it->second.first, envelope(it->second.first, "failure"));
    } else if (auto r = routes_.find(path); r != routes_.end()) {
      fixed = r->second;
    }
    if (path == "/api/ping") delay = ping_delay_;
    if (path == "/api/app/endpoints") delay = endpoints_delay_;
    if (path == "/slow") delay = std::chrono::milliseconds(3000);
    // Looked up last so that `set_delay` overrides the built-in delays; a delay of 0 for "/slow"
    // removes its three seconds.
    if (auto d = delays_.find(path); d != delays_.end()) delay = d->second;
  }
  if (delay.count() > 0) {
    asio::steady_timer t(ex, delay);
    co_await t.async_wait(asio::use_awaitable);
  }
  // The request that arrived first after a hold answers once the path is released.
  bool held = false;
  {
    std::lock_guard l(m_);
    if (auto it = holding_.find(path); it != holding_.end() && it->second) {
      // Taking the flag down lets later requests of the path pass. `released_` is reset in the
      // same locked block, so a release from an earlier hold can't free this request at once.
      it->second = false;
      released_[path] = false;
      ++holds_[path];
      held = true;
    }
  }
  // Polls every 5 ms instead of being woken. The guard is scoped to one turn of the loop, so the
  // mutex is free again before the next wait.
  while (held) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard l(m_);
    if (released_[path]) {
      --holds_[path];
      held = false;
    }
  }
  if (fixed) co_return *fixed;
  // The handler is copied out and called without the mutex, so unlike the observer it may use this
  // object's methods. It is looked up after the waits, so one set meanwhile takes effect.
  std::function<h2::ServerResponse(const h2::ServerRequest&)> handler;
  {
    std::lock_guard l(m_);
    if (auto h = handlers_.find(path); h != handlers_.end()) handler = h->second;
  }
  if (handler) co_return handler(req);
  if (path == "/api/regions/action/mode" && req.method == "POST") {
    auto f = text_fields(req.body);
    std::lock_guard l(m_);
    mode_ = f["mode"];
    co_return msgpack_response(200, envelope(0, ""));
  }
  if (path == "/api/regions/action/select" && req.method == "POST") {
    auto f = text_fields(req.body);
    std::lock_guard l(m_);
    // An "app" field takes precedence over "mode". {"app": "Telegram", "code": "HK"} is stored
    // under "app:Telegram", {"mode": "foreign", "code": "JP"} under "foreign". These are the keys
    // `selected` and `set_choices` use.
    selected_[f.count("app") != 0 ? "app:" + f["app"] : f["mode"]] = f["code"];
    co_return msgpack_response(200, envelope(0, ""));
  }
  if (path == "/api/regions/action/connected" && req.method == "POST") co_return msgpack_response(200, envelope(0, ""));
  if (path == "/api/proxy/node/regions") {
    // The scope is read only when "mode=" opens the query; otherwise it is "global". For
    // "mode=foreign&x=1" the "&" is at 12, so 12 - 5 = 7 characters from position 5 give
    // "foreign".
    std::string scope = query.rfind("mode=", 0) == 0 ? query.substr(5, query.find('&') == std::string::npos
                                                                          ? std::string::npos
                                                                          : query.find('&') - 5)
                                                     : std::string("global");
    std::lock_guard l(m_);
    auto select = selected_.find(scope);
    co_return msgpack_response(
        200, node_regions_body(regions_[scope], region_nodes_, select == selected_.end() ? std::string() : select->second, mode_));
  }
  if (path == "/api/ping") {
    std::lock_guard l(m_);
    co_return msgpack_response(ping_status_, envelope(0, "pong"));
  }
  if (path == "/api/app/endpoints") {
    std::lock_guard l(m_);
    co_return msgpack_response(200, endpoints_);
  }
  // "/redirect/0" must be matched here, ahead of the prefix test below, or the chain would go on
  // to "/redirect/-1".
  if (path == "/api/echo" || path == "/redirect/0" || path == "/slow") {
    co_return msgpack_response(200, envelope(0, "ok", {{"token", header(req, "x-user-token")},
                                                      {"device", header(req, "x-device-id")},
                                                      {"method", req.method},
                                                      {"body_size", std::to_string(req.body.size())}}));
  }
  if (path.rfind("/redirect/", 0) == 0) {
    // The number starts after the 10 characters of "/redirect/": "/redirect/3" leads to
    // "/redirect/2", and so on down to 0.
    int n = std::atoi(path.c_str() + 10);
    h2::ServerResponse r;
    r.status = 302;
    r.headers = {{"location", "/redirect/" + std::to_string(n - 1)}};
    co_return r;
  }
  if (path == "/redirect307") {
    h2::ServerResponse r;
    r.status = 307;
    r.headers = {{"location", "/api/echo"}};
    co_return r;
  }
  if (path == "/offsite") {
    h2::ServerResponse r;
    r.status = 302;
    // Takes what follows the first "=", whatever the parameter's name. Without a "=", `npos + 1`
    // wraps to 0 and the whole query becomes the location.
    r.headers = {{"location", query.substr(query.find('=') + 1)}};
    co_return r;
  }
  if (path.rfind("/status/", 0) == 0) {
    int s = std::atoi(path.c_str() + 8);
    co_return msgpack_response(s, envelope(s, "status"));
  }
  if (path == "/brotli") {
    auto r = msgpack_response(200, brotli(envelope(0, "compressed")));
    r.headers.emplace_back("content-encoding", "br");
    co_return r;
  }
  // Being signed out is told by the envelope's code while the HTTP status stays 200, so a client
  // has to look into the body to notice.
  if (path == "/unauthorised") co_return msgpack_response(200, envelope(20001, "signed out"));
  if (path == "/api/proxy/vpn_info" && req.method == "POST") {
    if (header(req, "x-user-token").empty()) co_return msgpack_response(200, envelope(20001, "signed out"));
    std::lock_guard l(m_);
    co_return msgpack_response(200, envelope(0, "", {{"ip", vpn_ip_}, {"token", vpn_token_}}));
  }
  if (path == "/api/proxy/route" && req.method == "POST") {
    h2::ServerResponse r;
    if (header(req, "authorization").empty()) {
      r.status = 401;
      co_return r;
    }
    std::lock_guard l(m_);
    // Set before the tag is compared, so the 304 carries the version and tag as well; the content
    // headers are added only when a body follows.
    r.headers = {{"x-corvel-protocol-version", "5"}, {"x-etag", catalog_etag_}};
    if (header(req, "if-none-match") == catalog_etag_) {
      r.status = 304;
      co_return r;
    }
    r.status = 200;
    r.headers.emplace_back("content-type", "application/msgpack");
    r.headers.emplace_back("content-encoding", "br");
    r.body = brotli(catalog_);
    co_return r;
  }
  co_return msgpack_response(404, envelope(404, "not found"));
}

}  // namespace tavo::fixtures
