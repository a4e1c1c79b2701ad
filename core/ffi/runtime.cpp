/*
 * Runs the single core thread and carries messages from it to attached clients. Attaching starts
 * the runtime on first use, stores the client's sink and activates its registry entry; a message
 * then passes from the routing functions to deliver_to_host, which converts it to a C record and
 * posts it or calls back. Each sink counts its deliveries in flight, so that detaching or
 * unloading can close it and wait for them to leave. A client that cannot be reached is
 * deactivated on the way.
 */
#include "core/ffi/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <pthread.h>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "core/ffi/domain.hpp"
#include "core/ffi/secrets.hpp"

namespace tavo::ffi {
namespace {

// Set once and never cleared. New attaches, posted jobs and deliveries are refused from then on.
std::atomic<bool> g_shutting_down{false};

// Process-wide slots. They are never destroyed, so a core thread still running while the
// process exits never touches a destroyed object.
std::mutex g_start_m;
std::atomic<CoreRuntime*> g_runtime{nullptr};
std::atomic<TransportContext*> g_transport{nullptr};
std::atomic<SinkTable*> g_sinks{nullptr};

// Counts, per client, the deliveries this thread is in the middle of. close_sink uses it to avoid
// waiting for itself.
thread_local std::unordered_map<uint64_t, uint64_t> t_callback_depth;

SinkTable* sink_table() {
    SinkTable* t = g_sinks.load();
    if (t != nullptr) return t;
    auto* fresh = new SinkTable;
    SinkTable* expected = nullptr;
    // Two threads may both build a table. The one that loses the exchange deletes its own and
    // returns the winner's, which the failed exchange has put into expected.
    if (!g_sinks.compare_exchange_strong(expected, fresh)) {
        delete fresh;
        return expected;
    }
    return fresh;
}

// Raises the depth for one delivery and lowers it again on scope exit. Entries that reach 0 are
// erased, so the map holds only clients being called right now.
struct DepthGuard {
    uint64_t client;
    explicit DepthGuard(uint64_t c) : client(c) { ++t_callback_depth[c]; }
    ~DepthGuard() {
        auto it = t_callback_depth.find(client);
        if (it != t_callback_depth.end() && --it->second == 0) t_callback_depth.erase(it);
    }
};

}  // namespace

// Accepts decimal digits with an optional leading plus and falls back to kDefaultStack on anything
// else. So "+8192" gives 8192, while "+", "8k" and " 8192" give the default. "0" is valid and is
// raised to the platform minimum in start.
size_t parse_min_stack(const char* value) {
    if (value == nullptr) return kDefaultStack;
    std::string s(value);
    if (s.empty()) return kDefaultStack;
    size_t i = 0;
    if (s[0] == '+') i = 1;
    if (i == s.size()) return kDefaultStack;
    unsigned long long v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return kDefaultStack;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v never wraps. With a 64-bit maximum, v =
        // 1844674407370955161 still accepts the digit 5 but not 6.
        if (v > (ULLONG_MAX - d) / 10) return kDefaultStack;
        v = v * 10 + d;
    }
    if (v > SIZE_MAX) return kDefaultStack;
    return static_cast<size_t>(v);
}

size_t min_stack_size() {
    // The environment is read once, on the first call; later changes have no effect.
    static const size_t value = parse_min_stack(std::getenv(kMinStackEnv));
    return value;
}

// ---- runtime ------------------------------------------------------------------------

CoreRuntime* CoreRuntime::start() {
    size_t stack = min_stack_size();
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
    auto* rt = new CoreRuntime;
    rt->stack_ = stack;
    try {
        rt->rt_ = std::make_unique<tavo::async::Runtime>("tavo-transport", 1, stack);
    } catch (...) {
        delete rt;
        return nullptr;
    }
    // Wait until the loop runs on its thread.
    std::promise<void> up;
    auto ready = up.get_future();
    // The lambda refers to the local promise, which is sound only because this function waits for
    // it before returning.
    asio::post(rt->io(), [&up] { up.set_value(); });
    ready.wait();
    return rt;
}

