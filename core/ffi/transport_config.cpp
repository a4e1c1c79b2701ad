/*
 * Keeps one process-wide transport implementation behind a mutex and feeds it the host's
 * configuration. transport_init_impl turns the caller's record into a TransportConfig, passes it
 * to the installed hooks under a new generation, then sets the initialised flag and runs the
 * waiters that on_transport_initialised queued. The flag and the waiter list share the context's
 * init_m, while the hooks pointer has its own lock. Hooks and waiters are called with neither lock
 * held.
 */
#include <atomic>
#include <mutex>

#include "core/ffi/runtime.hpp"
#include "core/ffi/text.hpp"
#include "core/ffi/transport_hooks.hpp"

namespace tavo::ffi {
namespace {
std::mutex g_hooks_m;
// Null until the first install or the first read; both create the holder under g_hooks_m.
std::shared_ptr<TransportHooks>* g_hooks = nullptr;  // never destroyed

// Makes an empty text and an absent one look the same in the configuration, so an optional that is
// set holds at least one character.
std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

void UnstartedTransport::apply_configuration(const TransportConfig&, uint64_t) {}
void UnstartedTransport::clear_pool(uint32_t, bool) {}
uint64_t UnstartedTransport::http_request(uint64_t, const HttpRequestRecord*, const SessionHeadersRecord*) { return 0; }
uint64_t UnstartedTransport::select_endpoint(uint64_t, int32_t, const SessionHeadersRecord*) { return 0; }
uint64_t UnstartedTransport::switch_endpoint(uint64_t, const SwitchEndpointRecord*, const SessionHeadersRecord*) {
    return 0;
}
EndpointListRecord* UnstartedTransport::parse_endpoints(int32_t, const uint8_t*, uint64_t) { return nullptr; }
uint64_t UnstartedTransport::probe_start(uint64_t, const ProbeRequestRecord*) { return 0; }
asio::awaitable<std::optional<transport::ExchangeReply>> UnstartedTransport::send_call(std::optional<uint64_t>,
                                                                                       uint64_t, transport::HttpCall,
                                                                                       transport::SessionHeaders) {
    // The co_return makes this body a coroutine: awaiting it finishes at once with none, the same
    // answer as a call that could not run.
    co_return std::nullopt;
}
uint8_t UnstartedTransport::selection_state() { return 2; }
bool UnstartedTransport::mark_tunnel_started() { return false; }
asio::awaitable<void> UnstartedTransport::wait_selection() { co_return; }
std::optional<EndpointSnapshot> UnstartedTransport::endpoint_snapshot() { return std::nullopt; }
void UnstartedTransport::probe_cancel(uint64_t) {}
BytesRecord* UnstartedTransport::probe_stage(uint64_t) { return nullptr; }

// A caller that already took the previous pointer keeps that transport alive until it drops its
// copy; later transport_hooks() calls get the new one.
void install_transport_hooks(std::shared_ptr<TransportHooks> hooks) {
    std::lock_guard<std::mutex> lk(g_hooks_m);
    if (g_hooks == nullptr) {
        g_hooks = new std::shared_ptr<TransportHooks>(std::move(hooks));
    } else {
        *g_hooks = std::move(hooks);
    }
}

// Returns a copy of the pointer, so the caller uses the hooks after the lock is released and a
// later install cannot destroy them in mid-call.
std::shared_ptr<TransportHooks> transport_hooks() {
    std::lock_guard<std::mutex> lk(g_hooks_m);
    if (g_hooks == nullptr) g_hooks = new std::shared_ptr<TransportHooks>(std::make_shared<UnstartedTransport>());
    return *g_hooks;
}

bool transport_initialised() {
    TransportContext* ctx = transport_context();
    if (ctx == nullptr) return false;
    std::lock_guard<std::mutex> lk(ctx->init_m);
    return ctx->initialised;
}

void on_transport_initialised(std::function<void()> ready) {
    if (!ready) return;
    TransportContext* ctx = transport_context();
    if (ctx != nullptr) {
        // The flag test and the push happen under one lock. Otherwise an init could set the flag
        // and take the list between them, and this waiter would never run. The lock ends with this
        // block, so ready() below runs without it.
        std::unique_lock<std::mutex> lk(ctx->init_m);
        if (!ctx->initialised) {
            ctx->init_waiters.push_back(std::move(ready));
            return;
        }
    }
    // Without a transport context nothing will ever set the signal: the waiter learns at
    // once and reads transport_initialised() itself.
    ready();
}

uint64_t transport_generation() {
    TransportContext* ctx = transport_context();
    return ctx == nullptr ? 0 : ctx->generation.load();
}

// Checks the text by hand in three steps: scheme, authority, then host and port. The scheme match
// is case-sensitive, so an upper-case scheme is refused.
std::optional<std::string> valid_base_url(const std::string& text) {
    size_t start;
    if (text.rfind("https://", 0) == 0) {
        start = 8;
    } else if (text.rfind("http://", 0) == 0) {
        start = 7;
    } else {
        return std::nullopt;
    }
    // A slash or backslash after the scheme refuses the text, even as its last character, while
    // '?' or '#' just ends the authority. After the scheme, "h:80/" gives none and "h:80?x" gives
    // the authority "h:80".
    size_t end = text.find_first_of("/\\?#", start);
    if (end != std::string::npos && text[end] != '?' && text[end] != '#') return std::nullopt;
    std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' ends the user part, so "a@b@h" leaves "h".
    size_t at = authority.rfind('@');
    std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    std::string host, port;
    bool has_port = false;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) return std::nullopt;
        std::string inner = hostport.substr(1, close - 1);
        // A zone suffix is cut before the character check: "[a::b%z]:80" has inner "a::b%z", addr
        // "a::b" and port "80". Without a '%', pct is npos and substr keeps the whole text.
        size_t pct = inner.find('%');
        std::string addr = inner.substr(0, pct);
        if (addr.empty() || addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return std::nullopt;
        }
        std::string rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            has_port = true;
            port = rest.substr(1);
        }
        // The bracketed address is already checked; host only has to be non-empty to pass the test
        // after the branches, and it is not returned.
        host = "x";
    } else {
        size_t colon = hostport.rfind(':');
        if (colon != std::string::npos) {
            has_port = true;
            port = hostport.substr(colon + 1);
            host = hostport.substr(0, colon);
        } else {
            host = hostport;
        }
        // An IPv6 address without brackets ends here: "a::b" splits at its last colon into host
        // "a:" and port "b", and the colon left in the host refuses it.
        if (host.find_first_of("@[]:") != std::string::npos) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    // has_port tells "h" from "h:": the first passes, the second has a colon with no digits after
    // it and is refused.
    if (has_port && (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)) return std::nullopt;
    return text;
}

