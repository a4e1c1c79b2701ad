#pragma once
// A host channel whose calls wait until the test answers them, and a battery the test drives.
#include <deque>

#include "ui/home/runtime_monitors.hpp"

namespace tavo::ui::home::testing {

struct FakeHost : HomeHostChannel {
  std::deque<std::function<void(std::optional<TunnelTraffic>)>> traffic;
  std::deque<std::function<void(std::optional<MeshStatusReply>)>> mesh;
  std::deque<std::function<void(std::optional<std::string>)>> socksStatus;
  std::deque<std::pair<bool, std::function<void(std::string)>>> socksSet;
  std::deque<std::pair<bool, std::function<void(bool)>>> meshSet;
  std::deque<std::function<void(bool)>> networkLock;

  void tunnelTraffic(std::function<void(std::optional<TunnelTraffic>)> d) override {
    traffic.push_back(std::move(d));
  }
  void meshStatus(std::function<void(std::optional<MeshStatusReply>)> d) override {
    mesh.push_back(std::move(d));
  }
  void socks5Status(std::function<void(std::optional<std::string>)> d) override {
    socksStatus.push_back(std::move(d));
  }
  void setSocks5(bool v, std::function<void(std::string)> d) override {
    socksSet.emplace_back(v, std::move(d));
  }
  void setMesh(bool v, std::function<void(bool)> d) override { meshSet.emplace_back(v, std::move(d)); }
  void isNetworkLock(std::function<void(bool)> d) override { networkLock.push_back(std::move(d)); }

  template <class Q, class V>
  static void answer(Q& q, V v) {
    auto f = std::move(q.front());
    q.pop_front();
    f(std::move(v));
  }
};

// A battery whose changes the test sends through cb.
struct FakeBattery : BatterySource {
  std::function<void(BatteryState)> cb;
  int cancelled = 0;
  Subscription subscribe(std::function<void(BatteryState)> f) override {
    cb = std::move(f);
    return Subscription([this] {
      ++cancelled;
      cb = nullptr;
    });
  }
};

// The hooks of a home in the foreground with SOCKS5 and mesh off, whose network-lock writes,
// notices and interface listing no check reads.
inline RuntimeHooks idleRuntimeHooks(RuntimeScheduler& scheduler, HomeHostChannel& host, BatterySource& battery) {
  return RuntimeHooks{
      .scheduler = scheduler,
      .host = host,
      .battery = battery,
      .appInBackground = [] { return false; },
      .socks5Enabled = [] { return false; },
      .meshEnabled = [] { return false; },
      .setNetworkLockChecked = [](bool) {},
      .postUiEvent = [](const UiNotice&) {},
      .listInterfaces = [] { return std::optional<std::vector<NetInterface>>(); },
  };
}

}  // namespace tavo::ui::home::testing
