/*
 * Answers an engine's route, report and other requests over HTTP/2 from settings a test can change
 * while it runs. A TLS server and a cleartext one pass each request to the same coroutine, which
 * records it, takes a scripted reply or computes one from the catalogue, and returns it. That
 * coroutine and the setters share the catalogue, script queue and request log under one mutex,
 * while the request paths are fixed before the servers exist. Static helpers build the matching
 * sample catalogue, selections and etags, and the C functions wrap one instance in a handle that
 * the caller must stop.
 */
#include "testing/service/standin.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <brotli/encode.h>

#include "engine/lifecycle/payload.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "engine/rules/catalog.hpp"
#include "lib/async/runtime.hpp"
#include "lib/encoding/base64.hpp"
#include "lib/h2/server.hpp"
#include "lib/h2/tls.hpp"
#include "testing/service/standin_c.h"

namespace tavo::testing {

namespace {
std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

Bytes brotli(const Bytes& in) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  // The bound is 0 when the size computation would overflow, so a guess replaces it. The encoder
  // then takes out_size as the capacity and overwrites it with the length written.
  if (out_size == 0) out_size = in.size() + 1024;
  Bytes out(out_size);
  if (!BrotliEncoderCompress(8, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &out_size, out.data())) return in;
  out.resize(out_size);
  return out;
}

// The views point into `text`, which must outlive them. "n1.a1" gives two parts and an empty text
// gives one empty part, never none.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

namespace rules = corvel::rules;

// The sections of `all` whose version differs from the matching part of the
// request's base etag text.
rules::CatalogSections sections_for(const rules::CatalogSections& all, const std::array<std::string, 7>& etags,
                                    std::string_view base) {
  const auto parts = split_dots(base);
  // A part the base lacks counts as different: "n1.a1" against the sample etags leaves out nodes
  // and apps and sends the other five. Position alone ties a part to its section, so a version
  // text must not contain a dot.
  auto wanted = [&](std::size_t i) { return i >= parts.size() || parts[i] != etags[i]; };
  rules::CatalogSections out;
  if (all.nodes && wanted(0)) out.nodes = all.nodes;
  if (all.apps && wanted(1)) out.apps = all.apps;
  if (all.dns && wanted(2)) out.dns = all.dns;
  if (all.geoip && wanted(3)) out.geoip = all.geoip;
  if (all.bypass && wanted(4)) out.bypass = all.bypass;
  if (all.direct && wanted(5)) out.direct = all.direct;
  if (all.proxy && wanted(6)) out.proxy = all.proxy;
  return out;
}

// The etag text of the whole catalogue: absent sections count as sixteen zeros.
std::string catalogue_etag(const rules::CatalogSections& all, const std::array<std::string, 7>& etags) {
  rules::Catalog c;
  c.sections = all;
  for (std::size_t i = 0; i < etags.size(); ++i) c.etags[i] = rules::Text(etags[i]);
  return rules::catalog_etag_text(c);
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Both names are lowered, so case does not matter, and the first of several equal headers
    // wins.
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

// Members are destroyed in reverse order, so both servers go before the TLS context and the
// runtime they were given. `mu` guards what the setters change and what `handle` records; `params`
// is set before the servers start and is read without it.
struct ServiceStandin::Impl {
  corvel::lifecycle::EngineParams params;
  tavo::async::Runtime runtime{"standin", 1};
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tavo::h2::Server> server;
  std::unique_ptr<tavo::h2::Server> plain;
  mutable std::mutex mu;
  // Sectioned catalogue, or (raw) bytes served whole.
  rules::CatalogSections sections = sample_catalog();
  std::array<std::string, 7> section_etags = sample_etags();
  // While this is set it takes precedence over `sections`, and `raw_etag` is read only then.
  std::optional<Bytes> raw;
  std::string raw_etag;
  std::deque<ScriptedReply> scripted;
  int report_status = 200;
  ExtraHandler extra;
  std::vector<RecordedRequest> seen;

  // Works in two phases: everything the reply needs is copied under the lock, then the reply is
  // built without it. The second phase can suspend on a timer, and a mutex held across that would
  // block the setters and other requests.
  asio::awaitable<tavo::h2::ServerResponse> handle(tavo::h2::ServerRequest req) {
    RecordedRequest rec{req.method, req.authority, req.path, req.headers, req.body};
    std::optional<ScriptedReply> script;
    Bytes cat;
    std::string cat_etag;
    bool unchanged = false;
    int report = 200;
    {
      std::lock_guard lock(mu);
      seen.push_back(rec);
      // Only route requests use up the script. The entry is taken on arrival, so a long delay in
      // one reply does not change which request gets the next.
      if (req.path == params.route_path && !scripted.empty()) {
        script = scripted.front();
        scripted.pop_front();
      }
      const std::string base = rec.header("if-none-match").value_or("");
      if (raw) {
        cat = *raw;
        cat_etag = raw_etag;
        unchanged = base == raw_etag;
      } else {
        // The request's choices are applied to copies, so one engine's selection does not leak
        // into the answers to later requests.
        auto answered = sections;
        auto etags = section_etags;
        if (req.path == params.route_path) answer_choices(answered, etags, req.body);
        // The body holds only the changed sections, but the etag names the whole catalogue. With
        // nodes at "n2", a base of "n1.a1.d1.g1.b1.di1.p1" and unchanged choices, the body carries
        // nodes alone and the etag is "n2.a1.d1.g1.b1.di1.p1".
        cat = rules::encode_catalog_sections(sections_for(answered, etags, base), rules::Layout::Map);
        cat_etag = catalogue_etag(answered, etags);
      }
      report = report_status;
    }
    tavo::h2::ServerResponse resp;
    if (req.path != params.route_path && req.path != params.traffic_path && req.path != params.health_path) {
      ExtraHandler handler;
      {
        // The handler is copied and then called without the lock, because it may call back into
        // methods that take this non-recursive mutex.
        std::lock_guard lock(mu);
        handler = extra;
      }
      // Without a handler, or when it returns nothing, the request falls through to the plain
      // status 200 below.
      if (handler) {
        if (auto answer = handler(req.path, req.body)) {
          resp.status = answer->first;
          resp.body = std::move(answer->second);
          co_return resp;
        }
      }
    }
    if (req.path != params.route_path) {
      resp.status = (req.path == params.traffic_path || req.path == params.health_path) ? report : 200;
      co_return resp;
    }
    ScriptedReply r = script.value_or(ScriptedReply{});
    // The wait comes before the action is looked at, so resets and dropped connections can be
    // delayed too. It suspends the coroutine rather than blocking a thread.
    if (r.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, r.delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (r.action == ScriptedReply::Action::reset_stream) {
      resp.action = tavo::h2::ServerResponse::Action::reset_stream;
      co_return resp;
    }
    if (r.action == ScriptedReply::Action::drop_connection) {
      resp.action = tavo::h2::ServerResponse::Action::drop_connection;
      co_return resp;
    }
    resp.status = r.status;
    const std::string etag_out = r.etag ? *r.etag : cat_etag;
    // An unscripted reply always names the computed etag. A scripted one sends only an etag it
    // sets itself, even when its body is the catalogue.
    if (!script || r.etag) resp.headers.emplace_back("x-etag", etag_out);
    if (r.protocol) resp.headers.emplace_back("x-corvel-protocol-version", *r.protocol);
    Bytes body;
    // A scripted body wins over the catalogue. `unchanged` can be true only for raw bytes; with
    // sections, a full match has already left the encoded set empty.
    if (r.body) {
      body = *r.body;
    } else if (unchanged) {
      body = rules::encode_catalog_sections({}, rules::Layout::Map);
    } else {
      body = cat;
    }
    // The value must be exactly "br": a list such as "gzip, br" does not match, and the body then
    // goes out uncompressed.
    const bool wants_br = rec.header("accept-encoding") == std::optional<std::string>("br");
    // A scripted encoding is only a label. The body is sent as it stands, so a test can announce
    // an encoding the bytes do not have.
    if (r.content_encoding) {
      resp.headers.emplace_back("content-encoding", *r.content_encoding);
    } else if (r.brotli && wants_br) {
      body = brotli(body);
      resp.headers.emplace_back("content-encoding", "br");
    }
    resp.body = std::move(body);
    co_return resp;
  }
};

// Throws when `bind` is not a literal IP address. The parameters and the TLS context must be in
// place before the servers are built, since their handlers use the parameters without locking.
ServiceStandin::ServiceStandin(corvel::lifecycle::EngineParams params, const std::string& bind)
    : impl_(std::make_unique<Impl>()) {
  const auto address = asio::ip::make_address(bind);
  pki_ = tavo::trust::testing::make_loopback_pki(true);
  impl_->params = std::move(params);
  impl_->tls = std::make_unique<asio::ssl::context>(
      tavo::h2::make_server_context(pki_.server.cert_pem, pki_.server.key_pem, {"h2"}));
  // The handlers keep this bare pointer. It stays valid because Impl lives on the heap and is
  // released only after the destructor has stopped the servers.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<tavo::h2::Server>(
      impl_->runtime.executor(), [impl](tavo::h2::ServerRequest r) { return impl->handle(std::move(r)); },
      impl_->tls.get(), address);
  impl_->plain = std::make_unique<tavo::h2::Server>(
      impl_->runtime.executor(), [impl](tavo::h2::ServerRequest r) { return impl->handle(std::move(r)); }, nullptr,
      address);
}

// The servers stop first, while the runtime whose executor they use is still running.
ServiceStandin::~ServiceStandin() {
  impl_->server->stop();
  impl_->plain->stop();
  impl_->runtime.stop();
}

std::uint16_t ServiceStandin::port() const { return impl_->server->port(); }
std::uint16_t ServiceStandin::plain_port() const { return impl_->plain->port(); }

void ServiceStandin::set_catalog(rules::CatalogSections sections, std::array<std::string, 7> etags) {
  std::lock_guard lock(impl_->mu);
  impl_->sections = std::move(sections);
  impl_->section_etags = std::move(etags);
  // Dropping the raw bytes is what switches replies back to sections.
  impl_->raw.reset();
}

void ServiceStandin::set_catalog(Bytes body, std::string etag) {
  std::lock_guard lock(impl_->mu);
  impl_->raw = std::move(body);
  impl_->raw_etag = std::move(etag);
}

void ServiceStandin::push_route_reply(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted.push_back(std::move(reply));
}

void ServiceStandin::set_report_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->report_status = status;
}

void ServiceStandin::set_extra_handler(ExtraHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->extra = std::move(handler);
}

// Returns a copy, so the caller can read it while new requests are still being recorded.
std::vector<RecordedRequest> ServiceStandin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<RecordedRequest> ServiceStandin::requests_to(const std::string& path) const {
  auto all = requests();
  std::erase_if(all, [&](const RecordedRequest& r) { return r.path != path; });
  return all;
}

// Counts the TLS server only; connections to the cleartext port are not included.
std::size_t ServiceStandin::connections() const { return impl_->server->accepted(); }

rules::CatalogSections ServiceStandin::sample_catalog(std::vector<std::string> nodes) {
  // One lane option per region, in the order the regions first appear.
  std::vector<rules::LaneOption> options;
  rules::CatalogNodes n;
  for (auto node : nodes) {
    std::string region = "US";
    if (const auto slash = node.find('/'); slash != std::string::npos && slash < node.find('@')) {
      region = node.substr(0, slash);
      node.erase(0, slash + 1);
    }
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const rules::LaneOption& o) { return o.key.str() == region; });
    // Inserting may move the vector's storage, so the iterator is taken again from the result.
    if (option == options.end()) option = options.insert(options.end(), rules::LaneOption{rules::Text(region), {}, {}});
    option->nodes.emplace_back(node);
    // "us1@1.1.1.1:443": the groups name that node by its serial "us1".
    const auto at = node.find('@');
    const auto colon = node.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at) continue;
    std::error_code ec;
    const auto ip = asio::ip::make_address_v4(node.substr(at + 1, colon - at - 1), ec);
    if (ec) continue;
    n.serial.push_back(rules::SerialEntry{
        rules::Text(node.substr(0, at)),
        rules::SocketAddr::v4(ip.to_bytes(), static_cast<std::uint16_t>(std::stoi(node.substr(colon + 1))))});
  }
  rules::CatalogSections s;
  n.uuid = {kSampleSession, 1};
  n.global_usable = true;
  n.across_usable = true;
  // With no nodes the lanes still hold a "US" option, only an empty one.
  if (options.empty()) options.push_back(rules::LaneOption{rules::Text("US"), {}, {}});
  // The copy must come before the move on the next line, which empties `options`.
  n.global = options;
  n.across = std::move(options);
  s.nodes = std::move(n);
  rules::CatalogApps a;
  a.apps_key = {{rules::Text("app"), rules::Text("US")}};
  s.apps = std::move(a);
  s.dns = rules::CatalogDns{rules::Text("8.8.8.8"), rules::DirectMode::Local};
  s.geoip = rules::Text("geoip");
  s.bypass = rules::Text("bypass");
  s.direct = rules::Text("direct");
  s.proxy = rules::Text("tset.\n");  // names under "test" take the across lane
  return s;
}

