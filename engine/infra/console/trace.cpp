// "trace": one synthetic flow or name resolution pushed through the engine, reported in
// the log only.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/infra/console/dispatcher.hpp"
#include "engine/infra/console/format.hpp"
#include "engine/infra/memory/infra_log.hpp"
#include "lib/async/event.hpp"
#include "lib/async/select.hpp"

namespace corvel::infra::console {

namespace {
constexpr const char* kTarget = "corvel_core::commands";

// Turns the flow's callbacks into log lines and a single wake-up for the waiting command. A failed
// connect counts as a reset, while a successful one is only logged and wakes nobody.
class Observer : public TraceObserver {
 public:
  void connected() override { log(LogLevel::Info, kTarget, "connect success"); }
  void connect_failed(const std::string& kind) override {
    log(LogLevel::Error, kTarget, "connect error: " + kind);
    reset_ = true;
    wake();
  }
  void ended(bool reset) override {
    if (reset)
      reset_ = true;
    else
      shutdown_ = true;
    // The flag is stored before the event is set, so a waiter resumed by the event already sees
    // how the flow ended.
    wake();
  }
  // True when notified within `limit`; the command's task waits without holding a thread.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit) {
    using namespace tavo::async::awaitable_operators;
    if (notified_.is_set()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // Whichever finishes first ends the wait. The extra is_set() check below covers an event set
    // just as the timer fires, so that case still counts as notified.
    auto first = co_await (notified_.wait() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0 || notified_.is_set();
  }
  bool shutdown() const { return shutdown_.load(); }
  bool reset() const { return reset_.load(); }

 private:
  void wake() { notified_.set(); }
  tavo::async::Event notified_;
  std::atomic<bool> shutdown_{false}, reset_{false};
};

// Runs four lookups one after another: A and AAAA with per_query set, then the same pair with it
// clear. An error is logged and the remaining lookups still run.
asio::awaitable<void> name_trace(ConsoleEngine& engine, std::string name) {
  struct Lookup {
    bool aaaa, per_query;
  } lookups[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  for (auto& l : lookups) {
    auto [ips, error] = co_await engine.resolve_name(name, l.aaaa, l.per_query);
    const char* type = l.aaaa ? "AAAA" : "A";
    if (error)
      log(LogLevel::Error, kTarget, std::string("trace resolve ") + type + " " + name + " error: " + *error);
    else
      log(LogLevel::Info, kTarget, std::string("trace resolve ") + type + " " + name + " -> " + ip_list(ips));
  }
}
}  // namespace

// Accepts an optional "tcp" or "udp" followed by one target, with tcp as the default. Addresses
// start a flow in the engine, and a bare name without a protocol word is resolved instead. Bad
// arguments are logged and end the command before the engine is asked for anything.
asio::awaitable<void> trace_command(ConsoleEngine& engine, TokenReader& args) {
  auto first = args.next();
  if (!first) {
    log(LogLevel::Error, kTarget, "trace requires arguments");
    co_return;
  }
  std::string kind = "tcp";
  std::string target = *first;
  if (*first == "tcp" || *first == "udp") {
    kind = *first;
    auto t = args.next();
    if (!t) {
      log(LogLevel::Error, kTarget, "trace requires target socket address");
      co_return;
    }
    target = *t;
  }
  if (args.next()) {
    log(LogLevel::Error, kTarget, "trace has too many arguments");
    co_return;
  }
  std::optional<SocketAddr> addr = parse_socket_addr(target);
  if (!addr)
    if (auto ip = parse_ip(target)) addr = SocketAddr(*ip, 443);
  if (!addr) {
    // Without a protocol word the target is the first token itself. So "trace example.com" is
    // resolved, while "trace tcp example.com" is refused.
    if (kind == "tcp" && target == *first) {
      co_await name_trace(engine, target);
    } else {
      log(LogLevel::Error, kTarget, "trace target must be ip or socketaddr");
    }
    co_return;
  }
  FlowDescription flow{SocketAddr(asio::ip::make_address_v4("127.0.0.1"), 0), *addr, {}};
  // UDP has no observer: the four payload bytes are handed over with the flow and the command
  // returns without waiting for a result. Port 53 selects the DNS path here, as it does for TCP
  // below.
  if (kind == "udp") {
    std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
    if (addr->port() == 53)
      engine.dns_query_task(std::move(flow), std::move(ping));
    else
      engine.serve_proxied_udp(std::move(flow), std::move(ping));
    co_return;
  }
  // Shared ownership lets the observer outlive this command, which stops waiting after the time
  // limit even if the flow has not ended.
  auto observer = std::make_shared<Observer>();
  log(LogLevel::Info, kTarget, "trace tcp initial queue size: " + std::to_string(flow.initial_queue.size()));
  if (addr->port() == 53)
    engine.serve_trace_dns_tcp(std::move(flow), observer);
  else
    engine.serve_proxied_tcp(std::move(flow), observer);
  log(LogLevel::Info, kTarget, "trace tcp establish returned, waiting for shutdown");
  if (!co_await observer->wait(engine.trace_shutdown_wait())) {
    log(LogLevel::Info, kTarget,
        std::string("trace tcp shutdown wait timed out. seen: ") + (observer->shutdown() ? "true" : "false"));
  } else if (observer->shutdown()) {
    log(LogLevel::Info, kTarget, "trace tcp shutdown observed");
  } else if (observer->reset()) {
    log(LogLevel::Info, kTarget, "trace tcp reset observed");
  } else {
    log(LogLevel::Info, kTarget, "trace tcp notified without shutdown");
  }
}

// Changes a clone of the applied rules and rebuilds routing from it. Each error path returns
// before the clone is handed to the engine, so a mistyped command triggers no rebuild.
asio::awaitable<void> run_override(ConsoleEngine& engine, TokenReader& args) {
  auto applied = engine.load_applied_rules();
  if (!applied) {
    log(LogLevel::Error, kTarget, "override: rules not applied yet");
    co_return;
  }
  auto copy = applied->clone();
  auto target = args.next();
  if (!target) {
    log(LogLevel::Error, kTarget, "override requires arguments");
    co_return;
  }
  if (*target == "local") {
    // With no tokens left, rest() gives an empty list, and that is passed on as the new value
    // rather than treated as an error.
    copy->set_local(args.rest());
  } else if (*target == "across") {
    copy->set_across(args.rest());
  } else if (*target == "service") {
    auto app = args.next();
    if (!app) {
      log(LogLevel::Error, kTarget, "override service requires app-name");
      co_return;
    }
    if (!copy->set_service(*app, args.rest())) {
      log(LogLevel::Error, kTarget, "override service app not found: " + *app);
      co_return;
    }
  } else {
    log(LogLevel::Error, kTarget, "override target must be local|across|service");
    co_return;
  }
  log(LogLevel::Info, kTarget, "rebuilding...");
  engine.replace_api_client();
  // The clone is moved into the rebuild and must not be used afterwards. "done" is logged only
  // once the rebuild has been awaited.
  co_await engine.rebuild_routing(std::move(copy));
  log(LogLevel::Info, kTarget, "done");
}

}  // namespace corvel::infra::console
