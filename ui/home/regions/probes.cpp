/*
 * Times proxy endpoints, nodes, regions and the access network, and gathers the outcomes into a
 * speed-test report. A node expands into candidate endpoints; each gets a run of up to two
 * overlapping attempts, a node takes its first latency and a region the lowest of its nodes.
 * Endpoint probes go to a NodeProbeService, which ProbeGate can wrap to limit how many run at
 * once. An end is recorded before the losers are cancelled, so their late answers are dropped.
 * Report items are handed over while still pending, and the sender waits for them.
 */
#include "ui/home/regions/probes.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <stdexcept>

#include "ui/shell/api_client.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/redaction.hpp"

namespace tavo::ui::home::regions {

namespace {

// The second attempt starts 4 s after the first unless the first fails sooner. The run limit
// counts from the run's start and covers both attempts, so one started by this timer has at most 6
// s left.
constexpr std::int64_t kSecondAttemptMs = 4000;
constexpr std::int64_t kRunLimitMs = 10000;
constexpr std::int64_t kRegionLimitMs = 10000;
constexpr std::int64_t kAccessLimitMs = 3000;
constexpr int kMaxAttempts = 2;

// Step times come in microseconds; with micro false they are cut to whole milliseconds, so 1999 us
// prints as 1ms.
std::string joinSteps(const std::vector<std::pair<std::string, std::int64_t>>& steps, bool micro) {
  std::string out;
  for (const auto& [name, us] : steps) {
    if (!out.empty()) out += ", ";
    out += name + "=" + std::to_string(micro ? us : us / 1000) + (micro ? "us" : "ms");
  }
  return out;
}

// The first `max` code points of UTF-8 text (a broken sequence counts one byte as one).
std::string firstCodePoints(const std::string& s, std::size_t max) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < max) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE4 >> 4 is 0xE, so three bytes are taken together.
    // Continuation bytes aren't checked. A sequence that would run past the end counts one byte,
    // which keeps i within the string for substr.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    i += len;
    ++n;
  }
  return s.substr(0, i);
}

}  // namespace

const char* probeOutcomeName(ProbeOutcome o) {
  switch (o) {
    case ProbeOutcome::success: return "success";
    case ProbeOutcome::timeout: return "timeout";
    case ProbeOutcome::cancelled: return "cancelled";
    case ProbeOutcome::error: return "error";
  }
  return "error";
}

// ---- candidates ----

std::optional<std::int64_t> shortIdFromBytes(const std::vector<std::int64_t>& bytes) {
  // Exactly eight values from 0 to 255 are accepted, the most significant first: {0,0,0,0,0,0,1,2}
  // gives 258. The value is built unsigned because a high first byte fills the sign bit; eight
  // times 255 comes back as -1.
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::int64_t b : bytes) {
    if (b < 0 || b > 255) return std::nullopt;
    v = (v << 8) | static_cast<std::uint64_t>(b);
  }
  return static_cast<std::int64_t>(v);  // same bits; the core reads them unsigned
}

// An h2 or quic entry gives one candidate, a vless entry one for each domain, and an unknown type
// none. An empty result isn't an error; nodeHasEndpoints uses it to leave a node out.
std::vector<ProbeEndpoint> endpointCandidates(const IngressEntry& entry) {
  if (entry.type == "h2") return {ProbeEndpoint{EndpointKind::h2, entry.addr, "", "", 0}};
  if (entry.type == "quic") return {ProbeEndpoint{EndpointKind::quic, entry.addr, "", "", 0}};
  if (entry.type != "vless") return {};
  std::optional<std::int64_t> sid;
  if (entry.shortId) sid = shortIdFromBytes(*entry.shortId);
  // A vless entry needs domains, a public key and a valid short id together. If one is missing,
  // the entry gives no candidate at all rather than an incomplete one.
  if (!entry.domain || !entry.pubKey || !sid) return {};
  std::vector<ProbeEndpoint> out;
  for (const auto& d : *entry.domain) out.push_back({EndpointKind::vless, entry.addr, d, *entry.pubKey, *sid});
  return out;
}

