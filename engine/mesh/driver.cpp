/*
 * Keeps one engine attached to the mesh by running rounds until the stop token is cancelled. In a
 * round, entry_race picks a carrier stream, establish registers with the details of the node that
 * won and turns the stream into the home channel, and heartbeat holds the session until it ends.
 * What establish returns steers run: a RoundError leads to a wait with backoff, a Session to
 * heartbeats. The rounds share the data plane, which receives the address, punch data and channel.
 * Two tokens end the work: the driver's stop token, and a child of it that belongs to the session.
 */
#include "engine/mesh/driver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <random>

#include "engine/infra/base/log.hpp"
#include "lib/async/select.hpp"

namespace corvel::mesh {

namespace {
constexpr const char* kDriverTarget = "corvel_core::mesh::driver";
constexpr const char* kClientsTarget = "corvel_proxy::clients";

// Why a round failed. Only a hello refused by the mesh server sets rejected, which makes run
// revoke the direct paths; after other failures they are left alone.
struct RoundError {
  std::string text;
  bool rejected = false;
};

// Owns the stream that won the race. establish moves the stream on into the handshake; if the
// round fails before that, the stream is destroyed with the Winner.
struct Winner {
  std::size_t index = 0;
  EntryCandidate candidate;
  std::unique_ptr<ByteStream> stream;
};

double default_jitter() {
  // One generator per thread, seeded once, so calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(rng);
}

using AttemptResult = std::pair<std::size_t, std::variant<std::unique_ptr<ByteStream>, std::string>>;

// The staggered race over the group's clients. The attempts run in the
// mesh's task set and hold the group themselves: the race returns at the first
// success while the others are still under way.
asio::awaitable<std::variant<Winner, std::string>> entry_race(std::shared_ptr<EntryGroup> group,
                                                              tavo::async::Clock& clock,
                                                              tavo::async::TaskTracker& tasks) {
  using R = std::variant<Winner, std::string>;
  group->recheck();
  CORVEL_INFO(kClientsTarget, "starting mesh channel");
  const auto candidates = group->candidates();
  if (candidates.empty()) co_return R(std::string("no proxy support route"));
  // An attempt puts in at most one result, so the number of candidates is the most this channel
  // has to hold. It is shared because attempts may still report after the race has returned.
  auto results = std::make_shared<tavo::async::Channel<AttemptResult>>(candidates.size());
  auto ex = co_await asio::this_coro::executor;
  std::size_t started = 0, finished = 0, in_flight = 0;
  std::vector<std::string> errors;
  const auto start_next = [&] {
    const std::size_t i = started++;
    ++in_flight;
    // The lambda captures nothing: group, index and channel are parameters, so the coroutine frame
    // holds its own copies and an attempt can outlive the race's locals.
    const bool spawned =
        tasks.spawn(ex,
                    [](std::shared_ptr<EntryGroup> g, std::size_t i,
                       std::shared_ptr<tavo::async::Channel<AttemptResult>> out) -> asio::awaitable<void> {
                      auto r = co_await g->open(i);
                      out->try_send(AttemptResult{i, std::move(r)});
                    }(group, i, results));
    // A refused spawn will never report, so its failure is queued here. Without it, finished would
    // not reach the number of candidates and the loop would wait on.
    if (!spawned) results->try_send(AttemptResult{i, std::string("mesh stopping")});
  };
  start_next();
  // The attempts start on a fixed cadence from the first, whatever the results in between.
  auto next_tick = clock.now() + kEntryStagger;
  // While candidates remain unstarted, the loop waits for a result or the next tick; after that,
  // for results alone. A failure does not start the next candidate early: that waits for the tick.
  while (finished < candidates.size()) {
    std::optional<AttemptResult> got;
    if (started < candidates.size()) {
      auto r = co_await tavo::async::select_random(results->receive(), clock.sleep_until(next_tick));
      if (r.index() == 0) {
        got = std::move(std::get<0>(r));
        if (!got) break;
      } else {
        next_tick += kEntryStagger;
        // A tick that finds the limit reached starts nothing and the next one tries again. With 6
        // candidates, a limit of 4 and no results, starts fall at 0, 250, 500 and 750 ms, and the
        // fifth waits for the first tick after a failure. The floor of 1 keeps a limit of 0 from
        // stalling the race.
        if (in_flight < std::max<std::size_t>(1, group->attempt_limit())) start_next();
        continue;
      }
    } else {
      got = co_await results->receive();
      if (!got) break;
    }
    ++finished;
    --in_flight;
    auto& [index, outcome] = *got;
    if (auto* err = std::get_if<std::string>(&outcome)) {
      group->note_failure(index);
      errors.push_back(*err);
      continue;
    }
    group->note_success(index);
    group->offer_selected(index);
    CORVEL_INFO(kClientsTarget, "connected! select index={} and host={}", index, candidates[index].host);
    results->close();  // later successes are dropped (and their streams closed)
    co_return R(Winner{index, candidates[index], std::move(std::get<0>(outcome))});
  }
  std::string list = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) list += (i ? ", " : "") + errors[i];
  list += "]";
  co_return R(errors.empty() ? std::string("no proxy support route") : "all client failed: " + list);
}

// What one successful round hands to heartbeat. Cancelling the token ends this session alone,
// while cancelling the driver's stop token reaches it as well.
struct Session {
  std::uint32_t mesh_ip = 0;
  std::uint32_t heartbeat_interval = 0;
  std::string node_serial;
  tavo::async::CancelToken token;
};

class Driver {
 public:
  explicit Driver(DriverInputs in) : in_(std::move(in)) {
    if (!in_.jitter) in_.jitter = default_jitter;
  }

