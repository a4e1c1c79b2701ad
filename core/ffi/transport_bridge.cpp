/*
 * Copies the callers' records into owned values, starts a coroutine on the core runtime and hands
 * back a request number at once; the reply follows later through the client sink, converted to a
 * core message on the way. The transport is built on first use, and until the runtime is running
 * the calls that need it report failure or do nothing. Probes and endpoint parsing work from the
 * settings alone. One mutex guards the creation of both the transport and the probe sessions, and
 * loading the library installs a single bridge.
 */
#include "core/ffi/transport_bridge.hpp"

#include "core/ffi/domain.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "core/transport/settings.hpp"

namespace tavo::ffi {
namespace {

std::string text_of(const TavoText& t) { return read_text(t); }

// Milliseconds where all bits set means "not given".
std::optional<transport::Millis> millis_of(uint32_t ms) {
    // Zero is passed on as a duration of 0 ms, so a caller that wants the field left out has to
    // send all bits set.
    if (ms == 0xFFFFFFFFu) return std::nullopt;
    return transport::Millis(ms);
}

// A null pointer gives no pairs whatever the count says. Order and repeated names are kept.
transport::Pairs pairs_of(const TavoList& l) {
    transport::Pairs out;
    if (l.ptr == nullptr) return out;
    const auto* p = static_cast<const StringPairRecord*>(l.ptr);
    out.reserve(l.count);
    for (uint64_t i = 0; i < l.count; ++i) out.emplace_back(text_of(p[i].name), text_of(p[i].value));
    return out;
}

transport::SessionHeaders headers_of(const SessionHeadersRecord* h) {
    if (h == nullptr) return {};
    transport::LocaleTexts loc{text_of(h->locale[0]), text_of(h->locale[1]), text_of(h->locale[2]),
                               text_of(h->locale[3]), text_of(h->locale[4]), text_of(h->locale[5])};
    return transport::make_session_headers(text_of(h->platform), text_of(h->user_token), text_of(h->user_agent),
                                           text_of(h->device_id), loc, h->is_pad != 0);
}

// Gives nullopt for a client kind other than 0 or 2 or a method above 1, before any text is
// copied; http_request turns that into 0. An empty host, port 0 and a negative retry count leave
// their fields unset, whereas a retry count of 0 is an explicit zero.
std::optional<transport::HttpCall> call_of(const HttpRequestRecord& r) {
    if ((r.client_kind != 0 && r.client_kind != 2) || r.method > 1) return std::nullopt;
    transport::HttpCall c;
    c.client_kind = static_cast<uint8_t>(r.client_kind);
    c.method = static_cast<uint8_t>(r.method);
    c.name = text_of(r.name);
    c.path = text_of(r.path);
    if (r.host.ptr != nullptr && r.host.len > 0) c.host = text_of(r.host);
    if (r.port != 0) c.port = r.port;
    c.headers = pairs_of(r.header_pairs);
    c.query = pairs_of(r.query_pairs);
    // The bytes are copied here because the call outlives the caller's record. Behind the shared
    // pointer, later copies of the call share this one buffer.
    if (r.body.ptr != nullptr && r.body.len > 0)
        c.body = std::make_shared<const transport::Bytes>(r.body.ptr, r.body.ptr + r.body.len);
    c.connect_timeout = millis_of(r.connect_timeout_ms);
    if (r.retries >= 0) c.retries = static_cast<uint32_t>(r.retries);
    c.retry_interval = millis_of(r.retry_interval_ms);
    c.request_timeout = millis_of(r.request_timeout_ms);
    c.raw = r.raw != 0;
    c.download_fallback = r.download_fallback != 0;
    c.idempotent = r.idempotent != 0;
    c.passive = r.passive != 0;
    return c;
}

// The jobs take everything by value: their frames outlive the callers.
asio::awaitable<void> raw_job(std::shared_ptr<transport::Transport> t, transport::CallContext ctx,
                              transport::HttpCall call) {
    // t is passed as a copy, not moved, because the next line still needs it to reach the sink.
    auto reply = co_await transport::run_download(t, ctx, std::move(call));
    t->sink().send_to_client(ctx.client, std::move(reply));
}

asio::awaitable<void> select_job(std::shared_ptr<transport::Transport> t, transport::CallContext ctx, bool force) {
    auto reply = co_await t->select_endpoint(ctx, force);
    t->sink().send_to_client(ctx.client, std::move(reply));
}

asio::awaitable<void> switch_job(std::shared_ptr<transport::Transport> t, transport::CallContext ctx,
                                 transport::Endpoint ep) {
    auto reply = co_await t->switch_endpoint(ctx, std::move(ep));
    // A switch may end without a reply, and then the client is sent nothing.
    if (reply) t->sink().send_to_client(ctx.client, std::move(*reply));
}

}  // namespace

// Picks the conversion by the message's type at compile time and moves most strings out, so msg
// must not be read afterwards. The last branch has no type test: a new message type without a
// branch of its own would land there and compile only if it had the same fields.
CoreMessage to_core_message(transport::TransportMessage&& msg) {
    return std::visit(
        [](auto&& m) -> CoreMessage {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, transport::ExchangeReply>) {
                ExchangeReplyMsg r;
                r.request_id = m.request_id;
                r.origin = m.origin;
                r.client_kind = m.client_kind;
                r.method = m.method;
                r.name = std::move(m.name);
                r.target = std::move(m.target);
                r.status = m.status;
                r.failure_kind = static_cast<uint32_t>(m.failure_kind);
                r.failure_message = std::move(m.failure_message);
                r.headers = std::move(m.headers);
                if (m.envelope) {
                    r.envelope = std::make_pair(m.envelope->code, m.envelope->msg);
                    r.envelope_data = m.envelope->data;
                }
                r.unauthorised = m.unauthorised;
                r.body = std::move(m.body);
                r.api_host = std::move(m.api_host);
                r.timings = std::move(m.timings);
                r.duration_ms = m.duration_ms;
                return r;
            } else if constexpr (std::is_same_v<T, transport::LogLine>) {
                return LogMsg{m.request_id, m.level, m.category, std::move(m.text)};
            } else if constexpr (std::is_same_v<T, transport::HostCallBytes>) {
                return BytesMsg{std::string(m.bytes.begin(), m.bytes.end())};
            } else if constexpr (std::is_same_v<T, transport::EndpointListReply>) {
                EndpointListMsg r;
                r.request_id = m.request_id;
                r.success = m.success;
                for (auto& e : m.entries) {
                    EndpointEntry x;
                    x.type = static_cast<uint32_t>(e.endpoint.type);
                    x.base_url = std::move(e.endpoint.base_url);
                    x.ip = std::move(e.endpoint.ip);
                    x.port = e.endpoint.port;
                    x.domain = std::move(e.endpoint.domain);
                    x.current = e.current;
                    x.host_text = std::move(e.host_text);
                    r.entries.push_back(std::move(x));
                }
                return r;
            } else if constexpr (std::is_same_v<T, transport::PersistEndpoint>) {
                return ResolvedEndpointMsg{std::move(m.resolved_base_url), std::move(m.wildcard_label),
                                           std::move(m.resolved_endpoint)};
            } else if constexpr (std::is_same_v<T, transport::ProbeReply>) {
                ProbeReplyMsg r;
                r.session_id = m.session_id;
                r.outcome = m.outcome;
                // Each step's time is split into whole seconds and the rest in nanoseconds:
                // 1234567 microseconds become 1 and 234567000. The second part stays below
                // 1000000000, so it fits 32 bits.
                for (auto& s : m.steps)
                    r.steps.push_back(ProbeStep{std::move(s.stage), s.micros / 1000000,
                                                static_cast<uint32_t>((s.micros % 1000000) * 1000)});
                r.last_stage = std::move(m.stage);
                r.error = std::move(m.error);
                return r;
            } else {
                ApiSpeedTestMsg r;
                r.trigger = m.trigger;
                r.flag = m.vpn_connected;
                for (auto& e : m.entries) {
                    ApiSpeedTestEntry x;
                    x.endpoint_type = static_cast<uint32_t>(e.endpoint_type);
                    x.key = std::move(e.key);
                    x.domain = std::move(e.domain);
                    x.wildcard = e.wildcard;
                    x.from_base_list = e.from_base_list;
                    x.reused = e.reused;
                    x.selected = e.selected;
                    x.result = e.error_kind;
                    // Latency, and status below, are copied only when the entry has one; otherwise
                    // the field keeps its initial value and a missing measurement is not reported
                    // as a measured one.
                    if (e.has_latency) x.latency_ms = e.latency_ms;
                    x.elapsed_ms = e.elapsed_ms;
                    if (e.has_status) x.status = e.status;
                    x.error = std::move(e.error);
                    r.entries.push_back(std::move(x));
                }
                return r;
            }
        },
        std::move(msg));
}