std::vector<ProbeEndpoint> nodeEndpointCandidates(const std::vector<IngressEntry>& ingress) {
  std::vector<ProbeEndpoint> out;
  for (const auto& e : ingress) {
    auto c = endpointCandidates(e);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

bool nodeHasEndpoints(const ProxyNode& node) { return !nodeEndpointCandidates(node.ingress).empty(); }

std::vector<ExpandedEndpoint> expandNodeEndpoints(const ProxyNode& node) {
  std::vector<ExpandedEndpoint> out;
  for (const auto& entry : node.ingress) {
    auto c = endpointCandidates(entry);
    for (std::size_t k = 0; k < c.size(); ++k) {
      std::optional<std::string> sn;
      // Works by index: endpointCandidates adds the vless candidates in the order of the domains,
      // so candidate k belongs to domain k. If that order changed, the report would name the wrong
      // server for a result.
      if (c[k].kind == EndpointKind::vless && entry.domain && k < entry.domain->size()) sn = (*entry.domain)[k];
      out.push_back({c[k], sn, entry});
    }
  }
  return out;
}

std::string describeEndpoint(const ProbeEndpoint& e) {
  switch (e.kind) {
    case EndpointKind::quic: return "quic(" + maskForLog(e.addr) + ")";
    case EndpointKind::vless:
      return "vless(" + maskForLog(e.serverName) + " @ " + maskForLog(e.addr) + ", key=" +
             maskForLog(e.publicKey) + ", short_id=" + maskForLog(std::to_string(e.shortId)) + ")";
    case EndpointKind::h2: break;
  }
  return "h2(" + maskForLog(e.addr) + ")";
}

std::optional<std::int64_t> NodeProbeSteps::find(const std::string& name) const {
  for (const auto& [n, us] : steps)
    if (n == name) return us;
  return std::nullopt;
}

// ---- runner ----

namespace {

// One run's state, kept on the heap because timers and attempts reach it after runProbeWithRetry
// has returned. Attempts can overlap; the first one with a latency ends the run and cancels the
// other.
struct RunState : std::enable_shared_from_this<RunState> {
  RuntimeScheduler* sched = nullptr;
  std::string label;
  AttemptAction action;
  Pending<ProbeResult> result = makePending<ProbeResult>();
  bool finished = false;
  std::vector<std::shared_ptr<ProbeCancelToken>> attempts;
  // trackers keeps the stage holder of each attempt started, running only those not yet answered.
  // currentStage prefers the newest running one and falls back to the newest started, so a timeout
  // names the stage that was still open.
  std::vector<std::shared_ptr<ProbeStageHolder>> trackers;
  std::vector<std::shared_ptr<ProbeStageHolder>> running;
  std::int64_t startMs = 0;
  int started = 0;
  int finishedCount = 0;
  std::optional<std::string> lastError;
  // An error overwrites this stage, while an attempt that ends without one fills it only if it is
  // empty. The stage therefore stays with the attempt whose message is in lastError.
  std::optional<std::string> failureStage;
  RuntimeScheduler::TimerId secondTimer = 0;
  RuntimeScheduler::TimerId limitTimer = 0;

  std::string currentStage() {
    if (!running.empty()) return running.back()->readProbeStage();
    if (!trackers.empty()) return trackers.back()->readProbeStage();
    return "start";
  }

  void removeRunning(const std::shared_ptr<ProbeStageHolder>& t) {
    auto it = std::find(running.begin(), running.end(), t);
    if (it != running.end()) running.erase(it);
  }

  void startAttempt() {
    if (finished || started >= kMaxAttempts) return;
    ++started;
    if (secondTimer) sched->cancelTimer(secondTimer), secondTimer = 0;
    if (started < kMaxAttempts) {
      std::weak_ptr<RunState> w = shared_from_this();
      secondTimer = sched->startTimer(kSecondAttemptMs, false, [w] {
        if (auto s = w.lock()) {
          s->secondTimer = 0;
          s->startAttempt();
        }
      });
    }
    auto attempt = std::make_shared<ProbeCancelToken>();
    auto tracker = std::make_shared<ProbeStageHolder>();
    attempts.push_back(attempt);
    trackers.push_back(tracker);
    running.push_back(tracker);
    auto self = shared_from_this();
    // An action can answer and then throw, or answer twice. Without this flag the attempt would be
    // counted again in finishedCount, and the run could end while the other attempt is still out.
    auto answered = std::make_shared<bool>(false);
    auto done = [self, tracker, answered](AttemptOutcome o) {
      if (*answered) return;
      *answered = true;
      self->removeRunning(tracker);
      if (o.latency) {
        self->finish(ProbeOutcome::success, o.latency);
        return;
      }
      if (o.error) {
        self->lastError = o.error;
        self->failureStage = tracker->stage();
      } else if (!self->failureStage) {
        self->failureStage = tracker->stage();
      }
      self->attemptFailed();
    };
    try {
      action(started, attempt, tracker, done);
    } catch (const std::exception& e) {
      done(AttemptOutcome::failed(e.what()));
    } catch (...) {
      done(AttemptOutcome::failed("unknown error"));
    }
  }

  // If attempt 1 fails after 1 s, started is 1 and the second begins at once. If it fails after 5
  // s, the timer has already started the second: started is 2, finishedCount is 1, and the run
  // waits for the other answer. When both are 2 the run ends in error.
  void attemptFailed() {
    ++finishedCount;
    if (finished) return;
    if (started < kMaxAttempts) {
      startAttempt();
    } else if (finishedCount == started) {
      finish(ProbeOutcome::error, std::nullopt);
    }
  }

  void finish(ProbeOutcome outcome, Latency latency) {
    if (secondTimer) sched->cancelTimer(secondTimer), secondTimer = 0;
    if (finished) return;
    // Set before the attempts are cancelled below: a cancelled attempt may answer at once, and
    // attemptFailed must then find the run closed instead of starting another attempt.
    finished = true;
    if (limitTimer) sched->cancelTimer(limitTimer), limitTimer = 0;
    ProbeResult r;
    r.outcome = outcome;
    r.elapsedMs = sched->monotonicMs() - startMs;
    r.attempts = started;
    // A success carries no stage or error even if the first attempt failed. An error reports the
    // stage where an attempt failed; a timeout or cancel reports where the run stands now, with
    // the last error if there was one.
    if (outcome == ProbeOutcome::success) {
      r.latencyMs = latency;
    } else if (outcome == ProbeOutcome::error) {
      r.stage = failureStage ? *failureStage : currentStage();
      r.error = lastError;
    } else {
      r.stage = currentStage();
      r.error = lastError;
    }
    // Every attempt ends, the winner's too, so no core probe outlives its run.
    for (auto& a : attempts) cancelProbeToken(*a);
    result->complete(std::move(r));
  }
};

}  // namespace

EndpointProbeHandle runProbeWithRetry(RuntimeScheduler& sched, const std::string& label, AttemptAction attempt) {
  auto s = std::make_shared<RunState>();
  s->sched = &sched;
  s->label = label;
  s->action = std::move(attempt);
  s->startMs = sched.monotonicMs();
  // The limit timer keeps the run alive until its result exists (finishing cancels it).
  s->limitTimer = sched.startTimer(kRunLimitMs, false, [st = s] {
    if (st->finished) return;
    st->limitTimer = 0;
    logWarn("[HomeRegionSelector] probe timeout: " + st->label + ", attempts=" + std::to_string(st->started) +
            ", stage=" + st->currentStage());
    st->finish(ProbeOutcome::timeout, std::nullopt);
  });
  s->startAttempt();
  // The run stays alive through its timers and attempts until its result exists; the handle
  // keeps it for the cancel action.
  return {s->result, [s] { s->finish(ProbeOutcome::cancelled, std::nullopt); }};
}

// ---- gate ----

struct ProbeGate::Entry {
  // id is what the caller gets and innerId what the wrapped service gave. They needn't match, so
  // cancelProbe and probeStage translate between them. innerId stays 0 while the entry waits.
  std::uint64_t id = 0;
  NodeProbeRequest request;
  std::function<void(NodeProbeResult)> done;
  std::uint64_t innerId = 0;
  // True while this entry is counted in running_. release checks it, so a late reply after a
  // cancel doesn't give the place back a second time.
  bool holdsPlace = false;
  bool answered = false;
};

// A cap of 0 is raised to 1, as no queued probe would ever start otherwise.
ProbeGate::ProbeGate(RuntimeScheduler& sched, NodeProbeService& inner, std::size_t cap)
    : sched_(sched), inner_(inner), cap_(cap == 0 ? 1 : cap) {}

ProbeGate::~ProbeGate() { *alive_ = false; }

// Starts the probe if a place is free, else queues it in order of arrival and returns its id all
// the same. If the inner service refuses a direct start, the caller learns it from the returned 0,
// not through done.
std::uint64_t ProbeGate::startProbe(const NodeProbeRequest& request, std::function<void(NodeProbeResult)> done) {
  auto e = std::make_shared<Entry>();
  e->id = nextId_++;
  e->request = request;
  e->done = std::move(done);
  if (running_ < cap_) {
    // Started at once, so a refusal reaches the caller as the inner service gave it.
    std::weak_ptr<bool> alive = alive_;
    e->holdsPlace = true;
    // The place is taken before the inner call because a reply may come from inside it; release
    // would otherwise find nothing to give back and the count would stay too high.
    ++running_;
    entries_[e->id] = e;
    e->innerId = inner_.startProbe(request, [this, alive, e](NodeProbeResult r) {
      if (alive.expired() || e->answered) return;
      e->answered = true;
      // The place is freed before the caller hears the result, so a waiting probe gets it ahead of
      // a new one that the callback starts.
      release(e);
      auto done = std::move(e->done);
      if (done) done(std::move(r));
    });
    if (e->innerId == 0) {
      e->answered = true;
      entries_.erase(e->id);
      release(e);
      return 0;
    }
    return e->id;
  }
  entries_[e->id] = e;
  waiting_.push_back(e->id);
  return e->id;
}

// The place only: an answered entry stays until its caller cancels it, so that the cancel
// still reaches the core as it did without the gate.
void ProbeGate::release(const std::shared_ptr<Entry>& e) {
  if (!e->holdsPlace) return;
  e->holdsPlace = false;
  --running_;
  startNext();
}

void ProbeGate::startNext() {
  // With a cap of 2, one probe running and ids 7 and 8 waiting, 7 starts and running_ is 2, so 8
  // stays. Ids whose entry is already gone are skipped without using a place.
  while (running_ < cap_ && !waiting_.empty()) {
    const std::uint64_t id = waiting_.front();
    waiting_.pop_front();
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    auto e = it->second;
    std::weak_ptr<bool> alive = alive_;
    e->holdsPlace = true;
    ++running_;
    e->innerId = inner_.startProbe(e->request, [this, alive, e](NodeProbeResult r) {
      if (alive.expired() || e->answered) return;
      e->answered = true;
      release(e);
      auto done = std::move(e->done);
      if (done) done(std::move(r));
    });
    if (e->innerId == 0 && !e->answered) {
      // Refused late: the caller already holds an id, so it gets a failure reply.
      e->answered = true;
      entries_.erase(e->id);
      // The place is given back by hand, not through release, because release would call startNext
      // again from inside this loop; the loop itself goes on to the next waiting id.
      e->holdsPlace = false;
      --running_;
      NodeProbeResult r;
      r.probeId = e->id;
      // Outcome 1 is what runNodeProbe reads as a failure. The reply is posted rather than called,
      // so the caller's callback doesn't run in the middle of the queue's work.
      r.outcome = 1;
      r.stage = "start";
      r.error = "probe unavailable";
      sched_.post([alive, done = std::move(e->done), r] {
        if (!alive.expired() && done) done(r);
      });
    }
  }
}

void ProbeGate::cancelProbe(std::uint64_t probeId) {
  auto it = entries_.find(probeId);
  if (it == entries_.end()) return;
  auto e = it->second;
  if (e->answered) {
    inner_.cancelProbe(e->innerId);
    entries_.erase(it);
    return;
  }
  if (!e->holdsPlace) {
    // Still waiting: it never reaches the core.
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), probeId), waiting_.end());
    entries_.erase(it);
    e->answered = true;
    NodeProbeResult r;
    r.probeId = probeId;
    // Outcome 2 is neither success nor failure to runNodeProbe, so the attempt ends as cancelled.
    // The entry has already left the map and the queue when the posted reply arrives.
    r.outcome = 2;
    r.stage = "start";
    std::weak_ptr<bool> alive = alive_;
    sched_.post([alive, done = std::move(e->done), r] {
      if (!alive.expired() && done) done(r);
    });
    return;
  }
  // Running: the core is told, and the place is free now even if the core never answers; its
  // late reply still reaches the caller once.
  inner_.cancelProbe(e->innerId);
  // The reply's callback still holds the entry with answered false, so one later result passes
  // through; with holdsPlace cleared, that result no longer frees a place.
  entries_.erase(e->id);
  e->holdsPlace = false;
  --running_;
  startNext();
}

