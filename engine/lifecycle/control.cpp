// The control plane: one queue of control events applied one at a time by the
// control task, the catalogue projection, the route check with its client race
// and retry schedule.
#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/engine.hpp"
#include "engine/lifecycle/transports.hpp"
#include "lib/async/select.hpp"
#include "lib/encoding/base64.hpp"

namespace corvel::lifecycle {

using namespace tavo::async::awaitable_operators;

const char* ControlEvent::name(Kind k) {
  switch (k) {
    case Kind::UpdateRules:
      return "update_rules";
    case Kind::AddressChanged:
      return "address_changed";
    case Kind::Check:
      return "check";
    case Kind::CheckResult:
      return "check result";
    case Kind::PartialRebuild:
      return "partial_rebuild";
  }
  return "event";
}

namespace {

// Singles out requests that could not be sent. Other errors count as a real outcome, so
// race_route_request does not try a second client for them.
bool is_send_error(const RouteOutcome& o) {
  const auto* e = std::get_if<RouteError>(&o);
  return e && e->kind == RouteError::Kind::SendRequest;
}

asio::awaitable<std::uint8_t> send_event(std::shared_ptr<EngineCore> core, ControlEvent ev) {
  // The name is taken before `ev` is moved, because the warning below still needs it.
  const char* name = ControlEvent::name(ev.kind);
  auto tx_rx = tavo::async::OneShot<std::uint8_t>::make();
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  ev.reply = std::make_shared<tavo::async::OneShotSender<std::uint8_t>>(std::move(tx));
  // The channel is kept and this coroutine's reference to the core is dropped, so waiting for
  // queue space or for the answer does not by itself keep the core alive.
  auto channel = core->control;
  core.reset();
  const bool sent = co_await channel->send(std::move(ev));
  if (!sent) {
    CORVEL_WARN(kControl, "control plane closed, dropping {}", name);
    co_return 1;
  }
  auto got = co_await rx.receive();
  // No answer, for instance because the event was dropped unhandled, counts as failure code 1, the
  // same as a closed queue.
  co_return got ? *got : 1;
}

// Resetting the sender after use makes a second answer to the same event a no-op. Events without a
// waiting caller, such as a check, have no sender.
void answer(ControlEvent& ev, std::uint8_t code) {
  if (ev.reply) ev.reply->send(code);
  ev.reply.reset();
}

asio::awaitable<std::string> current_etag(EngineCore& core) {
  // The etag has to match the kind of data the server will compare it with: the route etag after a
  // legacy reply, otherwise that of the catalogue.
  if (core.legacy_mode.load()) co_return co_await core.services.routing->route_etag();
  co_return co_await core.services.routing->catalog_etag();
}

void notify_reply(EngineCore& core, const Build& build, const std::string& etag) {
  core.sink->notify("reply", reply_text(build, etag));
}

void mark_legacy_reply(EngineCore& core) {
  // The exchange returns the old value, so the message is logged on the switch to legacy mode and
  // not again for further legacy replies.
  if (!core.legacy_mode.exchange(true)) {
    CORVEL_INFO(kLifecycle, "legacy route reply, catalog disabled for this session");
  }
}

}  // namespace

// Takes the two services by shared_ptr instead of the core, so a save that is under way does not
// depend on the core staying alive.
asio::awaitable<void> persist_state_task(std::shared_ptr<RoutingRules> routing,
                                         std::shared_ptr<DnsState> dns) {
  co_await routing->save_route_cache();
  co_await dns->save_state();
}

RebuildSteps engine_rebuild_steps(EngineCore& core, bool keep_names, bool reuse) {
  // The steps hold a weak pointer, so keeping them does not prolong the core's life; a step that
  // runs after the core is gone does nothing.
  std::weak_ptr<EngineCore> weak = core.weak_from_this();
  return RebuildSteps{
      .keep_names = keep_names,
      .reuse = reuse,
      .refresh_api_client =
          [weak](bool always) {
            auto c = weak.lock();
            if (!c) return;
            auto current = c->shared_client.load();
            // With `always` the client is replaced in any case; without it, a usable shared client
            // stays and only a missing or empty one is filled in.
            if (always || !current || current->is_empty()) c->shared_client.store(c->fresh_client());
          },
      .restart_runtime_report = [weak]() -> asio::awaitable<void> {
        // This coroutine reads `weak` through the closure, so the RebuildSteps object must live
        // until the awaited call has finished.
        if (auto c = weak.lock()) restart_runtime_report_task(*c);
        co_return;
      },
      .spawn_persist_state =
          [weak] {
            auto c = weak.lock();
            if (!c) return;
            c->spawn(persist_state_task(c->services.routing, c->services.dns));
          },
  };
}

namespace {

asio::awaitable<void> rebuild_routing(EngineCore& core, const Build& build, bool dns_unchanged, bool reuse) {
  co_await core.services.routing->rebuild(build, engine_rebuild_steps(core, dns_unchanged, reuse));
}

asio::awaitable<bool> dns_unchanged_for(EngineCore& core, const Build& build) {
  // Compares with the running build if there is one. Otherwise the last applied DNS text decides,
  // and when that is missing too the answer is false, so names are not kept on a guess.
  if (auto cur = core.services.routing->current_build()) co_return cur->dns_equal(build);
  auto applied = co_await core.services.routing->applied_dns_text();
  co_return applied&&* applied == build.dns_text;
}

// ---- catalogue projection ----

asio::awaitable<std::optional<Build>> run_catalog_projection(EngineCore& core,
                                                             std::span<const std::uint8_t> payload) {
  auto miss = [](const std::string& reason) {
    CORVEL_INFO(kLifecycle, "catalog projection miss ({})", reason);
  };
  // After a legacy reply the catalogue no longer describes the server's answer, so projection
  // misses until a catalogue reply clears the flag. Callers treat a miss as a reason to ask the
  // server.
  if (core.legacy_mode.load()) {
    miss("catalog disabled in this session after a legacy reply");
    co_return std::nullopt;
  }
  auto result = co_await core.services.routing->project(payload, device_id_claim(core.headers));
  if (auto* reason = std::get_if<std::string>(&result)) {
    miss(*reason);
    co_return std::nullopt;
  }
  CORVEL_INFO(kLifecycle, "catalog projection hit");
  co_return std::get<Build>(std::move(result));
}

asio::awaitable<void> apply_projection(EngineCore& core, const Build& build, bool fresh,
                                       std::uint64_t generation) {
  // An equal build ends here without a notification or rebuild, and the last success record is
  // left as it was.
  if (auto cur = core.services.routing->current_build(); cur && *cur == build) {
    CORVEL_INFO(kLifecycle, "catalog projection unchanged, keeping the current build");
    co_return;
  }
  // Must be computed before the rebuild, which may change the current build this compares with.
  const bool dns_unchanged = co_await dns_unchanged_for(core, build);
  const std::string etag = co_await core.services.routing->catalog_etag();
  notify_reply(core, build, etag);
  co_await rebuild_routing(core, build, dns_unchanged, fresh);
  // The applied text and the success record are written after the rebuild, so a rebuild that
  // throws leaves both at their earlier values.
  co_await core.services.routing->set_applied_dns_text(build.dns_text);
  record_success(core, generation);
}

// Returns nullopt for an invalid etag and an empty change set for a valid reply with nothing new;
// callers must keep the two apart. The save is spawned so the control task need not wait for it,
// and is skipped when nothing changed.
asio::awaitable<std::optional<ChangeSet>> merge_catalog_reply(EngineCore& core, const DecodedReply& reply,
                                                              const std::string& etag) {
  auto changes = co_await core.services.routing->merge_catalog(reply, etag);
  if (!changes) {
    CORVEL_WARN(kLifecycle, "catalog reply carries an invalid etag: {}", etag);
    co_return std::nullopt;
  }
  if (changes->any()) {
    core.spawn([](std::shared_ptr<RoutingRules> routing) -> asio::awaitable<void> {
      co_await routing->save_catalog();
    }(core.services.routing));
  }
  co_return changes;
}

void report_success(EngineCore& core, bool start_check) {
  core.sink->notify("trace", "success");
  // The exchange clears the flag even if no check is wanted, so the follow-up check belongs to the
  // first successful apply alone.
  if (core.first_apply_pending.exchange(false) && start_check) request_check(core);
}

// ---- the client race ----

struct Sided {
  int side;  // 0 shared, 1 fresh
  RouteOutcome outcome;
};

asio::awaitable<void> run_side(std::shared_ptr<const api::ApiClient> client,
                               std::shared_ptr<const Bytes> payload, std::string etag, bool is_check,
                               tavo::async::Clock& clock, int side,
                               std::shared_ptr<tavo::async::Channel<Sided>> out,
                               tavo::async::CancelToken token) {
  // Index 0 means the cancellation won; the side then reports nothing, as the race is already
  // decided. The channel holds two entries and a race has at most two sides, so try_send has room
  // for both.
  auto r = co_await (token.cancelled() ||
                     route_request(std::move(client), std::move(payload), std::move(etag), is_check, clock));
  if (r.index() == 0) co_return;
  out->try_send(Sided{side, std::get<1>(std::move(r))});
}

// Asks the server through the shared client and falls back to a new one. A shared client that
// cannot send is replaced at once; one that is silent for two seconds gets a rival while it keeps
// running. The first outcome other than a send error wins, and the loser is cancelled.
asio::awaitable<RouteOutcome> race_route_request(std::shared_ptr<EngineCore> core,
                                                 std::shared_ptr<const Bytes> payload, std::string etag,
                                                 bool allow_reuse, bool is_check) {
  auto shared = core->shared_client.load();
  const std::uint64_t generation = core->address_generation.load();
  // The generation was read at the start. If the address changed during the request, the new
  // client belongs to the old network and must not become the shared one.
  auto store_if_current = [&](std::shared_ptr<const api::ApiClient> fresh) {
    if (core->address_generation.load() == generation) core->shared_client.store(std::move(fresh));
  };
  tavo::async::Clock& clock = core->clk();
  if (!allow_reuse || !shared || shared->is_empty()) {
    auto fresh = core->fresh_client();
    auto out = co_await route_request(fresh, payload, etag, is_check, clock);
    // Without a race the new client is kept only if it brought a reply; an error leaves the shared
    // slot as it was.
    if (std::holds_alternative<RouteReply>(out)) store_if_current(fresh);
    co_return out;
  }
  auto results = std::make_shared<tavo::async::Channel<Sided>>(2);
  auto race_token = core->token.child();
  auto ex = core->executor();
  // Each side runs on a strand of its own: its `||` cancels branches from the
  // thread that completed first.
  asio::co_spawn(asio::make_strand(ex),
                 run_side(shared, payload, etag, is_check, clock, 0, results, race_token), asio::detached);
  auto first = co_await (results->receive() || clock.sleep_for(std::chrono::seconds(2)));
  // The shared client answered within the two seconds. A real outcome is returned directly. If it
  // failed to send after, say, 0.3 s, the rest of the wait is skipped and a new client is tried
  // alone, with no rival left.
  if (first.index() == 0 && std::get<0>(first)) {
    Sided got = std::move(*std::get<0>(first));
    if (!is_send_error(got.outcome)) {
      race_token.cancel();
      co_return std::move(got.outcome);
    }
    CORVEL_WARN(kLifecycle, "route request on reused api client is slow or failed, racing a new one");
    auto fresh = core->fresh_client();
    auto out = co_await route_request(fresh, payload, etag, is_check, clock);
    store_if_current(fresh);
    race_token.cancel();
    co_return out;
  }
  CORVEL_WARN(kLifecycle, "route request on reused api client is slow or failed, racing a new one");
  auto fresh = core->fresh_client();
  asio::co_spawn(asio::make_strand(ex),
                 run_side(fresh, payload, etag, is_check, clock, 1, results, race_token), asio::detached);
  auto a = co_await results->receive();
  if (!a) {
    race_token.cancel();
    co_return RouteError{RouteError::Kind::SendRequest, "route request abandoned"};
  }
  // Side 1 is the new client, which replaces the shared one when it wins. If side 0 wins, late but
  // successfully, the shared client stays.
  if (!is_send_error(a->outcome)) {
    if (a->side == 1) store_if_current(fresh);
    race_token.cancel();
    co_return std::move(a->outcome);
  }
  // The first to finish could not send, so the result now depends on the other side, which may
  // still be running.
  auto b = co_await results->receive();
  race_token.cancel();
  if (!b) co_return std::move(a->outcome);
  if (!is_send_error(b->outcome)) {
    if (b->side == 1) store_if_current(fresh);
    co_return std::move(b->outcome);
  }
  // Both failed to send: the shared client's error is returned, the fresh client kept.
  store_if_current(fresh);
  co_return a->side == 0 ? std::move(a->outcome) : std::move(b->outcome);
}

// ---- route check pass (inside the control task) ----

asio::awaitable<std::uint8_t> run_route_check(std::shared_ptr<EngineCore> core,
                                              std::shared_ptr<const Bytes> payload, bool allow_reuse) {
  EngineCore& c = *core;
  // Read before the first suspension, so the success is recorded for the network on which the
  // request began. If the address changes meanwhile, success_is_fresh sees different numbers and
  // returns false.
  const std::uint64_t generation = c.address_generation.load();
  std::string etag = co_await current_etag(c);
  auto outcome = co_await race_route_request(core, payload, etag, allow_reuse, false);
  if (auto* err = std::get_if<RouteError>(&outcome)) {
    c.sink->notify("trace", err->text());
    co_return 1;
  }
  auto& reply = std::get<RouteReply>(outcome);
  // A reply arrived, so the client works on this network, even if its content turns out to be
  // unreadable. request_check needs this flag before it lets a check reuse the client.
  c.client_proven.store(true);
  auto decoded = c.services.routing->decode_route_reply(reply);
  if (auto* err = std::get_if<std::string>(&decoded)) {
    c.sink->notify("trace", "failed to parse route config: " + *err);
    co_return 1;
  }
  auto& d = std::get<DecodedReply>(decoded);
  if (d.legacy) {
    mark_legacy_reply(c);
    // The legacy path works on the merged build directly; it does not go through the catalogue
    // projection, which is switched off by the flag set just above.
    Build build = co_await c.services.routing->merge_legacy(d, reply.etag);
    const std::string route_etag = co_await c.services.routing->route_etag();
    notify_reply(c, build, route_etag);
    const bool dns_same = co_await dns_unchanged_for(c, build);
    co_await rebuild_routing(c, build, dns_same, allow_reuse);
    record_success(c, generation);
  } else {
    c.legacy_mode.store(false);
    auto merged = co_await merge_catalog_reply(c, d, reply.etag);
    if (!merged) {
      c.sink->notify("trace", "invalid catalog etag");
      co_return 1;
    }
    // The catalogue was updated by the merge, so the projection now runs on the new data. If it
    // still misses, there is nothing to apply and the pass fails with 1.
    auto build = co_await run_catalog_projection(
        c, payload ? std::span<const std::uint8_t>(*payload) : std::span<const std::uint8_t>());
    if (!build) co_return 1;
    co_await apply_projection(c, *build, allow_reuse, generation);
    reset_retry_schedule(c);
  }
  c.sink->notify("trace", "success");
  c.first_apply_pending.store(false);
  co_return 2;
}

// ---- check requests ----

asio::awaitable<void> check_request_task(std::weak_ptr<EngineCore> weak, std::uint64_t id,
                                         std::uint64_t generation, std::shared_ptr<const Bytes> payload,
                                         bool allow_reuse, tavo::async::CancelToken token) {
  auto core = weak.lock();
  if (!core || token.is_cancelled()) co_return;
  // The request runs outside the control task, and its outcome goes back through the queue. Builds
  // are thus changed by the control task alone, in step with other events. The channel is held
  // separately because the core is released before the send.
  auto channel = core->control;
  std::string etag = co_await current_etag(*core);
  auto r = co_await (token.cancelled() || race_route_request(core, payload, etag, allow_reuse, true));
  core.reset();
  // A cancelled check posts no result; whoever cancelled it has to clear the in-flight slot, as
  // cancel_inflight_check does.
  if (r.index() == 0) co_return;
  ControlEvent ev;
  ev.kind = ControlEvent::Kind::CheckResult;
  ev.result = std::make_shared<CheckResult>(CheckResult{id, generation, payload, std::get<1>(std::move(r))});
  const bool sent = co_await channel->send(std::move(ev));
  if (!sent) {
    CORVEL_WARN(kControl, "control plane closed, dropping check result");
  }
}

asio::awaitable<void> check_retry_task(std::weak_ptr<EngineCore> weak, tavo::async::CancelToken token,
                                       std::chrono::milliseconds delay, tavo::async::Clock& clock) {
  auto r = co_await (token.cancelled() || clock.sleep_for(delay));
  // The token is tested again since it may be cancelled just as the delay runs out. The core is
  // held weakly during the wait, so a long delay does not keep it alive.
  if (r.index() == 0 || token.is_cancelled()) co_return;
  auto core = weak.lock();
  if (!core) co_return;
  auto channel = core->control;
  core.reset();
  ControlEvent ev;
  ev.kind = ControlEvent::Kind::Check;
  const bool sent = co_await channel->send(std::move(ev));
  if (!sent) CORVEL_WARN(kControl, "control plane closed, dropping check");
}

asio::awaitable<void> handle_check_result(std::shared_ptr<EngineCore> core,
                                          std::shared_ptr<CheckResult> result) {
  EngineCore& c = *core;
  {
    std::lock_guard lock(c.check_mu);
    // The id ties a result to the check now in flight. A result that was already queued when its
    // check was cancelled or replaced is dropped here without touching the retry state.
    if (!c.check.inflight_task || c.check.inflight_id != result->id) co_return;  // stale
    c.check.inflight_task.reset();
  }
  // Runs a check that was asked for while this one was in flight. It must be called on each exit
  // below, or that request would be lost. The flag is taken in its own scope because request_check
  // locks `check_mu` itself.
  auto finish = [&]() {
    bool again;
    {
      std::lock_guard lock(c.check_mu);
      again = std::exchange(c.check.recheck, false);
    }
    if (again) request_check(c);
  };
  if (c.address_generation.load() != result->generation) {
    CORVEL_INFO(kLifecycle, "check result from the previous network discarded");
    finish();
    co_return;
  }
  if (auto* err = std::get_if<RouteError>(&result->outcome)) {
    // When a recheck is pending, finish starts it at once, and request_check then aborts the retry
    // scheduled here.
    schedule_check_retry(c, err->text());
    finish();
    co_return;
  }
  auto& reply = std::get<RouteReply>(result->outcome);
  c.client_proven.store(true);
  auto decoded = c.services.routing->decode_route_reply(reply);
  if (auto* err = std::get_if<std::string>(&decoded)) {
    schedule_check_retry(c, "failed to parse route config: " + *err);
    finish();
    co_return;
  }
  auto& d = std::get<DecodedReply>(decoded);
  const bool fresh = success_is_fresh(c);
  if (d.legacy) {
    mark_legacy_reply(c);
    auto stored = c.rules_payload.load();
    // The rules may have been replaced while the check was running. A legacy reply was made for
    // the payload sent with it, so it is merged only if that payload is still the stored one.
    if (stored && result->payload && *stored == *result->payload) {
      Build build = co_await c.services.routing->merge_legacy(d, reply.etag);
      auto cur = c.services.routing->current_build();
      if (!cur || !(*cur == build)) {
        const std::string route_etag = co_await c.services.routing->route_etag();
        notify_reply(c, build, route_etag);
        const bool dns_same = co_await dns_unchanged_for(c, build);
        co_await rebuild_routing(c, build, dns_same, fresh);
        record_success(c, result->generation);
      }
    }
    reset_retry_schedule(c);
    c.sink->notify("trace", "success");
  } else {
    c.legacy_mode.store(false);
    auto merged = co_await merge_catalog_reply(c, d, reply.etag);
    if (!merged) {
      schedule_check_retry(c, "invalid catalog etag");
      finish();
      co_return;
    }
    if (merged->any()) {
      CORVEL_INFO(kLifecycle, "check changed ({})", merged->names());
      // A changed catalogue is projected with the rules stored now, not with those the check was
      // sent with. If the projection misses, the current build stays and the check still counts as
      // done.
      if (auto payload = c.rules_payload.load()) {
        if (auto build = co_await run_catalog_projection(c, *payload)) {
          co_await apply_projection(c, *build, fresh, result->generation);
        }
      }
    } else {
      CORVEL_INFO(kLifecycle, "check unchanged");
    }
    reset_retry_schedule(c);
    c.sink->notify("trace", "success");
  }
  finish();
}

// ---- event handlers ----

asio::awaitable<void> handle_update_rules(std::shared_ptr<EngineCore> core, ControlEvent& ev) {
  EngineCore& c = *core;
  auto stored = c.rules_payload.load();
  // Equal rules skip the local shortcuts below and go straight to the server, so sending the same
  // rules again works as a forced refresh.
  const bool equal = stored && *stored == ev.payload;
  auto payload = std::make_shared<const Bytes>(ev.payload);
  // Stored before anything is applied, because request_check, which report_success may call, takes
  // its payload from here. An empty payload does not overwrite the stored rules.
  if (!ev.payload.empty()) c.rules_payload.store(payload);
  const std::uint64_t generation = c.address_generation.load();
  const bool fresh = success_is_fresh(c);
  if (!equal) {
    if (auto build = co_await run_catalog_projection(c, *payload)) {
      co_await apply_projection(c, *build, fresh, generation);
      report_success(c, true);
      answer(ev, 2);
      co_return;
    }
    // The cached legacy route is considered only before the first apply and with an empty
    // catalogue, so that a start can be served without waiting for the server.
    bool catalog_empty = false;
    if (c.first_apply_pending.load()) catalog_empty = co_await c.services.routing->catalog_is_empty();
    if (catalog_empty) {
      const std::string etag = co_await c.services.routing->route_etag();
      // An etag made up only of the letter f counts as a placeholder: "ffff" gives npos and is
      // refused, "ff0a" is accepted. With a placeholder the cache is not used.
      const bool real_etag = etag.find_first_not_of('f') != std::string::npos;
      if (real_etag) {
        if (auto build = co_await c.services.routing->cached_route_build()) {
          notify_reply(c, *build, etag);
          const bool dns_same = co_await dns_unchanged_for(c, *build);
          co_await rebuild_routing(c, *build, dns_same, fresh);
          record_success(c, generation);
          report_success(c, true);
          // The caller is answered once the local build is in place; the check started by
          // report_success runs on its own and brings newer data later.
          answer(ev, 2);
          co_return;
        }
      }
    }
  }
  const std::uint8_t code = co_await run_route_check(core, payload, fresh);
  answer(ev, code);
}

asio::awaitable<void> handle_address_changed(std::shared_ptr<EngineCore> core, ControlEvent& ev) {
  EngineCore& c = *core;
  auto payload = c.rules_payload.load();
  // Without rules there is nothing to rebuild, so the change of address counts as applied.
  if (!payload) {
    answer(ev, 2);
    co_return;
  }
  const std::uint64_t generation = c.address_generation.load();
  reset_retry_schedule(c);
  auto build = co_await run_catalog_projection(c, *payload);
  if (!build) {
    // Reuse is refused because the shared client was made for the previous address; the request
    // goes out through a new one.
    const std::uint8_t code = co_await run_route_check(core, payload, false);
    answer(ev, code);
    co_return;
  }
  // The hit path drops the check begun on the old network and swaps the client. The client is
  // marked unproven, so the check requested at the end does not reuse it, although record_success
  // has just made the success fresh.
  cancel_inflight_check(c);
  c.shared_client.store(c.fresh_client());
  c.client_proven.store(false);
  // Unlike apply_projection, this path rebuilds even when the build is equal, since the address
  // below it has changed.
  const bool dns_unchanged = co_await dns_unchanged_for(c, *build);
  const std::string cat_etag = co_await c.services.routing->catalog_etag();
  notify_reply(c, *build, cat_etag);
  co_await rebuild_routing(c, *build, dns_unchanged, false);
  co_await c.services.routing->set_applied_dns_text(build->dns_text);
  record_success(c, generation);
  c.first_apply_pending.store(false);
  c.sink->notify("trace", "success");
  request_check(c);
  answer(ev, 2);
}

}  // namespace

// ---- public pieces ----

std::string reply_text(const Build& build, const std::string& etag) {
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      // The `?` format writes each entry quoted and escaped, so commas or quotes inside an entry
      // cannot be taken for list syntax.
      out += fmt::format("{:?}", v[i]);
    }
    return out + "]";
  };
  std::string pdns = build.pdns;
  std::string flat;
  for (std::size_t i = 0; i < pdns.size(); ++i) {
    // Line breaks become commas to keep the text on one line. The CR of a CRLF pair is skipped so
    // that the pair gives one comma: "a\r\nb\nc" becomes "a,b,c".
    if (pdns[i] == '\r' && i + 1 < pdns.size() && pdns[i + 1] == '\n') continue;
    flat.push_back(pdns[i] == '\n' || pdns[i] == '\r' ? ',' : pdns[i]);
  }
  return fmt::format("{} {} {} {}", list(build.local), list(build.across), flat, etag);
}

