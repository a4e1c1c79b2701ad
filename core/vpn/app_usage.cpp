// Application usage sync.
#include "core/vpn/app_usage.hpp"

#include <algorithm>
#include <chrono>

#include "core/ffi/vpn_flow.hpp"
#include "core/vpn/app_support.hpp"

namespace tavo::ffi {
namespace {

// Collects visit times from the host, folds them into the catalogue and sends the queued ones to
// the service in batches. app_usage_sync_task runs one pass: wait, fetch, merge, report, in that
// order, because the merge queues the visits that the report then drains. The functions here lock
// usage_m around the shared usage record and release it before each co_await; the in-flight flag
// and the generation carry a report's state across that gap.
constexpr size_t kVisitBatch = 128;

using Visits = std::vector<std::pair<std::string, int64_t>>;

// Adds the visit, or raises the time of the one already listed under its name.
void keep_latest(Visits& list, const std::string& name, int64_t time) {
    // With ("a", 100) listed, adding 90 leaves 100 and adding 150 raises it to 150, so putting a
    // failed batch back cannot overwrite a newer visit queued meanwhile.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& v) { return v.first == name; });
    if (it == list.end()) list.emplace_back(name, time);
    else it->second = std::max(it->second, time);
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() /
           1000;
}

}  // namespace

std::vector<BodyField> app_visits_body(const Visits& batch) {
    BodyArray visits;
    visits.reserve(batch.size());
    for (const auto& [name, at] : batch) {
        BodyValue visit;
        visit.v = BodyMap{{BodyValue("app"), BodyValue(name)}, {BodyValue("at"), BodyValue(at)}};
        visits.push_back(std::move(visit));
    }
    std::vector<BodyField> fields;
    fields.emplace_back("visits", BodyValue(std::move(visits)));
    return fields;
}

uint64_t bump_app_visit_generation(DomainContext& ctx) {
    std::lock_guard<std::mutex> lk(ctx.catalog_m);
    return ++ctx.app_visit_generation;
}

asio::awaitable<Visits> fetch_native_visit_times(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    HostCallResult r = co_await native_gateway_call(ctx, target, host_method("getAppsVisitTimes"));
    if (r.timed_out) {
        log_to(target, 2, "[AppUsageSync] fetch native visit times failed: TimeoutException");
        co_return Visits{};
    }
    if (!r.ok()) {
        log_to(target, 2, std::string("[AppUsageSync] fetch native visit times failed: ") +
                              host_call_status_text(r.status));
        co_return Visits{};
    }
    const int64_t now = now_seconds();
    int64_t reset_at;
    {
        // Read after the host has answered, so that a reset made during the call already counts
        // here.
        std::lock_guard<std::mutex> lk(ctx->usage_m);
        reset_at = ctx->usage.reset_at;
    }
    Visits out;
    for (const auto& visit : r.visits) {
        const auto& name = visit.first;
        const auto time = visit.second;
        // With reset_at 1000 and now 1200, a visit at 990 is dropped, 1000 is kept and 1300
        // becomes 1200.
        if (time < reset_at) continue;
        const int64_t at = std::min(time, now);
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& v) { return v.first == name; });
        if (it == out.end()) out.emplace_back(name, at);
        else it->second = at;
    }
    co_return out;
}

asio::awaitable<void> report_app_visits(std::shared_ptr<DomainContext> ctx, ReplyTarget target) {
    for (;;) {
        Visits batch;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lk(ctx->usage_m);
            auto& u = ctx->usage;
            // Claiming the flag and cutting the batch happen under one lock, so two callers cannot
            // take the same visits. A second caller leaves at once; what it queued goes out if the
            // running report succeeds and loops.
            if (u.pending.empty() || u.report_in_flight) co_return;
            u.report_in_flight = true;
            generation = u.generation;
            const size_t n = std::min(kVisitBatch, u.pending.size());
            batch.assign(u.pending.begin(), u.pending.begin() + static_cast<std::ptrdiff_t>(n));
            u.pending.erase(u.pending.begin(), u.pending.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // Failed is the starting value, so without a token the batch takes the same way back to
        // the pending list as a refused one.
        enum class Sent { success, failed, not_attempted } sent = Sent::failed;
        if (!snapshot_inputs(*ctx).token.empty()) {
            auto reply = co_await api_call(ctx, target, api_request(ApiOp::reportAppVisits, app_visits_body(batch)),
                                           api::read_ack);
            if (reply.outcome.failure == ApiFailure::invalid_request) {
                sent = Sent::not_attempted;
            } else if (reply.outcome.decoded && reply.outcome.succeeded()) {
                sent = Sent::success;
            } else {
                log_to(target, 2,
                       "[AppUsageSync] report app visits failed: code=" +
                           (reply.outcome.code ? std::to_string(*reply.outcome.code) : std::string("null")) +
                           " msg=" + reply.outcome.message + " count=" + std::to_string(batch.size()));
            }
        }
        bool again = false;
        {
            std::lock_guard<std::mutex> lk(ctx->usage_m);
            auto& u = ctx->usage;
            // After a generation change the reply belongs to tracking that was given up, so known,
            // pending and the flag all stay untouched.
            if (u.generation == generation) {
                u.report_in_flight = false;
                if (sent == Sent::success) {
                    for (const auto& [name, at] : batch) {
                        auto [it, fresh] = u.known.emplace(name, at);
                        if (!fresh) it->second = std::max(it->second, at);
                    }
                    // Only success leads to another round, so a failing service is not called in a
                    // tight loop. 300 pending visits go out as 128, 128 and 44.
                    again = !u.pending.empty();
                } else if (sent == Sent::failed) {
                    for (const auto& [name, at] : batch) keep_latest(u.pending, name, at);
                }
            }
        }
        if (!again) co_return;
    }
}

asio::awaitable<void> app_usage_sync_task(std::shared_ptr<DomainContext> ctx, uint64_t generation) {
    // The second's wait runs on the flow services' clock, as the visit times' answer limit does.
    co_await vpn_flow_services()->clock().sleep_for(std::chrono::seconds(1));
    {
        std::lock_guard<std::mutex> lk(ctx->catalog_m);
        // A later bump during the wait makes this number old, so of a burst of refreshes only the
        // newest task goes on to the host call.
        if (ctx->app_visit_generation != generation) co_return;
    }
    const ReplyTarget none{};
    Visits visits = co_await fetch_native_visit_times(ctx, none);
    std::vector<AppEntry> apps;
    {
        std::lock_guard<std::mutex> lk(ctx->state_m);
        // The merge works on a copy, so state_m is not held while it runs.
        apps = ctx->state.apps;
    }
    if (merge_app_visit_times(*ctx, apps, visits, false)) persist_app_cache(*ctx, none, std::move(apps));
    co_await report_app_visits(ctx, none);
}

}  // namespace tavo::ffi