std::optional<std::string> ProbeGate::probeStage(std::uint64_t probeId) {
  auto it = entries_.find(probeId);
  if (it == entries_.end() || !it->second->holdsPlace) return std::nullopt;
  return inner_.probeStage(it->second->innerId);
}

// Runs one attempt on the service and turns its reply into done's two values: steps for a success,
// an error text for a failure, and neither for a cancel. The caller tells the three apart by which
// is set.
void NodeProber::runNodeProbe(const ProbeEndpoint& e, const ProbeAuthContext& auth,
                              std::shared_ptr<ProbeCancelToken> attempt, std::shared_ptr<ProbeStageHolder> tracker,
                              std::function<void(std::optional<NodeProbeSteps>, std::optional<std::string>)> done) {
  if (attempt->cancelled()) {
    done(std::nullopt, std::nullopt);
    return;
  }
  const std::string desc = describeEndpoint(e);
  NodeProbeRequest req;
  req.kind = e.kind;
  req.addr = e.addr;
  req.netToken = auth.netToken;
  if (e.kind == EndpointKind::vless) req.vlessUserIds = auth.vlessUserIds;
  req.serverName = e.serverName;
  req.publicKey = e.publicKey;
  req.shortId = static_cast<std::uint64_t>(e.shortId);
  auto answered = std::make_shared<bool>(false);
  auto onResult = [attempt, tracker, desc, answered, done](NodeProbeResult r) {
    if (*answered) return;
    *answered = true;
    // Comes first, as the log summary below reads the stage from the tracker.
    tracker->finishStage(r.stage);
    NodeProbeSteps steps;
    for (const auto& [name, us] : r.steps) {
      bool found = false;
      for (auto& s : steps.steps)
        if (s.first == name) s.second = us, found = true;
      if (!found) steps.steps.emplace_back(name, us);
    }
    const std::string summary =
        "stage=" + tracker->stage() + " steps=" + (r.steps.empty() ? std::string("none") : joinSteps(r.steps, true));
    // The token is asked before the outcome, so a success that arrives after the cancel still
    // counts as cancelled and gives no latency.
    if (!attempt->cancelled() && r.outcome == 0) {
      logInfo(redactLogText("[NodeProbe] " + desc + " ok " + summary));
      done(std::move(steps), std::nullopt);
    } else if (!attempt->cancelled() && r.outcome == 1) {
      logError(redactLogText("[NodeProbe] " + desc + " failed " + summary + ": " + r.error));
      done(std::nullopt, redactLogText(r.error));
    } else {
      logWarn(redactLogText("[NodeProbe] " + desc + " cancelled " + summary));
      done(std::nullopt, std::nullopt);
    }
  };
  const std::uint64_t id = service_.startProbe(req, onResult);
  if (id == 0) {
    *answered = true;
    logError(redactLogText("[NodeProbe] " + desc + " failed stage=start: probe unavailable"));
    done(std::nullopt, std::string("probe unavailable"));
    return;
  }
  // The stage reader and the cancel action keep the bare service pointer, not this prober, so the
  // service must outlive the tracker and the token.
  NodeProbeService* svc = &service_;
  tracker->setStageReader([svc, id] { return svc->probeStage(id); });
  attempt->onCancel([svc, id](std::function<void()> next) {
    svc->cancelProbe(id);
    next();
  });
}