  asio::awaitable<void> run() {
    auto& dp = in_.dataplane;
    // The data plane holds the stop token while the driver runs; both ways out of run clear it
    // again.
    if (dp) dp->set_driver_token(in_.stop);
    std::uint32_t failed_rounds = 0, backoff_index = 0;
    bool given_up = false;
    while (!in_.stop.is_cancelled()) {
      publish(1);
      auto round = co_await establish();
      if (auto* err = std::get_if<RoundError>(&round)) {
        CORVEL_WARN(kDriverTarget, "mesh session establish failed: {}", err->text);
        if (err->rejected && dp) dp->revoke_direct_paths();
        publish(3);
        ++failed_rounds;
        double delay = 0;
        if (given_up) {
          delay = kGivenUpPause.count();
        } else if (failed_rounds < kRoundsBeforeGivingUp) {
          // The index counts failures since the last session, from 0: the first waits 1 s before
          // jitter, the fifth 30 s at index 4. The clamp keeps the index inside the table should
          // the number of rounds before giving up be raised.
          delay = kRetryDelays[std::min<std::uint32_t>(backoff_index, 4)];
        } else {
          CORVEL_WARN(kDriverTarget, "mesh giving up after {} rounds, unregistering", failed_rounds);
          co_await unregister();
          given_up = true;
          delay = kGivenUpPause.count();
        }
        ++backoff_index;
        const auto wait = std::chrono::milliseconds(backoff_wait_ms(delay, in_.jitter()));
        // The wait races the stop token, so a stop during a 300 s pause takes effect at once and
        // goes on to the unregister call after the loop.
        auto r = co_await tavo::async::select_random(clock().sleep_for(wait), until_cancelled(in_.stop));
        if (r.index() == 1) break;
        continue;
      }
      // A session wipes the failure history, so a later outage starts again at the shortest delay
      // and can unregister once more.
      failed_rounds = 0;
      backoff_index = 0;
      given_up = false;
      auto session = std::move(std::get<Session>(round));
      publish(2, session.mesh_ip);
      // False means the session ended but the driver did not: the loop starts a new round without
      // any backoff.
      if (co_await heartbeat(session)) {
        if (dp) dp->set_driver_token(std::nullopt);
        co_return;  // stopped; the heartbeat loop has unregistered
      }
    }
    co_await unregister();
    if (dp) dp->set_driver_token(std::nullopt);
  }

 private:
  tavo::async::Clock& clock() { return *in_.clock; }
  void publish(std::uint8_t state, std::uint32_t ip = 0) {
    if (in_.publish) in_.publish(state, state == 2 ? ip : 0);
  }

  // Best effort: the reply is dropped, so a failed call does not hold up stopping or the retry
  // schedule.
  asio::awaitable<void> unregister() {
    if (!in_.dataplane) co_return;
    std::string path = in_.dataplane->settings().unregister_path;
    Bytes empty;
    (void)co_await in_.dataplane->control().post(std::move(path), std::move(empty));
  }

