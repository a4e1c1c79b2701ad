/*
 * Runs DNS queries, TCP streams and UDP lanes through whichever client of a group answers first.
 * Each operation starts a background probe sweep if one is due, takes its candidates from
 * select_query_clients and hands them to run_task, which races them with staggered attempts.
 * Outcomes feed back: failures set a client's back-off, a success clears it and moves the node
 * selection through follow_client. Sweeps measure the clients and replace the ranking that later
 * operations start from. Ranking and selection are immutable snapshots behind atomic pointers, so
 * readers take no lock, and client positions stay fixed once assemble has returned.
 */
#include "engine/proxy/group.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <random>

#include "engine/infra/base/log.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/health.hpp"
#include "engine/proxy/timed.hpp"
#include "lib/async/select.hpp"

namespace corvel::proxy {

namespace reg = corvel::infra::registry;
namespace mem = corvel::infra::memory;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kClientsTarget = "corvel_proxy::clients";
// Serves two fields of NodeSelection: as an index it matches no serial, as hold_until it is a time
// that elapsed_ms does not reach.
constexpr std::uint64_t kNone = UINT64_MAX;
// Stands in for the latency of a failed probe, so that failures sort behind real results and a
// plain comparison tells them apart.
constexpr auto kFailedProbe = std::chrono::seconds(3600);

// The governor's figures are all ones (-1 here) while unlimited.
std::uint64_t as_count(std::int64_t v) {
  return v < 0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
}
std::uint64_t fanout_limit() {
  // A limit of 0 would start no attempt at all: keep at least one.
  return std::max<std::uint64_t>(1, as_count(mem::model_pair().first));
}
// An unlimited figure of -1 becomes the largest count and is clamped to 4; 0 is raised to 1, so a
// hedge starts at least one attempt where the fan-out limit leaves room.
std::uint64_t hedge_size() {
  return std::clamp<std::uint64_t>(as_count(mem::model_pair().second), 1, 4);
}
std::uint64_t probe_concurrency() {
  return std::clamp<std::uint64_t>(as_count(mem::model_pair().second), 1, 4);
}

// Configured clients come first, then measured ones by latency, then those without a record, then
// failed ones. With A failed, B without a record, C at 40 ms and D configured but failed, the
// order is D, C, B, A. Ties keep their incoming order, which assemble has shuffled.
std::vector<std::size_t> rank(const std::vector<ProxyClient>& clients, const std::vector<bool>& configured) {
  std::vector<std::size_t> order(clients.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto state = [&](std::size_t i) {
    auto rec = clients[i].probe ? clients[i].probe->load() : nullptr;
    if (!rec) return 1;
    return rec->latency ? 0 : 2;
  };
  auto latency = [&](std::size_t i) {
    auto rec = clients[i].probe ? clients[i].probe->load() : nullptr;
    return rec && rec->latency ? *rec->latency : std::chrono::nanoseconds::max();
  };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (configured[a] != configured[b]) return static_cast<bool>(configured[a]);
    if (state(a) != state(b)) return state(a) < state(b);
    return latency(a) < latency(b);
  });
  return order;
}

