// Endpoint selection: fetching the service's endpoint list, pinging and
// ranking candidates, committing the fastest, and the speed-test report.
#include "core/transport/deadline.hpp"
#include "core/transport/exchange.hpp"
#include "core/transport/targets.hpp"
#include "core/transport/transport.hpp"
#include "core/transport/url.hpp"

#include <msgpack.hpp>

#include <algorithm>

namespace tavo::transport {

using Clock = std::chrono::steady_clock;

namespace {

// Limits by bytes without splitting a UTF-8 character: while the first dropped byte is a
// continuation byte (10xxxxxx), the cut moves back. With max 255 and a three-byte character at
// bytes 254 to 256, s[255] is a continuation byte, so n drops to 254 and the whole character goes.
std::string cut_bytes(std::string s, std::size_t max) {
  s = trim(s);
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Limits by code points, not bytes: continuation bytes are passed over without counting. For "añb"
// and max 2 the loop stops at 'b', having counted 'a' and 'ñ', and returns three bytes.
std::string cut_chars(std::string s, std::size_t max) {
  s = trim(s);
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == max) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

// Merges first and list into one ordered list. Targets with an empty host are dropped, and of
// several with the same address the earliest stays, so passing a target as first moves it to the
// front.
std::vector<ApiTarget> collect_endpoint_candidates(const std::optional<ApiTarget>& first,
                                                   const std::vector<ApiTarget>& list) {
  std::vector<ApiTarget> out;
  auto take = [&](const ApiTarget& t) {
    if (t.address.host.empty()) return;
    for (auto& o : out)
      if (o.address == t.address) return;
    out.push_back(t);
  };
  if (first) take(*first);
  for (auto& t : list) take(t);
  return out;
}

// Shared by one ranking's ping jobs, the coroutine that waits for them and the later report. The
// shared_ptr keeps it alive for jobs that outlast the ranking. It has no lock, so the coroutines
// that touch it must not run in parallel.
struct RankState {
  explicit RankState(asio::any_io_executor ex) : wake(ex) {}
  std::vector<ApiTarget> candidates;
  // Parallel to candidates; a slot stays empty until its ping job has ended, which is how the
  // report tells a late ping from a failed one.
  std::vector<std::optional<PingResult>> slots;
  std::vector<std::pair<std::uint64_t, std::size_t>> answers;  // (latency, index) in finish order
  std::size_t pending = 0;
  Clock::time_point start;
  bool from_base_list = false;
  asio::steady_timer wake;
  asio::cancellation_signal cancel_all;
};

// best is an index into state->candidates and means something only when any is true. ranked holds
// the targets that answered in time, fastest first, so failed and late ones are absent from it.
struct RankResult {
  bool any = false;
  std::size_t best = 0;
  std::vector<ApiTarget> ranked;
  std::shared_ptr<RankState> state;
};

// Stores one ping's outcome and wakes the waiter. Exceptions become a failed result because
// pending has to drop for every job; otherwise the ranking loop could wait without end.
asio::awaitable<void> ping_job(std::shared_ptr<Transport> t, std::shared_ptr<RankState> rs,
                               std::size_t index, CallContext ctx, std::uint8_t kind) {
  PingResult r;
  try {
    r = co_await t->ping_endpoint(index, rs->candidates[index], ctx, kind);
  } catch (...) {
    r.ok = false;
    r.index = index;
    r.error = "ping abandoned";
    r.error_kind = 1;
  }
  // The result is stored before pending drops and the timer is cancelled, so the woken coroutine
  // finds the slot and answer already in place.
  rs->slots[index] = r;
  if (r.ok) rs->answers.emplace_back(r.latency_ms, index);
  --rs->pending;
  rs->wake.cancel();
}

// Pings all candidates at once and ranks those that answer. The first success opens a 200 ms
// window for the others: if it is seen at 80 ms, ranking ends at about 280 ms, or sooner when all
// jobs are done. Failures do not open the window, so with no success the loop runs until pending
// is 0. An empty list gives any = false at once.
asio::awaitable<RankResult> rank_endpoints(std::shared_ptr<Transport> t, std::vector<ApiTarget> candidates,
                                           CallContext ctx, std::uint8_t kind, bool from_base_list,
                                           std::function<void(std::uint8_t, std::string)> log) {
  auto ex = co_await asio::this_coro::executor;
  auto rs = std::make_shared<RankState>(ex);
  rs->candidates = candidates;
  rs->slots.resize(candidates.size());
  rs->pending = candidates.size();
  rs->from_base_list = from_base_list;
  log(0, "[EndpointSelector] Endpoint rank started: count=" + std::to_string(candidates.size()) +
             ", candidates=" + describe_addresses(candidates));
  rs->start = Clock::now();
  for (std::size_t i = 0; i < candidates.size(); ++i)
    asio::co_spawn(ex, ping_job(t, rs, i, ctx, kind), asio::detached);
  std::optional<Clock::time_point> window;
  while (rs->pending > 0) {
    if (!rs->answers.empty() && !window) window = Clock::now() + std::chrono::milliseconds(200);
    if (window && Clock::now() >= *window) break;
    // Before the first success there is no time limit here, and only a finishing job ends the
    // wait. No suspension lies between the checks above and this wait, so a job on the same serial
    // executor cannot finish unnoticed in between.
    rs->wake.expires_at(window ? *window : Clock::time_point::max());
    co_await sleep_or_wake(rs->wake);
  }
  // Jobs still running after the window go on and may append to rs->answers later; the ranking
  // works on this copy. Equal latencies keep finish order through the stable sort. Answers (120,
  // 2) and (90, 0) give best = 0.
  auto answers = rs->answers;
  std::stable_sort(answers.begin(), answers.end(),
                   [](auto& a, auto& b) { return a.first < b.first; });
  RankResult r;
  r.state = rs;
  r.any = !answers.empty();
  if (r.any) r.best = answers.front().second;
  for (auto& [lat, idx] : answers) r.ranked.push_back(candidates[idx]);
  if (r.any) log(0, "[EndpointSelector] Endpoint rank completed: " + describe_addresses(r.ranked));
  else log(2, "[EndpointSelector] Endpoint rank completed with no available endpoint");
  co_return r;
}

// Gives the pings that missed the ranking window time to end, then builds one entry per candidate
// in candidate order. It does not change the choice already made in r.
asio::awaitable<std::vector<ApiSpeedTestEntry>> finish_speed_test(const RankResult& r) {
  auto rs = r.state;
  // The limit counts from the start of the ranking, not from this call: if ranking took 300 ms, at
  // most about 4.7 s of waiting remain.
  auto deadline = rs->start + std::chrono::seconds(5);
  while (rs->pending > 0 && Clock::now() < deadline) {
    rs->wake.expires_at(deadline);
    co_await sleep_or_wake(rs->wake);
  }
  std::vector<ApiSpeedTestEntry> out;
  for (std::size_t i = 0; i < rs->candidates.size(); ++i) {
    auto& c = rs->candidates[i];
    ApiSpeedTestEntry e;
    e.key = cut_bytes(c.key, 255);
    if (c.domain_pattern) {
      auto d = cut_bytes(*c.domain_pattern, 255);
      if (!d.empty()) e.domain = d;
    }
    e.wildcard = c.wildcard;
    e.endpoint_type = c.endpoint.type;
    e.from_base_list = rs->from_base_list;
    // best is 0 by default, so without the any check the first candidate would be marked as
    // selected when nothing had answered.
    e.selected = r.any && i == r.best;
    if (auto& s = rs->slots[i]) {
      if (s->error) {
        auto er = cut_chars(*s->error, 255);
        if (!er.empty()) e.error = er;
      }
      e.has_latency = s->ok;
      // Clamped rather than cast directly, so a value beyond 32 bits shows as the maximum instead
      // of wrapping to a small, fast-looking latency.
      e.latency_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(s->latency_ms, 0xFFFFFFFFu));
      e.has_status = s->has_status;
      e.status = s->status;
      e.elapsed_ms = s->elapsed_ms;
      e.reused = s->reused;
      e.error_kind = s->error_kind;
    } else {
      // An empty slot means the ping was still running at the deadline. It is reported with kind
      // 2, the kind ping_endpoint uses for timeouts, and with the time since the ranking began.
      e.error = "probe wait timeout";
      e.error_kind = 2;
      e.elapsed_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms_since(rs->start), 0xFFFFFFFFu));
    }
    out.push_back(std::move(e));
  }
  co_return out;
}