TransportBridge::TransportBridge(transport::TransportSettings settings, std::string settings_error)
    : settings_(std::move(settings)), settings_error_(std::move(settings_error)) {}

// Builds the transport at most once, under m_, so that concurrent first callers get the same one.
// A null result is not remembered: each call looks at the runtime again until it is running. Once
// built, the transport is returned without asking the runtime any more. shared_from_this needs the
// bridge to be owned by a shared_ptr, as install_transport_bridge arranges.
std::shared_ptr<transport::Transport> TransportBridge::transport() {
    std::lock_guard<std::mutex> lk(m_);
    if (transport_) return transport_;
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) return nullptr;
    transport::VlessHandshake vless = transport::reality_vless_handshake();
    transport_ = std::make_shared<transport::Transport>(rt->io().get_executor(), shared_from_this(), settings_,
                                                        transport::make_default_opener(settings_, vless), vless);
    if (!settings_error_.empty()) {
        // Told once a client is there to hear it; posted, so no client runs under our lock.
        std::weak_ptr<TransportBridge> self = weak_from_this();
        // The queued line holds only a weak pointer, so it does not keep the bridge alive and is
        // dropped if the bridge has gone. As this runs only when the transport is built, the error
        // is told once.
        asio::post(rt->io(), [self, text = "[Transport] configuration ignored: " + settings_error_] {
            if (auto s = self.lock()) s->route(std::nullopt, transport::LogLine{0, 2, 0, text});
        });
    }
    return transport_;
}

