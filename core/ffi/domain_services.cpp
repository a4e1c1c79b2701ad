/*
 * Passes the domain side's requests on to the transport hooks, the delivery functions and the core
 * runtime, keeping nothing between calls. Methods that depend on the transport look for its
 * context first and give a fixed answer when there is none. call() depends on its order: it waits
 * in wait_ready(), then checks context and shutdown again because time has passed, and only then
 * picks a client and takes an id.
 */
#include "core/ffi/domain_services.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/ffi/domain.hpp"
#include "core/ffi/runtime.hpp"
#include "core/ffi/transport_hooks.hpp"

namespace tavo::ffi {

bool DomainServices::broadcast(bool prefer, uint64_t client, CoreMessage&& message) const {
    // The target carries 0 as its request id; first is the delivered flag, and the client that
    // received the message is dropped.
    return ffi::broadcast(ReplyTarget{prefer, client, 0}, std::move(message)).first;
}

bool DomainServices::send_to_client(uint64_t client, CoreMessage&& message) const {
    return ffi::send_to_client(client, std::move(message));
}

asio::awaitable<bool> DomainServices::wait_ready() const {
    TransportContext* ctx = transport_context();
    CoreRuntime* rt = core_runtime();
    if (ctx == nullptr || rt == nullptr) co_return false;
    for (;;) {
        if (library_shutting_down() || !rt->running()) co_return false;
        if (transport_initialised()) co_return true;
        // Parked on a timer that the first applied configuration cancels. Registering after
        // the check loses nothing: a signal set in between runs the wake-up at once, and it
        // is posted, so it lands after the wait below has begun.
        auto ex = co_await asio::this_coro::executor;
        // An expiry of max() never comes by itself, so the wait ends through cancel(). The
        // coroutine owns the timer and the callback holds it weakly, so a late signal finds
        // nothing to cancel.
        auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        std::weak_ptr<asio::steady_timer> weak = timer;
        on_transport_initialised([weak, ex] {
            asio::post(ex, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
        // as_tuple hands back the cancellation as an error code instead of throwing; the code is
        // ignored because the loop tests the state again.
        auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;
    }
}

asio::awaitable<std::optional<transport::ExchangeReply>> DomainServices::call(std::optional<uint64_t> client,
                                                                              transport::HttpCall call,
                                                                              transport::SessionHeaders headers) const {
    bool ready = co_await wait_ready();
    TransportContext* ctx = transport_context();
    if (!ready || ctx == nullptr || library_shutting_down()) co_return std::nullopt;
    std::optional<uint64_t> reply_client;
    // A client that is no longer active by now is replaced by the newest active one.
    if (client && ctx->registry.client_active(*client)) {
        reply_client = client;
    } else {
        reply_client = ctx->registry.newest_active_client();
    }
    // The id is taken only now, from the counter the transport slots share.
    uint64_t id = ctx->request_counter.fetch_add(1);
    auto hooks = transport_hooks();
    std::optional<transport::ExchangeReply> reply =
        co_await hooks->send_call(reply_client, id, std::move(call), std::move(headers));
    co_return reply;
}

bool DomainServices::spawn(asio::awaitable<void> job) const {
    CoreRuntime* rt = core_runtime();
    if (transport_context() == nullptr || rt == nullptr || !rt->running() || library_shutting_down()) return false;
    // Posted first: a job spawned from a callback on the runtime thread must not run inside it.
    auto holder = std::make_shared<asio::awaitable<void>>(std::move(job));
    // The awaitable is move-only and a non-mutable lambda sees its captures as const, so the
    // shared holder is what lets the job be moved out. The true returned below means queued, not
    // finished.
    asio::post(rt->io(), [&io = rt->io(), holder] {
        asio::co_spawn(io, std::move(*holder), asio::detached);
    });
    return true;
}

uint8_t DomainServices::selection_state() const {
    if (transport_context() == nullptr) return 2;
    return transport_hooks()->selection_state();
}

bool DomainServices::mark_tunnel_started() const {
    if (transport_context() == nullptr) return false;
    return transport_hooks()->mark_tunnel_started();
}

asio::awaitable<std::optional<EndpointSnapshot>> DomainServices::wait_selection() const {
    if (transport_context() == nullptr) co_return std::nullopt;
    auto hooks = transport_hooks();
    co_await hooks->wait_selection();
    co_return hooks->endpoint_snapshot();
}

std::optional<EndpointSnapshot> DomainServices::endpoint_snapshot() const {
    if (transport_context() == nullptr) return std::nullopt;
    return transport_hooks()->endpoint_snapshot();
}

}  // namespace tavo::ffi