// Sends one report covering the entries of an earlier failed round, if there was one, followed by
// those of the last round.
asio::awaitable<void> report_speed_test(std::shared_ptr<Transport> t, RankResult last,
                                        std::vector<ApiSpeedTestEntry> first, CallContext ctx,
                                        std::uint64_t generation, std::uint8_t trigger, bool vpn) {
  auto entries = std::move(first);
  auto more = co_await finish_speed_test(last);
  entries.insert(entries.end(), more.begin(), more.end());
  if (entries.empty()) co_return;
  // Waiting for late pings can take seconds. If the transport was re-initialised or disarmed
  // meanwhile, the results belong to a past state and are dropped.
  auto st = t->snapshot();
  if (st.generation != generation || !st.armed) co_return;
  t->sink().send_to_client(ctx.client, ApiSpeedTestReport{trigger, vpn, std::move(entries)});
}

}  // namespace

// Asks all base hosts for the endpoint list in parallel and takes the first non-empty list;
// requests still running are then cancelled. Each returned pair holds the endpoint as listed and
// the same endpoint with its wildcard filled in. The result is empty when there are no hosts or
// none gives a usable list.
asio::awaitable<std::vector<std::pair<Endpoint, Endpoint>>> Transport::fetch_endpoints(
    std::vector<BaseHost> base_hosts, CallContext ctx, std::uint64_t generation) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  struct Fetch {
    explicit Fetch(asio::any_io_executor e) : wake(e) {}
    std::vector<std::optional<SendResult>> results;
    std::vector<bool> taken;
    std::size_t finished = 0;
    asio::steady_timer wake;
    asio::cancellation_signal cancel;
    // One signal per request, so that a single host can be cancelled. They sit on the heap because
    // a bound slot refers to its signal, which must not move when the vector grows.
    std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  };
  auto f = std::make_shared<Fetch>(ex);
  f->results.resize(base_hosts.size());
  f->taken.resize(base_hosts.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < base_hosts.size(); ++i) {
    HttpRequest req;
    req.path = "/api/app/endpoints";
    req.host = base_hosts[i].host;
    req.port = base_hosts[i].port;
    CallOptions o;
    o.name = "getEndpoints";
    o.origin = 2;
    f->cancels.push_back(std::make_unique<asio::cancellation_signal>());
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would die with the lambda at the end of this loop pass while the
    // coroutine is still suspended.
    auto job = [](std::shared_ptr<Transport> t, std::shared_ptr<Fetch> f, std::size_t i, CallContext c,
                  HttpRequest r, CallOptions o) -> asio::awaitable<void> {
      auto res = co_await t->send(c, std::move(r), std::move(o));
      f->results[i] = std::move(res);
      ++f->finished;
      f->wake.cancel();
    };
    asio::co_spawn(ex, job(self, f, i, ctx, std::move(req), std::move(o)),
                   asio::bind_cancellation_slot(f->cancels.back()->slot(), asio::detached));
  }
  std::vector<bool> pending(base_hosts.size(), true);
  std::vector<std::pair<Endpoint, Endpoint>> out;
  std::vector<Endpoint> answer;
  std::size_t seen = 0;
  while (seen < base_hosts.size() && answer.empty()) {
    bool progressed = false;
    for (std::size_t i = 0; i < base_hosts.size() && answer.empty(); ++i) {
      // taken makes sure a result is handled once, although each pass scans all hosts again. If
      // several results are ready together, the lowest index is tried first.
      if (!f->results[i] || f->taken[i]) continue;
      f->taken[i] = true;
      progressed = true;
      ++seen;
      pending[i] = false;
      auto& res = *f->results[i];
      std::vector<Endpoint> list;
      if (res.reply.body) {
        // The body is first checked to be a map. It is then unpacked again to reach the raw
        // "endpoints" value, which is repacked alone so its items can be decoded as a list. An
        // exception on the way leaves list empty, and the host counts as having given no answer.
        if (auto g = generic_from_msgpack(*res.reply.body)) {
          if (std::holds_alternative<GenericValue::Map>(g->v)) {
            // Find "endpoints" and read it as a list of entries.
            try {
              std::size_t off = 0;
              auto n = res.reply.body->size();
              // No valid array, map or string can have more elements than the body has bytes, so n
              // bounds every length: a short body that claims millions of items is rejected.
              // Nesting is limited to 1024.
              auto oh = msgpack::unpack(reinterpret_cast<const char*>(res.reply.body->data()), n, off,
                                        nullptr, nullptr, msgpack::unpack_limit(n, n, n, n, n, 1024));
              const auto& o = oh.get();
              for (std::uint32_t k = 0; k < o.via.map.size; ++k) {
                auto& kv = o.via.map.ptr[k];
                if (kv.key.type == msgpack::type::STR &&
                    std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == "endpoints") {
                  if (kv.val.type == msgpack::type::ARRAY) {
                    msgpack::sbuffer sb;
                    msgpack::pack(sb, kv.val);
                    std::vector<GenericValue> items;
                    generic_from_msgpack({reinterpret_cast<const std::uint8_t*>(sb.data()), sb.size()},
                                         &items);
                    list = parse_endpoint_list(items);
                  }
                  // The first "endpoints" key decides; if its value is not an array, list stays
                  // empty.
                  break;
                }
              }
            } catch (...) {
            }
          }
        }
      }
      // The reply goes to the client whether or not it holds a usable list. Results that are ready
      // but not yet scanned when a winner is found are not forwarded.
      sink_->send_to_client(ctx.client, res.reply);
      if (list.empty()) {
        if (res.reply.failure_kind != FailureKind::none)
          log(ctx, false, 2, 4,
              "[EndpointSelector] Failed to fetch endpoints via " +
                  describe_address(address_from_host(base_hosts[i].host, base_hosts[i].port)));
        continue;
      }
      answer = std::move(list);
      for (std::size_t j = 0; j < base_hosts.size(); ++j)
        if (pending[j] && !f->results[j])
          log(ctx, false, 1, 4,
              "[EndpointSelector] endpoints fetch cancelled: host=" +
                  describe_address(address_from_host(base_hosts[j].host, base_hosts[j].port)) +
                  ", elapsed_ms=" + std::to_string(ms_since(start)));
      for (std::size_t j = 0; j < base_hosts.size(); ++j)
        if (!f->results[j]) f->cancels[j]->emit(asio::cancellation_type::all);
    }
    if (!answer.empty() || seen >= base_hosts.size()) break;
    // Sleeps only after a scan that found nothing new, since results may have arrived while others
    // were being handled.
    if (!progressed) {
      f->wake.expires_at(Clock::time_point::max());
      co_await sleep_or_wake(f->wake);
    }
  }
  if (answer.empty()) co_return out;

  // https endpoints carry their wildcard in base_url, the other types in domain, so the check has
  // to follow the type.
  bool needs_label = false;
  for (auto& e : answer) {
    if (e.type == EndpointType::https ? trim(e.base_url).find('*') != std::string::npos
                                      : e.domain.find('*') != std::string::npos)
      needs_label = true;
  }
  std::string label;
  if (needs_label) {
    bool send_persist = false;
    {
      // An existing label is reused so that a wildcard maps to the same host on later fetches. If
      // the generation has moved on, the fresh label serves this result alone and is neither
      // stored nor persisted, leaving the newer state untouched.
      std::lock_guard l(state_m_);
      if (state_.wildcard_label) {
        label = *state_.wildcard_label;
      } else {
        label = new_wildcard_label();
        if (state_.generation == generation) {
          state_.wildcard_label = label;
          send_persist = true;
        }
      }
    }
    if (send_persist) sink_->route(ctx.client, PersistEndpoint{std::nullopt, label, std::nullopt});
  }
  for (auto& e : answer) {
    Endpoint sub = e;
    if (e.type != EndpointType::https) {
      if (e.domain.find('*') != std::string::npos) sub.domain = replace_wildcard(e.domain, label);
    } else {
      auto t = trim(e.base_url);
      if (t.find('*') != std::string::npos) {
        auto text = t.find("://") == std::string::npos ? "https://" + t : t;
        auto u = parse_url(text);
        if (u && !u->scheme.empty() && u->host.find('*') != std::string::npos) {
          u->host = replace_wildcard(u->host, label);
          sub.base_url = format_url(*u);
        }
      }
    }
    out.emplace_back(e, sub);
  }
  log(ctx, false, 0, 4, "[EndpointSelector] Endpoints response: count=" + std::to_string(out.size()));
  co_return out;
}