// One sweep over `clients`; with `force` every client is probed afresh.
// A sweep whose `stop` is cancelled (its group went away) starts no further probe,
// abandons those under way and publishes nothing.
asio::awaitable<bool> sweep(std::vector<ProxyClient> clients, std::shared_ptr<ProbeState> probe, bool force,
                            tavo::async::CancelToken stop) {
  if (clients.empty()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // Slots start as failed, so a probe abandoned at its time limit ranks last in this sweep
  // although no failure is recorded for it.
  std::vector<std::chrono::nanoseconds> results(clients.size(), kFailedProbe);
  // Workers draw client positions from this counter; fetch_add gives each position to one worker
  // only, so no two write the same result slot.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const auto workers = std::min<std::size_t>(probe_concurrency(), clients.size());
  auto done = std::make_shared<tavo::async::Channel<int>>(workers);
  // The references to clients and results, and the closure itself, live in the sweep's frame. They
  // stay valid because the sweep waits for every worker's report before it returns.
  auto worker = [&clients, &results, next, done, force, stop]() -> asio::awaitable<void> {
    // Reports the worker's end also when its frame is destroyed unfinished
    // (the runtime stopping), so the sweep never waits for a worker that is
    // gone and nothing keeps the sweep's frame alive.
    struct Finished {
      std::shared_ptr<tavo::async::Channel<int>> done;
      ~Finished() { done->try_send(1); }
    } finished{done};
    for (;;) {
      if (stop.is_cancelled()) break;
      const auto i = next->fetch_add(1);
      if (i >= clients.size()) break;
      const auto& c = clients[i];
      auto rec = c.probe->load();
      // Without force a record younger than 30 s is reused, a failed one included, so a client
      // that has just failed is not probed again at once.
      if (!force && rec && std::chrono::steady_clock::now() - rec->measured_at < 30s) {
        results[i] = rec->latency ? *rec->latency : std::chrono::nanoseconds(kFailedProbe);
        continue;
      }
      std::optional<std::variant<std::chrono::nanoseconds, ProbeFailure>> r;
      try {
        using namespace tavo::async::awaitable_operators;
        // Index 1 means the stop token won the race. Index 0 holds the timed result, which is
        // empty when the 10 s ran out.
        auto raced = co_await (timed(probe_connectivity(c), 10s) || stop.cancelled());
        if (raced.index() == 1) break;  // abandoned with the sweep: nothing stored
        r = std::move(std::get<0>(raced));
      } catch (const std::exception&) {
        // An exception is treated as a failed probe and, unlike a timeout, goes on to be recorded
        // below.
        r = std::variant<std::chrono::nanoseconds, ProbeFailure>(
            ProbeFailure{ProbeFailureKind::Io, "aborted"});
      }
      if (!r) continue;  // abandoned at the limit: nothing stored or recorded
      auto* ok = std::get_if<std::chrono::nanoseconds>(&*r);
      if (!c.host.empty()) reg::record_probe(c.host, ok ? std::optional(*ok) : std::nullopt);
      // A record without latency marks the failure: rank puts the client last among its equals,
      // and unforced sweeps accept the record for 30 s.
      c.probe->store(std::make_shared<const ProbeRecord>(
          ProbeRecord{ok ? std::optional(*ok) : std::nullopt, std::chrono::steady_clock::now(), c.families}));
      results[i] = ok ? *ok : std::chrono::nanoseconds(kFailedProbe);
    }
  };
  // Each worker on a strand of its own: the branches of its timed waits
  // never complete on two threads at once.
  for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(asio::make_strand(ex), worker(), asio::detached);
  // One receive per worker. Only after the last one may results be read, since the workers fill it
  // without a lock.
  for (std::size_t w = 0; w < workers; ++w) co_await done->receive();
  if (stop.is_cancelled()) co_return false;
  std::string list = "[";
  for (std::size_t i = 0; i < results.size(); ++i) list += (i ? ", " : "") + duration_text(results[i]);
  list += "]";
  CORVEL_INFO(kClientsTarget, "probe result: {} for clients: {}", list, clients_debug(clients));
  const bool any = std::any_of(results.begin(), results.end(), [](auto d) { return d < kFailedProbe; });
  // When every client failed the old ranking stays in force, as the new figures would give no
  // useful order.
  if (!any) co_return true;
  // Results of 80 ms, failed and 20 ms give the order 2, 0, 1. Only latency counts here; the
  // preference for configured clients shapes just the first ranking, made in assemble.
  std::vector<std::size_t> order(results.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return results[a] < results[b]; });
  probe->ranking.store(std::make_shared<const std::vector<std::size_t>>(std::move(order)));
  co_return false;
}

}  // namespace