rules::CatalogSections ServiceStandin::sample_catalog(std::vector<std::string> nodes,
                                                     const std::vector<VlessNode>& vless) {
  auto s = sample_catalog(std::move(nodes));
  for (const auto& v : vless) {
    const auto address = rules::SocketAddr::parse(v.address);
    // An address that does not parse drops the whole entry, its yamux listing included.
    if (!address) continue;
    rules::VlessEndpoint e;
    e.address = *address;
    e.instance.key = rules::Text(v.key);
    for (const auto& name : v.server_names) e.instance.domain.emplace_back(name);
    e.instance.short_id = v.short_id;
    // `s.nodes` can be dereferenced because the overload called above always fills it.
    s.nodes->vless.push_back(std::move(e));
    if (v.yamux) s.nodes->yamux.push_back(*address);
  }
  return s;
}

void ServiceStandin::set_nodes(std::vector<std::string> nodes, const std::vector<VlessNode>& vless,
                               std::string_view version) {
  auto etags = sample_etags();
  // Only the first part changes, so an engine holding the sample versions fetches just the nodes
  // again. Version "1" equals the sample's own "n1", and such an engine would not be sent the new
  // nodes.
  etags[0] = "n" + std::string(version);
  set_catalog(sample_catalog(std::move(nodes), vless), etags);
}