// Measures one target and reports failure in the result. VLESS targets are timed by TCP connect
// plus handshake and carry no HTTP status; other targets get a request to /api/ping through send,
// with the time taken from response_ms.
asio::awaitable<PingResult> Transport::ping_endpoint(std::size_t index, ApiTarget target,
                                                     CallContext ctx, std::uint8_t kind) {
  auto self = shared_from_this();
  PingResult r;
  r.index = index;
  auto& a = target.address;
  if (a.via_vless) {
    auto start = Clock::now();
    auto attempt = [](std::shared_ptr<Transport> t, ConnectAddress a) -> asio::awaitable<std::optional<TransportFailure>> {
      auto sock = co_await connect_tcp(a.host, a.port);
      if (auto* f = std::get_if<TransportFailure>(&sock)) co_return *f;
      VlessParams p;
      p.server_name = a.server_name;
      p.public_key = t->settings().reality_public_key;
      p.short_id = t->settings().reality_short_id;
      p.user_id = t->settings().vless_user_id;
      p.destination = t->settings().api_pseudo_host;
      p.destination_port = t->settings().api_pseudo_port;
      auto v = co_await vless_connect(t->vless_, std::make_unique<io::TcpStream>(
                                                        std::move(std::get<asio::ip::tcp::socket>(sock))),
                                      std::move(p));
      if (auto* f = std::get_if<TransportFailure>(&v)) co_return *f;
      // The tunnel is closed as soon as it stands, because setting it up is all that is measured;
      // no request is sent through it.
      std::get<std::unique_ptr<io::ByteStream>>(v)->close();
      co_return std::nullopt;
    };
    // Two optionals are nested here: an empty outer one means the deadline passed, while an empty
    // inner one means the attempt succeeded.
    auto res = co_await run_with_deadline(attempt(self, a), settings_.vless_ping_timeout);
    std::optional<TransportFailure> failure;
    if (!res)
      failure = TransportFailure{"connect timed out after " +
                                     std::to_string(settings_.vless_ping_timeout.count()) + "ms",
                                 FailureKind::timed_out};
    else
      failure = *res;
    auto ms = ms_since(start);
    r.elapsed_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, 0xFFFFFFFFu));
    if (!failure) {
      r.ok = true;
      r.latency_ms = ms;
      log(ctx, false, 0, 4,
          "[HttpClient] Ping result: {target: " + describe_address(a) + ", latency_ms: " +
              std::to_string(ms) + "}");
    } else {
      log(ctx, false, 2, 4,
          "[HttpClient] Ping failed: " + describe_address(a) + ", error=" + failure->message);
      r.error = failure->message;
      r.error_kind = failure->kind == FailureKind::timed_out ? 2 : 1;
    }
    co_return r;
  }
  HttpRequest req;
  req.path = "/api/ping";
  req.host = a.host;
  req.server_name = a.server_name;
  req.port = a.port;
  CallOptions o;
  o.name = "ping";
  // Short limits, no retries and no redirects keep the measurement to a single exchange with this
  // address.
  o.connect_timeout = std::chrono::milliseconds(2000);
  o.request_timeout = std::chrono::milliseconds(2000);
  o.retry_interval = std::chrono::milliseconds(0);
  o.retries = 0;
  o.follow_redirects = false;
  o.quiet = true;
  o.client_kind = kind;
  o.origin = 3;
  // A ping is not the user's session: its answer never signs the user out.
  o.suppress_unauthorised = true;
  auto res = co_await send(ctx, std::move(req), std::move(o));
  auto& rep = res.reply;
  r.elapsed_ms = rep.duration_ms;
  r.reused = res.reused;
  // Redirects are not followed, so a 302 counts as a sign of life just like a 200, while a 404
  // fails the ping.
  if (res.response_ms && rep.failure_kind == FailureKind::none && rep.status >= 200 && rep.status <= 399) {
    r.ok = true;
    r.latency_ms = *res.response_ms;
    r.has_status = true;
    r.status = rep.status;
    log(ctx, false, 0, 4,
        "[HttpClient] Ping result: {target: " + describe_address(a) + ", latency_ms: " +
            std::to_string(r.latency_ms) + "}");
  } else {
    log(ctx, false, 2, 4,
        "[HttpClient] Ping failed: " + describe_address(a) + ", status=" + std::to_string(rep.status) +
            ", error=" + rep.failure_message);
    // The failure message comes first, then the status, as in "http 404". With neither, error
    // stays unset although ok is false, so callers must test ok.
    auto msg = trim(rep.failure_message);
    if (!msg.empty()) r.error = msg;
    else if (rep.status) r.error = "http " + std::to_string(rep.status);
    r.error_kind = rep.failure_kind == FailureKind::timed_out ? 2 : 1;
    r.has_status = rep.status >= 1;
    r.status = rep.status;
  }
  sink_->send_to_client(ctx.client, rep);
  co_return r;
}