// ---- back-off ----
void note_client_failure(BackoffState& s, std::chrono::steady_clock::time_point now) {
  // The count includes this failure: the first waits 2 s, the fourth 20 s, and from the fifth on
  // it is 30 s.
  const auto n = s.failures.fetch_add(1) + 1;
  static constexpr int kDelays[] = {2, 5, 10, 20};
  const auto delay = std::chrono::seconds(n <= 4 ? kDelays[n - 1] : 30);
  std::lock_guard lock(s.mu);
  s.retry_at = now + delay;
}
void note_client_success(BackoffState& s) {
  // Resetting the count makes the next failure start again at 2 s.
  s.failures = 0;
  std::lock_guard lock(s.mu);
  s.retry_at.reset();
}
bool cooldown_passed(BackoffState& s, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(s.mu);
  if (!s.retry_at) return true;
  if (*s.retry_at > now) return false;
  // Only the time is cleared, not the failure count, so a client that fails again after its wait
  // gets the next longer delay.
  s.retry_at.reset();
  return true;
}

std::string GroupFailure::text() const {
  // An absent list means no client was eligible, which differs from a list of attempts that
  // failed.
  if (!failures) return "no proxy support route";
  std::string out = "all client failed: [";
  for (std::size_t i = 0; i < failures->size(); ++i) out += (i ? ", " : "") + (*failures)[i].debug();
  return out + "]";
}

// ---- assembly ----
std::shared_ptr<Group> Group::assemble(ClientList list, std::chrono::seconds probe_interval,
                                       SelectionObserver observer, asio::any_io_executor ex) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr is needed for
  // shared_from_this in run_task.
  std::shared_ptr<Group> g(new Group(std::move(observer)));
  const auto n = list.clients.size();
  // The shuffle spreads load over clients that rank equal, because the stable sort in rank keeps
  // this random order among them.
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  if (n >= 2) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::shuffle(perm.begin(), perm.end(), rng);
  }
  std::vector<bool> configured(n);
  // Clients, serials and configured flags are permuted together: position i must mean the same
  // client in clients_, client_serials_, serial_index_ and backoff_.
  for (std::size_t i = 0; i < n; ++i) {
    g->clients_.push_back(std::move(list.clients[perm[i]]));
    g->client_serials_.push_back(list.serials[perm[i]]);
    configured[i] = list.configured[perm[i]];
  }
  auto order = rank(g->clients_, configured);
  // Client serials b, a, b give serials_ a, b and serial_index_ 1, 0, 1. Both lower_bound here and
  // the lookup in optimize_client need serials_ sorted, and duplicates must go so that clients of
  // one serial share an index.
  g->serials_ = g->client_serials_;
  std::sort(g->serials_.begin(), g->serials_.end());
  g->serials_.erase(std::unique(g->serials_.begin(), g->serials_.end()), g->serials_.end());
  for (const auto& s : g->client_serials_)
    g->serial_index_.push_back(static_cast<std::uint64_t>(
        std::lower_bound(g->serials_.begin(), g->serials_.end(), s) - g->serials_.begin()));
  NodeSelection sel;
  // The selection starts on the best client's serial only if that client is configured; otherwise
  // it keeps index 0. With hold_until at 0 it does not restrict the candidates yet.
  if (!order.empty() && configured[order.front()]) sel.index = g->serial_index_[order.front()];
  g->selection_.store(std::make_shared<const NodeSelection>(sel));
  // Moves order away, so this has to follow the reads of order.front() above.
  g->probe_->ranking.store(std::make_shared<const std::vector<std::size_t>>(std::move(order)));
  // Held by pointer because a mutex and an atomic can be neither copied nor moved when a vector
  // grows.
  for (std::size_t i = 0; i < n; ++i) g->backoff_.push_back(std::make_unique<BackoffState>());
  g->probe_interval_ = probe_interval;
  g->ex_ = std::move(ex);
  return g;
}

Group::~Group() {
  // A background sweep owns copies of the clients and the probe state but no reference to the
  // group, so it does not keep the group alive and has to be told to stop.
  sweep_stop_.cancel();
}

std::uint64_t Group::elapsed_ms() const {
  // hold_until is on this scale too, which is why set_clock resets created_ together with the
  // clock.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - created_).count());
}