std::array<std::string, 7> ServiceStandin::sample_etags(std::string_view suffix) {
  std::array<std::string, 7> out = {"n", "a", "d", "g", "b", "di", "p"};
  for (auto& e : out) e += suffix;
  return out;
}

std::string ServiceStandin::etag_text(const std::array<std::string, 7>& etags) {
  std::string out;
  for (const auto& e : etags) out += (out.empty() ? "" : ".") + e;
  return out;
}

Bytes ServiceStandin::sample_selection() {
  tavo::msgpack::Writer w;
  // The four elements are three texts and the map, which counts as one. The map must stay last,
  // where answer_choices looks for it, and its pair equals the sample's `apps_key`, so "a1" gets
  // no suffix.
  w.array_header(4);
  w.str("");
  w.str("");
  w.str("US");
  w.map_header(1);
  w.str("app");
  w.str("US");
  return w.take();
}

Bytes ServiceStandin::split_selection() {
  tavo::msgpack::Writer w;
  w.array_header(4);
  w.str("DIRECT");
  w.str("US");
  w.str("");
  w.map_header(1);
  w.str("app");
  w.str("US");
  return w.take();
}

void ServiceStandin::answer_choices(rules::CatalogSections& sections, std::array<std::string, 7>& etags,
                                    std::span<const std::uint8_t> selection) {
  if (!sections.apps) return;
  auto items = rules::decode_selection_items(rules::ByteView(selection.data(), selection.size()));
  if (!items.value || items.value->empty()) return;
  // Choices are read only from a last element that is a map; any other selection leaves sections
  // and etags as they are.
  const auto* choices = std::get_if<rules::SelectionMap>(&items.value->back());
  if (choices == nullptr) return;
  std::vector<rules::TextPair> key(choices->begin(), choices->end());
  if (key == sections.apps->apps_key) return;
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a over the choices, each text ended by a zero byte
  for (const auto& [name, word] : key) {
    for (const auto& text : {name.str(), word.str()}) {
      for (unsigned char c : text) digest = (digest ^ c) * 1099511628211ull;
      // Multiplying alone equals hashing a zero byte, as XOR with 0 changes nothing. The
      // terminator keeps "ab","c" apart from "a","bc".
      digest = digest * 1099511628211ull;
    }
  }
  sections.apps->apps_key = std::move(key);
  // Sixteen hex digits and the terminating zero. An empty map hashes nothing and gives the start
  // value, so "a1" becomes "a1~cbf29ce484222325".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  // The suffix is appended, so a new base version still shows. Equal choices give equal text, and
  // a repeated request that names it does not get the section again.
  etags[1] += std::string("~") + hex;
}