// Fetches the endpoint list, ranks it, falls back to the base hosts when no fetched endpoint
// answers, then commits the outcome. Returns false, with the state left alone, if the generation
// changed meanwhile. The handle may be null, as it is when a client's request starts the run.
asio::awaitable<bool> Transport::run_endpoint_selection(CallContext ctx, std::uint64_t generation,
                                                        std::shared_ptr<SelectionHandle> handle,
                                                        std::uint8_t kind, std::uint8_t trigger) {
  auto self = shared_from_this();
  struct Finish {
    Transport* t;
    std::shared_ptr<SelectionHandle> h;
    // Runs on every exit, exceptions included, so those waiting on the selection are not left
    // hanging. running_selection is cleared only if it is still this handle, since a newer run may
    // have taken its place. self is declared earlier and so outlives this object.
    ~Finish() {
      if (!h) return;
      {
        std::lock_guard l(t->state_m_);
        if (t->state_.running_selection == h) t->state_.running_selection.reset();
      }
      h->done = true;
      t->notify_selection_finished();
    }
  } finish{this, handle};
  auto logf = [this, ctx](std::uint8_t level, std::string text) { log(ctx, false, level, 4, std::move(text)); };
  bool vpn = sink_->vpn_connected();
  std::vector<BaseHost> bases;
  std::optional<ApiTarget> current;
  std::optional<std::string> label_copy;
  {
    // Copies are taken because the lock cannot be held across the co_awaits below. Host entries
    // that do not parse as a URL are used as bare names on port 443.
    std::lock_guard l(state_m_);
    if (state_.resolved_base_url)
      add_base_host(bases, state_.resolved_base_url->scheme, state_.resolved_base_url->host,
                    state_.resolved_base_url->port);
    for (auto& h : state_.host_list)
      if (auto b = parse_base_url(h)) add_base_host(bases, "https", b->host, b->port);
      else add_base_host(bases, "https", h, 443);
    current = state_.current_target;
    label_copy = state_.wildcard_label;
  }
  auto pairs = co_await fetch_endpoints(bases, ctx, generation);
  std::vector<Endpoint> new_endpoints;
  std::vector<ApiTarget> fetched;
  for (auto& [listed, sub] : pairs) {
    // Every substituted endpoint is kept for the state, even when no target can be built from it;
    // fetched takes one target per address.
    new_endpoints.push_back(sub);
    auto t = endpoint_target(sub, &listed, std::nullopt, {});
    if (!t) continue;
    if (std::any_of(fetched.begin(), fetched.end(), [&](auto& o) { return o.address == t->address; })) continue;
    fetched.push_back(*t);
  }
  // Collects the distinct wildcard host patterns of the fetched targets. With the label they let
  // the current target and the base hosts, known by concrete names, be given matching keys below.
  std::vector<std::string> patterns;
  for (auto& c : fetched) {
    if (!c.wildcard) continue;
    std::optional<std::string> p;
    if (c.endpoint.type != EndpointType::https) {
      if (c.domain_pattern) p = normalize_host(*c.domain_pattern);
    } else if (auto b = parse_base_url(c.key)) {
      p = normalize_host(b->host);
    }
    if (p && p->find('*') != std::string::npos &&
        std::find(patterns.begin(), patterns.end(), *p) == patterns.end())
      patterns.push_back(*p);
  }
  std::optional<std::string> label;
  {
    std::lock_guard l(state_m_);
    // Read again because the fetch may just have created the label; the earlier copy serves if the
    // state has lost it meanwhile.
    label = state_.wildcard_label ? state_.wildcard_label : label_copy;
  }
  if (current && !current->wildcard)
    if (auto k = endpoint_key(current->endpoint, nullptr, label, patterns)) {
      current->key = k->key;
      current->domain_pattern = k->domain_pattern;
      current->wildcard = k->wildcard;
    }
  std::vector<ApiTarget> base_candidates;
  auto add_base = [&](const ApiTarget& t) {
    if (std::any_of(base_candidates.begin(), base_candidates.end(),
                    [&](auto& o) { return o.address == t.address; }))
      return;
    base_candidates.push_back(t);
  };
  // The order counts: when no ping succeeds, the first base candidate is chosen, so the current
  // target is kept ahead of the base hosts.
  if (current) add_base(*current);
  for (auto& b : bases) {
    Endpoint e;
    e.base_url = format_target_url(b.scheme, b.host, b.port);
    if (auto t = endpoint_target(e, nullptr, label, patterns)) add_base(*t);
  }
  logf(1, "[EndpointSelector] Endpoint candidates: " +
              describe_addresses(fetched.empty() ? base_candidates : fetched));
  std::vector<ApiSpeedTestEntry> first_entries;
  auto rank = co_await rank_endpoints(self, fetched.empty() ? base_candidates : fetched, ctx, kind,
                                      fetched.empty(), logf);
  // Skipped when fetched was empty, because the first round then already pinged the base hosts.
  if (!rank.any && !fetched.empty() && !base_candidates.empty()) {
    // No wait happens here: a round without answers ends only when all its pings have. The entries
    // are saved because rank is overwritten next.
    first_entries = co_await finish_speed_test(rank);
    logf(2, "[EndpointSelector] Endpoint ping failed, fallback to baseHostList: " +
                describe_addresses(base_candidates));
    rank = co_await rank_endpoints(self, base_candidates, ctx, kind, true, logf);
  }
  std::optional<ApiTarget> best;
  std::vector<ApiTarget> new_candidates;
  if (rank.any) {
    best = rank.ranked.front();
    new_candidates = collect_endpoint_candidates(best, rank.ranked);
  } else {
    // Nothing answered, so the first base candidate is taken despite its failed ping, which gives
    // the transport a target to go on with.
    if (!base_candidates.empty()) best = base_candidates.front();
    new_candidates = collect_endpoint_candidates(best, base_candidates);
  }
  std::optional<SwitchResult> sw;
  bool tunnel_started = false;
  {
    // The generation check and the update share one lock, so a re-initialisation cannot slip in
    // between and be overwritten by an old result.
    std::lock_guard l(state_m_);
    if (state_.generation != generation) {
      // Released below, outside the lock.
    } else {
      state_.endpoints = new_endpoints;
      state_.candidates = new_candidates;
      if (best) sw = switch_endpoint_target(state_, *best, "select");
      state_.armed = true;
      state_.committed_before = true;
      tunnel_started = handle && handle->tunnel_started.load();
      // Read back after the switch, so that the commit and the report compare against the state as
      // it is now.
      generation = state_.generation;
      goto committed;
    }
  }
  logf(1, "[EndpointSelector] Discard stale selection (transport re-initialized)");
  co_return false;
committed:
  notify_selection_finished();
  if (sw) logf(1, sw->log_text);
  // If the tunnel came up during the run, the new target stays in state_ but the messages of the
  // switch are not sent.
  if (tunnel_started) {
    logf(1, "[EndpointSelector] committed in memory only (tunnel started during selection)");
  } else if (sw) {
    commit_endpoint_selection(std::move(sw->messages), ctx.client, generation);
  }
  // Runs on its own so the caller need not wait for slow pings, which can take until five seconds
  // after the ranking began.
  if (rank.any)
    asio::co_spawn(ex_, report_speed_test(self, rank, std::move(first_entries), ctx, generation, trigger, vpn),
                   asio::detached);
  co_return true;
}