  // The order matters: the race comes first because the register request names the winning node,
  // and the hello comes last because it uses up the winning stream. Any step that fails returns a
  // RoundError and leaves the retry to run.
  asio::awaitable<std::variant<Session, RoundError>> establish() {
    using R = std::variant<Session, RoundError>;
    auto dp = in_.dataplane;
    if (!dp) co_return R(RoundError{"data plane not wired"});
    if (!in_.entries || !in_.entries->has_manager()) co_return R(RoundError{"no proxy node manager yet"});
    auto group = in_.entries->group();
    if (!group) co_return R(RoundError{"no proxy clients yet"});
    auto raced = co_await entry_race(group, clock(), *dp->tasks());
    if (auto* err = std::get_if<std::string>(&raced)) co_return R(RoundError{"open mesh stream: " + *err});
    auto winner = std::move(std::get<Winner>(raced));
    if (!winner.candidate.serial) co_return R(RoundError{"entry serial unknown"});
    // Entry protocol codes on the wire are 1 HTTP/2, 2 VLESS/yamux, 3 QUIC: the entry
    // client's own code (0 to 2) plus one; resolve replies carry the same codes back.
    RegisterRequest req{*winner.candidate.serial, winner.candidate.ip, winner.candidate.port,
                        static_cast<std::uint8_t>(winner.candidate.protocol + 1)};
    std::string path = dp->settings().register_path;
    Bytes body = encode_register_request(req);
    auto reply = co_await dp->control().post(std::move(path), std::move(body));
    auto reg = read_register_reply(reply);
    if (auto* e = std::get_if<ApiError>(&reg)) co_return R(RoundError{"register: " + e->text()});
    auto& ok = std::get<RegisterResponse>(reg);
    // Own address, punch data and network are set before the handshake, so they are in place when
    // the home channel is published.
    dp->punch()->set_own_address(ok.mesh_ip);
    dp->punch()->store_punch_info(ok.punch);
    dp->apply_mesh_cidr(ok.mesh_cidr, ok.mesh_ip);
    Session s{ok.mesh_ip, ok.heartbeat_interval, req.node_serial, in_.stop.child()};
    std::string alias = dp->settings().alias;
    auto hello = co_await MeshChannel::handshake(std::move(alias), std::move(winner.stream), s.token,
                                                 dp->executor(), dp->clock(), dp->budgets(), dp->tasks());
    if (auto* e = std::get_if<ChannelError>(&hello)) {
      if (e->kind == ChannelError::Kind::Rejected)
        co_return R(RoundError{"mesh hello rejected: code=" + std::to_string(e->value), true});
      co_return R(RoundError{"mesh hello: " + e->text()});
    }
    auto est = std::move(std::get<MeshChannel::Established>(hello));
    CORVEL_INFO(kDriverTarget, "mesh home channel established: mesh_ip={} node={}", s.mesh_ip, s.node_serial);
    dp->publish_home(est.channel, s.node_serial);
    dp->spawn_channel_manager(est.channel, est.events, std::nullopt);
    co_return R(std::move(s));
  }

  // True when stopped (unregistered); false for a new round.
  asio::awaitable<bool> heartbeat(Session& s) {
    auto& dp = in_.dataplane;
    std::uint32_t failures = 0;
    for (;;) {
      auto ended = [&]() -> asio::awaitable<int> {
        auto r = co_await tavo::async::select_random(until_cancelled(in_.stop), until_cancelled(s.token));
        co_return r.index() == 0 ? 0 : 1;
      };
      // An interval of 0 in the register reply still waits 1 s, which keeps the loop from posting
      // without pause.
      auto r = co_await tavo::async::select_random(
          ended(), clock().sleep_for(std::chrono::seconds(std::max<std::uint32_t>(1, s.heartbeat_interval))));
      if (r.index() == 0) {
        // Cancelling stop also cancels the child token, so either may win the select. Testing stop
        // itself tells a shutdown from a lost session.
        if (in_.stop.is_cancelled()) {
          s.token.cancel();
          co_await unregister();
          co_return true;
        }
        co_return false;
      }
      std::string path = dp->settings().heartbeat_path;
      Bytes body = encode_heartbeat_request();
      auto reply = co_await dp->control().post(std::move(path), std::move(body));
      auto hb = read_heartbeat_reply(reply);
      if (auto* e = std::get_if<ApiError>(&hb)) {
        if (e->forces_reregistration()) {
          CORVEL_INFO(kDriverTarget, "mesh heartbeat 409, re-registering");
          // Ends the channel that was opened with this token before the next round opens another.
          s.token.cancel();
          co_return false;
        }
        ++failures;
        CORVEL_WARN(kDriverTarget, "mesh heartbeat failed ({}/3): {}", failures, e->text());
        // Failures 1 and 2 are only logged; from the third on, state 3 is published. The next good
        // heartbeat resets the count and publishes state 2 again.
        if (failures > 2) publish(3);
        continue;
      }
      failures = 0;
      publish(2, s.mesh_ip);
      auto& ok = std::get<HeartbeatResponse>(hb);
      if (ok.punch)
        CORVEL_DEBUG(kDriverTarget, "mesh heartbeat renewed punch, expire_at={}", ok.punch->expire_at);
      dp->punch()->store_punch_info(std::move(ok.punch));
    }
  }

  DriverInputs in_;
};

// Takes the shared_ptr by value so that the coroutine frame keeps the Driver alive while run is
// suspended.
asio::awaitable<void> run_driver(std::shared_ptr<Driver> driver) {
  co_await driver->run();
}

}  // namespace

// Turns a delay into whole milliseconds: 5 s with jitter 0.8 gives 4000. The negated comparison
// also sends NaN to 0, and the upper clamp is needed because converting a double beyond the
// integer's range is undefined.
std::uint64_t backoff_wait_ms(double delay_seconds, double jitter) {
  const double ms = delay_seconds * 1000.0 * jitter;
  if (!(ms > 0)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> run_mesh_driver(DriverInputs inputs) {
  // The executor is read before inputs is moved into the Driver. Awaiting the spawned coroutine
  // makes this call last as long as the driver does.
  auto ex = inputs.dataplane ? inputs.dataplane->executor() : co_await asio::this_coro::executor;
  auto driver = std::make_shared<Driver>(std::move(inputs));
  co_await asio::co_spawn(asio::make_strand(ex), run_driver(std::move(driver)), asio::use_awaitable);
}

}  // namespace corvel::mesh