EndpointProbeHandle NodeProber::probeEndpoint(const ProbeAuthContext& auth, const ProbeEndpoint& e,
                                              const ProxyNode& node) {
  const std::string desc = describeEndpoint(e);
  const std::string nodeName = node.name;
  // Each attempt calls runNodeProbe through this, the second one possibly seconds later, so the
  // prober must live until no further attempt can start.
  return runProbeWithRetry(
      sched_, nodeName + " [" + desc + "]",
      [this, auth, e, desc, nodeName](int n, std::shared_ptr<ProbeCancelToken> attempt,
                                      std::shared_ptr<ProbeStageHolder> tracker,
                                      std::function<void(AttemptOutcome)> done) {
        runNodeProbe(e, auth, attempt, tracker,
                     [=](std::optional<NodeProbeSteps> steps, std::optional<std::string> error) {
                       const std::string head = "[HomeRegionSelector] " + nodeName + " [" + desc + "]";
                       if (steps) {
                         // The latency is the request step alone; the sum is only logged. A step
                         // of 30000 us and a request of 84500 us give a latency of 84 ms and a
                         // total of 114 ms.
                         const auto req = steps->find("request");
                         std::int64_t totalUs = 0;
                         for (const auto& s : steps->steps) totalUs += s.second;
                         logInfo(head + ": latency=" + (req ? std::to_string(*req / 1000) : std::string("null")) +
                                 "ms, total=" + std::to_string(totalUs / 1000) + "ms, attempt=" + std::to_string(n) +
                                 ", " + joinSteps(steps->steps, false));
                         // A reply without a request step has no figure to show, so it counts as a
                         // failed attempt and can bring the second one on.
                         if (req) done(AttemptOutcome::of(*req / 1000));
                         else done(AttemptOutcome::failed("probe succeeded without request step"));
                       } else if (error) {
                         logError("[HomeRegionSelector] probe error: " + nodeName + " [" + desc +
                                      "], attempt=" + std::to_string(n) + ", stage=" + tracker->stage(),
                                  *error);
                         done(AttemptOutcome::failed(*error));
                       } else {
                         logInfo(head + ": cancelled, attempt=" + std::to_string(n) + ", stage=" + tracker->stage());
                         done(AttemptOutcome::none());
                       }
                     });
      });
}