// Reads the numeric `did` from the middle part of a dotted token in the authorization header. A
// missing header, bad base64, bad JSON or a value of another type gives nullopt instead of an
// error.
std::optional<std::uint64_t> device_id_claim(const api::Headers& headers) {
  const std::string* value = nullptr;
  for (const auto& [k, v] : headers) {
    if (k == "authorization") {
      value = &v;
      break;
    }
  }
  if (value == nullptr) return std::nullopt;
  for (unsigned char ch : *value) {
    if (!(ch == '\t' || (ch >= 0x20 && ch <= 0x7e))) return std::nullopt;
  }
  const auto first = value->find('.');
  if (first == std::string::npos) return std::nullopt;
  const auto second = value->find('.', first + 1);
  // Cuts out the text between the first two dots. For "aaa.bbb.ccc" first is 3 and second is 7, so
  // 7 - 3 - 1 = 3 characters from index 4 give "bbb". Without a second dot the piece runs to the
  // end.
  std::string_view piece(value->data() + first + 1,
                         (second == std::string::npos ? value->size() : second) - first - 1);
  using namespace tavo::encoding;
  const auto decoded = base64_decode(piece, {Base64Alphabet::UrlSafe, Base64Padding::None, true});
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded);
  if (!bytes) return std::nullopt;
  // A repeated `did` of the object is a duplicate field, not the last value.
  int did_keys = 0;
  auto j = nlohmann::json::parse(
      bytes->begin(), bytes->end(),
      [&did_keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Depth 1 limits the count to keys of the outermost object, so a `did` in a nested object
        // is ignored.
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "did") ++did_keys;
        return true;
      },
      false);
  if (j.is_discarded()) return std::nullopt;
  const nlohmann::json* did = nullptr;
  if (j.is_object()) {
    // The count must be tested before the lookup: operator[] on a missing key would insert a null
    // member.
    if (did_keys != 1) return std::nullopt;
    did = &j["did"];
  } else if (j.is_array()) {
    // The array form holds the one field.
    if (j.size() != 1) return std::nullopt;
    did = &j[0];
  } else {
    return std::nullopt;
  }
  // Negative numbers, fractions and numbers written as strings are refused, so the conversion to
  // uint64 below cannot change the value.
  if (!did->is_number_unsigned()) return std::nullopt;
  return did->get<std::uint64_t>();
}

