// The rule push: builds the routing rules from the domain state and hands them to the tunnel
// with "rules.set", coalescing concurrent requests.
//
// At most one pusher runs per domain context and at most one "rules.set" is outstanding.
// Behind the job being pushed waits at most one queued job; a request with the same rules and
// connection generation joins the job that will carry them, and a request for new rules
// replaces the queued job, whose requesters then wait for the job that replaced them (a
// replaced job never reports success before anything was applied). Every requester learns
// one outcome: 0, the tunnel holds rules at least as new as the ones it asked for, or 1.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// The rules of the current mode and selections; none without a mode in effect.
std::optional<VpnRules> build_vpn_rules(DomainContext& ctx);
// [local, across, global, {app: code}] as MessagePack in the shortest forms.
std::string encode_vpn_rules(const VpnRules& rules);
// "[local, across, global, {app: code, ...}]" for log lines.
std::string describe_vpn_rules(const VpnRules& rules);

// What registering a request gave: a job to wait for, else the immediate outcome; and the
// job the caller must hand to a new pusher (none when one already runs).
struct RulePushTicket {
    std::shared_ptr<RulePushJob> wait;
    int immediate = 1;
    std::shared_ptr<RulePushJob> start;
};
RulePushTicket enqueue_rule_push(DomainContext& ctx);
// Starts the pusher on the core runtime with its first job; without a runtime it pushes in
// the caller's task.
asio::awaitable<void> start_rule_pusher(std::shared_ptr<DomainContext> ctx, std::shared_ptr<RulePushJob> job);
// Waits for a job's outcome, following the jobs that replaced it.
asio::awaitable<int> wait_rule_job(DomainContext& ctx, std::shared_ptr<RulePushJob> job);

// One push request from start to outcome (0 or 1).
asio::awaitable<int> set_vpn_rules(std::shared_ptr<DomainContext> ctx, ReplyTarget target);
// Forgets what the tunnel holds and forces the next push even of unchanged rules.
void clear_pending_value(DomainContext& ctx);
// Forgets the last applied rules, then pushes; true when the push applied.
asio::awaitable<bool> rules_resync_job(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

}  // namespace tavo::ffi