EndpointProbeHandle NodeProber::probeCandidate(const ProbeAuthContext& auth, const ProxyNode& node,
                                               const ItemCallback& items, const ExpandedEndpoint& c) {
  EndpointProbeHandle h = probeEndpoint(auth, c.endpoint, node);
  if (items) {
    auto item = makePending<ProbeReportItem>();
    // The item is handed over before its result is known. The report therefore lists probes in the
    // order they were started, and the sender can wait on each.
    items(item);
    ProbeReportItem base{node.name, c.entry, c.serverName, {}};
    h.result->then([item, base](const ProbeResult& r) mutable {
      base.result = r;
      item->complete(std::move(base));
    });
  }
  return h;
}

Pending<Latency> raceFirstLatency(std::vector<EndpointProbeHandle> handles) {
  auto out = makePending<Latency>();
  if (handles.empty()) {
    out->complete(std::nullopt);
    return out;
  }
  auto left = std::make_shared<std::size_t>(handles.size());
  auto cancels = std::make_shared<std::vector<std::function<void()>>>();
  // Collected in full before a result is listened to: if one is already there, its callback may
  // run at once, and its cancels must include the handles later in the list.
  for (auto& h : handles) cancels->push_back(h.cancel);
  for (auto& h : handles) {
    h.result->then([out, left, cancels](const ProbeResult& r) {
      if (out->done()) return;
      if (r.latencyMs) {
        // Completed before the cancels, since a cancelled run delivers a result too and must find
        // the race already decided.
        out->complete(r.latencyMs);
        for (auto& c : *cancels) {
          try {
            c();
          } catch (const std::exception&) {
          }
        }
        return;
      }
      // Only answers without a latency count down. With three endpoints, the third such answer
      // completes the node with no latency; a latency at an earlier point ends the race instead.
      if (--*left == 0) out->complete(std::nullopt);
    });
  }
  return out;
}

NodeProber::NodeProbeHandle NodeProber::probeNodeCancellable(const ProbeAuthContext& auth, const ProxyNode& node,
                                                             ItemCallback items) {
  std::vector<EndpointProbeHandle> handles;
  for (const auto& c : expandNodeEndpoints(node)) handles.push_back(probeCandidate(auth, node, items, c));
  std::vector<std::function<void()>> cancels;
  for (auto& h : handles) cancels.push_back(h.cancel);
  return {raceFirstLatency(std::move(handles)), [cancels] {
            for (auto& c : cancels) {
              try {
                c();
              } catch (const std::exception&) {
              }
            }
          }};
}

Pending<Latency> NodeProber::probeNode(const ProbeAuthContext& auth, const ProxyNode& node, ItemCallback items) {
  try {
    return probeNodeCancellable(auth, node, std::move(items)).latency;
  } catch (const std::exception& e) {
    logError("[HomeRegionSelector] convert error: " + node.name, e.what());
    auto out = makePending<Latency>();
    out->complete(std::nullopt);
    return out;
  }
}