// Tells whether the last success still vouches for the connection: it must belong to the current
// address generation, and the wall clock must not have run far ahead of the monotonic one.
bool success_is_fresh(EngineCore& core) {
  std::lock_guard lock(core.success_mu);
  if (!core.last_success) return false;
  if (core.last_success->generation != core.address_generation.load()) return false;
  const auto wall_now = core.clk().wall_now();
  const auto mono_now = core.clk().now();
  if (wall_now < core.last_success->wall) return false;
  const auto wall_elapsed = wall_now - core.last_success->wall;
  const auto mono_elapsed = mono_now - core.last_success->mono;
  // The age of the success does not matter, only the gap between the two clocks, which opens when
  // the monotonic clock pauses during sleep or the wall clock is set forward. With 600 s of wall
  // time and 590 s monotonic the gap is 10 s and passes; with 500 s monotonic it is 100 s and
  // fails.
  return wall_elapsed - std::chrono::duration_cast<std::chrono::system_clock::duration>(mono_elapsed) <=
         std::chrono::seconds(60);
}

// The generation comes from the caller, who read it when the work began, and not from the core,
// where it may have moved on.
void record_success(EngineCore& core, std::uint64_t generation) {
  std::lock_guard lock(core.success_mu);
  core.last_success = SuccessRecord{generation, core.clk().now(), core.clk().wall_now()};
}