// Needs no runtime and never gives null. The bridge keeps ownership, so the pointer is good only
// while the bridge lives.
transport::ProbeSessions* TransportBridge::probes() {
    std::lock_guard<std::mutex> lk(m_);
    if (!probes_) {
        auto env = std::make_shared<transport::ProbeEnv>(settings_, transport::reality_vless_handshake());
        std::weak_ptr<TransportBridge> self = weak_from_this();
        // The bridge owns the sessions, so a strong pointer in their callback would form a cycle
        // and neither would be freed.
        probes_ = std::make_unique<transport::ProbeSessions>(env, [self](uint64_t client, transport::ProbeReply reply) {
            if (auto s = self.lock()) s->send_to_client(client, std::move(reply));
        });
    }
    return probes_.get();
}

// Without a transport the configuration is dropped, not kept for later, so it has to be applied
// once the runtime is running.
void TransportBridge::apply_configuration(const TransportConfig& config, uint64_t generation) {
    auto t = transport();
    if (!t) return;
    transport::TransportConfig c;
    c.host_list = config.hosts;
    c.custom_base_url = config.custom_base_url;
    c.resolved_base_url = config.resolved_base_url;
    c.wildcard_label = config.wildcard_label;
    c.resolved_endpoint = config.resolved_endpoint;
    c.ignore_storage_host = config.ignore_storage_host;
    (void)generation;  // the transport numbers its own generations, one per applied configuration
    // The endpoint state and the pools belong to the core runtime's thread.
    run_on_core_runtime([&] {
        // Reads c and t by reference from the calling frame, so this must not run after
        // apply_configuration has returned.
        t->apply_config(c);
        return true;
    });
}

void TransportBridge::clear_pool(uint32_t client_kind, bool with_log) {
    // Checked on the full 32 bits before the narrowing below; otherwise a kind of 256 would turn
    // into 0 and empty that pool.
    if (client_kind != 0 && client_kind != 2) return;
    auto t = transport();
    if (!t) return;
    auto kind = static_cast<uint8_t>(client_kind);
    // Without the log line only the pool itself is emptied.
    run_on_core_runtime([&] { return with_log ? t->clear_pool(kind) : t->pool(kind).clear(); });
}