bool regionQualifies(const ProxyRegion& region) {
  return std::any_of(region.nodes.begin(), region.nodes.end(), nodeHasEndpoints);
}

// Waits for every node that has endpoints, or for the limit, and answers with the lowest latency
// seen. Unlike the race within a node, the first answer doesn't end it.
Pending<Latency> NodeProber::probeRegionNodes(const ProbeAuthContext& auth, const ProxyRegion& region,
                                              ItemCallback items) {
  auto out = makePending<Latency>();
  struct State {
    std::vector<std::function<void()>> cancels;
    std::size_t left = 0;
    Latency best;
    RuntimeScheduler::TimerId limit = 0;
  };
  auto st = std::make_shared<State>();
  RuntimeScheduler* sched = &sched_;
  // Both the timer and the last node can call this; the second call finds out done. At the limit,
  // best is the lowest of the nodes that answered in time, or empty if none did.
  auto end = [st, out, sched] {
    if (out->done()) return;
    if (st->limit) sched->cancelTimer(st->limit), st->limit = 0;
    // Completing first: node results that the cancellations deliver no longer count.
    const Latency best = st->best;
    out->complete(best);
    for (auto& c : st->cancels) c();
  };
  // Armed before the nodes start, so the region's limit ends the wait before any endpoint
  // run's own limit of the same length (their items then read "cancelled").
  st->limit = sched_.startTimer(kRegionLimitMs, false, [st, end] {
    st->limit = 0;
    end();
  });
  std::vector<Pending<Latency>> latencies;
  for (const auto& node : region.nodes) {
    if (!nodeHasEndpoints(node)) continue;
    auto h = probeNodeCancellable(auth, node, items);
    st->cancels.push_back(h.cancel);
    latencies.push_back(h.latency);
  }
  if (latencies.empty()) {
    sched_.cancelTimer(st->limit);
    st->limit = 0;
    out->complete(std::nullopt);
    return out;
  }
  // The count is set in full before a callback is attached, as a node may already have its result.
  // Counting up while attaching could reach zero after the first node and end the region early.
  st->left = latencies.size();
  for (auto& p : latencies) {
    p->then([st, out, end](const Latency& l) {
      if (out->done()) return;
      // Answers of 80, none and 45 leave best at 80, 80 and 45; an absent latency lowers the count
      // but never replaces a figure.
      if (l && (!st->best || *l < *st->best)) st->best = l;
      if (--st->left == 0) end();
    });
  }
  return out;
}

// Missing optional values leave their key out, so an entry without a domain list and one with an
// empty list give different text in the fingerprint.
OrderedJson endpointToMap(const IngressEntry& e) {
  OrderedJson m = OrderedJson::object();
  m["type"] = e.type;
  m["addr"] = e.addr;
  if (e.domain) m["domain"] = *e.domain;
  if (e.shortId) m["short_id"] = *e.shortId;
  if (e.pubKey) m["pub_key"] = *e.pubKey;
  return m;
}

// Entries are sorted within a node and nodes within the region, so the same set in another order
// gives the same text. A node a with entries x and y and a node b with none give "a=x,y|b=".
std::string regionFingerprint(const ProxyRegion& region) {
  std::vector<std::string> nodes;
  for (const auto& n : region.nodes) {
    std::vector<std::string> entries;
    for (const auto& e : n.ingress) entries.push_back(endpointToMap(e).dump());
    std::sort(entries.begin(), entries.end());
    std::string part = n.name + "=";
    for (std::size_t i = 0; i < entries.size(); ++i) part += (i ? "," : "") + entries[i];
    nodes.push_back(std::move(part));
  }
  std::sort(nodes.begin(), nodes.end());
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "|" : "") + nodes[i];
  return out;
}

// ---- access link ----