// Takes state_m_ itself, so a caller must have released it. The entry whose address equals the
// current one is marked.
EndpointListReply Transport::candidates_reply(std::uint64_t request_id, bool success) {
  EndpointListReply r;
  r.request_id = request_id;
  r.success = success;
  std::lock_guard l(state_m_);
  for (auto& c : state_.candidates)
    r.entries.push_back({c.endpoint, state_.current_address && *state_.current_address == c.address,
                         endpoint_json(c.endpoint, settings_)});
  return r;
}

// A custom base address that overrides selection gives an empty successful reply. Otherwise known
// candidates are returned at once if the transport is armed and force is off; failing that, a full
// selection runs first.
asio::awaitable<EndpointListReply> Transport::select_endpoint(CallContext ctx, bool force) {
  std::uint64_t gen;
  {
    std::lock_guard l(state_m_);
    if (state_.custom_base_address && state_.custom_base_overrides) {
      EndpointListReply r;
      r.request_id = ctx.request_id;
      r.success = true;
      co_return r;
    }
    gen = state_.generation;
    // The jump leaves the block and so releases the lock, which candidates_reply needs to take.
    if (!force && state_.armed && !state_.candidates.empty()) goto answer;
  }
  co_await run_endpoint_selection(ctx, gen, nullptr, 0, 2);
answer:
  co_return candidates_reply(ctx.request_id, true);
}