// Answers 0 for a null record, a missing context or a client the registry does not know, before
// any shared state changes. Otherwise it answers 1, also when a secondary client's configuration
// is skipped.
uint8_t transport_init_impl(uint64_t client, const TransportConfigRecord* config) {
    if (config == nullptr) return 0;
    TransportConfig cfg;
    cfg.hosts = read_text_list(config->hosts, config->host_count);
    // A base URL is scheme and authority only; anything else is ignored, never an error.
    if (auto text = non_empty(read_text(config->custom_base_url))) cfg.custom_base_url = valid_base_url(*text);
    if (auto text = non_empty(read_text(config->resolved_base_url))) cfg.resolved_base_url = valid_base_url(*text);
    cfg.wildcard_label = non_empty(read_text(config->wildcard_label));
    cfg.resolved_endpoint = non_empty(read_text(config->resolved_endpoint));
    cfg.ignore_storage_host = config->ignore_storage_host != 0;
    TransportContext* ctx = transport_context();
    if (ctx == nullptr) return 0;
    std::optional<bool> secondary = ctx->registry.client_secondary(client);
    if (!secondary) return 0;
    bool initialised;
    {
        std::lock_guard<std::mutex> lk(ctx->init_m);
        initialised = ctx->initialised;
    }
    // Taken once, so the three calls below reach the same transport even if another is installed
    // meanwhile.
    auto hooks = transport_hooks();
    // Skips only a secondary client that comes after initialisation. A secondary that comes first
    // still configures, and a client that is not secondary does so on each call.
    if (!(*secondary && initialised)) {
        // fetch_add returns the old value, hence the + 1: the first configuration moves the
        // counter from 0 and gets generation 1.
        uint64_t generation = ctx->generation.fetch_add(1) + 1;
        hooks->apply_configuration(cfg, generation);
        hooks->clear_pool(0, false);
        hooks->clear_pool(2, false);
    }
    std::vector<std::function<void()>> waiters;
    {
        // Setting the flag and emptying the list in one locked step means a waiter is either in
        // this swap or sees the flag set, and runs once. The local list lets waiters call
        // transport_initialised(), which locks init_m itself.
        std::lock_guard<std::mutex> lk(ctx->init_m);
        ctx->initialised = true;
        waiters.swap(ctx->init_waiters);
    }
    ctx->init_cv.notify_all();
    for (auto& ready : waiters) ready();
    return 1;
}

void clear_connection_pool_impl(uint32_t client_kind) {
    if (transport_context() == nullptr) return;
    // Kinds other than 0 and 2 are ignored without an error.
    if (client_kind != 0 && client_kind != 2) return;
    transport_hooks()->clear_pool(client_kind, true);
}

}  // namespace tavo::ffi