AccessLatency parseAccessProbe(const OrderedJson& reply) {
  // Malformed replies throw and become native_error in probeAccessLatency; a well-formed reply
  // that tells of a failure returns normally with a reason.
  if (!reply.is_object()) throw std::runtime_error("access probe reply is not a map");
  std::optional<std::string> medium, error;
  if (reply.contains("medium") && !reply["medium"].is_null()) {
    if (!reply["medium"].is_string()) throw std::runtime_error("access probe medium is not a text");
    medium = reply["medium"].get<std::string>();
    if (*medium != "wifi" && *medium != "ethernet" && *medium != "cellular")
      throw std::runtime_error("unknown access medium: " + *medium);
  }
  if (reply.contains("error") && !reply["error"].is_null()) {
    if (!reply["error"].is_string()) throw std::runtime_error("access probe error is not a text");
    error = reply["error"].get<std::string>();
  }
  if (error) return {medium, std::nullopt, error};
  if (!medium) return {std::nullopt, std::nullopt, std::string("no_network")};
  if (!reply.contains("samples") || !reply["samples"].is_array())
    throw std::runtime_error("access probe samples missing");
  struct TtlCount {
    std::int64_t ttl;
    std::size_t total = 0;
    std::vector<std::int64_t> usable;
  };
  std::vector<TtlCount> counts;  // in order of first appearance
  for (const auto& s : reply["samples"]) {
    if (!s.is_object() || !s.contains("ttl") || !s["ttl"].is_number_integer() || !s.contains("us") ||
        !s["us"].is_number_integer())
      throw std::runtime_error("access probe sample malformed");
    const auto ttl = s["ttl"].get<std::int64_t>();
    const auto us = s["us"].get<std::int64_t>();
    auto it = std::find_if(counts.begin(), counts.end(), [&](const TtlCount& c) { return c.ttl == ttl; });
    if (it == counts.end()) it = counts.insert(counts.end(), TtlCount{ttl, 0, {}});
    ++it->total;
    // A negative time adds to total but not to usable, so a ttl with five samples, two of them
    // negative, is logged as 3/5.
    if (us >= 0) it->usable.push_back(us);
  }
  const TtlCount* chosen = nullptr;
  // The ttl values are tried in this order and the first with at least three usable samples wins:
  // with 2 usable at 0 and 4 at 1, ttl 1 is taken. Other values are logged but can't be chosen.
  for (std::int64_t want : {0, 1, 2}) {
    for (const auto& c : counts)
      if (c.ttl == want && c.usable.size() > 2) chosen = &c;
    if (chosen) break;
  }
  std::string line = "[AccessLatency] samples medium=" + *medium;
  for (const auto& c : counts)
    line += " ttl" + std::to_string(c.ttl) + "=" + std::to_string(c.usable.size()) + "/" + std::to_string(c.total);
  line += " chosen=" + (chosen ? "ttl" + std::to_string(chosen->ttl) : std::string("-"));
  logInfo(redactLogText(line));
  if (!chosen) return {medium, std::nullopt, std::string("too_few_replies")};
  std::vector<std::int64_t> v = chosen->usable;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // Sorted times of 1200, 1800, 2600 and 9000 us have the median (1800 + 2600) / 2 = 2200, which
  // rounds to 2 ms; the slow 9000 doesn't pull it up.
  const double median = n % 2 ? static_cast<double>(v[n / 2]) : (static_cast<double>(v[n / 2 - 1]) + v[n / 2]) / 2.0;
  return {medium, static_cast<std::int64_t>(std::round(median / 1000.0)), std::nullopt};
}

std::optional<std::string> accessSlowHintKey(const AccessLatency& r) {
  // The hint begins at exactly 50 ms: 49 gives none. A medium other than wifi or cellular, an
  // absent one included, gets the ethernet text.
  if (!r.latencyMs || *r.latencyMs < 50) return std::nullopt;
  if (r.medium == "wifi") return std::string("speed_test_access_slow_wifi");
  if (r.medium == "cellular") return std::string("speed_test_access_slow_cellular");
  return std::string("speed_test_access_slow_ethernet");
}

Pending<AccessLatency> probeAccessLatency(RuntimeScheduler& sched, const AccessProbeCall& call) {
  auto out = makePending<AccessLatency>();
  // The timer id sits in a shared cell because finish is built before the timer exists and has to
  // see the id once it is set.
  auto timer = std::make_shared<RuntimeScheduler::TimerId>(0);
  RuntimeScheduler* s = &sched;
  auto finish = [out, timer, s](AccessLatency r) {
    if (out->done()) return;  // a late reply is dropped
    if (*timer) s->cancelTimer(*timer), *timer = 0;
    logInfo(redactLogText("[AccessLatency] medium=" + r.medium.value_or("-") + " result=" +
                          (r.latencyMs ? std::to_string(*r.latencyMs) : std::string("-")) +
                          "ms reason=" + r.reason.value_or("-")));
    out->complete(std::move(r));
  };
  *timer = sched.startTimer(kAccessLimitMs, false, [timer, finish] {
    *timer = 0;
    finish({std::nullopt, std::nullopt, std::string("timeout")});
  });
  auto failed = [finish](const std::string& error) {
    logWarn("[AccessLatency] probe failed", redactLogText(error));
    finish({std::nullopt, std::nullopt, std::string("native_error")});
  };
  // The call may answer, throw or stay silent; each way ends in finish, the last through the
  // timer, so out gets completed.
  try {
    call([finish, failed](HostReply reply) {
      if (reply.unsupported) return finish({std::nullopt, std::nullopt, std::string("unsupported")});
      if (!reply.value) return failed(reply.error.empty() ? "no reply" : reply.error);
      try {
        finish(parseAccessProbe(*reply.value));
      } catch (const std::exception& e) {
        failed(e.what());
      }
    });
  } catch (const std::exception& e) {
    failed(e.what());
  }
  return out;
}

// ---- speed-test report ----

std::string normaliseNetworkType(const std::string& t) {
  if (t == "wifi") return "wifi";
  if (t == "cellular" || t == "mobile") return "cellular";
  if (t == "ethernet" || t == "wiredEthernet") return "ethernet";
  return "other";
}

ItemCallback SpeedTestReport::collectorFor(const std::string& regionCode) {
  // The callback keeps a bare pointer to this report, so the report must outlive the probes that
  // still hand over items.
  return [this, regionCode](Pending<ProbeReportItem> item) { items.emplace_back(regionCode, std::move(item)); };
}