std::chrono::milliseconds retry_delay_for_attempt(std::chrono::milliseconds base, std::uint64_t attempts) {
  static constexpr std::array<int, 9> kMultipliers = {2, 4, 8, 16, 32, 64, 128, 256, 300};
  // Attempts past the table use its last entry. With a base of 1 s, attempt 0 waits 2 s, attempt 3
  // waits 16 s, and attempt 8 and later wait 300 s.
  return base * kMultipliers[std::min<std::uint64_t>(attempts, 8)];
}

// Keeps at most one check in flight. A pending retry is dropped because this check takes its
// place, and requests made during a running check collapse into one recheck, however many there
// are.
void request_check(EngineCore& core) {
  std::lock_guard lock(core.check_mu);
  if (core.check.retry_task) {
    core.check.retry_task->abort();
    core.check.retry_task.reset();
  }
  if (core.check.inflight_task) {
    core.check.recheck = true;
    return;
  }
  auto payload = core.rules_payload.load();
  if (!payload) return;
  const std::uint64_t id = ++core.check.next_id;
  const std::uint64_t generation = core.address_generation.load();
  // Reuse needs both a fresh success and a client that has already brought a reply; a client just
  // swapped in fails the second test.
  const bool allow_reuse = success_is_fresh(core) && core.client_proven.load();
  auto token = core.token.child();
  core.spawn(check_request_task(core.weak_from_this(), id, generation, payload, allow_reuse, token));
  // Set while `check_mu` is still held. handle_check_result takes the same lock, so even a very
  // quick result finds its id here and is not dropped as stale.
  core.check.inflight_id = id;
  core.check.inflight_task = TaskHandle{token};
}