// ---- selection ----
std::vector<std::size_t> Group::select_query_clients(int family) {
  const auto now = clock_->now();
  auto ranking = probe_->ranking.load();
  auto sel = selection_.load();
  // While a hold lasts, only clients of the held serial qualify. If the held index is kNone no
  // client does, and the operation fails with "no proxy support route".
  const bool hold = elapsed_ms() < sel->hold_until;
  std::vector<std::size_t> ready, cooling;
  for (auto i : *ranking) {
    if (!client_supports_family(clients_[i], family)) continue;
    if (hold && serial_index_[i] != sel->index) continue;
    (cooldown_passed(*backoff_[i], now) ? ready : cooling).push_back(i);
  }
  // Clients in back-off move to the end instead of being dropped, so a group whose clients have
  // all failed still tries them. Ranking 2, 0, 1 with client 2 cooling gives 0, 1, 2.
  ready.insert(ready.end(), cooling.begin(), cooling.end());
  return ready;
}

// Moves the selection to serial i unless a hold is in force, and returns the index that stands
// afterwards, so that the caller can tell whether its success was followed. If optimize_client
// stores a new selection in between, the exchange fails and the hold is checked afresh.
std::uint64_t Group::follow_client(std::uint64_t i) {
  for (;;) {
    auto cur = selection_.load();
    if (elapsed_ms() < cur->hold_until || cur->index == i) return cur->index;
    auto next = std::make_shared<const NodeSelection>(NodeSelection{i, cur->hold_until});
    if (selection_.compare_exchange_weak(cur, next)) return i;
  }
}

void Group::optimize_client(const std::optional<rules::Text>& serial, bool auto_flag) {
  // An automatic choice of a serial holds for 300000 ms: made at 60000 it lasts until 360000.
  // Automatic without a serial gives 0, which releases the hold, and a manual call holds without
  // end.
  std::uint64_t hold = auto_flag ? (serial ? elapsed_ms() + 300000 : 0) : kNone;
  // Without a serial the index stays as it is and only the hold changes, so a manual call pins the
  // current serial.
  if (!serial) {
    for (;;) {
      auto cur = selection_.load();
      auto next = std::make_shared<const NodeSelection>(NodeSelection{cur->index, hold});
      if (selection_.compare_exchange_weak(cur, next)) return;
    }
  }
  std::string list = "[";
  for (std::size_t i = 0; i < serials_.size(); ++i) list += (i ? ", \"" : "\"") + serials_[i] + "\"";
  CORVEL_INFO(kClientsTarget, "node serials: {}]", list);
  const std::string s(serial->view());
  auto it = std::lower_bound(serials_.begin(), serials_.end(), s);
  std::uint64_t index = kNone;
  if (it != serials_.end() && *it == s)
    index = static_cast<std::uint64_t>(it - serials_.begin());
  else
    CORVEL_WARN(kClientsTarget, "optimize: unknown node serial {}, group refuses service", s);
  CORVEL_INFO(kClientsTarget, "optimize client index: {}", index);
  // Stored unconditionally: an explicit choice replaces whatever selection stands, an existing
  // hold included. An unknown serial leaves index at kNone, which shuts out all clients until the
  // hold ends.
  selection_.store(std::make_shared<const NodeSelection>(NodeSelection{index, hold}));
}

bool Group::next_client() {
  for (;;) {
    auto cur = selection_.load();
    // With three serials the index runs 0, 1, 2, 0; kNone also leads to 0. The hold is kept, so
    // during one the restriction moves on to the next serial.
    const std::uint64_t idx = (cur->index != kNone && cur->index + 1 < serials_.size()) ? cur->index + 1 : 0;
    auto next = std::make_shared<const NodeSelection>(NodeSelection{idx, cur->hold_until});
    if (selection_.compare_exchange_weak(cur, next)) break;
  }
  return serials_.size() > 1;
}