// Only the first call acts, so its join argument decides; a later call with another value changes
// nothing. Without join the loop is told to stop and its thread is not waited for.
void CoreRuntime::shutdown(bool join) {
    if (stopped_.exchange(true)) return;
    if (join) {
        rt_->stop();
    } else {
        rt_->context().stop();
    }
}

TransportContext* transport_context() { return g_transport.load(); }
CoreRuntime* core_runtime() { return g_runtime.load(); }
bool library_shutting_down() { return g_shutting_down.load(); }

bool is_on_core_runtime() {
    CoreRuntime* rt = core_runtime();
    return rt != nullptr && rt->on_thread();
}

// True means that the job was queued, not that it has run.
bool spawn_on_core_runtime(std::function<void()> job) {
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running() || g_shutting_down.load()) return false;
    asio::post(rt->io(), std::move(job));
    return true;
}

bool run_or_post_on_core_runtime(std::function<void()> job) {
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) return false;
    // On the core thread the job runs at once, inside this call, so a caller there must not hold
    // locks the job needs. From other threads it is queued and runs later.
    if (rt->on_thread()) {
        job();
        return true;
    }
    return spawn_on_core_runtime(std::move(job));
}

// ---- registry and sink table ---------------------------------------------------------

void ClientRegistry::insert(uint64_t id, bool secondary) {
    std::lock_guard<std::mutex> lk(m_);
    entries_[id] = ClientEntry{secondary, false};
}

// Activates a client and returns the primary clients this pushed out, so that the caller can clear
// their state outside the lock. With primary 1 and secondary 2 active, activating primary 3
// returns {1} and leaves 2 active. An unknown id changes nothing.
std::vector<uint64_t> ClientRegistry::activate(uint64_t id) {
    std::vector<uint64_t> dropped;
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return dropped;
    it->second.active = true;
    if (it->second.secondary) return dropped;
    for (auto& [other, e] : entries_) {
        if (other != id && !e.secondary && e.active) {
            e.active = false;
            dropped.push_back(other);
        }
    }
    return dropped;
}

bool ClientRegistry::client_active(uint64_t id) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.active;
}

std::optional<bool> ClientRegistry::client_secondary(uint64_t id) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.secondary;
}

std::optional<uint64_t> ClientRegistry::newest_active_client() const {
    std::lock_guard<std::mutex> lk(m_);
    // Ids come from a rising counter and the map is walked from its highest key, so the first
    // active entry is the newest one. Secondary clients count too.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->second.active) return it->first;
    }
    return std::nullopt;
}

// True only on the change from active to inactive, which lets callers clean up once. The entry
// itself stays, so client_secondary can still answer for it.
bool ClientRegistry::deactivate(uint64_t id) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.active) return false;
    it->second.active = false;
    return true;
}

void SinkTable::insert(uint64_t id, ReplySink sink) {
    std::lock_guard<std::mutex> lk(m_);
    sinks_[id] = std::move(sink);
}

std::optional<ReplySink> SinkTable::remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(m_);
    auto it = sinks_.find(id);
    if (it == sinks_.end()) return std::nullopt;
    ReplySink s = std::move(it->second);
    sinks_.erase(it);
    return s;
}

