/*
 * Opens a tunnelled stream to a node and reports either the connection or a typed error. An
 * attempt connects TCP, checks the server name, runs the handshake under a time limit, and wraps
 * the resulting stream so that its registry entry ends with it. The race starts one attempt per
 * candidate server name and takes the first success. The attempts and the racing task share a
 * heap-allocated record with a result channel, a count of running attempts and a flag that holds
 * back delayed starts after a win.
 */
#include "engine/proxy/vless.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/infra/registry/health.hpp"
#include "engine/infra/registry/registry.hpp"
#include "engine/proxy/h2.hpp"
#include "engine/proxy/timed.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/owned_tasks.hpp"
#include "lib/reality/stream.hpp"

namespace corvel::proxy {

namespace reg = corvel::infra::registry;
using namespace std::chrono_literals;

namespace {

// Ends the connection's registry entry with the stream.
class TrackedStream final : public tavo::io::ByteStream {
 public:
  TrackedStream(std::unique_ptr<tavo::io::ByteStream> inner, std::uint64_t id)
      : inner_(std::move(inner)), id_(id) {}
  // Closes the inner stream before the registry entry goes, so the entry is not removed while the
  // stream is still open.
  ~TrackedStream() override {
    inner_->close();
    reg::untrack_proxy_stream(id_);
  }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override {
    return inner_->write_all(buf);
  }
  asio::awaitable<void> shutdown_write() override { return inner_->shutdown_write(); }
  void close() noexcept override { inner_->close(); }

 private:
  std::unique_ptr<tavo::io::ByteStream> inner_;
  std::uint64_t id_;
};

using Outcome = std::variant<VlessConnection, VlessError>;

}  // namespace

// A domain is passed on by name, with no lookup here. An IP endpoint becomes raw bytes, and the
// array's type (4 or 16 bytes) tells the address family.
tavo::reality::VlessTarget to_vless_target(const StreamTarget& t) {
  if (auto* d = std::get_if<StreamTarget::Domain>(&t.destination))
    return tavo::reality::VlessTarget::domain(d->host, d->port);
  const auto& ep = std::get<Endpoint>(t.destination);
  tavo::reality::VlessTarget out;
  out.port = ep.port();
  // An IPv4-mapped IPv6 address is not v4 here and goes out as 16 bytes.
  if (ep.address().is_v4())
    out.address = ep.address().to_v4().to_bytes();
  else
    out.address = ep.address().to_v6().to_bytes();
  return out;
}

// `client` is held by reference across the waits, so it must outlive the coroutine; the race gives
// each attempt its own copy. Once TCP is up, the error returns below untrack `node.id` themselves,
// and a new one must do the same.
asio::awaitable<Outcome> vless_connect_attempt(const VlessClient& client, std::string server_name,
                                               StreamTarget target, std::uint8_t kind,
                                               tavo::reality::VlessCommand command) {
  auto tcp = co_await connect_node_tcp(client.address, client.host, kind);
  if (auto* f = std::get_if<NodeTcpFailure>(&tcp))
    co_return Outcome(
        VlessError{f->timeout ? VlessError::Kind::TcpConnectTimeout : VlessError::Kind::TcpConnect,
                   f->timeout ? std::string() : f->text});
  auto& node = std::get<NodeTcp>(tcp);
  // Checked before the tunnel attempt is begun in the registry, so an invalid name ends no
  // handshake there and only the connection's entry has to be removed.
  if (tavo::reality::classify_server_name(server_name) == tavo::reality::ServerNameKind::Invalid) {
    reg::untrack_proxy_stream(node.id);
    co_return Outcome(VlessError{VlessError::Kind::InvalidDomain, {}});
  }
  auto stage1 = reg::begin_tunnel_handshake(client.host);
  // Starts after TCP is up, so the durations given to the registry cover the handshake alone.
  const auto t1 = std::chrono::steady_clock::now();
  tavo::reality::RealityConfig cfg;
  cfg.server_name = std::move(server_name);
  cfg.public_key = client.public_key;
  cfg.short_id = client.short_id;
  // The socket moves into the transport here; afterwards only the id and start time of `node` are
  // still used.
  auto transport = std::make_unique<tavo::io::TcpStream>(std::move(node.sock));
  auto handshake = tavo::reality::reality_connect(std::move(transport), std::move(cfg), client.user_id,
                                                  command, to_vless_target(target));
  // An empty result means only that the limit passed. A handshake that failed by itself comes back
  // as a value without a stream and is handled separately below.
  auto done = co_await timed(std::move(handshake), 10s);
  if (!done) {
    reg::finish_tunnel_attempt(stage1, std::chrono::steady_clock::now() - t1, reg::AttemptOutcome::Timeout);
    reg::untrack_proxy_stream(node.id);
    co_return Outcome(VlessError{VlessError::Kind::OpenStreamTimeout, {}});
  }
  if (!done->stream) {
    // The registry is told one of two kinds: an `Io` error counts as a connection reset, any other
    // handshake error as invalid data.
    const bool io = done->error == tavo::reality::RealityError::Io;
    reg::finish_tunnel_attempt(stage1, std::chrono::steady_clock::now() - t1,
                               reg::classify_handshake_error(io ? reg::IoErrorKind::ConnectionReset
                                                                : reg::IoErrorKind::InvalidData));
    reg::untrack_proxy_stream(node.id);
    co_return Outcome(
        VlessError{VlessError::Kind::RealityHandshake,
                   done->detail.empty() ? tavo::reality::reality_error_text(done->error) : done->detail});
  }
  reg::succeed_tunnel_attempt(stage1, std::chrono::steady_clock::now() - t1);
  reg::mark_stream_established(node.id);
  VlessConnection c;
  // From here the wrapper's destructor removes the registry entry, so nothing after this line may
  // untrack it as well.
  c.stream = std::make_unique<TrackedStream>(std::move(done->stream), node.id);
  c.registry_id = node.id;
  // Measured from `node.t0` and not from `t1`, so this is a different figure from the handshake
  // duration reported above.
  c.connect_time =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - node.t0);
  co_return Outcome(std::move(c));
}

