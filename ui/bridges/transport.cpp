/*
 * Carries HTTP requests, endpoint selection and probes between the UI and a native core reached
 * through a table of functions. Calls go down as records built in a CallArena and give back an id;
 * replies arrive later as port messages holding a kind and a record address, which are copied,
 * freed and matched by id to the stored callback. attachOnce opens the port and the native client,
 * and ensureTransportInit then sends the configuration and sets ready_, which requests and
 * endpoint changes need, while a probe needs just the attach. Core log lines, resolved endpoints
 * and speed test results share the same port. After shutdown, waiting callbacks are dropped
 * without being called.
 */
#include "ui/bridges/transport.hpp"

#include <cctype>

#include "lib/msgpack/msgpack.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/network_log.hpp"
#include "ui/shell/prefs.hpp"
#include "ui/shell/redaction.hpp"

namespace tavo::ui::bridges {

namespace {
// A string is taken as it is because dump() would put quotes around it: "abc" stays abc, while 5
// gives 5 and true gives true.
std::string valueText(const OrderedJson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The order is shared: persistResolvedEndpoint writes by index into this array, and
// ensureTransportInit reads the same keys back into values[1] to values[3]. Reordering one side
// alone would swap the stored values.
const char* const kResolvedKeys[3] = {"resolved_base_url_for_app", "api_client_wildcard_label",
                                      "resolved_endpoint_for_app"};

BusinessEndpoint readEndpoint(const EndpointEntryRecord& e) {
  BusinessEndpoint b;
  b.type = e.type;
  b.url = readNativeString(e.base_url);
  b.ip = readNativeString(e.ip);
  b.port = e.port;
  b.domain = readNativeString(e.domain);
  b.selected = e.current != 0;
  b.hostText = readNativeString(e.host_text);
  return b;
}

// The request id is copied along with the entries, since dispatchPortMessage uses it to find the
// waiting callback. When listItems gives null, the list reads as empty whatever its count says.
EndpointSelection readEndpointSelection(const EndpointListRecord& r) {
  EndpointSelection s;
  s.requestId = r.request_id;
  s.ok = r.success != 0;
  const auto* items = listItems<EndpointEntryRecord>(r.entries);
  // Entries of a type this build does not know are skipped.
  for (std::uint64_t i = 0; items && i < r.entries.count; ++i)
    if (items[i].type <= 2) s.endpoints.push_back(readEndpoint(items[i]));
  return s;
}

ProbeReport readProbeResult(const ProbeReplyRecord& r) {
  ProbeReport p;
  p.probeId = r.session_id;
  p.status = r.outcome;
  const auto* steps = listItems<ProbeStepRecord>(r.steps);
  for (std::uint64_t i = 0; steps && i < r.steps.count; ++i)
    p.steps.push_back({readNativeString(steps[i].stage), steps[i].elapsed_us});
  p.stage = readNativeString(r.last_stage);
  p.error = readNativeString(r.error);
  return p;
}

// 0 and every number other than 1 and 2 read as https, so an unknown endpoint type is still
// reported under a name.
const char* protocolName(std::uint32_t t) {
  switch (t) {
    case 1: return "vless";
    case 2: return "no_dns";
    default: return "https";
  }
}

// Turns each native entry into a JSON row ready for the analytics report. Optional fields have a
// separate presence flag, and an absent one becomes null, so a latency of 0 ms can be told from no
// latency at all.
ApiSpeedTestBatch readApiSpeedTestReport(const ApiSpeedTestRecord& r) {
  ApiSpeedTestBatch b;
  b.scene = speedTestSceneFromWire(r.trigger);
  b.vpnConnected = r.flag != 0;
  const auto* items = listItems<ApiSpeedTestEntryRecord>(r.entries);
  for (std::uint64_t i = 0; items && i < r.entries.count; ++i) {
    const auto& e = items[i];
    OrderedJson m = OrderedJson::object();
    m["protocol"] = protocolName(e.endpoint_type);
    m["endpoint"] = readNativeString(e.key);
    m["domain"] = e.domain_present ? OrderedJson(readNativeString(e.domain)) : OrderedJson(nullptr);
    m["is_wildcard"] = e.wildcard != 0;
    m["is_fallback"] = e.from_base_list != 0;
    m["reused_connection"] = e.reused != 0;
    m["selected"] = e.selected != 0;
    m["outcome"] = valueName(speedTestOutcomeFromWire(e.result));
    m["latency_ms"] = e.latency_present ? OrderedJson(e.latency_ms) : OrderedJson(nullptr);
    m["elapsed_ms"] = e.elapsed_ms;
    m["http_status"] = e.status_present ? OrderedJson(e.status) : OrderedJson(nullptr);
    m["error"] = e.error_present ? OrderedJson(readNativeString(e.error)) : OrderedJson(nullptr);
    b.items.push_back(std::move(m));
  }
  return b;
}
}  // namespace

// A step named tls that took 1500 microseconds gives tls=1500us.
std::string formatProbeStep(const ProbeStep& s) { return s.name + "=" + std::to_string(s.micros) + "us"; }

constexpr int kExchangeDepthLimit = 64;

// The caller gets an object in every case: empty input, bytes that do not decode and a top-level
// value that is not a map all give {}. A failed service reply can therefore be read like any
// other, with its fields simply absent.
OrderedJson decodeExchangeFields(const std::uint8_t* data, std::size_t len) {
  if (!data || !len) return OrderedJson::object();
  // The decoder below recurses once per nesting level: a reply nested deeper than any
  // service answer is refused before it runs.
  tavo::msgpack::Reader check(std::span<const std::uint8_t>(data, len), kExchangeDepthLimit);
  // skip() walks the value without building it, so a reply that is malformed or too deep is turned
  // away before any JSON is made.
  if (auto st = check.skip(); !st) {
    logError("[HttpClient] Failed to decode exchange fields: ", st.error().message);
    return OrderedJson::object();
  }
  try {
    auto j = OrderedJson::from_msgpack(data, data + len);
    if (j.is_object()) return j;
  } catch (const std::exception& e) {
    // A map with other than text keys ends here too.
    logError("[HttpClient] Failed to decode exchange fields: ", e.what());
  }
  return OrderedJson::object();
}

// Maps a duration onto 32 bits, with 0xFFFFFFFF kept to mean "not set". Negative values become 0,
// 5000 stays 5000, and anything from 0xFFFFFFFF up is cut to 0xFFFFFFFE, so that a very long
// timeout is not mistaken for a missing one.
std::uint32_t toTimeoutMillis(const std::optional<Millis>& d) {
  if (!d) return 0xFFFFFFFFu;
  const auto ms = d->count();
  if (ms < 0) return 0;
  if (ms >= 0xFFFFFFFFLL) return 0xFFFFFFFEu;
  return static_cast<std::uint32_t>(ms);
}

// Adjusts a request's policy by line category; the result holds print first, then persist. With
// the fallback {false, true} from logConfigOf, category 2 gives {false, false} because it is
// stored only if also printed, category 5 gives {true, true}, category 6 gives {false, false}, and
// an unlisted category keeps {false, true}.
LogPolicy coreLinePolicy(std::uint32_t category, const LogPolicy& p) {
  switch (category) {
    case 2:
    case 3: return {p.print, p.print && p.persist};
    case 5:
    case 7: return {true, true};
    case 6: return {p.print, false};
    default: return p;
  }
}

TavoTransport::TavoTransport(const TavoBindings* bindings, Poster poster, SecureStore* secure)
    : bindings_(bindings), poster_(std::move(poster)), secure_(secure) {}

TavoTransport::~TavoTransport() { shutdown(); }

// Creates the native client at most once and returns its id, or 0 if there is none. The attempt is
// marked before anything can fail, so a failed attach is not tried again and later calls return 0.
std::uint64_t TavoTransport::attachOnce() {
  if (attachAttempted_) return client_;
  attachAttempted_ = true;
  if (!bindings_ || shutDown_) return 0;
  // The port has to exist before the attach, because its id goes into the attach record as the
  // place where the core posts its messages.
  port_ = ReceivePort::open("tavo-transport", poster_, [this](const PortMessage& m) { onTransportPortMessage(m); });
  CallArena arena;
  auto* a = arena.make<AttachRecord>();
  a->post = &ReceivePort::post;
  a->port = port_->id();
  const std::uint64_t id = (*bindings_)->tavo_attach(a);
  if (!id) {
    port_->close();
    port_.reset();
    logError("[TavoTransport] tavo_attach failed");
    return 0;
  }
  client_ = id;
  return id;
}

// Sends the hosts and the stored endpoint settings to the core and remembers the outcome. Later
// calls return that first result, even when they pass other hosts.
bool TavoTransport::ensureTransportInit(const std::vector<std::string>& apiHosts) {
  if (initResult_) return *initResult_;
  // Set to false up front so that every early return below leaves a recorded failure; only the end
  // of the method turns it to true.
  initResult_ = false;
  const std::uint64_t client = attachOnce();
  std::string values[4];
  try {
    const char* keys[4] = {"base_url_for_app", kResolvedKeys[0], kResolvedKeys[1], kResolvedKeys[2]};
    for (int i = 0; i < 4; ++i) {
      // Each key has its own try block: one that cannot be read is logged and stays empty, and the
      // remaining keys are still loaded. Without a secure store all four stay empty.
      try {
        if (secure_)
          if (auto v = secure_->read(keys[i])) values[i] = *v;
      } catch (const std::exception& e) {
        logError(std::string("[TavoTransport] Failed to read ") + keys[i] + ": ", e.what());
      }
      if (i == 0 && !values[0].empty())
        logInfo("[TavoTransport] Loaded custom baseUrl from storage: " + redactLogText(values[0]));
    }
  } catch (const std::exception& e) {
    logError("[TavoTransport] Failed to load transport config: ", e.what());
    return false;
  }
  if (!bindings_ || !client) return false;
  CallArena arena;
  auto* hosts = arena.makeArray<TavoText>(apiHosts.size());
  for (std::size_t i = 0; i < apiHosts.size(); ++i) hosts[i] = writeNativeString(arena, apiHosts[i]);
  auto* cfg = arena.make<TransportConfigRecord>();
  cfg->hosts = hosts;
  cfg->host_count = apiHosts.size();
  cfg->custom_base_url = writeNativeString(arena, values[0]);
  cfg->resolved_base_url = writeNativeString(arena, values[1]);
  cfg->wildcard_label = writeNativeString(arena, values[2]);
  cfg->resolved_endpoint = writeNativeString(arena, values[3]);
  if (!(*bindings_)->transport_init(client, cfg)) {
    logError("[TavoTransport] transport_init failed");
    return false;
  }
  // From here on submit, selectEndpoints, switchEndpoint and clearConnectionPool reach the core;
  // until then they refuse or do nothing.
  ready_ = true;
  initResult_ = true;
  return true;
}

// Asks the provider anew on each call, so a changed token or locale takes effect with the next
// request. Without a provider the fields are written from a default ClientInfo. The record belongs
// to the caller's arena and must not be used after that arena is gone.
SessionHeadersRecord* TavoTransport::writeClientInfo(CallArena& arena, unsigned clientKind) {
  const ClientInfo info = info_ ? info_(clientKind) : ClientInfo{};
  auto* h = arena.make<SessionHeadersRecord>();
  h->platform = writeNativeString(arena, info.platform);
  h->user_token = writeNativeString(arena, info.userToken);
  h->user_agent = writeNativeString(arena, info.userAgent);
  h->device_id = writeNativeString(arena, info.deviceId);
  // The record has six locale slots; further entries are left out.
  for (std::size_t i = 0; i < info.locale.size() && i < 6; ++i) h->locale[i] = writeNativeString(arena, info.locale[i]);
  h->is_pad = info.isPad ? 1 : 0;
  return h;
}

// Returns false, without calling done, when the transport is not ready or the core gives no id. On
// true, done is called when the reply with that id is dispatched, unless shutdown comes first.
bool TavoTransport::submit(unsigned kind, const ApiRequest& r, std::function<void(HttpExchange)> done) {
  if (!bindings_ || !ready_ || shutDown_) return false;
  CallArena arena;
  auto* headers = arena.makeArray<StringPairRecord>(r.headers.size());
  std::size_t nh = 0;
  for (const auto& [k, v] : r.headers) headers[nh++] = {writeNativeString(arena, k), writeNativeString(arena, v)};
  // Parameters are gathered here first because null ones are dropped, and the native array has to
  // be made with the final count. {"a":1,"b":null} gives the single pair a=1.
  std::vector<std::pair<std::string, std::string>> q;
  if (r.queryParams.is_object())
    for (auto it = r.queryParams.begin(); it != r.queryParams.end(); ++it)
      if (!it.value().is_null()) q.emplace_back(it.key(), valueText(it.value()));
  auto* query = arena.makeArray<StringPairRecord>(q.size());
  for (std::size_t i = 0; i < q.size(); ++i)
    query[i] = {writeNativeString(arena, q[i].first), writeNativeString(arena, q[i].second)};
  // Raw bytes win over the JSON body. The JSON is packed as MessagePack only if there are no raw
  // bytes and it is an object with at least one key; otherwise the body is empty.
  Bytes body = r.rawBody;
  if (body.empty() && r.body.is_object() && !r.body.empty()) body = OrderedJson::to_msgpack(r.body);
  std::string method = r.method;
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto* rec = arena.make<HttpRequestRecord>();
  rec->client_kind = kind;
  // The method is compared in upper case, so "post" counts as POST. Any other method is sent as 0.
  rec->method = method == "POST" ? 1 : 0;
  rec->name = writeNativeString(arena, r.name);
  rec->path = writeNativeString(arena, r.path);
  rec->host = writeNativeString(arena, r.host.value_or(""));
  // Only 1 to 65535 fits the 16-bit field. A missing port, 0, a negative number or 65536 becomes
  // 0, where a plain cast would turn 65537 into port 1.
  rec->port = r.port && *r.port > 0 && *r.port < 65536 ? static_cast<std::uint16_t>(*r.port) : 0;
  rec->header_pairs = {nh ? headers : nullptr, nh};
  rec->query_pairs = {q.empty() ? nullptr : query, q.size()};
  rec->body = writeNativeBytes(arena, body.data(), body.size());
  rec->connect_timeout_ms = toTimeoutMillis(r.connectTimeout);
  // -1 tells the core that no attempt limit was given, which keeps it apart from an explicit 0.
  rec->retries = r.attemptLimit ? *r.attemptLimit : -1;
  rec->retry_interval_ms = toTimeoutMillis(r.retryInterval);
  rec->request_timeout_ms = toTimeoutMillis(r.requestTimeout);
  rec->raw = r.rawResponse;
  rec->download_fallback = r.fileCacheFetch;
  rec->idempotent = r.idempotent;
  rec->passive = r.passive;
  SessionHeadersRecord* session = writeClientInfo(arena, kind);
  // This must follow writeClientInfo, as it overwrites two of the fields written there. Platform,
  // user agent and locale stay as they were.
  if (kind == downloadClient().kind()) {
    // Plain file downloads (icons) go to hosts of their own: no session goes with them.
    session->user_token = writeNativeString(arena, "");
    session->device_id = writeNativeString(arena, "");
  }
  const std::uint64_t id = (*bindings_)->http_request(client_, rec, session);
  if (!id) return false;
  lastId_ = static_cast<std::int64_t>(id);
  // The id is known only once the core has returned it, so the reply must be handled after this
  // line; completeHttpExchange drops an id it does not find. The maps have no lock, so port
  // messages must be handled on the thread that calls these methods.
  pending_[id] = {std::move(done), LogPolicy{}};
  return true;
}

// Works from a successful submit until the reply is handled. An id that is unknown or already
// finished is ignored.
void TavoTransport::setRequestPolicy(std::int64_t id, const LogPolicy& policy) {
  auto it = pending_.find(static_cast<std::uint64_t>(id));
  if (it != pending_.end()) it->second.policy = policy;
}

// Ids outside pending_, such as those of finished requests, get {false, true}: not printed, but
// kept in the network log.
LogPolicy TavoTransport::logConfigOf(std::uint64_t id) const {
  auto it = pending_.find(id);
  return it == pending_.end() ? LogPolicy{false, true} : it->second.policy;
}

// A valid message is a list of two integers, the kind and the record address. The callbacks run
// inside the dispatch, so the catch also stops an exception thrown by one of them from leaving the
// port handler.
void TavoTransport::onTransportPortMessage(const PortMessage& m) {
  if (!m.isList || m.items.size() != 2) {
    logError("[TavoTransport] Unexpected port message: " + m.text);
    return;
  }
  if (!m.items[0] || !m.items[1] || !bindings_) return;
  try {
    dispatchPortMessage(*m.items[0], *m.items[1]);
  } catch (const std::exception& e) {
    logError("[TavoTransport] port message failed: ", e.what());
  }
}

// The kind decides both the record type the address is cast to and the function that frees it, so
// the two must be changed together. Each lambda returns values of its own, since the record is
// gone once decodeAndFree returns.
void TavoTransport::dispatchPortMessage(std::int64_t kind, std::int64_t address) {
  void* record = reinterpret_cast<void*>(static_cast<std::intptr_t>(address));
  const auto& t = bindings_->table();
  switch (kind) {
    case TAVO_KIND_EXCHANGE_REPLY: {
      std::uint32_t origin = 0;
      Bytes fields;
      auto ex = decodeAndFree(record, t.free_kind0, [&](void* p) {
        const auto* x = static_cast<const ExchangeReplyRecord*>(p);
        HttpExchange e;
        e.id = static_cast<std::int64_t>(x->request_id);
        e.httpStatus = static_cast<int>(x->status);
        e.hasCode = x->envelope_present != 0;
        e.code = x->envelope_code;
        e.message = readNativeString(x->envelope_message);
        e.body = readNativeBytes(x->body);
        const auto* pairs = listItems<StringPairRecord>(x->headers);
        for (std::uint64_t i = 0; pairs && i < x->headers.count; ++i)
          e.headers[readNativeString(pairs[i].name)] = readNativeString(pairs[i].value);
        e.failureKind = static_cast<int>(x->failure_kind);
        e.failureMessage = readNativeString(x->failure_message);
        e.unauthorized = x->unauthorised != 0;
        e.timings = readNativeString(x->timings);
        e.apiHost = readNativeString(x->api_host);
        origin = x->origin;
        // The envelope data is just copied here; completeHttpExchange decodes it after the native
        // record has been released.
        fields = readNativeBytes(x->envelope_data);
        return e;
      });
      if (ex) completeHttpExchange(std::move(*ex), origin, std::move(fields));
      return;
    }
    case TAVO_KIND_LOG: {
      auto line = decodeAndFree(record, t.free_kind1, [](void* p) {
        const auto* l = static_cast<const LogRecord*>(p);
        return std::make_tuple(l->request_id, l->level, l->category, readNativeString(l->text));
      });
      if (line) logCoreLine(std::get<0>(*line), std::get<1>(*line), std::get<2>(*line), std::get<3>(*line));
      return;
    }
    case TAVO_KIND_BYTES: {
      auto bytes = decodeAndFree(record, t.free_kind2,
                                 [](void* p) { return readNativeBytes(static_cast<const BytesRecord*>(p)->bytes); });
      if (bytes) syncEndpointsToNative(std::move(*bytes));
      return;
    }
    case TAVO_KIND_ENDPOINT_LIST: {
      auto sel = decodeAndFree(record, t.free_kind3,
                               [](void* p) { return readEndpointSelection(*static_cast<const EndpointListRecord*>(p)); });
      if (!sel) return;
      auto it = selections_.find(sel->requestId);
      if (it == selections_.end()) return;
      // The callback is taken out of the map before it runs, so it can start another selection
      // without disturbing the iterator, and a second reply with the same id finds nothing. Probes
      // and HTTP requests are handled the same way.
      auto done = std::move(it->second);
      selections_.erase(it);
      if (done) done(std::move(*sel));
      return;
    }
    case TAVO_KIND_RESOLVED_ENDPOINT: {
      auto v = decodeAndFree(record, t.free_kind4, [](void* p) {
        const auto* r = static_cast<const ResolvedEndpointRecord*>(p);
        return std::make_tuple(readOptionalString(r->resolved_base_url), readOptionalString(r->wildcard_label),
                               readOptionalString(r->resolved_endpoint));
      });
      if (v) persistResolvedEndpoint(std::get<0>(*v), std::get<1>(*v), std::get<2>(*v));
      return;
    }
    case TAVO_KIND_PROBE_REPLY: {
      auto rep = decodeAndFree(record, t.free_kind11,
                               [](void* p) { return readProbeResult(*static_cast<const ProbeReplyRecord*>(p)); });
      if (!rep) return;
      auto it = probes_.find(rep->probeId);
      if (it == probes_.end()) return;
      auto done = std::move(it->second);
      probes_.erase(it);
      if (done) done(std::move(*rep));
      return;
    }
    case TAVO_KIND_API_SPEED_TEST: {
      auto b = decodeAndFree(record, t.free_kind12,
                             [](void* p) { return readApiSpeedTestReport(*static_cast<const ApiSpeedTestRecord*>(p)); });
      if (b && hooks_ && !b->items.empty()) hooks_->onApiSpeedTest(*b);
      return;
    }
    default:
      // Other kinds are offered to the VPN handler with the record still undecoded, so reading and
      // releasing it fall to the handler. Returning true means it took the message.
      if (vpnHandler_ && vpnHandler_(kind, record)) return;
      logError("[TavoTransport] Unknown message kind: " + std::to_string(kind));
  }
}

// Origin 0 is a request made through submit and goes to its callback. Origins 1 to 4 are exchanges
// the core made by itself and go to the hooks, if these are installed. Higher numbers are logged
// and dropped.
void TavoTransport::completeHttpExchange(HttpExchange ex, std::uint32_t origin, Bytes fields) {
  ex.fields = decodeExchangeFields(fields.data(), fields.size());
  const auto id = static_cast<std::uint64_t>(ex.id);
  if (origin == 0) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto done = std::move(it->second.done);
    // The log policy goes with the entry, so core lines for this id that arrive later use the
    // fallback of logConfigOf.
    pending_.erase(it);
    if (done) done(std::move(ex));
    return;
  }
  if (origin > 4) {
    logWarn("[HttpClient] Unexpected internal exchange origin: " + std::to_string(origin));
    return;
  }
  if (hooks_) hooks_->onInternalExchange(ex, origin, logConfigOf(id));
}

// The text is redacted before it reaches either output. Levels 0, 1 and 2 map to debug, info and
// warning, and 3 or more is logged as an error.
void TavoTransport::logCoreLine(std::uint64_t requestId, std::uint32_t level, std::uint32_t category,
                                const std::string& raw) {
  const LogPolicy p = coreLinePolicy(category, logConfigOf(requestId));
  const std::string text = redactLogText(raw);
  if (p.print) {
    if (level == 0) logDebug(text);
    else if (level == 1) logInfo(text);
    else if (level == 2) logWarn(text);
    else logError(text);
  }
  if (p.persist) writeNetworkLog(redactLogText(text));
}

// Passes endpoint bytes produced by the core on to the VPN host unchanged. A failed delivery is
// logged and not repeated here.
void TavoTransport::syncEndpointsToNative(Bytes bytes) {
  if (!hooks_) {
    logWarn("[TavoTransport] transportAppHooks 未安装，端点未同步到原生");
    return;
  }
  hooks_->sendRaw(std::move(bytes), [](HostReply r) {
    if (r.status != VpnHostStatus::ok)
      logWarn("[TransportHooks] vpn.baseUrl.set not delivered: " + toText(r.status));
  });
}

// Stores what the core resolved, so that the next start can hand it back through
// ensureTransportInit. An absent value leaves the stored one alone, and a failed write does not
// keep the others from being tried.
void TavoTransport::persistResolvedEndpoint(std::optional<std::string> base, std::optional<std::string> label,
                                            std::optional<std::string> endpoint) {
  const std::optional<std::string>* values[3] = {&base, &label, &endpoint};
  for (int i = 0; i < 3; ++i) {
    if (!*values[i]) continue;
    bool ok = false;
    std::string error = "secure store unavailable";
    try {
      ok = secure_ && secure_->write(kResolvedKeys[i], **values[i]);
      if (!ok && secure_) error = "write refused";
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The log names the key and the reason but not the value.
    if (!ok) logError(std::string("[TavoTransport] Failed to persist ") + kResolvedKeys[i] + ": ", error);
  }
}

// Id 0 means that nothing was started, so done is called at once with a default selection. A
// caller of selectEndpoints or switchEndpoint must therefore expect its callback to run before the
// call returns.
void TavoTransport::awaitSelection(std::uint64_t id, std::function<void(EndpointSelection)> done) {
  if (!id) {
    if (done) done(EndpointSelection{});
    return;
  }
  selections_[id] = std::move(done);
}

void TavoTransport::selectEndpoints(bool force, std::function<void(EndpointSelection)> done) {
  if (!bindings_ || !ready_) return awaitSelection(0, std::move(done));
  CallArena arena;
  const auto id = (*bindings_)->select_endpoint(client_, force ? 1 : 0, writeClientInfo(arena, 0));
  awaitSelection(id, std::move(done));
}

// Types 1 and 2 are addressed by ip, port and domain, type 0 by URL. Any other type is sent as 0
// with no URL written.
void TavoTransport::switchEndpoint(const BusinessEndpoint& e, std::function<void(EndpointSelection)> done) {
  if (!bindings_ || !ready_) return awaitSelection(0, std::move(done));
  CallArena arena;
  auto* r = arena.make<SwitchEndpointRecord>();
  if (e.type == 1 || e.type == 2) {
    r->type = static_cast<std::int32_t>(e.type);
    r->ip = writeNativeString(arena, e.ip);
    r->port = e.port;
    r->domain = writeNativeString(arena, e.domain);
  } else {
    r->type = 0;
    if (e.type == 0) r->base_url = writeNativeString(arena, e.url);
  }
  const auto id = (*bindings_)->switch_endpoint(client_, r, writeClientInfo(arena, 0));
  awaitSelection(id, std::move(done));
}

// Gives its result directly instead of through the port, and needs neither an attach nor ready_. A
// failed parse gives nullopt, while a successful one without usable entries gives an empty list.
std::optional<std::vector<BusinessEndpoint>> TavoTransport::parseEndpoints(std::uint32_t format, const Bytes& bytes) {
  if (!bindings_) return std::nullopt;
  EndpointListRecord* rec = nullptr;
  {
    CallArena arena;
    const TavoText span = writeNativeBytes(arena, bytes.data(), bytes.size());
    rec = (*bindings_)->parse_endpoints(static_cast<std::int32_t>(format), span.ptr, span.len);
  }
  // The core returns the same record type as for an endpoint list message, so the free function is
  // the same one, free_kind3.
  auto sel = decodeAndFree(rec, (*bindings_)->free_kind3,
                           [](void* p) { return readEndpointSelection(*static_cast<const EndpointListRecord*>(p)); });
  if (!sel || !sel->ok) return std::nullopt;
  // Parsed endpoints are candidates, so none is handed out marked as the current one.
  for (auto& e : sel->endpoints) e.selected = false;
  return std::move(sel->endpoints);
}

void TavoTransport::clearConnectionPool(unsigned pool) {
  if (bindings_ && ready_) (*bindings_)->clear_connection_pool(pool);
}

// Needs just the attach, so a probe can run before ensureTransportInit or after it has failed. A
// return of 0 means the probe did not start, and unlike with a selection, done is then not called.
std::uint64_t TavoTransport::startProbe(const ProbeRequest& req, std::function<void(ProbeReport)> done) {
  const std::uint64_t client = attachOnce();
  if (!bindings_ || !client) return 0;
  CallArena arena;
  auto* r = arena.make<ProbeRequestRecord>();
  r->kind = req.kind;
  r->endpoint = writeNativeString(arena, req.target);
  r->token = writeNativeString(arena, req.token);
  r->user_id = writeNativeBytes(arena, req.userId.data(), req.userId.size());
  r->domain = writeNativeString(arena, req.serverName);
  r->public_key = writeNativeString(arena, req.publicKey);
  r->short_id = req.shortId;
  const std::uint64_t id = (*bindings_)->probe_start(client, r);
  if (id) probes_[id] = std::move(done);
  return id;
}

// The callback stays registered: if the core still sends a reply for this probe, done receives it.
void TavoTransport::cancelProbe(std::uint64_t probeId) {
  if (bindings_) (*bindings_)->probe_cancel(probeId);
}

// Reads the text the core holds for a probe without waiting for its reply. This record is released
// with free_bytes_record, although the same type arriving through the port uses free_kind2.
std::optional<std::string> TavoTransport::readReturnedString(std::uint64_t probeId) {
  if (!bindings_) return std::nullopt;
  BytesRecord* rec = (*bindings_)->probe_stage(probeId);
  return decodeAndFree(rec, (*bindings_)->free_bytes_record,
                       [](void* p) { return readNativeString(static_cast<const BytesRecord*>(p)->bytes); });
}

// Can be called repeatedly; the destructor calls it too. The flag comes first so that submit and a
// first attach are refused from then on. The port is closed before the client is detached, and
// client_ is cleared after the detach that needs it.
void TavoTransport::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (port_) port_->close();  // queued records are freed by the handler
  if (client_ && bindings_ && (*bindings_)->transport_detach) (*bindings_)->transport_detach(client_);
  client_ = 0;
  ready_ = false;
  // Waiting callbacks are destroyed without a call, so code that relies on one must handle
  // shutdown by itself.
  pending_.clear();
  selections_.clear();
  probes_.clear();
  port_.reset();
}

// Sends a batch together with the network type it ran on. Interfaces known locally are used at
// once; if they are empty the host is asked, and if that gives no answer the report goes out with
// an empty interface text. If the local lookup throws, nothing is sent.
void submitApiSpeedTestReport(const SpeedTestReportDeps& d, const ApiSpeedTestBatch& batch) {
  if (batch.items.empty()) return;
  // Holds copies of the dependencies and the batch, because it may run after this function has
  // returned.
  auto send = [d, batch](const std::string& usedInterfaces) {
    try {
      d.report(valueName(batch.scene), batch.vpnConnected, networkTypeName(usedInterfaces), batch.items,
               [](AnalyticsPostResult r) {
                 if (r.failure) {
                   logWarn("[ApiSpeedTestReport] report exception: " + *r.failure);
                   return;
                 }
                 // Success takes HTTP status 200 and a code that is present and 0. A 200 without a
                 // code is logged as code=null.
                 if (r.httpStatus != 200 || !r.code || *r.code != 0)
                   logWarn("[ApiSpeedTestReport] report failed: http=" + std::to_string(r.httpStatus) +
                           " code=" + (r.code ? std::to_string(*r.code) : std::string("null")));
               });
    } catch (const std::exception& e) {
      logWarn(std::string("[ApiSpeedTestReport] report exception: ") + e.what());
    }
  };
  std::string current;
  try {
    current = d.usedInterfaces();
  } catch (const std::exception& e) {
    logWarn(std::string("[ApiSpeedTestReport] report exception: ") + e.what());
    return;
  }
  if (!current.empty()) return send(current);
  // Asked of the host with a limit of two seconds; whichever comes first decides.
  auto settled = std::make_shared<bool>(false);
  // exchange sets the flag and gives its old value, so the first callback sees false and sends
  // while the second sees true and stops. If the host answers after 300 ms, the timer at 2000 ms
  // does nothing. The flag is a plain bool, so both callbacks must run on one thread.
  d.currentNetworkStatus([settled, send](std::optional<NetworkStatusInfo> s, std::string error) {
    if (std::exchange(*settled, true)) return;
    if (!error.empty()) logWarn("[ApiSpeedTestReport] getCurrentNetworkStatus failed: " + error);
    send(s ? s->usedInterfaces : std::string());
  });
  d.after(2000, [settled, send] {
    if (std::exchange(*settled, true)) return;
    logWarn("[ApiSpeedTestReport] getCurrentNetworkStatus failed: TimeoutException after 0:00:02.000000");
    send(std::string());
  });
}

}  // namespace tavo::ui::bridges
