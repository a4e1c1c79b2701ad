/*
 * Turns what happens to the tunnel and the network into encoded calls and hands them to a Deliver
 * function. One watcher has a thread that holds a subscription to the daemon and connects again
 * after growing pauses; the other has no loop and reacts to path updates on a serial queue. Their
 * callbacks capture the watcher itself, so the destructors end the work before the members go
 * away.
 */
#include "host/tunnel_events.hpp"

#include <algorithm>

#include "lib/methodcodec/codec.hpp"
#include "platform/control/client.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/netlink/path_monitor.hpp"

namespace tavo::host {

namespace mc = tavo::methodcodec;
namespace ctl = tavo::platform::control;

namespace {
std::vector<std::uint8_t> event(const char* method) {
  return mc::encode_method_call(method, mc::MethodValue());
}
}  // namespace

TunnelEventWatcher::TunnelEventWatcher(std::string socketPath, Deliver deliver)
    : path_(std::move(socketPath)), deliver_(std::move(deliver)) {
  thread_ = std::thread([this] { run(); });
}

TunnelEventWatcher::~TunnelEventWatcher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool TunnelEventWatcher::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // A stop ends the wait early through the predicate; with 0 ms this is a plain check of stop_.
  return !cv_.wait_for(lk, d, [&] { return stop_; });
}

void TunnelEventWatcher::run() {
  using namespace std::chrono_literals;
  auto backoff = 500ms;
  while (true) {
    ctl::Client client;
    bool subscribed = false;
    if (client.connect(path_, nullptr)) {
      // Registered before "subscribe" is sent, so a notification close behind the answer finds its
      // handler.
      client.on_event([this](const platform::Dict& e) {
        auto name = ctl::text_field(e, "name");
        if (!name) return;
        if (*name == "AutoChangedNotification")
          deliver_(event("auto.changed"));
        else if (*name == "AppVisitedNotification")
          deliver_(event("app.visited"));
        else if (*name == "TunnelStopped")
          deliver_(event("tunnel.stopped"));
      });
      subscribed = client.call("subscribe", {}, 10s).has_value();
    }
    if (subscribed) {
      backoff = 500ms;
      while (!client.wait_closed(200ms))
        if (!pause(0ms)) return;
      // The daemon went away: whatever ran in it is gone with it.
      deliver_(event("tunnel.stopped"));
    }
    client.close();
    if (!pause(backoff)) return;
    // While subscribing keeps failing the pauses run 0.5, 1, 2, 4, 8, 16 and then 30 s, as 32 is
    // cut to the limit.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 30s);
  }
}

NetworkStatusReport networkStatusOf(const platform::NetworkPath& path) {
  NetworkStatusReport r;
  if (path.status != platform::PathStatus::satisfied) return r;
  for (const auto& i : path.available_interfaces) {
    // The first interface with a default route decides; a satisfied path without one returns the
    // untouched report.
    if (!i.default_route) continue;
    r.status = true;
    r.usedInterfaces = i.type == platform::InterfaceType::wifi            ? "wifi"
                       : i.type == platform::InterfaceType::wiredEthernet ? "ethernet"
                                                                          : "other";
    break;
  }
  return r;
}

NetworkEventWatcher::NetworkEventWatcher(Deliver deliver, std::string sysfsRoot)
    : deliver_(std::move(deliver)),
      queue_(std::make_unique<platform::SerialQueue>("com.tavo.host.path")),
      monitor_(std::make_unique<platform::NetlinkPathMonitor>(std::move(sysfsRoot))) {
  monitor_->start(*queue_, [this](const platform::NetworkPath& path) {
    auto report = networkStatusOf(path);
    // sent_ lets the first report through even when it equals the initial last_.
    if (sent_ && report.status == last_.status && report.usedInterfaces == last_.usedInterfaces) return;
    sent_ = true;
    last_ = report;
    deliver_(networkStatusCall(report));
  });
}

NetworkEventWatcher::~NetworkEventWatcher() {
  // Done in the body, while sent_, last_ and deliver_ still exist for a running handler.
  monitor_->cancel();
  queue_->drain();
}

}  // namespace tavo::host