// `client` is used again after the waits, to store the winning name, so the caller must keep it
// alive until the race returns.
asio::awaitable<Outcome> race_vless_connect(const VlessClient& client, StreamTarget target, std::uint8_t kind,
                                            std::chrono::milliseconds stagger,
                                            tavo::reality::VlessCommand command) {
  struct Attempt {
    std::string name;
    bool delayed;
  };
  std::vector<Attempt> attempts;
  // One snapshot serves the whole race: it supplies the first attempt and also decides whether the
  // others are delayed.
  const auto remembered = client.remembered ? client.remembered->load() : nullptr;
  if (remembered) attempts.push_back({*remembered, false});
  // With names a and b and b remembered, the attempts are b at once, then a and b after the
  // stagger; the remembered name is not filtered out. With nothing remembered, a and b both start
  // at once.
  for (const auto& n : client.server_names) attempts.push_back({n, remembered != nullptr});
  if (attempts.empty()) co_return Outcome(VlessError{VlessError::Kind::EmptyDomain, {}});

  // The attempts run on this task's executor. Once one has won, a delayed
  // attempt no longer connects, and what a late attempt opens is dropped
  // (closed) with the channel that holds it. The last attempt to end, however
  // it ends (its frame destroyed unfinished too), closes the channel, so this
  // task never waits on attempts that are gone.
  auto ex = co_await asio::this_coro::executor;
  // The index leads back to `attempts`, where the winner's name is found.
  struct Result {
    std::size_t index;
    Outcome outcome;
  };
  // Shared, since attempts can outlive the racing coroutine. The channel has room for one result
  // per attempt, and an attempt sends at most one. `running` starts at the full number, so an
  // attempt that ends early cannot close the channel before the others are spawned.
  struct Race {
    explicit Race(std::size_t n) : results(n), running(n) {}
    std::atomic<bool> won{false};
    tavo::async::Channel<Result> results;
    std::atomic<std::size_t> running;
  };
  // Counts one attempt out when destroyed. Moving it empties the source's pointer, so of all the
  // moved objects only the last holder counts.
  struct Entrant {
    explicit Entrant(std::shared_ptr<Race> r) : race(std::move(r)) {}
    Entrant(Entrant&&) = default;
    ~Entrant() {
      // `fetch_sub` gives the value before the subtraction: with three attempts it returns 3, 2,
      // then 1, and the 1 marks the last.
      if (race && race->running.fetch_sub(1) == 1) race->results.close();
    }
    std::shared_ptr<Race> race;
  };
  auto race = std::make_shared<Race>(attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    // The lambda captures nothing because the closure dies at the end of the loop pass while its
    // coroutine runs on. Everything it needs is a parameter, kept in the coroutine frame.
    auto run = [](VlessClient c, std::string name, bool delayed, std::chrono::milliseconds wait,
                  StreamTarget t, std::uint8_t k, tavo::reality::VlessCommand cmd, std::size_t index,
                  Entrant entrant) -> asio::awaitable<void> {
      auto& race = entrant.race;
      if (delayed) {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        // Leaving here sends no result; the entrant still counts the attempt out. The flag is not
        // looked at again, so an attempt already connecting runs to its end.
        if (race->won.load()) co_return;
      }
      auto r = co_await vless_connect_attempt(c, std::move(name), std::move(t), k, cmd);
      // The result is queued before the frame, and with it the entrant, is destroyed, so the
      // closing of the channel comes after it.
      race->results.try_send(Result{index, std::move(r)});
    };
    tavo::async::OwnedTasks::spawn(ex, run(client, attempts[i].name, attempts[i].delayed, stagger, target, kind,
                                           command, i, Entrant(race)));
  }
  std::optional<VlessError> last;
  for (std::size_t left = attempts.size(); left > 0; --left) {
    auto r = co_await race->results.receive();
    // Empty when the channel closed before the expected number of results came, as when delayed
    // attempts ended without one.
    if (!r) break;
    if (auto* ok = std::get_if<VlessConnection>(&r->outcome)) {
      // Set before returning, so attempts still in their delay give up when they wake.
      race->won = true;
      if (client.remembered)
        client.remembered->store(std::make_shared<const std::string>(attempts[r->index].name));
      co_return Outcome(std::move(*ok));
    }
    last = std::get<VlessError>(std::move(r->outcome));
  }
  // The fallback text is used only when the channel closed without delivering a single result.
  co_return Outcome(last.value_or(VlessError{VlessError::Kind::TcpConnect, "no attempt finished"}));
}

}  // namespace corvel::proxy
