#include "engine/lifecycle/dns_wiring.hpp"

#include <algorithm>
#include <mutex>

#include "engine/dns/dns.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/infra/memory/memory_model.hpp"

namespace corvel::core {
namespace {

namespace d = corvel::dns;

class FakeIpAdapter final : public corvel::rules::FakeIpLookup {
 public:
  explicit FakeIpAdapter(std::shared_ptr<d::FakeIpState> state) : state_(std::move(state)) {}
  asio::awaitable<std::optional<corvel::rules::FakeIpHold>> acquire(const corvel::rules::IpAddr& addr) override {
    if (!state_) co_return std::nullopt;
    std::optional<std::pair<d::FakeIpEntryPtr, d::FakeIpUseGuard>> hit;
    if (addr.v6) {
      tavo::dns::Ipv6 a;
      a.b = addr.b;
      hit = state_->use_fake_ip(a);
    } else {
      tavo::dns::Ipv4 a;
      std::copy_n(addr.b.begin(), 4, a.b.begin());
      hit = state_->use_fake_ip(a);
    }
    if (!hit || !hit->first) co_return std::nullopt;
    corvel::rules::FakeIpHold hold;
    hold.name = corvel::rules::Text(hit->first->name);
    hold.qtype = hit->first->record_type;
    hold.guard = std::make_shared<d::FakeIpUseGuard>(std::move(hit->second));
    co_return hold;
  }

 private:
  std::shared_ptr<d::FakeIpState> state_;
};

class LibraryDns final : public DnsState {
 public:
  explicit LibraryDns(std::shared_ptr<d::DnsState> state) : state_(std::move(state)) {}
  void set_upstreams(std::vector<asio::ip::udp::endpoint> servers) override {
    std::lock_guard lock(mu_);
    servers_ = std::move(servers);
  }
  std::vector<asio::ip::udp::endpoint> upstreams() const override {
    std::lock_guard lock(mu_);
    return servers_;
  }
  asio::awaitable<void> save_state() override {
    d::save_fake_ip_state(*state_);
    co_return;
  }
  void sweep_inflight() override { d::sweep_inflight_table(); }
  asio::awaitable<void> run_fake_ip_cleanup(tavo::async::CancelToken token) override {
    co_await d::fake_ip_clean_task(std::move(token), state_, [] {
      return static_cast<int>(corvel::infra::memory::pressure_level());
    });
  }

 private:
  std::shared_ptr<d::DnsState> state_;
  mutable std::mutex mu_;
  std::vector<asio::ip::udp::endpoint> servers_;
};

}  // namespace

void install_dns_log_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    d::set_log_sink(
        [](d::LogLevel level, std::string_view target, std::string_view text) {
          using L = corvel::log::Level;
          L to = L::Debug;
          switch (level) {
            case d::LogLevel::Error: to = L::Error; break;
            case d::LogLevel::Warn: to = L::Warn; break;
            case d::LogLevel::Info: to = L::Info; break;
            case d::LogLevel::Debug: to = L::Debug; break;
          }
          CORVEL_LOG(to, target, "{}", text);
        },
        d::LogLevel::Debug);
  });
}

EngineDns make_engine_dns(const std::string& data_dir) {
  install_dns_log_sink();
  auto state = d::restore_dns_state(data_dir);
  EngineDns out;
  out.fake_ips = std::make_shared<FakeIpAdapter>(state ? state->fake_ip : nullptr);
  if (state) out.state = std::make_shared<LibraryDns>(std::move(state));
  return out;
}

}  // namespace corvel::core