std::pair<Bytes, std::string> ServiceStandin::sample_answer(std::span<const std::uint8_t> selection,
                                                           std::vector<std::string> nodes) {
  auto sections = nodes.empty() ? sample_catalog() : sample_catalog(std::move(nodes));
  auto etags = sample_etags();
  // The same step as for a live request, so bytes and etag agree with what the server would send
  // for this selection.
  answer_choices(sections, etags, selection);
  return {rules::encode_catalog_sections(sections, rules::Layout::Map), etag_text(etags)};
}

std::string ServiceStandin::authorization_for(std::uint64_t session) {
  // Three parts joined by dots, of which the middle one carries the claim: the JSON {"did":99} for
  // session 99, in URL-safe base64.
  return "Bearer h." + tavo::encoding::base64_encode("{\"did\":" + std::to_string(session) + "}", tavo::encoding::Base64Alphabet::UrlSafe, false) + ".s";
}

Bytes ServiceStandin::seed_file(const rules::CatalogSections& sections, const std::array<std::string, 7>& etags) {
  rules::Seed seed;
  seed.v = 1;
  seed.etag = rules::Text(etag_text(etags));
  // Encoded twice: the sections become a byte string first, and the seed record then wraps that
  // string together with its etag.
  const auto body = rules::encode_catalog_sections(sections, rules::Layout::Map);
  seed.body.assign(body.begin(), body.end());
  return rules::encode_seed(seed, rules::Layout::Map);
}

}  // namespace tavo::testing