// Both checks come before the counter is touched, so a refused request uses up no number. The job
// runs on the transport's executor, so the reply may reach the client before the caller has seen
// the returned id.
uint64_t TransportBridge::start_job(uint64_t client, const transport::SessionHeaders& headers, Job job) {
    TransportContext* ctx = transport_context();
    auto t = transport();
    if (ctx == nullptr || !t) return 0;
    // One numbering for every request of the context, the domain's operations included.
    transport::CallContext call{headers, client, ctx->request_counter.fetch_add(1)};
    // Read now, because call is moved into the job on the next line.
    uint64_t id = call.request_id;
    // job is destroyed when this function returns, while the coroutine may still be running. That
    // works because the lambdas given as jobs are plain functions that move their captures into
    // the coroutine's parameters; a lambda that was itself a coroutine would lose its captures. An
    // exception that leaves the job ends in the empty handler.
    asio::co_spawn(t->executor(), job(t, std::move(call)), [](std::exception_ptr) {});
    return id;
}

// The records are decoded before this returns, so the caller may release them as soon as it has
// the number.
uint64_t TransportBridge::http_request(uint64_t client, const HttpRequestRecord* r, const SessionHeadersRecord* h) {
    if (r == nullptr || h == nullptr) return 0;
    auto call = call_of(*r);
    if (!call) return 0;
    return start_job(client, headers_of(h),
                     [c = std::move(*call)](std::shared_ptr<transport::Transport> t, transport::CallContext ctx) mutable {
                         // Moves the captured call out, so the job can be run only once.
                         return raw_job(std::move(t), std::move(ctx), std::move(c));
                     });
}

uint64_t TransportBridge::select_endpoint(uint64_t client, int32_t force, const SessionHeadersRecord* h) {
    if (h == nullptr) return 0;
    return start_job(client, headers_of(h),
                     [force = force != 0](std::shared_ptr<transport::Transport> t, transport::CallContext ctx) {
                         return select_job(std::move(t), std::move(ctx), force);
                     });
}

uint64_t TransportBridge::switch_endpoint(uint64_t client, const SwitchEndpointRecord* e,
                                          const SessionHeadersRecord* h) {
    // The type is checked against 0 to 2 here because the cast to the enum below checks nothing.
    if (e == nullptr || h == nullptr || e->type < 0 || e->type > 2) return 0;
    transport::Endpoint ep;
    ep.base_url = text_of(e->base_url);
    ep.ip = text_of(e->ip);
    ep.port = e->port;
    ep.domain = text_of(e->domain);
    ep.type = static_cast<transport::EndpointType>(e->type);
    return start_job(client, headers_of(h),
                     [ep = std::move(ep)](std::shared_ptr<transport::Transport> t, transport::CallContext ctx) mutable {
                         return switch_job(std::move(t), std::move(ctx), std::move(ep));
                     });
}

// Does not go through start_job: the client must be active, but no transport is needed, and the
// number returned comes from the probe sessions, not from the request counter.
uint64_t TransportBridge::probe_start(uint64_t client, const ProbeRequestRecord* r) {
    if (r == nullptr || r->kind > 2) return 0;
    TransportContext* ctx = transport_context();
    if (ctx == nullptr || !ctx->registry.client_active(client)) return 0;
    transport::ProbeRequest req;
    req.kind = static_cast<transport::ProbeChannelKind>(r->kind);
    req.endpoint = text_of(r->endpoint);
    req.token = text_of(r->token);
    std::string uid = text_of(r->user_id);
    // These are the bytes of the decoded text, so invalid UTF-8 in the user id has already become
    // U+FFFD.
    req.user_id.assign(uid.begin(), uid.end());
    req.domain = text_of(r->domain);
    req.public_key = text_of(r->public_key);
    req.short_id = r->short_id;
    return probes()->start(client, std::move(req));
}

void TransportBridge::probe_cancel(uint64_t session) { probes()->cancel(session); }

BytesRecord* TransportBridge::probe_stage(uint64_t session) {
    auto s = probes()->stage(session);
    // Null means that the sessions had no stage to give for this number.
    return s ? build_bytes_record(std::move(*s)) : nullptr;
}

