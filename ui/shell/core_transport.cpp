/*
 * Carries API requests to a dynamically loaded core through its C function table and brings the
 * replies back as C++ values. start must succeed before submit accepts anything; submit lays a
 * request out in C records and files its completion under the id the core returns. Replies enter
 * through a static callback, are copied out of the core's record and posted to the UI loop, where
 * the completion is looked up, removed and run. Posted closures hold the pending map weakly, so a
 * reply that outlives the transport is dropped.
 */
#include "ui/shell/core_transport.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "ui/shell/logger.hpp"

namespace tavo::ui {

namespace {
// The result only borrows the string's bytes, so the string must outlive every use of it.
TavoText text(const std::string& s) {
  if (s.empty()) return {nullptr, 0};
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string str(const TavoText& t) {
  if (!t.ptr || !t.len) return {};
  return std::string(reinterpret_cast<const char*>(t.ptr), t.len);
}
// Strings go out without JSON quotes, other values as their JSON text: true gives true and 5 gives
// 5.
std::string valueText(const OrderedJson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }
}  // namespace

const TavoOpTable* loadCoreLibrary(std::string* error) {
  const char* path = std::getenv("TAVO_FFI_LIBRARY");
  // An empty TAVO_FFI_LIBRARY counts as unset. RTLD_NOW makes an unresolvable symbol fail here,
  // not at a later call.
  void* lib = ::dlopen(path && *path ? path : "libtavo_ffi.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    if (error) *error = ::dlerror();
    return nullptr;
  }
  auto zq = reinterpret_cast<TavoZqFn>(::dlsym(lib, "zq"));
  if (!zq) {
    if (error) *error = "the core library lacks zq";
    return nullptr;
  }
  return zq();  // the library stays loaded for the life of the process
}

OrderedJson decodeExchangeFields(const std::uint8_t* data, std::size_t len) {
  if (!data || !len) return OrderedJson::object();
  try {
    auto j = OrderedJson::from_msgpack(data, data + len);
    if (j.is_object()) return j;
  } catch (const std::exception& e) {
    // A map with other than text keys ends here too.
    logError("[HttpClient] Failed to decode exchange fields: ", e.what());
  }
  return OrderedJson::object();
}

std::uint32_t toTimeoutMillis(const std::optional<Millis>& d) {
  if (!d) return 0xFFFFFFFFu;
  const auto ms = d->count();
  if (ms < 0) return 0;
  // The top value is taken by "absent", so 4294967295 ms is capped to 4294967294 and stays a real
  // timeout.
  if (ms >= 0xFFFFFFFFLL) return 0xFFFFFFFEu;
  return static_cast<std::uint32_t>(ms);
}

CoreHttpTransport::CoreHttpTransport(const TavoOpTable* table, Post post)
    : table_(table), post_(std::move(post)) {}

CoreHttpTransport::~CoreHttpTransport() {
  // After the detach no core thread calls onReply with this object any more.
  if (client_ && table_ && table_->transport_detach) table_->transport_detach(client_);
}

// Once started, a further call returns true without attaching again, and its host list is not
// sent.
bool CoreHttpTransport::start(const std::vector<std::string>& apiHosts) {
  if (!table_ || !table_->tavo_attach || !table_->transport_init) return false;
  if (client_) return true;
  AttachRecord a{};
  a.callback = &CoreHttpTransport::onReply;
  a.callback_context = this;
  const std::uint64_t id = table_->tavo_attach(&a);
  if (!id) {
    logError("[TavoTransport] tavo_attach failed");
    return false;
  }
  std::vector<TavoText> hosts;
  for (const auto& h : apiHosts) hosts.push_back(text(h));
  TransportConfigRecord cfg{};
  cfg.hosts = hosts.empty() ? nullptr : hosts.data();
  cfg.host_count = hosts.size();
  if (!table_->transport_init(id, &cfg)) {
    logError("[TavoTransport] transport_init failed");
    // The attach had succeeded, so it is undone here; client_ is still 0 and start may be tried
    // again.
    if (table_->transport_detach) table_->transport_detach(id);
    return false;
  }
  client_ = id;
  return true;
}

// A false return means done was not kept and will not be called: no client, no http_request entry,
// or id 0 from the core.
bool CoreHttpTransport::submit(unsigned kind, const ApiRequest& r, std::function<void(HttpExchange)> done) {
  if (!client_ || !table_->http_request) return false;
  std::vector<std::string> keep;  // texts the pair records point at
  // This reserve is required, because the pair records point into these strings and a reallocation
  // would move them. Two strings per header and per parameter is the upper limit: three headers
  // and two parameters reserve ten.
  keep.reserve(2 * (r.headers.size() + r.queryParams.size()));
  std::vector<StringPairRecord> headers, query;
  for (const auto& [k, v] : r.headers) {
    keep.push_back(k);
    const std::string& kk = keep.back();
    keep.push_back(v);
    headers.push_back({text(kk), text(keep.back())});
  }
  if (r.queryParams.is_object())
    for (auto it = r.queryParams.begin(); it != r.queryParams.end(); ++it) {
      if (it.value().is_null()) continue;
      keep.push_back(it.key());
      const std::string& kk = keep.back();
      keep.push_back(valueText(it.value()));
      query.push_back({text(kk), text(keep.back())});
    }
  std::vector<std::uint8_t> body = r.rawBody;
  // Raw bytes win over the structured body, and an empty JSON object sends no body.
  if (body.empty() && r.body.is_object() && !r.body.empty()) body = OrderedJson::to_msgpack(r.body);
  std::string method = r.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A named local, because the record keeps only a view and a temporary would be gone before
  // http_request reads it.
  const std::string host = r.host.value_or("");

  HttpRequestRecord rec{};
  rec.client_kind = kind;
  rec.method = method == "POST" ? 1 : 0;
  rec.name = text(r.name);
  rec.path = text(r.path);
  rec.host = text(host);
  // A port outside 1 to 65535 becomes 0; a bare cast would turn 70000 into 4464.
  rec.port = r.port && *r.port > 0 && *r.port < 65536 ? static_cast<std::uint16_t>(*r.port) : 0;
  rec.header_pairs = {headers.empty() ? nullptr : headers.data(), headers.size()};
  rec.query_pairs = {query.empty() ? nullptr : query.data(), query.size()};
  rec.body = {body.empty() ? nullptr : body.data(), body.size()};
  rec.connect_timeout_ms = toTimeoutMillis(r.connectTimeout);
  rec.retries = r.attemptLimit ? *r.attemptLimit : -1;
  rec.retry_interval_ms = toTimeoutMillis(r.retryInterval);
  rec.request_timeout_ms = toTimeoutMillis(r.requestTimeout);
  rec.raw = r.rawResponse;
  rec.download_fallback = r.fileCacheFetch;
  rec.idempotent = r.idempotent;
  rec.passive = r.passive;

  // Asked for on each submit, so a new token or locale reaches the next request. info must live
  // until http_request returns, as h points into it.
  const ClientInfo info = info_ ? info_() : ClientInfo{};
  SessionHeadersRecord h{};
  h.platform = text(info.platform);
  h.user_token = text(info.userToken);
  h.user_agent = text(info.userAgent);
  h.device_id = text(info.deviceId);
  for (std::size_t i = 0; i < info.locale.size() && i < 6; ++i) h.locale[i] = text(info.locale[i]);
  h.is_pad = info.isPad;

  const std::uint64_t id = table_->http_request(client_, &rec, &h);
  if (!id) return false;
  lastId_ = static_cast<std::int64_t>(id);
  // The reply may reach the core thread before this line runs. deliver only posts to the UI
  // thread, which is also the one that touches pending, so the lookup comes after this insert.
  state_->pending[id] = std::move(done);
  return true;
}

void CoreHttpTransport::clearConnectionPool(unsigned kind) {
  if (table_ && table_->clear_connection_pool) table_->clear_connection_pool(kind);
}

void CoreHttpTransport::onReply(void* context, int32_t kind, void* record) {
  static_cast<CoreHttpTransport*>(context)->deliver(kind, record);
}

// Core thread: the record is read completely and freed before anything acts on it.
void CoreHttpTransport::deliver(std::int32_t kind, void* record) {
  if (!record) return;
  // Other kinds are released unread, each through the table entry that belongs to its kind.
  if (kind != TAVO_KIND_EXCHANGE_REPLY) {
    TavoFreeFn f = nullptr;
    switch (kind) {
      case TAVO_KIND_LOG: f = table_->free_kind1; break;
      case TAVO_KIND_BYTES: f = table_->free_kind2; break;
      case TAVO_KIND_ENDPOINT_LIST: f = table_->free_kind3; break;
      case TAVO_KIND_RESOLVED_ENDPOINT: f = table_->free_kind4; break;
      case TAVO_KIND_PROBE_REPLY: f = table_->free_kind11; break;
      case TAVO_KIND_API_SPEED_TEST: f = table_->free_kind12; break;
      default: break;
    }
    if (f) f(record);
    return;
  }
  const auto* x = static_cast<const ExchangeReplyRecord*>(record);
  HttpExchange ex;
  ex.id = static_cast<std::int64_t>(x->request_id);
  ex.httpStatus = static_cast<int>(x->status);
  ex.hasCode = x->envelope_present != 0;
  ex.code = x->envelope_code;
  ex.message = str(x->envelope_message);
  // With a null pointer both ends are null, so the range is empty whatever len says.
  ex.body.assign(x->body.ptr, x->body.ptr + (x->body.ptr ? x->body.len : 0));
  const auto* pairs = static_cast<const StringPairRecord*>(x->headers.ptr);
  for (std::uint64_t i = 0; pairs && i < x->headers.count; ++i)
    ex.headers[str(pairs[i].name)] = str(pairs[i].value);
  ex.failureKind = static_cast<int>(x->failure_kind);
  ex.failureMessage = str(x->failure_message);
  ex.unauthorized = x->unauthorised != 0;
  ex.timings = str(x->timings);
  ex.apiHost = str(x->api_host);
  // Copied out now because x must not be read once free_kind0 has run.
  const std::uint32_t origin = x->origin;
  std::vector<std::uint8_t> fields(x->envelope_data.ptr,
                                   x->envelope_data.ptr + (x->envelope_data.ptr ? x->envelope_data.len : 0));
  if (table_->free_kind0) table_->free_kind0(record);
  if (origin != 0) return;  // the core's own exchanges are not waited for here
  std::weak_ptr<State> weak = state_;
  post_([weak, ex = std::move(ex), fields = std::move(fields)]() mutable {
    auto st = weak.lock();
    if (!st) return;
    auto it = st->pending.find(static_cast<std::uint64_t>(ex.id));
    if (it == st->pending.end()) return;
    // The entry leaves the map before done runs, so done may submit again, and a second reply with
    // the same id finds nothing.
    auto done = std::move(it->second);
    st->pending.erase(it);
    ex.fields = decodeExchangeFields(fields.data(), fields.size());
    done(std::move(ex));
  });
}

}  // namespace tavo::ui