// ---- C entry points ----

struct TavoStandin {
  std::unique_ptr<tavo::testing::ServiceStandin> s;
  // Owns the text that tavo_standin_last_reason returns; mutable because that function takes a
  // const handle.
  mutable std::string last_reason;
};

namespace tavo::testing {
// The handle must not be null and must come from a successful start.
ServiceStandin& standin_of(TavoStandin* handle) { return *handle->s; }
}  // namespace tavo::testing

extern "C" {

TavoStandin* tavo_standin_start(void) {
  try {
    auto* t = new TavoStandin();
    t->s = std::make_unique<tavo::testing::ServiceStandin>(*corvel::lifecycle::engine_params());
    // Exceptions must not cross into C callers, so a failed start is reported as null.
    return t;
  } catch (...) {
    return nullptr;
  }
}

uint16_t tavo_standin_port(const TavoStandin* s) { return s ? s->s->port() : 0; }

size_t tavo_standin_route_requests(const TavoStandin* s) {
  if (!s) return 0;
  return s->s->requests_to(corvel::lifecycle::engine_params()->route_path).size();
}

// The pointer stays valid until the next call on the same handle or its stop, so callers that keep
// the text must copy it.
const char* tavo_standin_last_reason(const TavoStandin* s) {
  if (!s) return "";
  auto reqs = s->s->requests_to(corvel::lifecycle::engine_params()->route_path);
  s->last_reason = reqs.empty() ? "" : reqs.back().header("x-route-reason").value_or("");
  return s->last_reason.c_str();
}

// The reply joins the end of the script queue: two calls affect the next two route requests, and
// replies pushed earlier go first.
void tavo_standin_fail_next_route(TavoStandin* s, int status) {
  if (!s) return;
  tavo::testing::ScriptedReply r;
  r.status = status;
  r.etag.reset();
  s->s->push_route_reply(r);
}

void tavo_standin_set_nodes(TavoStandin* s, const char* const* nodes, size_t count, const char* version) {
  // A null list is accepted only with count 0, which serves "US" without nodes. A null entry
  // becomes an empty name.
  if (!s || (count > 0 && !nodes) || !version) return;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.emplace_back(nodes[i] ? nodes[i] : "");
  auto etags = tavo::testing::ServiceStandin::sample_etags();
  etags[0] = std::string("n") + version;
  s->s->set_catalog(tavo::testing::ServiceStandin::sample_catalog(std::move(names)), etags);
}

void tavo_standin_stop(TavoStandin* s) { delete s; }

size_t tavo_standin_selection(uint8_t* out, size_t cap) {
  const auto bytes = tavo::testing::ServiceStandin::sample_selection();
  // Nothing is written when the buffer is null or too small; a partial payload is never left
  // behind.
  if (!out || bytes.size() > cap) return 0;
  std::copy(bytes.begin(), bytes.end(), out);
  return bytes.size();
}

size_t tavo_standin_split_selection(uint8_t* out, size_t cap) {
  const auto bytes = tavo::testing::ServiceStandin::split_selection();
  if (!out || bytes.size() > cap) return 0;
  std::copy(bytes.begin(), bytes.end(), out);
  return bytes.size();
}

const char* tavo_standin_authorization(void) {
  // Built once on first use and kept until the process ends, so the caller must not free it.
  static const std::string value = tavo::testing::ServiceStandin::authorization_for();
  return value.c_str();
}

size_t tavo_standin_api_route(const TavoStandin* s, uint8_t* out, size_t cap) {
  if (!s) return 0;
  corvel::lifecycle::NoDnsEndpoint ep;
  ep.ip = *corvel::lifecycle::IpAddr::parse("127.0.0.1");
  // The endpoint names the TLS port, not the cleartext one.
  ep.port = s->s->port();
  ep.domain = "localhost";
  auto bytes = corvel::lifecycle::encode_api_route({ep});
  if (bytes.size() > cap) return 0;
  std::copy(bytes.begin(), bytes.end(), out);
  return bytes.size();
}

}  // extern "C"