void schedule_check_retry(EngineCore& core, const std::string& reason) {
  std::lock_guard lock(core.check_mu);
  // The delay uses the count before it is raised, so the first failure waits for the shortest
  // time. The count stops at its maximum, as wrapping to 0 would bring the short delays back.
  const auto delay = retry_delay_for_attempt(core.check.retry_base, core.check.retry_attempts);
  if (core.check.retry_attempts != UINT64_MAX) ++core.check.retry_attempts;
  CORVEL_INFO(kLifecycle, "check retry in {:.1f}s ({})", delay.count() / 1000.0, reason);
  auto token = core.token.child();
  core.spawn(check_retry_task(core.weak_from_this(), token, delay, core.clk()));
  core.check.retry_task = TaskHandle{token};
}

// Called after a success or a change of address, so the next failure starts again with the
// shortest delay.
void reset_retry_schedule(EngineCore& core) {
  std::lock_guard lock(core.check_mu);
  core.check.retry_attempts = 0;
  if (core.check.retry_task) {
    core.check.retry_task->abort();
    core.check.retry_task.reset();
  }
}

void cancel_inflight_check(EngineCore& core) {
  std::lock_guard lock(core.check_mu);
  if (core.check.inflight_task) {
    core.check.inflight_task->abort();
    // Emptying the slot matters as much as the abort: a result already in the queue then counts as
    // stale. The recheck flag is cleared too, so nothing of the old request remains.
    core.check.inflight_task.reset();
  }
  core.check.recheck = false;
}