std::shared_ptr<SpeedTestReport> buildSpeedTestReport(const std::string& scene, bool vpnConnected,
                                                      const std::string& networkType) {
  auto r = std::make_shared<SpeedTestReport>();
  r->scene = scene;
  r->vpnConnected = vpnConnected;
  r->network = normaliseNetworkType(networkType);
  return r;
}

OrderedJson speedTestItemMap(const std::string& region, const ProbeReportItem& item) {
  // Absent values are written as null, so items have the same keys whether a probe succeeded or
  // not, unlike endpointToMap, which leaves keys out.
  auto opt = [](const auto& v) -> OrderedJson { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson m = OrderedJson::object();
  m["region"] = region;
  m["node"] = item.node;
  m["protocol"] = item.entry.type;
  m["addr"] = item.entry.addr;
  m["sni"] = opt(item.serverName);
  m["outcome"] = probeOutcomeName(item.result.outcome);
  m["latency_ms"] = opt(item.result.latencyMs);
  m["elapsed_ms"] = item.result.elapsedMs;
  m["attempts"] = item.result.attempts;
  m["stage"] = opt(item.result.stage);
  // Cut by code points, not bytes, so a long message in valid UTF-8 isn't split inside a
  // character.
  m["error"] = item.result.error ? OrderedJson(firstCodePoints(*item.result.error, 200)) : OrderedJson(nullptr);
  return m;
}

OrderedJson speedTestReportBody(const SpeedTestReport& r, const std::vector<OrderedJson>& items,
                                const std::optional<AccessLatency>& access) {
  auto opt = [](const auto& v) -> OrderedJson { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
  OrderedJson body = OrderedJson::object();
  body["scene"] = r.scene;
  body["vpn_connected"] = r.vpnConnected;
  body["network"] = r.network;
  body["items"] = OrderedJson::array();
  for (const auto& i : items) body["items"].push_back(i);
  body["access_latency_ms"] = access ? opt(access->latencyMs) : OrderedJson(nullptr);
  body["access_medium"] = access ? opt(access->medium) : OrderedJson(nullptr);
  body["access_reason"] = access ? opt(access->reason) : OrderedJson(nullptr);
  return body;
}

void sendSpeedTestReport(std::shared_ptr<SpeedTestReport> report, const ReportPoster& post,
                         std::function<void()> done) {
  if (!done) done = [] {};
  // Without items nothing is posted, even if an access latency was measured; done is still called.
  if (!report || report->items.empty()) {
    done();
    return;
  }
  struct Gather {
    std::vector<OrderedJson> maps;
    std::size_t left = 0;
    bool sent = false;
  };
  auto g = std::make_shared<Gather>();
  // Sized up front so each result lands at its own index: the posted order is that of the items,
  // not the order in which they finished.
  g->maps.resize(report->items.size());
  g->left = report->items.size();
  auto sendNow = [report, post, done, g](std::optional<AccessLatency> access) {
    if (g->sent) return;
    g->sent = true;
    try {
      post(speedTestReportBody(*report, g->maps, access), [done](ReportPostResult r) {
        if (r.failure) {
          logWarn("[SpeedTestReport] report failed", *r.failure);
        } else if (r.httpStatus != 200 || !r.code || *r.code != 0) {
          logWarn("[SpeedTestReport] report failed: http=" + std::to_string(r.httpStatus) + ", code=" +
                  (r.code ? std::to_string(*r.code) : std::string("null")) + ", message=" + r.message);
        }
        done();
      });
    } catch (const std::exception& e) {
      logWarn("[SpeedTestReport] report failed", e.what());
      done();
    }
  };
  auto afterItems = [report, sendNow] {
    // The access latency is waited for only after the last item. A report without one is sent with
    // null in its three access fields.
    if (!report->accessLatency) return sendNow(std::nullopt);
    report->accessLatency->then([sendNow](const AccessLatency& a) { sendNow(a); });
  };
  for (std::size_t i = 0; i < report->items.size(); ++i) {
    const auto& [region, item] = report->items[i];
    item->then([g, i, region = region, afterItems](const ProbeReportItem& it) {
      g->maps[i] = speedTestItemMap(region, it);
      if (--g->left == 0) afterItems();
    });
  }
}

ReportPoster apiReportPoster() {
  return [](const OrderedJson& body, std::function<void(ReportPostResult)> done) {
    ApiPostOptions o;
    o.body = body;
    o.attemptLimit = 0;
    o.retryInterval = Millis(0);
    apiClient().apiPost(false, "reportSpeedTest", "/api/analyse/speed_test", o, [done](ApiOutcome out) {
      ReportPostResult r;
      // With a response, its status and code are copied and judged in sendSpeedTestReport; failure
      // is set only when there is none, and its text is then never empty.
      if (out.response) {
        r.httpStatus = out.response->httpStatus;
        r.code = out.response->code;
        r.message = out.response->message;
      } else {
        r.failure = out.stateError.empty() ? std::string("no response") : out.stateError;
      }
      done(std::move(r));
    });
  };
}

}  // namespace tavo::ui::home::regions
