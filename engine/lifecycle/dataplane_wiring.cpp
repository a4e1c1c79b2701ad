/*
 * Adapts the dataplane library to the engine's Dataplane interface. Packet, proxy and drain calls
 * go to one owned EngineDataplane, while the reclaim calls go to free functions that take no
 * instance. The adapter itself keeps the proxy port, so that it can be read without awaiting the
 * library. Callers that hold only the interface reach the flow context through a checked downcast.
 */
#include "engine/lifecycle/dataplane_wiring.hpp"

#include <mutex>

namespace corvel::lifecycle {
namespace {

namespace dp = corvel::dataplane;

class EngineDataplaneService final : public Dataplane {
 public:
  explicit EngineDataplaneService(dp::DataplaneOptions options) : dataplane_(std::move(options)) {}

  void dispatch_packet(std::span<const std::uint8_t> packet) override { dataplane_.dispatch_packet(packet); }
  // A string in the library's result is the error text and is handed on; nullopt means success.
  // The port is stored only after success, so a failed start leaves the previous value.
  asio::awaitable<std::optional<std::string>> fproxy_start(std::uint16_t port) override {
    auto r = co_await dataplane_.fproxy_start(port);
    if (auto* e = std::get_if<std::string>(&r)) co_return *e;
    fproxy_port_.store(port);
    co_return std::nullopt;
  }
  // The port is cleared after the awaited stop, so fproxy_port still reports it while the stop is
  // under way.
  asio::awaitable<void> fproxy_stop() override {
    co_await dataplane_.fproxy_stop();
    fproxy_port_.store(0);
  }
  std::optional<std::uint16_t> fproxy_port() override {
    const auto p = fproxy_port_.load();
    return p ? std::optional<std::uint16_t>(p) : std::nullopt;
  }
  asio::awaitable<std::optional<std::pair<bool, bool>>> fproxy_status() override {
    co_return co_await dataplane_.fproxy_status();
  }
  void sys_check_timeouts() override { dataplane_.check_timeouts(); }
  void reset_reclaim_counts() override { dp::reset_reclaim_counts(); }
  // The flags combine: elevated with full_tick passes kScanHalveIdle | kScanApplyWindows, and all
  // false passes 0.
  void scan_reclaim_registry(bool elevated, bool critical, bool brake, bool full_tick) override {
    std::uint32_t flags = 0;
    if (elevated) flags |= dp::kScanHalveIdle;
    if (critical) flags |= dp::kScanPauseInactive;
    if (brake) flags |= dp::kScanPauseAll;
    if (full_tick) flags |= dp::kScanApplyWindows;
    dp::scan_reclaim_registry(flags);
  }
  ReclaimStats reclaim_registry_stats() override {
    const auto c = dp::reclaim_registry_stats();
    return ReclaimStats{c.stalled, c.idle, c.active, c.cost};
  }
  std::uint64_t reclaim_count() override { return dp::reclaim_count(); }
  void reclaim_one(std::uint8_t level) override { dp::reclaim_one(level); }
  void set_mesh_route(std::shared_ptr<const void> ctx) override { mesh_.store(std::move(ctx)); }
  void stop() override { dataplane_.stop(); }
  asio::awaitable<std::size_t> drain(std::chrono::milliseconds bound) override {
    return dataplane_.drain(bound);
  }
  const std::shared_ptr<dp::DataplaneContext>& context() const { return dataplane_.context(); }

 private:
  dp::EngineDataplane dataplane_;
  std::atomic<std::shared_ptr<const void>> mesh_;
  // 0 means no proxy is recorded, and fproxy_port turns it into nullopt.
  std::atomic<std::uint16_t> fproxy_port_{0};
};

}  // namespace

std::shared_ptr<Dataplane> make_engine_dataplane(dp::DataplaneOptions options) {
  return std::make_shared<EngineDataplaneService>(std::move(options));
}

// A null pointer or another Dataplane implementation yields null. The result shares ownership, so
// the context can outlive the dataplane.
std::shared_ptr<dp::DataplaneContext> dataplane_context(const std::shared_ptr<Dataplane>& dataplane) {
  auto* own = dynamic_cast<EngineDataplaneService*>(dataplane.get());
  return own ? own->context() : nullptr;
}

}  // namespace corvel::lifecycle