asio::awaitable<std::uint8_t> send_update_rules(std::shared_ptr<EngineCore> core, Bytes payload) {
  ControlEvent ev;
  ev.kind = ControlEvent::Kind::UpdateRules;
  ev.payload = std::move(payload);
  co_return co_await send_event(std::move(core), std::move(ev));
}

asio::awaitable<std::uint8_t> send_address_changed(std::shared_ptr<EngineCore> core) {
  ControlEvent ev;
  ev.kind = ControlEvent::Kind::AddressChanged;
  co_return co_await send_event(std::move(core), std::move(ev));
}

asio::awaitable<void> send_partial_rebuild(std::shared_ptr<EngineCore> core) {
  ControlEvent ev;
  ev.kind = ControlEvent::Kind::PartialRebuild;
  // Returns once the control task has dealt with the event; the code is ignored, so a failed
  // rebuild is not visible to the caller.
  co_await send_event(std::move(core), std::move(ev));
}

// Handles one event completely before it takes the next, so the handlers do not need to guard
// against each other. The core is held weakly while waiting and strongly only while an event is
// processed, so an idle loop does not keep it alive.
asio::awaitable<void> control_task(std::weak_ptr<EngineCore> weak,
                                   std::shared_ptr<tavo::async::Channel<ControlEvent>> channel,
                                   tavo::async::CancelToken token) {
  for (;;) {
    auto r = co_await (token.cancelled() || channel->receive());
    if (r.index() == 0 || token.is_cancelled()) co_return;
    auto& got = std::get<1>(r);
    if (!got) co_return;  // closed and drained
    ControlEvent ev = std::move(*got);
    auto core = weak.lock();
    if (!core) co_return;
    try {
      switch (ev.kind) {
        case ControlEvent::Kind::UpdateRules:
          co_await handle_update_rules(core, ev);
          break;
        case ControlEvent::Kind::AddressChanged:
          co_await handle_address_changed(core, ev);
          break;
        case ControlEvent::Kind::Check:
          request_check(*core);
          break;
        case ControlEvent::Kind::CheckResult:
          co_await handle_check_result(core, ev.result);
          break;
        case ControlEvent::Kind::PartialRebuild:
          co_await core->services.routing->rebuild_cache();
          restart_runtime_report_task(*core);
          answer(ev, 0);
          break;
      }
    } catch (const std::exception& e) {
      // A failing event is logged and the loop goes on, so one exception does not stop the control
      // plane. An event that had not been answered by then is dropped together with its sender.
      CORVEL_ERROR(kLifecycle, "control: {} failed: {}", ControlEvent::name(ev.kind), e.what());
    }
  }
}

}  // namespace corvel::lifecycle
