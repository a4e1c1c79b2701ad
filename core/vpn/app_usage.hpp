// Application usage sync: the visit times the host recorded, the catalogue's last-use times
// kept up to date with them, and the visits reported to the service (`reportAppVisits`) in
// batches of at most 128, one report in flight at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ffi/api_ops.hpp"
#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// The host's visit times ("getAppsVisitTimes", answered within 2 s): one entry per name (the
// last one the host gave), none before the last reset, none later than now. Never fails: a
// late or refused answer is logged and gives no visits.
asio::awaitable<std::vector<std::pair<std::string, int64_t>>> fetch_native_visit_times(std::shared_ptr<DomainContext> ctx,
                                                                                        ReplyTarget target);

// Reports the pending visits, batch after batch while they succeed. A refused batch goes back
// to the pending list, unless the tracking was reset meanwhile; one that could not be formed
// is dropped; without a sign-in nothing is sent and the batch waits.
asio::awaitable<void> report_app_visits(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

// The "refresh:app_visits" work: after one second, unless a newer refresh came meanwhile,
// fetch the host's visit times, bring the catalogue's last-use times up to date and report.
asio::awaitable<void> app_usage_sync_task(std::shared_ptr<DomainContext> ctx, uint64_t generation);

// Moves the app-visit sync generation on and returns the new value.
uint64_t bump_app_visit_generation(DomainContext& ctx);

// The request body of one batch: {"visits": [{"app": name, "at": time}, ...]}.
std::vector<BodyField> app_visits_body(const std::vector<std::pair<std::string, int64_t>>& batch);

}  // namespace tavo::ffi
