// The runtime report task: traffic and health reports to the service on a
// fixed schedule after every routing rebuild. A report taken out of its
// counters is always either accepted (2xx) or put back, also when the task is
// aborted or dropped in the middle of a post.
#include <asio/this_coro.hpp>

#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/engine.hpp"
#include "engine/lifecycle/infra_wiring.hpp"
#include "engine/lifecycle/params.hpp"
#include "lib/async/select.hpp"

namespace corvel::lifecycle {

namespace {

using namespace tavo::async::awaitable_operators;
constexpr const char* kTarget = "corvel_core::runtime_api";

// Puts taken traffic counters back unless the service accepted them.
struct TrafficPutBack {
  std::shared_ptr<ProxyClients> proxy;
  Bytes bytes;
  bool accepted = false;
  ~TrafficPutBack() {
    if (!accepted && proxy) proxy->merge_traffic_map(bytes);
  }
};

// Restores a pending health snapshot unless the service accepted it.
struct HealthPutBack {
  std::shared_ptr<HealthStats> health;
  bool accepted = false;
  ~HealthPutBack() {
    if (!health) return;
    if (accepted) {
      health->drop_pending();
    } else {
      health->restore();
    }
  }
};

std::shared_ptr<const api::ApiClient> client_of(EngineCore& core) {
  auto client = core.shared_client.load();
  if (!client || client->is_empty()) client = core.fresh_client();
  return client;
}

// Sends unless cancelled first; nullopt when cancelled.
asio::awaitable<std::optional<api::SendResult>> post(EngineCore& core, api::HttpRequest req,
                                                     tavo::async::CancelToken token) {
  auto r = co_await (token.cancelled() || api::send_api_request(client_of(core), std::move(req),
                                                                kServiceAttemptTimeout, core.clk()));
  if (r.index() == 0) co_return std::nullopt;
  co_return std::get<1>(std::move(r));
}

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

// The report loop: traffic and health reports on the fixed schedule.
asio::awaitable<void> report_loop(std::weak_ptr<EngineCore> weak, tavo::async::CancelToken token,
                                  tavo::async::Clock& clock) {
  std::uint64_t cycle = 0;
  for (;;) {
    auto slept = co_await (token.cancelled() || clock.sleep_for(report_delay(cycle)));
    if (slept.index() == 0 || token.is_cancelled()) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    const auto params = engine_params();

    if (auto taken = core->services.proxy->take_traffic_report()) {
      TrafficPutBack guard{core->services.proxy, std::move(*taken)};
      api::HttpRequest req;
      req.http2 = false;  // the default protocol version
      if (api::parse_request_url("https://127.0.0.1" + params->traffic_path, req)) {
        req.body = guard.bytes;
        auto sent = co_await post(*core, std::move(req), token);
        if (!sent) co_return;  // aborted: the guard puts the counters back
        if (!sent->reply) {
          CORVEL_WARN(kTarget, "traffic: {}", sent->error.text());
        } else if (is_2xx(sent->reply->status)) {
          guard.accepted = true;
        }
      }
    }

    if (auto snapshot = core->services.health->snapshot()) {
      HealthPutBack guard{core->services.health};
      auto body = api::encode_report_body(std::move(*snapshot));
      api::HttpRequest req;
      req.http2 = false;  // the default protocol version
      if (api::parse_request_url("https://127.0.0.1" + params->health_path, req)) {
        req.headers.emplace_back("content-type", "application/msgpack");
        if (body.brotli) req.headers.emplace_back("content-encoding", "br");
        req.body = std::move(body.bytes);
        auto sent = co_await post(*core, std::move(req), token);
        if (!sent) co_return;  // aborted: the guard restores the snapshot
        if (!sent->reply) {
          CORVEL_WARN(kTarget, "health: {}", sent->error.text());
        } else if (is_2xx(sent->reply->status)) {
          guard.accepted = true;
        }
      }
    }
    if (cycle != UINT64_MAX) ++cycle;
  }
}

// One task: the report loop and the memory loop side by side, each keeping its
// own state; both end when the token fires (a restart or the engine's stop).
asio::awaitable<void> runtime_api_task(std::weak_ptr<EngineCore> weak, tavo::async::CancelToken token,
                                       tavo::async::Clock& clock) {
  co_await (report_loop(weak, token, clock) && memory_loop_task(weak, token, clock));
}

}  // namespace

std::chrono::seconds report_delay(std::uint64_t cycle) {
  if (cycle == 0) return std::chrono::seconds(10);
  if (cycle == 1) return std::chrono::seconds(30);
  if (cycle <= 6) return std::chrono::seconds(60);
  return std::chrono::seconds(300);
}

void restart_runtime_report_task(EngineCore& core) {
  auto token = core.token.child();
  core.spawn(runtime_api_task(core.weak_from_this(), token, core.clk()));
  std::optional<TaskHandle> old;
  {
    std::lock_guard lock(core.report_mu);
    old = std::exchange(core.report_task, TaskHandle{token});
  }
  if (old) old->abort();
}

}  // namespace corvel::lifecycle
