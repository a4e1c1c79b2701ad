#include "testing/service/standin.hpp"

#include <algorithm>
#include <cctype>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <brotli/encode.h>

#include "engine/lifecycle/payload.hpp"
#include "engine/lifecycle/wire.hpp"
#include "lib/async/runtime.hpp"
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
  if (out_size == 0) out_size = in.size() + 1024;
  Bytes out(out_size);
  if (!BrotliEncoderCompress(8, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &out_size, out.data())) return in;
  out.resize(out_size);
  return out;
}
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

struct ServiceStandin::Impl {
  corvel::core::EngineParams params;
  tavo::async::Runtime runtime{"standin", 1};
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<tavo::h2::Server> server;
  std::unique_ptr<tavo::h2::Server> plain;
  mutable std::mutex mu;
  Bytes catalog;
  std::string etag = "etag-1";
  std::deque<ScriptedReply> scripted;
  int report_status = 200;
  std::vector<RecordedRequest> seen;

  asio::awaitable<tavo::h2::ServerResponse> handle(tavo::h2::ServerRequest req) {
    RecordedRequest rec{req.method, req.authority, req.path, req.headers, req.body};
    std::optional<ScriptedReply> script;
    Bytes cat;
    std::string cat_etag;
    int report = 200;
    {
      std::lock_guard lock(mu);
      seen.push_back(rec);
      if (req.path == params.route_path && !scripted.empty()) {
        script = scripted.front();
        scripted.pop_front();
      }
      cat = catalog;
      cat_etag = etag;
      report = report_status;
    }
    tavo::h2::ServerResponse resp;
    if (req.path != params.route_path) {
      resp.status = (req.path == params.traffic_path || req.path == params.health_path) ? report : 200;
      co_return resp;
    }
    ScriptedReply r = script.value_or(ScriptedReply{});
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
    if (!script || r.etag) resp.headers.emplace_back("x-etag", etag_out);
    if (r.protocol) resp.headers.emplace_back("x-corvel-protocol-version", *r.protocol);
    Bytes body;
    if (r.body) {
      body = *r.body;
    } else if (rec.header("if-none-match") == std::optional<std::string>(cat_etag)) {
      body = {0x80};  // unchanged: no sections
    } else {
      body = cat;
    }
    const bool wants_br = rec.header("accept-encoding") == std::optional<std::string>("br");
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

ServiceStandin::ServiceStandin(corvel::core::EngineParams params) : impl_(std::make_unique<Impl>()) {
  pki_ = tavo::trust::testing::make_loopback_pki(true);
  impl_->params = std::move(params);
  impl_->catalog = demo_catalog({"n1", "n2"}, {"x1"}, "pdns-a\npdns-b");
  impl_->tls = std::make_unique<asio::ssl::context>(
      tavo::h2::make_server_context(pki_.server.cert_pem, pki_.server.key_pem, {"h2"}));
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<tavo::h2::Server>(
      impl_->runtime.executor(), [impl](tavo::h2::ServerRequest r) { return impl->handle(std::move(r)); },
      impl_->tls.get());
  impl_->plain = std::make_unique<tavo::h2::Server>(
      impl_->runtime.executor(), [impl](tavo::h2::ServerRequest r) { return impl->handle(std::move(r)); }, nullptr);
}

ServiceStandin::~ServiceStandin() {
  impl_->server->stop();
  impl_->plain->stop();
  impl_->runtime.stop();
}

std::uint16_t ServiceStandin::port() const { return impl_->server->port(); }
std::uint16_t ServiceStandin::plain_port() const { return impl_->plain->port(); }

void ServiceStandin::set_catalog(Bytes catalog, std::string etag) {
  std::lock_guard lock(impl_->mu);
  impl_->catalog = std::move(catalog);
  impl_->etag = std::move(etag);
}

void ServiceStandin::push_route_reply(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted.push_back(std::move(reply));
}

void ServiceStandin::set_report_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->report_status = status;
}

std::vector<RecordedRequest> ServiceStandin::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<RecordedRequest> ServiceStandin::requests_to(const std::string& path) const {
  auto all = requests();
  std::erase_if(all, [&](const RecordedRequest& r) { return r.path != path; });
  return all;
}

std::size_t ServiceStandin::connections() const { return impl_->server->accepted(); }

Bytes ServiceStandin::demo_catalog(const std::vector<std::string>& local, const std::vector<std::string>& across,
                                   const std::string& pdns) {
  corvel::wire::Writer w;
  w.map(2);
  w.str("v");
  w.uint(5);
  w.str("sections");
  w.map(3);
  w.str("nodes");
  w.map(2);
  w.str("local");
  w.array(static_cast<std::uint32_t>(local.size()));
  for (const auto& n : local) w.str(n);
  w.str("across");
  w.array(static_cast<std::uint32_t>(across.size()));
  for (const auto& n : across) w.str(n);
  w.str("apps");
  w.map(0);
  w.str("dns");
  w.map(1);
  w.str("pdns");
  w.str(pdns);
  return w.take();
}

}  // namespace tavo::testing

// ---- C entry points ----

struct TavoStandin {
  std::unique_ptr<tavo::testing::ServiceStandin> s;
  mutable std::string last_reason;
};

extern "C" {

TavoStandin* tavo_standin_start(void) {
  try {
    auto* t = new TavoStandin();
    t->s = std::make_unique<tavo::testing::ServiceStandin>(*corvel::core::engine_params());
    return t;
  } catch (...) {
    return nullptr;
  }
}

uint16_t tavo_standin_port(const TavoStandin* s) { return s ? s->s->port() : 0; }

size_t tavo_standin_route_requests(const TavoStandin* s) {
  if (!s) return 0;
  return s->s->requests_to(corvel::core::engine_params()->route_path).size();
}

const char* tavo_standin_last_reason(const TavoStandin* s) {
  if (!s) return "";
  auto reqs = s->s->requests_to(corvel::core::engine_params()->route_path);
  s->last_reason = reqs.empty() ? "" : reqs.back().header("x-route-reason").value_or("");
  return s->last_reason.c_str();
}

void tavo_standin_fail_next_route(TavoStandin* s, int status) {
  if (!s) return;
  tavo::testing::ScriptedReply r;
  r.status = status;
  r.etag.reset();
  s->s->push_route_reply(r);
}

void tavo_standin_stop(TavoStandin* s) { delete s; }

size_t tavo_standin_api_route(const TavoStandin* s, uint8_t* out, size_t cap) {
  if (!s) return 0;
  corvel::core::NoDnsEndpoint ep;
  ep.ip = *corvel::core::IpAddr::parse("127.0.0.1");
  ep.port = s->s->port();
  ep.domain = "localhost";
  auto bytes = corvel::core::encode_api_route({ep});
  if (bytes.size() > cap) return 0;
  std::copy(bytes.begin(), bytes.end(), out);
  return bytes.size();
}

}  // extern "C"