// Returns a copy that shares the SinkState, so a delivery can go on without the table lock and
// still see the sink being closed.
std::optional<ReplySink> SinkTable::find(uint64_t id) const {
    std::lock_guard<std::mutex> lk(m_);
    auto it = sinks_.find(id);
    if (it == sinks_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<uint64_t, ReplySink>> SinkTable::take_all() {
    std::lock_guard<std::mutex> lk(m_);
    std::vector<std::pair<uint64_t, ReplySink>> all(sinks_.begin(), sinks_.end());
    sinks_.clear();
    return all;
}

uint64_t callback_depth(uint64_t client) {
    auto it = t_callback_depth.find(client);
    return it == t_callback_depth.end() ? 0 : it->second;
}

// Marks a sink closed and waits until deliveries on other threads have left it; false when
// a bounded wait gave up.
static bool close_sink(uint64_t client, const ReplySink& sink, bool bounded) {
    if (!sink.state) return true;
    // Deliveries of this same thread cannot finish while it waits here, so they are left out. If a
    // callback detaches its own client while a second thread is also delivering, in_flight is 2
    // and own is 1: the wait ends when the other thread leaves.
    uint64_t own = callback_depth(client);
    std::unique_lock<std::mutex> lk(sink.state->m);
    sink.state->closed = true;
    if (bounded) {
        return sink.state->cv.wait_for(lk, std::chrono::seconds(2), [&] { return sink.state->in_flight <= own; });
    }
    sink.state->cv.wait(lk, [&] { return sink.state->in_flight <= own; });
    return true;
}

// ---- delivery ------------------------------------------------------------------------

bool deliver_to_host(uint64_t client, CoreMessage&& message) {
    SinkTable* table = sink_table();
    std::optional<ReplySink> sink = table->find(client);
    if (!sink || !sink->state) return false;
    {
        std::lock_guard<std::mutex> lk(sink->state->m);
        // The closed check and the count share one lock. A closer therefore either stops this
        // delivery here or sees it in in_flight and waits for it.
        if (sink->state->closed || g_shutting_down.load()) return false;
        ++sink->state->in_flight;
    }
    bool delivered = true;
    {
        // Comes before the conversion, so that the record is built from the redacted message.
        redact_secrets(message);
        auto [kind, record] = reply_to_c_record(std::move(message));
        DepthGuard depth(client);
        if (sink->post != nullptr) {
            // The port message is a list (type 6) of two 64-bit integers (type 3): the kind and
            // the record's address. These objects live on the stack, and only the record outlives
            // the call.
            TavoPortObject kind_obj{};
            kind_obj.type = 3;
            kind_obj.value.as_int64 = kind;
            TavoPortObject addr_obj{};
            addr_obj.type = 3;
            addr_obj.value.as_int64 = static_cast<int64_t>(reinterpret_cast<intptr_t>(record));
            TavoPortObject* values[2] = {&kind_obj, &addr_obj};
            TavoPortObject list{};
            list.type = 6;
            list.value.as_list.count = 2;
            list.value.as_list.values = values;
            if (!sink->post(sink->port, &list)) {
                // A refused post leaves the record with this function, so it is freed here. After
                // a successful post or a callback the receiver has to free it.
                free_record_of_kind(kind, record);
                delivered = false;
            }
        } else {
            sink->callback(sink->context, kind, record);
        }
    }
    {
        std::lock_guard<std::mutex> lk(sink->state->m);
        if (sink->state->in_flight > 0) --sink->state->in_flight;
    }
    sink->state->cv.notify_all();
    return delivered;
}

// The result of deactivate makes the domain cleanup run once, even if a failed delivery and a
// detach both get here.
void unregister_client(TransportContext& ctx, uint64_t client) {
    if (ctx.registry.deactivate(client)) forget_domain_client(client);
}

bool emit_to_client(TransportContext& ctx, uint64_t client, CoreMessage&& message) {
    if (!ctx.registry.client_active(client)) return false;
    bool unauthorised = false;
    // Read before the message is moved away. The account reset below starts even when the delivery
    // failed.
    if (auto* ex = std::get_if<ExchangeReplyMsg>(&message)) unauthorised = ex->unauthorised;
    bool delivered = deliver_to_host(client, std::move(message));
    if (!delivered) unregister_client(ctx, client);
    if (unauthorised) start_account_reset(client);
    return delivered;
}

static CoreMessage copy_message(const CoreMessage& m) { return m; }

// Tries the preferred client if it is active, then the newest active one. Returns whether delivery
// worked and the client tried last, or the given client if there was none to try. before_each runs
// ahead of each attempt, so it can run twice for one message.
std::pair<bool, uint64_t> route_transport_message(TransportContext& ctx, bool prefer, uint64_t client,
                                                  CoreMessage&& message,
                                                  const std::function<void(uint64_t)>& before_each) {
    bool tried = false;
    if (prefer && ctx.registry.client_active(client)) {
        tried = true;
        if (before_each) before_each(client);
        // Sends a copy, because the original is still needed for the second attempt if this one
        // fails.
        if (emit_to_client(ctx, client, copy_message(message))) return {true, client};
    }
    std::optional<uint64_t> newest = ctx.registry.newest_active_client();
    if (newest && !(tried && *newest == client)) {
        if (before_each) before_each(*newest);
        bool ok = emit_to_client(ctx, *newest, std::move(message));
        return {ok, *newest};
    }
    return {false, client};
}

// ---- attach and detach ---------------------------------------------------------------

// Once the library begins to unload or the process to exit, no core thread calls into a
// client any more: sinks are closed (waiting briefly for deliveries in flight) and the
// runtime is stopped.
static void tavo_ffi_unload() {
    // Reached both from the exit handler and from the library destructor; the first caller does
    // the work.
    if (g_shutting_down.exchange(true)) return;
    SinkTable* table = g_sinks.load();
    bool idle = true;
    if (table != nullptr) {
        // close_sink stands on the left of && so that every sink is closed, even after one wait
        // has timed out.
        for (auto& [id, sink] : table->take_all()) idle = close_sink(id, sink, true) && idle;
    }
    // A client callback that never returns keeps its thread: the loop is stopped without joining.
    CoreRuntime* rt = g_runtime.load();
    // Joins only when all deliveries have ended and this is not the core thread, which cannot join
    // itself.
    if (rt != nullptr) rt->shutdown(idle && !rt->on_thread());
}

// Returns the new client id, or 0 when there is no record, no way to reply, a shutdown in progress
// or no runtime. If both a port post and a callback are given, the post is used.
uint64_t tavo_attach_impl(const AttachRecord* record) {
    if (record == nullptr) return 0;
    ReplySink sink;
    if (record->post != nullptr) {
        sink.post = record->post;
        sink.port = record->port;
    } else if (record->callback != nullptr) {
        sink.callback = record->callback;
        sink.context = record->callback_context;
    } else {
        return 0;
    }
    if (g_shutting_down.load()) return 0;
    bool secondary = record->secondary != 0;
    SinkTable* table = sink_table();
    TransportContext* ctx = g_transport.load();
    if (ctx == nullptr) {
        std::lock_guard<std::mutex> lk(g_start_m);
        // Checked again under the lock, since another thread may have finished starting while this
        // one waited.
        ctx = g_transport.load();
        if (ctx == nullptr) {
            CoreRuntime* rt = CoreRuntime::start();
            if (rt == nullptr) return 0;
            // Exit handlers registered after this one run before it; those registered
            // earlier (the host's) run after it, when no core thread calls out any more.
            std::atexit(tavo_ffi_unload);
            auto* fresh = new TransportContext;
            fresh->sinks = table;
            // The runtime is stored before the transport, so a thread that sees the transport also
            // finds the runtime.
            g_runtime.store(rt);
            g_transport.store(fresh);
            ctx = fresh;
        }
    }
    uint64_t id = ctx->client_counter.fetch_add(1);
    ctx->registry.insert(id, secondary);
    sink.state = std::make_shared<SinkState>();
    // The sink goes in before activation. An active client without a sink would fail its first
    // delivery and be deactivated by it.
    table->insert(id, std::move(sink));
    std::vector<uint64_t> dropped = ctx->registry.activate(id);
    for (uint64_t other : dropped) forget_domain_client(other);
    send_pending_writebacks_async(id);
    return id;
}

void transport_detach_impl(uint64_t client) {
    SinkTable* table = sink_table();
    // Taking the sink out first keeps new deliveries from finding it. The wait that follows has no
    // time limit, so when it returns no other thread is still inside this client's callback.
    std::optional<ReplySink> removed = table->remove(client);
    if (removed) close_sink(client, *removed, false);
    TransportContext* ctx = g_transport.load();
    if (ctx != nullptr) unregister_client(*ctx, client);
}

__attribute__((destructor)) static void tavo_ffi_on_unload() { tavo_ffi_unload(); }

}  // namespace tavo::ffi
