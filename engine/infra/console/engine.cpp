/*
 * Answers the console for an engine with no subsystems behind it: routing calls only log, trace
 * flows end at once and name lookups return an error text. The switches and the exclusive rule
 * table are globals of the process, so they are shared by all BasicConsoleEngine objects, while
 * console listeners belong to one engine and are stopped by its destructor. Tasks need no runtime:
 * run_to_end drives one on the calling thread, and spawn_detached gives one its own thread.
 */
#include "engine/infra/console/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "engine/infra/console/loopback.hpp"
#include "engine/infra/memory/infra_log.hpp"

namespace corvel::infra::console {

std::string mem_info_text(const MemInfo& m) {
  return "MemInfo { cap: " + std::to_string(m.cap) + ", usage: " + std::to_string(m.usage) +
         ", unit: " + std::to_string(m.unit) + " }";
}

namespace {
// Both modes start at 1 (auto). The setters store what they are given, so a caller must check the
// range itself.
std::atomic<std::uint8_t> g_yamux{1};
std::atomic<std::uint8_t> g_zero_rtt{1};
std::atomic<bool> g_https_cut{false};
std::atomic<bool> g_admit{true};
std::mutex g_exclusive_mu;
std::vector<std::string> g_exclusive;  // default table: empty
}  // namespace

asio::awaitable<void> BasicConsoleEngine::rebuild_routing(std::unique_ptr<RouteConfig>) {
  log(LogLevel::Warn, "corvel_core::network::routing", "rebuild_cache: rules not applied yet");
  co_return;
}

void BasicConsoleEngine::optimize_across(std::optional<std::string>, bool) {
  log(LogLevel::Error, "corvel_core::node_select", "optimize: called before rules are applied");
}

bool BasicConsoleEngine::route_next() {
  log(LogLevel::Error, "corvel_core::node_select", "route_next: called before rules are applied");
  return false;
}

std::uint8_t BasicConsoleEngine::yamux_mode() {
  return g_yamux.load();
}
void BasicConsoleEngine::set_yamux_mode(std::uint8_t m) {
  g_yamux = m;
}

std::vector<std::string> BasicConsoleEngine::list_exclusive_rules() {
  std::lock_guard l(g_exclusive_mu);
  return g_exclusive;
}

// Takes comma-separated items, "keyword" or "keyword:mode", and stores each one whole. The new
// table is built aside and installed only once all the text has parsed, so an error leaves the old
// rules in force. "a,b:prefix" installs two rules and returns 2.
std::pair<std::optional<std::size_t>, std::string> BasicConsoleEngine::set_exclusive_rules(
    const std::string& text) {
  std::vector<std::string> rules;
  std::size_t pos = 0;
  // With <= the pass at the very end still runs, so empty text and a trailing comma give an empty
  // item and are refused: for "a," the second pass starts at 2, which equals the size.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto colon = item.find(':');
    std::string keyword = item.substr(0, colon);
    if (keyword.empty()) return {std::nullopt, "empty keyword in rule: " + item};
    if (colon != std::string::npos) {
      std::string mode = item.substr(colon + 1);
      if (mode != "contains" && mode != "prefix") return {std::nullopt, "unsupported match mode: " + mode};
    }
    rules.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  std::lock_guard l(g_exclusive_mu);
  g_exclusive = rules;
  return {rules.size(), {}};
}

void BasicConsoleEngine::reset_exclusive_rules() {
  std::lock_guard l(g_exclusive_mu);
  g_exclusive.clear();
}

std::uint8_t BasicConsoleEngine::dns_zero_rtt_mode() {
  return g_zero_rtt.load();
}
void BasicConsoleEngine::set_dns_zero_rtt_mode(std::uint8_t m) {
  g_zero_rtt = m;
}
bool BasicConsoleEngine::dns_https_cut() {
  return g_https_cut.load();
}
void BasicConsoleEngine::set_dns_https_cut(bool cut) {
  g_https_cut = cut;
}
bool BasicConsoleEngine::admit_enabled() {
  return g_admit.load();
}
void BasicConsoleEngine::set_admit_enabled(bool on) {
  g_admit = on;
}

void BasicConsoleEngine::serve_proxied_tcp(FlowDescription, std::shared_ptr<TraceObserver> observer) {
  // No data plane to carry the flow: the connect fails at once.
  observer->connect_failed("NetworkUnreachable");
}

// Both callbacks run before this call returns.
void BasicConsoleEngine::serve_trace_dns_tcp(FlowDescription, std::shared_ptr<TraceObserver> observer) {
  observer->connected();
  observer->ended(true);
}

asio::awaitable<std::pair<std::vector<asio::ip::address>, std::optional<std::string>>>
BasicConsoleEngine::resolve_name(std::string, bool, bool) {
  co_return std::pair<std::vector<asio::ip::address>, std::optional<std::string>>{
      {}, std::string("dns pipeline is not running")};
}

void BasicConsoleEngine::keep_console_listener(std::shared_ptr<ConsoleListener> listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

void BasicConsoleEngine::stop_console_listeners() {
  // The list is taken out under the lock and stopped after it is released, so a slow stop() does
  // not block keep_console_listener. A second call finds an empty list and does nothing.
  std::vector<std::shared_ptr<ConsoleListener>> stopping;
  {
    std::lock_guard lock(listeners_mu_);
    stopping.swap(listeners_);
  }
  for (auto& l : stopping) l->stop();
}

BasicConsoleEngine::~BasicConsoleEngine() {
  stop_console_listeners();
}

void BasicConsoleEngine::spawn_detached(asio::awaitable<void> work) {
  // No engine runtime here: the task gets a context and a thread of its own.
  std::thread([work = std::move(work)]() mutable {
    // The context must outlive the task, so it lives on this thread's stack; run() returns when
    // the task is done, and the thread ends with it.
    asio::io_context io;
    asio::co_spawn(io, std::move(work), asio::detached);
    io.run();
  }).detach();
}

void BasicConsoleEngine::run_to_end(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  // The handler runs inside io.run() on this same thread, so the reference to the local is valid.
  // An exception is carried out of the run and rethrown to the caller.
  asio::co_spawn(io, std::move(task), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvel::infra::console