// Answers directly, without a transport or a client, which is why the request id is 0. A null
// pointer or zero length is still parsed, as an empty input.
EndpointListRecord* TransportBridge::parse_endpoints(int32_t format, const uint8_t* bytes, uint64_t len) {
    std::span<const uint8_t> in;
    if (bytes != nullptr && len > 0) in = std::span<const uint8_t>(bytes, len);
    transport::EndpointListReply reply = transport::parse_endpoints(format, in, settings_);
    reply.request_id = 0;
    CoreMessage msg = to_core_message(std::move(reply));
    // The get cannot throw, since an endpoint list reply is converted to exactly this message
    // type.
    return build_endpoint_list_record(std::move(std::get<EndpointListMsg>(msg)));
}

// Hands the reply to the awaiting caller instead of sending it to a client. The request number is
// the caller's own, already drawn, so none is taken here. Nullopt means that there was no
// transport and nothing was sent.
asio::awaitable<std::optional<transport::ExchangeReply>> TransportBridge::send_call(
    std::optional<uint64_t> reply_client, uint64_t request_id, transport::HttpCall call,
    transport::SessionHeaders headers) {
    auto t = transport();
    if (!t) co_return std::nullopt;
    transport::CallContext ctx{std::move(headers), reply_client, request_id};
    transport::ExchangeReply reply = co_await transport::domain_call(t, std::move(ctx), std::move(call));
    co_return reply;
}

uint8_t TransportBridge::selection_state() {
    auto t = transport();
    // Without a transport the answer is 2.
    return t ? t->selection_state() : 2;
}

bool TransportBridge::mark_tunnel_started() {
    auto t = transport();
    return t ? t->mark_tunnel_started() : false;
}

asio::awaitable<void> TransportBridge::wait_selection() {
    auto t = transport();
    // With no transport there is nothing to wait for, and the caller goes on at once.
    if (t) co_await t->wait_selection();
}

std::optional<EndpointSnapshot> TransportBridge::endpoint_snapshot() {
    auto t = transport();
    if (!t) return std::nullopt;
    auto last = t->endpoint_snapshot();
    // Empty in two cases the caller cannot tell apart: no transport yet, or a transport that has
    // no snapshot.
    if (!last) return std::nullopt;
    return EndpointSnapshot{last->delivered, last->client, std::string(last->bytes.begin(), last->bytes.end())};
}

// False without any delivery when there is no context, no client is named or the library is
// shutting down. Jobs ignore the result, so a reply for a departed client is not tried again.
bool TransportBridge::send_to_client(std::optional<uint64_t> client, transport::TransportMessage msg) {
    TransportContext* ctx = transport_context();
    if (ctx == nullptr || !client || library_shutting_down()) return false;
    return emit_to_client(*ctx, *client, to_core_message(std::move(msg)));
}

std::pair<bool, uint64_t> TransportBridge::route(std::optional<uint64_t> client, transport::TransportMessage msg) {
    TransportContext* ctx = transport_context();
    if (ctx == nullptr || library_shutting_down()) return {false, 0};
    // Whether a client was named travels as its own flag, so the 0 put in for a missing one is not
    // taken for client 0.
    return route_transport_message(*ctx, client.has_value(), client.value_or(0), to_core_message(std::move(msg)));
}

bool TransportBridge::vpn_connected() {
    auto ctx = domain();
    if (!ctx) return false;
    // The state belongs to the domain and is read under the domain's lock; the bridge's own m_
    // plays no part here.
    std::lock_guard<std::mutex> lk(ctx->state_m);
    return ctx->state.presence.status == 2;
}

void install_transport_bridge() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string error;
        auto settings = transport::load_transport_settings(&error);
        // Set before the hooks are installed, so the first call that comes through them already
        // finds the configured timeout.
        set_host_call_timeout_ms(static_cast<int64_t>(settings.host_call_timeout.count()));
        // A settings error does not stop the installation: the bridge takes the settings that were
        // returned and keeps the error text until the transport is built.
        install_transport_hooks(std::make_shared<TransportBridge>(std::move(settings), std::move(error)));
    });
}

namespace {
// The shared library serves the transport slots from the moment it is loaded.
const bool g_installed = [] {
    // Runs during static initialisation, when no runtime is needed yet: the constructor only
    // stores the settings, and the transport waits for a later call.
    install_transport_bridge();
    return true;
}();
}  // namespace

}  // namespace tavo::ffi