std::optional<std::string> Group::selected_serial() const {
  auto sel = selection_.load();
  // The range check covers kNone as well as a group without serials.
  if (sel->index >= serials_.size()) return std::nullopt;
  return serials_[sel->index];
}

std::optional<rules::Text> Group::current_node() const {
  auto s = selected_serial();
  if (!s) return std::nullopt;
  return rules::Text(*s);
}

std::vector<rules::Text> Group::node_names() const {
  std::vector<rules::Text> out;
  // One entry per client in the group's shuffled order, so a host shared by several clients
  // appears several times.
  for (const auto& c : clients_) out.emplace_back(c.host);
  return out;
}

std::vector<std::string> Group::client_names() const {
  std::vector<std::string> out;
  for (const auto& c : clients_) out.push_back(c.host);
  return out;
}

bool Group::group_supports_family(int family) const {
  if (clients_.empty()) return false;
  // Families are 0 for IPv4 and 1 for IPv6; for other values having a client is enough.
  if (family != 0 && family != 1) return true;
  return std::any_of(clients_.begin(), clients_.end(),
                     [&](auto& c) { return client_supports_family(c, family); });
}

void Group::note_label(const std::string& host, bool success) {
  if (host.empty()) return;
  // The registry entry is opened and closed in one go once the attempt is over, so it carries the
  // outcome and not the connect time.
  auto g = reg::begin_proxy_connect(host);
  if (success)
    reg::succeed_proxy_connect(g);
  else
    reg::fail_proxy_connect(g);
}

// ---- group tasks ----
namespace {
// One attempt; its outcome goes to the call's channel (dropped once the call ended).
template <class T, class Outcome>
asio::awaitable<void> run_attempt(
    std::function<asio::awaitable<std::variant<T, ProxyClientError>>(const ProxyClient&)> work,
    ProxyClient client, std::size_t pos, std::shared_ptr<tavo::async::Channel<Outcome>> results) {
  std::optional<std::variant<T, ProxyClientError>> r;
  try {
    r.emplace(co_await work(client));
  } catch (const std::exception& e) {
    r.emplace(ProxyClientError{client.transport->kind, e.what(), "\"" + std::string(e.what()) + "\""});
  }
  Outcome o{pos, std::move(*r)};
  results->try_send(o);
}

asio::awaitable<void> background_sweep(std::vector<ProxyClient> clients, std::shared_ptr<ProbeState> probe,
                                       tavo::async::CancelToken stop) {
  try {
    co_await sweep(std::move(clients), probe, false, std::move(stop));
  } catch (const std::exception&) {
  }
  // Stored when the sweep ends, also after an exception, so the probe interval counts from the end
  // of a sweep and not from its start.
  probe->last_sweep.store(
      std::make_shared<const std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now()));
  // Must come after last_sweep: cleared earlier, a concurrent schedule_probe_sweep could still see
  // the old time and start another sweep at once.
  probe->running = false;
}
}  // namespace

