// The core runtime ("tavo-transport"), the transport context, client attachment and reply delivery.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ffi/messages.hpp"
#include "lib/async/runtime.hpp"
#include "core/ffi/tavo_ffi.h"

namespace tavo::ffi {

// Environment setting holding the minimum stack size of new threads, in bytes.
inline constexpr const char* kMinStackEnv = "TAVO_MIN_STACK";
inline constexpr size_t kDefaultStack = 2 * 1024 * 1024;
// Parses the setting: decimal digits with an optional leading "+"; anything else gives 2 MiB.
size_t parse_min_stack(const char* value);
size_t min_stack_size();

class CoreRuntime {
public:
    // Starts the thread "tavo-transport" and waits until its loop runs; null on failure.
    static CoreRuntime* start();
    asio::io_context& io() { return rt_->context(); }
    bool on_thread() const { return rt_->in_runtime_thread(); }
    bool running() const { return !stopped_.load(); }
    // Stops the loop; joins the thread only when `join` (no client callback is in flight).
    void shutdown(bool join);
    size_t stack_size() const { return stack_; }

private:
    CoreRuntime() = default;
    std::unique_ptr<tavo::async::Runtime> rt_;
    std::atomic<bool> stopped_{false};
    size_t stack_ = kDefaultStack;
};

struct ClientEntry {
    bool secondary = false;
    bool active = false;
};

class ClientRegistry {
public:
    void insert(uint64_t id, bool secondary);
    // Activates the id; for a main client returns the main clients it deactivated (ascending).
    std::vector<uint64_t> activate(uint64_t id);
    bool client_active(uint64_t id) const;
    std::optional<bool> client_secondary(uint64_t id) const;
    std::optional<uint64_t> newest_active_client() const;
    // Clears the active flag; true when it was active.
    bool deactivate(uint64_t id);

private:
    mutable std::mutex m_;
    std::map<uint64_t, ClientEntry> entries_;
};

// Shared by a sink entry and every delivery in flight; detach waits on it.
struct SinkState {
    std::mutex m;
    std::condition_variable cv;
    uint64_t in_flight = 0;
    bool closed = false;
};

struct ReplySink {
    TavoPostFn post = nullptr;
    int64_t port = 0;
    TavoReplyCallback callback = nullptr;
    void* context = nullptr;
    std::shared_ptr<SinkState> state;
};

class SinkTable {
public:
    void insert(uint64_t id, ReplySink sink);
    std::optional<ReplySink> remove(uint64_t id);
    std::optional<ReplySink> find(uint64_t id) const;
    std::vector<std::pair<uint64_t, ReplySink>> take_all();

private:
    mutable std::mutex m_;
    std::map<uint64_t, ReplySink> sinks_;
};

struct TransportContext {
    std::atomic<uint64_t> request_counter{1};
    std::atomic<uint64_t> client_counter{1};
    ClientRegistry registry;
    SinkTable* sinks = nullptr;
    // Initialised signal: set by every applied transport configuration.
    std::mutex init_m;
    std::condition_variable init_cv;
    bool initialised = false;
    std::vector<std::function<void()>> init_waiters;  // run once when the signal is first set
    std::atomic<uint64_t> generation{0};
};

TransportContext* transport_context();  // null until the first successful attach
CoreRuntime* core_runtime();             // null until the first successful attach
bool is_on_core_runtime();
bool library_shutting_down();

// Posts a job to the core runtime; false when the runtime is not running.
bool spawn_on_core_runtime(std::function<void()> job);
// Runs inline on the core runtime's thread, else posts and does not wait.
bool run_or_post_on_core_runtime(std::function<void()> job);

// Runs work on the core runtime and waits for its result (inline on that thread).
template <typename F>
auto run_on_core_runtime(F&& work) -> std::optional<decltype(work())> {
    using R = decltype(work());
    CoreRuntime* rt = core_runtime();
    if (rt == nullptr || !rt->running()) return std::nullopt;
    if (rt->on_thread()) return std::optional<R>(work());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    bool posted = spawn_on_core_runtime([promise, w = std::forward<F>(work)]() mutable {
        try {
            promise->set_value(w());
        } catch (...) {
            // The result is lost; the waiter sees a broken promise.
        }
    });
    if (!posted) return std::nullopt;
    try {
        return std::optional<R>(future.get());
    } catch (...) {
        return std::nullopt;
    }
}

// Delivery (sink operation), emission to active clients, and routing.
bool deliver_to_host(uint64_t client, CoreMessage&& message);
bool emit_to_client(TransportContext& ctx, uint64_t client, CoreMessage&& message);
// `before_each` (when set) learns each client the message is about to be handed to.
std::pair<bool, uint64_t> route_transport_message(TransportContext& ctx, bool prefer, uint64_t client,
                                                  CoreMessage&& message,
                                                  const std::function<void(uint64_t)>& before_each = {});
void unregister_client(TransportContext& ctx, uint64_t client);

uint64_t tavo_attach_impl(const AttachRecord* record);
void transport_detach_impl(uint64_t client);
// Number of callbacks of the client running on this thread.
uint64_t callback_depth(uint64_t client);

}  // namespace tavo::ffi