// Switches to an endpoint the client picked, running a selection first if no candidates are known.
// The pick is matched by address and must be among the candidates, or the reply reports failure.
asio::awaitable<std::optional<EndpointListReply>> Transport::switch_endpoint(CallContext ctx, Endpoint endpoint) {
  bool empty;
  std::uint64_t gen;
  {
    std::lock_guard l(state_m_);
    if (state_.custom_base_address && state_.custom_base_overrides) {
      EndpointListReply r;
      r.request_id = ctx.request_id;
      co_return r;
    }
    empty = state_.candidates.empty();
    gen = state_.generation;
  }
  if (empty) co_await run_endpoint_selection(ctx, gen, nullptr, 0, 2);
  auto target = endpoint_target(endpoint, nullptr, std::nullopt, {});
  if (!target) co_return candidates_reply(ctx.request_id, false);
  std::optional<SwitchResult> sw;
  {
    std::lock_guard l(state_m_);
    auto it = std::find_if(state_.candidates.begin(), state_.candidates.end(),
                           [&](auto& c) { return c.address == target->address; });
    if (it != state_.candidates.end()) {
      // Copied because the next line replaces the vector that it points into. The chosen target
      // moves to the front without a duplicate: picking C from A, B, C gives C, A, B.
      auto copy = *it;
      state_.candidates = collect_endpoint_candidates(copy, state_.candidates);
      sw = switch_endpoint_target(state_, copy, "manual_select");
      gen = state_.generation;
    }
  }
  if (!sw) co_return candidates_reply(ctx.request_id, false);
  log(ctx, false, 1, 4, sw->log_text);
  commit_endpoint_selection(std::move(sw->messages), ctx.client, gen);
  co_return candidates_reply(ctx.request_id, true);
}

}  // namespace tavo::transport