template <class T>
asio::awaitable<GroupResult<T>> Group::run_task(
    int family, bool label,
    std::function<asio::awaitable<std::variant<T, ProxyClientError>>(const ProxyClient&)> work) {
  // Keeps the group alive while the coroutine is suspended, since the code after each wait uses
  // its members.
  auto self = shared_from_this();
  const auto cands = select_query_clients(family);
  if (cands.empty()) co_return GroupResult<T>(GroupFailure{});
  auto ex = co_await asio::this_coro::executor;
  // The attempts and the signals that cancel them share this strand, because a cancellation_signal
  // must not be emitted while its operation runs on another thread.
  auto strand = asio::make_strand(ex);
  struct Outcome {
    std::size_t pos;
    std::variant<T, ProxyClientError> r;
  };
  // Sized for one outcome per candidate, as an attempt sends once and does not wait for room.
  auto results = std::make_shared<tavo::async::Channel<Outcome>>(cands.size());
  using Signals = std::vector<std::shared_ptr<asio::cancellation_signal>>;
  auto signals = std::make_shared<Signals>();
  struct CancelRest {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<Signals> signals;
    std::shared_ptr<tavo::async::Channel<Outcome>> results;
    // Runs on every way out of run_task, a win included. Closing first makes late outcomes drop;
    // the posted handler holds the signals itself, because this frame may be gone when it runs.
    ~CancelRest() {
      results->close();
      asio::post(strand, [s = signals] {
        for (auto& sig : *s) sig->emit(asio::cancellation_type::terminal);
      });
    }
  } cancel_rest{strand, signals, results};
  std::size_t next = 0, running = 0;
  std::vector<ProxyClientError> failures;
  auto spawn = [&](std::uint64_t count) {
    // Read anew on each call, so a change of the governor's limit takes effect in the middle of an
    // operation.
    const auto limit = fanout_limit();
    std::uint64_t started = 0;
    while (next < cands.size() && running < limit && started < count) {
      const auto pos = cands[next++];
      ++running;
      ++started;
      auto sig = std::make_shared<asio::cancellation_signal>();
      signals->push_back(sig);
      // The completion handler captures sig because the signal has to outlive the operation bound
      // to its slot.
      asio::co_spawn(strand, run_attempt<T, Outcome>(work, clients_[pos], pos, results),
                     asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
    }
  };
  // Only the best candidate starts at once. With six candidates, a hedge size of 4, no fan-out
  // limit and no outcome, four more start after 250 ms and the last after another 250 ms.
  spawn(1);
  for (;;) {
    if (running == 0) {
      if (next >= cands.size()) co_return GroupResult<T>(GroupFailure{std::move(failures)});
      spawn(hedge_size());
      continue;
    }
    std::optional<Outcome> o;
    // When no further attempt can be started the hedge timer has no use, so this waits for an
    // outcome alone.
    if (next >= cands.size() || running >= fanout_limit()) {
      o = co_await results->receive();
    } else {
      // The hedge timer races a wait that takes nothing: an outcome arriving as the
      // timer fires stays queued for the next turn.
      auto r = co_await timed_on(*clock_, results->wait_ready(), hedge_delay_);
      if (!r) {
        // The silent attempts keep running beside the new ones and may still win.
        spawn(hedge_size());
        continue;
      }
      o = results->try_receive();
      // Ready but empty on an open channel means there is nothing to take yet, so the loop waits
      // again; on a closed one the call ends with the failures so far.
      if (!o && !results->is_closed()) continue;
    }
    if (!o) co_return GroupResult<T>(GroupFailure{std::move(failures)});
    --running;
    const auto pos = o->pos;
    if (auto* err = std::get_if<ProxyClientError>(&o->r)) {
      note_client_failure(*backoff_[pos], clock_->now());
      if (label) note_label(clients_[pos].host, false);
      failures.push_back(std::move(*err));
      // A failure brings in the next candidate immediately instead of waiting out the hedge delay.
      if (next < cands.size() && running < fanout_limit()) spawn(1);
      continue;
    }
    const auto selected = follow_client(serial_index_[pos]);
    // The two differ when a hold on another serial was set while the attempts ran: held index 0
    // and a winner with index 1 give selected 0, and the observer is told the winner's serial.
    if (selected != serial_index_[pos]) observer_(client_serials_[pos]);
    note_client_success(*backoff_[pos]);
    if (label) note_label(clients_[pos].host, true);
    CORVEL_INFO(kClientsTarget, "connected! select index={} and host={}", pos, clients_[pos].host);
    // Attempts still under way get neither back-off nor a label, since their outcomes are not read
    // any more.
    co_return GroupResult<T>(GroupSuccess<T>{std::get<T>(std::move(o->r)), pos, clients_[pos]});
  }
}

// The template's body is in this source file, so callers elsewhere can link only against the types
// instantiated here; a new result type needs its own line.
template asio::awaitable<GroupResult<Bytes>> Group::run_task<Bytes>(
    int, bool, std::function<asio::awaitable<std::variant<Bytes, ProxyClientError>>(const ProxyClient&)>);
template asio::awaitable<GroupResult<ProxiedStream>> Group::run_task<ProxiedStream>(
    int, bool,
    std::function<asio::awaitable<std::variant<ProxiedStream, ProxyClientError>>(const ProxyClient&)>);
template asio::awaitable<GroupResult<UdpLane>> Group::run_task<UdpLane>(
    int, bool, std::function<asio::awaitable<std::variant<UdpLane, ProxyClientError>>(const ProxyClient&)>);
template asio::awaitable<GroupResult<int>> Group::run_task<int>(
    int, bool, std::function<asio::awaitable<std::variant<int, ProxyClientError>>(const ProxyClient&)>);

asio::awaitable<GroupResult<Bytes>> Group::query_dns(Bytes query, int family, bool label) {
  schedule_probe_sweep();
  CORVEL_INFO(kClientsTarget, "starting remote query dns");
  // All attempts share one buffer. Each copy of work holds a reference, so the bytes outlast this
  // call for attempts that are still being cancelled.
  auto q = std::make_shared<const Bytes>(std::move(query));
  // Named, not a temporary inside the co_await (GCC 12 destroys such temporaries wrongly).
  std::function<asio::awaitable<std::variant<Bytes, ProxyClientError>>(const ProxyClient&)> work =
      [q](const ProxyClient& c) { return connect_dns_client(c, *q); };
  auto r = co_await run_task<Bytes>(family, label, std::move(work));
  co_return r;
}

namespace {
// A proxied stream as the flows take it: its bytes counted for the flow's
// traffic report besides the client's own counters.
class FlowStream final : public dataplane::ProxyStream {
 public:
  explicit FlowStream(ProxiedStream s) : s_(std::move(s)) {}
  ~FlowStream() override { s_.stream->close(); }
  asio::any_io_executor get_executor() override { return s_.stream->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    const auto n = co_await s_.stream->read_some(buf);
    // Counted after the read, when the size is known: second holds received bytes, first holds
    // sent ones.
    traffic_->second.fetch_add(n, std::memory_order_relaxed);
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    co_await s_.stream->write_all(buf);
    // Added only once the whole buffer is written; a write that throws counts nothing.
    traffic_->first.fetch_add(buf.size(), std::memory_order_relaxed);
  }
  asio::awaitable<void> shutdown_write() override { co_await s_.stream->shutdown_write(); }
  void close() noexcept override { s_.stream->close(); }
  std::string carrier_description() const override { return s_.client_host; }
  std::optional<std::uint64_t> carrier() const override { return s_.carrier; }
  std::shared_ptr<dataplane::ProxyTraffic> traffic() override { return traffic_; }

 private:
  ProxiedStream s_;
  std::shared_ptr<dataplane::ProxyTraffic> traffic_ = std::make_shared<dataplane::ProxyTraffic>();
};

int family_of(const Endpoint& ep) {
  return ep.address().is_v6() ? 1 : 0;
}
}  // namespace

std::vector<std::string> Group::clients_snapshot() const {
  std::vector<std::string> out;
  out.reserve(clients_.size());
  for (const auto& c : clients_) out.push_back(c.host);
  return out;
}

asio::awaitable<std::variant<std::unique_ptr<dataplane::ProxyStream>, std::string>> Group::start_proxy_stream(
    Endpoint target, std::optional<std::string> domain, bool resolve_at_node) {
  using R = std::variant<std::unique_ptr<dataplane::ProxyStream>, std::string>;
  // Named, not a temporary inside the co_await: GCC 12 copies such a temporary
  // into the callee's frame bitwise, and a short name's string then frees a
  // pointer into the frame.
  FlowTarget flow{target, std::move(domain), resolve_at_node};
  // The candidates are filtered by the family of the target address, even if a domain is given as
  // well.
  auto r = co_await start_proxy_stream(std::move(flow), family_of(target), true);
  if (auto* f = std::get_if<GroupFailure>(&r)) co_return R(f->text());
  co_return R(std::make_unique<FlowStream>(std::move(std::get<GroupSuccess<ProxiedStream>>(r).value)));
}

asio::awaitable<std::variant<dataplane::ProxyLane, std::string>> Group::start_proxy_datagram(
    Endpoint target, std::optional<std::string> domain, bool resolve_at_node) {
  using R = std::variant<dataplane::ProxyLane, std::string>;
  FlowTarget flow{target, std::move(domain), resolve_at_node};  // named: see start_proxy_stream
  auto r = co_await start_proxy_datagram(std::move(flow), family_of(target), true);
  if (auto* f = std::get_if<GroupFailure>(&r)) co_return R(f->text());
  auto& won = std::get<GroupSuccess<UdpLane>>(r);
  // release hands over both ends of the lane; the client's host is not part of it and can still be
  // read from won below.
  auto [to_node, from_node] = won.value.release();
  dataplane::ProxyLane lane;
  lane.sender = std::move(to_node);
  lane.receiver = std::move(from_node);
  lane.carrier_description = won.client.host;
  co_return R(std::move(lane));
}

asio::awaitable<GroupResult<ProxiedStream>> Group::start_proxy_stream(FlowTarget target, int family,
                                                                      bool label) {
  schedule_probe_sweep();
  CORVEL_INFO(kClientsTarget, "starting proxy stream for {}", target_text(target));
  // The target is captured by value because losing attempts may run on for a moment after this
  // frame has ended.
  std::function<asio::awaitable<std::variant<ProxiedStream, ProxyClientError>>(const ProxyClient&)> work =
      [target](const ProxyClient& c) { return open_tcp_stream(c, target); };
  auto r = co_await run_task<ProxiedStream>(family, label, std::move(work));
  co_return r;
}

asio::awaitable<GroupResult<UdpLane>> Group::start_proxy_datagram(FlowTarget target, int family, bool label) {
  schedule_probe_sweep();
  CORVEL_INFO(kClientsTarget, "starting proxy datagram for {}", target_text(target));
  std::function<asio::awaitable<std::variant<UdpLane, ProxyClientError>>(const ProxyClient&)> work =
      [target](const ProxyClient& c) { return open_udp_lane(c, target); };
  auto r = co_await run_task<UdpLane>(family, label, std::move(work));
  co_return r;
}

asio::awaitable<rules::GroupDnsResult> Group::remote_query_dns(std::vector<std::uint8_t> query,
                                                               std::uint16_t record_type) {
  // Type 28 is AAAA and asks for IPv6-capable clients; every other record type uses family 0.
  const int family = record_type == 28 ? 1 : 0;
  auto r = co_await query_dns(std::move(query), family, true);
  rules::GroupDnsResult out;
  if (auto* ok = std::get_if<GroupSuccess<Bytes>>(&r)) {
    out.reply = std::move(ok->value);
    out.client = ok->client.host;
  } else
    out.error = std::get<GroupFailure>(r).text();
  co_return out;
}

// ---- sweeps ----
asio::awaitable<bool> Group::probe_clients(bool force) {
  // Leaves running and last_sweep alone, so a forced sweep can overlap a background one and does
  // not postpone the next.
  co_return co_await sweep(clients_, probe_, force, sweep_stop_);
}

void Group::schedule_probe_sweep() {
  if (!ex_) return;
  // last_sweep is null until a first background sweep has ended, so the first operation on a group
  // starts one.
  if (auto last = probe_->last_sweep.load();
      last && std::chrono::steady_clock::now() - *last < probe_interval_)
    return;
  bool expected = false;
  // Of several operations arriving together only the one that turns running from false to true
  // starts the sweep.
  if (!probe_->running.compare_exchange_strong(expected, true)) return;
  // Passes copies and the stop token instead of the group, so that a sweep under way does not
  // delay the group's destruction.
  asio::co_spawn(asio::make_strand(ex_), background_sweep(clients_, probe_, sweep_stop_), asio::detached);
}

std::shared_ptr<Group> proxy_group_of(const std::shared_ptr<rules::ClientGroup>& group) {
  return std::dynamic_pointer_cast<Group>(group);
}

}  // namespace corvel::proxy
