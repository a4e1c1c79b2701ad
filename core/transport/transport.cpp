/*
 * Sends API requests over pooled HTTP/2 connections, choosing an address for each attempt from a
 * shared endpoint state and turning the outcome into a reply with timings. The send driver nests
 * an attempt loop inside a hop loop, where a followed redirect begins a new hop. When no armed
 * address exists, it starts a selection in the background and works with a provisional address
 * meanwhile. Applying a configuration replaces the state and raises its generation, and code that
 * resumes after a wait compares generations to ignore results from an older one. state_m_ guards
 * the state and notify_m_ the waiter list; neither is held across a co_await.
 */
#include "core/transport/transport.hpp"

#include "core/transport/deadline.hpp"
#include "core/transport/exchange.hpp"
#include "core/transport/targets.hpp"
#include "core/transport/url.hpp"
#include "lib/async/select.hpp"
#include "lib/methodcodec/codec.hpp"

#include <algorithm>


namespace tavo::transport {

using Clock = std::chrono::steady_clock;

Transport::Transport(asio::any_io_executor ex, std::shared_ptr<ClientSink> sink,
                     TransportSettings settings, Opener opener, VlessHandshake vless)
    : ex_(std::move(ex)), sink_(std::move(sink)), settings_(std::move(settings)),
      opener_(std::move(opener)),
      vless_(std::move(vless)) {}

void Transport::log(const CallContext& ctx, bool quiet, std::uint8_t level, std::uint8_t category,
                    std::string text) {
  // Without a client there is nobody to deliver the line to, so such calls drop it just as quiet
  // ones do.
  if (quiet || !ctx.client) return;
  sink_->send_to_client(ctx.client, LogLine{ctx.request_id, level, category, std::move(text)});
}

// Builds the new state aside and moves it in whole under the lock, so readers see either the old
// configuration or the new one. It starts from a fresh EndpointState, so candidates, the running
// selection and the last recorded call are not carried over; only the generation continues.
void Transport::apply_config(const TransportConfig& cfg) {
  {
    std::lock_guard l(state_m_);
    EndpointState n;
    // A request that read generation 4 before this call finds 5 afterwards: selected_address gives
    // it nothing, and its failover returns without touching the new state.
    n.generation = state_.generation + 1;
    // Blank entries are dropped here, so later code can take a non-empty host_list to mean that
    // front() holds some text.
    for (auto& h : cfg.host_list) {
      auto t = trim(h);
      if (!t.empty()) n.host_list.push_back(t);
    }
    if (cfg.custom_base_url) {
      if (auto b = parse_base_url(*cfg.custom_base_url)) {
        n.custom_base_address = ConnectAddress{b->host, b->host, b->port, false};
        // The custom URL does not override selection when it merely repeats the first host over
        // https on port 443. The same host on port 8443 does override it. Clients of kind 2 use
        // the custom address in either case, as send tests the kind separately.
        bool plain_first = !n.host_list.empty() && b->scheme == "https" && b->port == 443 &&
                           normalize_host(n.host_list.front()) == b->host;
        n.custom_base_overrides = !plain_first;
      }
    }
    n.wildcard_label = cfg.wildcard_label;
    n.ignore_storage_host = cfg.ignore_storage_host;
    // A stored endpoint only supplies a starting address. Nothing here arms it.
    if (!cfg.ignore_storage_host) {
      std::optional<BaseHost> rb;
      if (cfg.resolved_base_url && !trim(*cfg.resolved_base_url).empty())
        rb = parse_base_url(*cfg.resolved_base_url);
      // The stored URL takes precedence. The stored endpoint is looked at only when the URL is
      // absent, blank or does not parse.
      if (rb) {
        n.resolved_base_url = rb;
        n.current_address = ConnectAddress{rb->host, rb->host, rb->port, false};
      } else if (cfg.resolved_endpoint && cfg.resolved_endpoint->rfind("v1:", 0) == 0) {
        // The endpoint text is "v1:" followed by JSON, and substr(3) drops that prefix. An https
        // entry, a blank ip or domain, or port 0 leaves the state without a starting address.
        if (auto g = generic_from_json(cfg.resolved_endpoint->substr(3)))
          if (auto e = parse_endpoint_entry(*g);
              e && e->type != EndpointType::https && !trim(e->ip).empty() && !trim(e->domain).empty() && e->port != 0)
            if (auto t = endpoint_target(*e, nullptr, n.wildcard_label, {})) {
              n.current_target = t;
              n.current_address = t->address;
            }
      }
    }
    state_ = std::move(n);
  }
  // The new generation must be in place before the waiters are woken: they compare generations,
  // and would go back to sleep if they still saw the old one.
  business_.clear();
  common_.clear();
  notify_selection_finished();
}

// Returns a copy, so the caller can read it without the lock, but it may be out of date as soon as
// it is returned.
EndpointState Transport::snapshot() {
  std::lock_guard l(state_m_);
  return state_;
}

// Decides in send whether session headers survive a redirect to a different host. The host matches
// if it appears in the configured list, the candidates, the custom address, the resolved URL or
// the current address. List entries are compared by their parsed host, so one that does not parse
// cannot match.
bool Transport::is_service_host(const std::string& host_in) {
  auto host = normalize_host(host_in);
  std::lock_guard l(state_m_);
  for (auto& h : state_.host_list)
    if (auto b = parse_base_url(h); b && b->host == host) return true;
  for (auto& c : state_.candidates)
    if (normalize_host(c.address.host) == host) return true;
  if (state_.custom_base_address && normalize_host(state_.custom_base_address->host) == host) return true;
  if (state_.resolved_base_url && state_.resolved_base_url->host == host) return true;
  if (state_.current_address && normalize_host(state_.current_address->host) == host) return true;
  return false;
}

// ---------------------------------------------------------------- selection waits

void Transport::notify_selection_finished() {
  // The list is swapped out under the lock and worked through outside it, so cancelling does not
  // hold up new registrations. Waiters that are still interested have to register again.
  std::vector<std::weak_ptr<asio::steady_timer>> w;
  {
    std::lock_guard l(notify_m_);
    w.swap(selection_waiters_);
  }
  // Timers are not safe for concurrent use, so the cancel is posted to the timer's own executor.
  // The captured shared_ptr keeps the timer alive until that runs; a waiter that has already gone
  // fails lock() and is skipped.
  for (auto& wt : w)
    if (auto t = wt.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
}

// An empty result means either that no address is armed yet or that the configuration has changed
// since the caller read its generation. Callers treat both as "selection has not moved this
// request".
std::optional<ConnectAddress> Transport::selected_address(std::uint64_t generation) {
  std::lock_guard l(state_m_);
  if (state_.generation == generation && state_.armed && state_.current_address)
    return state_.current_address;
  return std::nullopt;
}

// Returns once the selection of this generation is done, was not started, or belongs to a replaced
// configuration. It says nothing about success, so callers look at selected_address or choose an
// address again.
asio::awaitable<void> Transport::wait_selection_finished(std::uint64_t generation) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto t = std::make_shared<asio::steady_timer>(ex);
    {
      // Registering comes before the state check. In the other order, a selection that finished in
      // between would notify a list without this timer.
      std::lock_guard l(notify_m_);
      selection_waiters_.push_back(t);
    }
    {
      std::lock_guard l(state_m_);
      if (state_.generation != generation || !state_.running_selection ||
          state_.running_selection->done)
        co_return;
    }
    // A cancel that arrives before the wait has begun has nothing to interrupt, so the 100 ms
    // expiry limits how long a missed wake can delay the next check.
    t->expires_after(std::chrono::milliseconds(100));
    co_await sleep_or_wake(*t);
  }
}

// Waits twice because a configuration change ends the first wait early. If generation 4 is
// replaced by 5 meanwhile, the second round reads 5 and waits for its selection. Without a change
// or a newly started selection, the second round returns at once.
asio::awaitable<void> Transport::wait_selection() {
  std::uint64_t gen;
  {
    std::lock_guard l(state_m_);
    gen = state_.generation;
  }
  co_await wait_selection_finished(gen);
  {
    std::lock_guard l(state_m_);
    gen = state_.generation;
  }
  co_await wait_selection_finished(gen);
}

// The flag is set on the shared selection handle, where the running selection can see it. Returns
// false if the state holds no selection to mark.
bool Transport::mark_tunnel_started() {
  std::lock_guard l(state_m_);
  if (!state_.running_selection) return false;
  state_.running_selection->tunnel_started.exchange(true);
  return true;
}

// Gives 2 when no selection is running, 1 while one runs with the storage host ignored, and 0
// while one runs with it in use.
std::uint8_t Transport::selection_state() {
  std::lock_guard l(state_m_);
  if (!state_.running_selection || state_.running_selection->done) return 2;
  return state_.ignore_storage_host ? 1 : 0;
}

std::optional<LastBaseUrlCall> Transport::endpoint_snapshot() {
  std::lock_guard l(state_m_);
  return state_.last_base_url_call;
}

// ---------------------------------------------------------------- failover and switch

void Transport::failover_to_next_candidate(const ConnectAddress& failed, std::uint64_t generation,
                                           const std::string& reason, const CallContext& ctx) {
  std::optional<SwitchResult> sw;
  bool none = false;
  std::uint64_t gen = 0;
  {
    std::lock_guard l(state_m_);
    // Only the first request to report an address gets past this point. Once it has moved
    // current_address on, others that failed on the same address return here instead of skipping a
    // further candidate.
    if (state_.generation != generation || !state_.armed || !state_.current_address ||
        !(*state_.current_address == failed))
      return;
    auto it = std::find_if(state_.candidates.begin(), state_.candidates.end(),
                           [&](auto& c) { return c.address == failed; });
    if (it == state_.candidates.end()) return;
    std::size_t idx = static_cast<std::size_t>(it - state_.candidates.begin());
    // The list is treated as a ring: with three candidates, a failure at index 2 leads to 0. With
    // a single candidate, next equals idx and there is nowhere to go.
    std::size_t next = idx + 1 >= state_.candidates.size() ? 0 : idx + 1;
    if (next == idx) {
      // Disarming makes selected_address return nothing and later sends treat the address as
      // provisional.
      state_.armed = false;
      none = true;
    } else {
      // Puts the next candidate in front and keeps the ring order: when B fails in A, B, C, the
      // list becomes C, A, B, so the failed one is reached last.
      std::rotate(state_.candidates.begin(),
                  state_.candidates.begin() + static_cast<std::ptrdiff_t>(next), state_.candidates.end());
      auto first = state_.candidates.front();
      sw = switch_endpoint_target(state_, first, reason);
      // Read under the same lock as the switch, so the commit below can tell whether the
      // configuration changed after it.
      gen = state_.generation;
    }
  }
  if (none || !sw) {
    log(ctx, false, 1, 4, "[EndpointSelector] No other candidate, will reselect (" + reason + ")");
    return;
  }
  log(ctx, false, 1, 4, sw->log_text);
  commit_endpoint_selection(std::move(sw->messages), ctx.client, gen);
}

// Changes st and builds the messages without sending them, because the caller in failover holds
// state_m_. The messages must afterwards go through commit_endpoint_selection.
SwitchResult Transport::switch_endpoint_target(EndpointState& st, const ApiTarget& target,
                                               const std::string& reason) {
  SwitchResult r;
  std::string prev = st.current_address ? describe_address(*st.current_address) : "none";
  st.current_address = target.address;
  st.resolved_base_url.reset();
  // A URL target is remembered as resolved_base_url with current_target cleared; other targets are
  // remembered the other way round. A URL without a port counts as 443.
  if (target.url)
    if (auto u = parse_absolute_url(*target.url))
      st.resolved_base_url = BaseHost{u->scheme, u->host, u->port.value_or(443)};
  if (target.url) st.current_target.reset();
  else st.current_target = target;
  // The chosen endpoint goes first and the known ones follow without repeating it: choosing B from
  // A, B, C gives B, A, C.
  std::vector<Endpoint> list{target.endpoint};
  for (auto& e : st.endpoints)
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  auto data = endpoint_list_msgpack(list, settings_);
  auto call = methodcodec::encode_method_call(
      "vpn.baseUrl.set", methodcodec::method_args_map({{"data", methodcodec::MethodValue(data)}}));
  if (!st.ignore_storage_host) {
    PersistEndpoint p;
    if (target.url) {
      p.resolved_base_url = *target.url;
    } else {
      p.resolved_base_url = std::string();
      p.resolved_endpoint = resolved_endpoint_text(target.endpoint);
    }
    r.messages.emplace_back(std::move(p));
  }
  r.messages.emplace_back(HostCallBytes{std::move(call)});
  r.log_text = "[EndpointSelector] Switched endpoint (" + reason + "): " + prev + " -> " +
               describe_address(target.address);
  return r;
}

// Delivers the messages in the order given and records the host call, with where it went, for
// endpoint_snapshot. Must be called without state_m_, which it takes itself.
void Transport::commit_endpoint_selection(std::vector<TransportMessage> messages,
                                          std::optional<std::uint64_t> client,
                                          std::uint64_t generation) {
  for (auto& m : messages) {
    bool is_call = std::holds_alternative<HostCallBytes>(m);
    Bytes bytes;
    // The bytes are copied now because routing moves the message away, and the record below still
    // needs them.
    if (is_call) bytes = std::get<HostCallBytes>(m).bytes;
    auto [delivered, to] = sink_->route(client, std::move(m));
    if (is_call) {
      std::lock_guard l(state_m_);
      // Routing ran without the lock, so the configuration may have been replaced meanwhile; a
      // call for the old generation must not be recorded in the new state.
      if (state_.generation == generation)
        state_.last_base_url_call = LastBaseUrlCall{delivered, to, std::move(bytes)};
    }
  }
}

// Kind 2 is the common pool and other values mean the business pool. The log line belongs to no
// request, so it carries id 0 and is routed without a particular client.
std::size_t Transport::clear_pool(std::uint8_t kind) {
  auto closed = pool(kind).clear();
  sink_->route(std::nullopt,
               LogLine{0, 1, 5,
                       "[ConnectionPool] Clearing all connections in the pool: {client: " +
                           std::string(kind == 2 ? "Common" : "Business") +
                           ", closed: " + std::to_string(closed) + "}"});
  return closed;
}

// ---------------------------------------------------------------- the request driver

namespace {

std::string method_name(std::uint8_t m) { return m == 1 ? "POST" : "GET"; }

// Shared between send and the exchange it runs under a deadline, so timings reached before a
// timeout are still there to report.
struct Marks {
  RequestTiming timing;
  Clock::time_point send_start;
};

struct ExchangeOutcome {
  std::uint16_t status = 0;
  Pairs headers;
  SharedBytes body;
};

// Submits the request, waits for the headers and gathers the body until the stream ends. Times are
// measured from send_start, not from the start of the attempt, so waiting for a connection is not
// included.
asio::awaitable<ExchangeOutcome> run_exchange(std::shared_ptr<PooledConnection> conn, h2::Request head,
                                              std::shared_ptr<Marks> marks, std::size_t limit) {
  marks->send_start = Clock::now();
  auto rs = co_await conn->sender->submit(std::move(head));
  auto sent = ms_since(marks->send_start);
  // submit takes headers and body together, so there is a single moment to record for these three
  // marks.
  marks->timing.request_headers_sent_ms = sent;
  marks->timing.request_body_sent_ms = sent;
  marks->timing.request_finished_ms = sent;
  co_await rs.wait_headers();
  marks->timing.first_response_headers_ms = ms_since(marks->send_start);
  ExchangeOutcome out;
  out.status = static_cast<std::uint16_t>(rs.status());
  out.headers = rs.headers();
  auto body = std::make_shared<Bytes>();
  while (auto chunk = co_await rs.next_data()) {
    // Set by the first chunk only; a response without body data leaves it empty.
    if (!marks->timing.first_response_data_ms) marks->timing.first_response_data_ms = ms_since(marks->send_start);
    // Checked before appending, so the buffer does not grow past the limit: with a limit of 100
    // and 90 bytes held, a chunk of 20 cancels the stream. The exception becomes an ordinary
    // failed attempt in send.
    if (body->size() + chunk->size() > limit) {
      rs.cancel();
      throw h2::Error("response body too large");
    }
    body->insert(body->end(), chunk->begin(), chunk->end());
  }
  marks->timing.response_completed_ms = ms_since(marks->send_start);
  conn->touch();
  out.body = body;
  co_return out;
}

// Saturates instead of wrapping: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
std::uint32_t clamp32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

// Transport failures come back as a reply with a failure kind, while a cancelled exchange leaves
// as an exception. The arguments are taken by value and self is held because the coroutine
// suspends and may outlive its caller's references.
asio::awaitable<SendResult> Transport::send(CallContext ctx, HttpRequest req, CallOptions o) {
  auto self = shared_from_this();
  auto call_start = Clock::now();
  std::uint32_t redirects = 0;
  std::string first_hop_host;
  bool first_hop_answered = false;
  std::string last_host_tried;
  // Retries come on top of the first attempt, so 2 gives 3 attempts. The largest value is kept as
  // it is, since adding one would wrap to 0.
  const std::uint32_t max_attempts = o.retries == 0xFFFFFFFFu ? 0xFFFFFFFFu : o.retries + 1;
  bool identity = true;  // session headers go only to the service's own hosts

  // The reply names the first hop's host if that hop answered, even when a later hop failed;
  // otherwise it names the last host tried.
  auto finish_failure = [&](const HttpRequest& r, TransportFailure f, const RequestTiming* t) {
    auto reply = new_reply(o.name, r.path, ctx.request_id, o.client_kind, o.origin, r.method);
    reply.failure_kind = f.kind;
    reply.failure_message = std::move(f.message);
    reply.api_host = first_hop_answered ? first_hop_host : last_host_tried;
    if (t) reply.timings = format_request_timings(*t);
    reply.duration_ms = clamp32(ms_since(call_start));
    return SendResult{std::nullopt, std::move(reply), false};
  };

  for (;;) {  // hops
    std::optional<ConnectAddress> fixed;
    {
      std::lock_guard l(state_m_);
      // A host in the request wins, then the custom address. A followed redirect carries its own
      // host, so later hops are fixed too and take no part in selection or failover.
      if (req.host) {
        fixed = ConnectAddress{*req.host, req.server_name.value_or(*req.host), req.port.value_or(443), false};
      } else if (state_.custom_base_address && (o.client_kind == 2 || state_.custom_base_overrides)) {
        fixed = state_.custom_base_address;
      }
    }
    if (!fixed) {
      std::lock_guard l(state_m_);
      // Kind 2 has no selection to fall back on, and without hosts there is not even a provisional
      // address.
      if (o.client_kind == 2 || state_.host_list.empty()) goto not_addressable;
    }
    {
      auto hop_start = Clock::now();
      std::optional<ConnectAddress> previous;
      Pairs header_list = req.headers;
      // Headers and path are built once per hop and reused by its attempts, since only the address
      // varies between them.
      push_session_headers(header_list, ctx.headers, req.body, identity);
      // A path of "status" becomes "/status", and an empty one becomes "/".
      std::string uri_path = req.path.empty() || req.path[0] != '/' ? "/" + req.path : req.path;
      if (!req.query.empty()) uri_path += "?" + encode_query(req.query);
      std::uint32_t attempt = 1;
      bool abandoned = false;
      std::uint64_t abandoned_ms = 0;
      // Remembers the generation whose free retry has been used, which limits it to one per
      // generation within a hop.
      std::optional<std::uint64_t> after_selection_gen;
      bool head_checked = false;

      for (;;) {  // attempts
        // Choose the address.
        ConnectAddress addr;
        bool provisional = false;
        std::uint64_t addr_gen;
        if (fixed) {
          addr = *fixed;
          std::lock_guard l(state_m_);
          addr_gen = state_.generation;
        } else if (o.passive) {
          std::lock_guard l(state_m_);
          addr_gen = state_.generation;
          // A passive request uses what is already selected and does not start a selection, so
          // without an armed address it fails at once.
          if (!(state_.armed && state_.current_address))
            co_return finish_failure(req, {"no resolved endpoint for passive request", FailureKind::other}, nullptr);
          addr = *state_.current_address;
        } else {
          bool start_selection = false;
          std::shared_ptr<SelectionHandle> handle;
          std::uint8_t trigger = 0;
          {
            std::lock_guard l(state_m_);
            addr_gen = state_.generation;
            if (state_.armed && state_.current_address) {
              addr = *state_.current_address;
            } else {
              // An unarmed current address, such as one restored from storage, is preferred over
              // the first configured host. A port in the request applies only to the latter.
              if (state_.current_address) addr = *state_.current_address;
              else if (!state_.host_list.empty()) {
                auto b = parse_base_url(state_.host_list.front());
                addr = b ? address_from_host(b->host, req.port.value_or(b->port))
                         : address_from_host(state_.host_list.front(), req.port.value_or(443));
              }
              else goto not_addressable;
              provisional = true;
              // The handle is stored under the lock before the selection is spawned, so concurrent
              // requests find it and do not start a second one. The trigger is 1 if an earlier
              // selection was committed, else 0.
              if (!state_.running_selection) {
                handle = std::make_shared<SelectionHandle>();
                state_.running_selection = handle;
                trigger = state_.committed_before ? 1 : 0;
                start_selection = true;
              }
            }
          }
          // Spawned detached after the lock is released, so the selection carries on independently
          // of the request that started it.
          if (start_selection) {
            auto sel_ctx = ctx;
            asio::co_spawn(ex_, run_endpoint_selection(sel_ctx, addr_gen, handle, o.client_kind, trigger),
                           asio::detached);
          }
        }
        last_host_tried = addr.host;
        if (!fixed) {
          // Logged only when the address differs from the previous attempt's, so repeated attempts
          // on one target do not repeat the line.
          if (provisional && (!previous || !(*previous == addr)))
            log(ctx, o.quiet, 1, 4,
                "[EndpointSelector] Request uses provisional target while selecting: {id: " +
                    std::to_string(ctx.request_id) + ", name: " + o.name + ", target: " +
                    describe_address(addr) + "}");
          else if (!provisional && previous && !(*previous == addr))
            log(ctx, o.quiet, 1, 4,
                "[EndpointSelector] Request switched to selected target: {id: " +
                    std::to_string(ctx.request_id) + ", name: " + o.name + ", from: " +
                    describe_address(*previous) + ", to: " + describe_address(addr) +
                    (abandoned ? ", abandoned_connect_ms: " + std::to_string(abandoned_ms) : "") + "}");
        }
        abandoned = false;

        // Rebuilt for each attempt, because the address may have changed and sending moves the
        // head out. The error check and request log happen once per hop.
        auto head = build_request_head(req.method, addr, uri_path, header_list, req.body);
        if (!head_checked) {
          if (auto* f = std::get_if<TransportFailure>(&head)) co_return finish_failure(req, *f, nullptr);
          head_checked = true;
          log(ctx, o.quiet, 0, 0,
              "[HttpClient] Request: {id: " + std::to_string(ctx.request_id) + ", name: " + o.name +
                  ", method: " + method_name(req.method) + ", target: " + describe_address(addr) +
                  ", redirect: " + std::to_string(redirects) + "}");
        }
        auto attempt_start = Clock::now();
        auto marks = std::make_shared<Marks>();
        marks->timing.attempt = attempt;
        marks->timing.max_attempts = max_attempts;
        auto finish_timing = [&] {
          marks->timing.total_ms = ms_since(hop_start);
          marks->timing.attempt_total_ms = ms_since(attempt_start);
        };
        std::optional<TransportFailure> failure;
        std::optional<ExchangeOutcome> outcome;

        // Acquire, abandoning the attempt when selection moves elsewhere.
        if (provisional) {
          // The selection may have finished since the address was chosen. Going round again leaves
          // attempt unchanged, so the move does not use up a retry.
          auto sel = selected_address(addr_gen);
          if (sel && !(*sel == addr)) {
            abandoned = true;
            abandoned_ms = ms_since(attempt_start);
            previous = addr;
            continue;
          }
        }
        auto quiet = o.quiet;
        // Captures by value because an acquisition spawned below can still be running after this
        // attempt has been left.
        auto discard = [self, ctx, quiet, addr](const DiscardInfo& d) {
          self->log(ctx, quiet, 0, 6,
                    "[ConnectionPool] Discarding cached connection: {target: " + describe_address(addr) +
                        ", is_open: " + (d.is_open ? "true" : "false") + ", bad: " +
                        (d.bad ? "true" : "false") + ", idle_ms: " + std::to_string(d.idle_ms) + "}");
        };
        std::optional<Result<AcquireOk>> acq;
        if (provisional) {
          // Race the acquisition against the selection's outcome.
          auto work = pool(o.client_kind).acquire(addr, o.connect_timeout, opener_, discard);
          auto st = std::make_shared<detail::DeadlineState<Result<AcquireOk>>>(co_await asio::this_coro::executor);
          // The acquisition runs as its own coroutine so that this one can watch the selection at
          // the same time. A slow connect to a provisional address then does not hold the request
          // once a different address is selected.
          asio::co_spawn(ex_, detail::deadline_runner<Result<AcquireOk>>(st, std::move(work)),
                         asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
          struct Guard {
            std::shared_ptr<detail::DeadlineState<Result<AcquireOk>>> st;
            // Covers each way out of the block, including continue and exceptions: an unfinished
            // acquisition is cancelled, a finished one is left alone.
            ~Guard() {
              if (!st->done) st->cancel.emit(asio::cancellation_type::all);
            }
          } guard{st};
          bool moved = false;
          for (;;) {
            if (st->done) break;
            {
              std::lock_guard l(notify_m_);
              // The aliasing pointer refers to the timer inside st but shares ownership of st, so
              // the weak waiter expires together with the whole deadline state. It is registered
              // before the address check so that a selection ending in between is not missed.
              selection_waiters_.push_back(std::weak_ptr<asio::steady_timer>(
                  std::shared_ptr<asio::steady_timer>(st, &st->timer)));
            }
            auto sel = selected_address(addr_gen);
            if (sel && !(*sel == addr)) {
              moved = true;
              break;
            }
            // A wake may come early or be missed, so the loop trusts neither: it rechecks
            // completion and address at least about every 100 ms.
            st->timer.expires_after(std::chrono::milliseconds(100));
            co_await sleep_or_wake(st->timer);
          }
          if (moved) {
            abandoned = true;
            abandoned_ms = ms_since(attempt_start);
            previous = addr;
            continue;
          }
          if (st->error) std::rethrow_exception(st->error);
          acq = std::move(st->result);
        } else {
          acq = co_await pool(o.client_kind).acquire(addr, o.connect_timeout, opener_, discard);
        }
        std::shared_ptr<PooledConnection> conn;
        if (auto* f = std::get_if<TransportFailure>(&*acq)) {
          failure = *f;
        } else {
          auto& ok = std::get<AcquireOk>(*acq);
          conn = ok.connection;
          marks->timing.wait_connection_ms = ok.wait_connection_ms;
          marks->timing.connect_establish_ms = ok.connect_establish_ms;
          marks->timing.reused_connection = ok.reused ? 1 : 0;
          auto h = std::get<h2::Request>(std::move(head));
          try {
            auto r = co_await run_with_deadline(
                run_exchange(conn, std::move(h), marks, settings_.max_body_bytes), o.request_timeout);
            if (!r) {
              // After a timeout the connection may be stalled, so it is marked bad and evicted to
              // keep later requests from reusing it.
              conn->bad = true;
              pool(o.client_kind).evict(addr, conn);
              failure = TransportFailure{"Request timed out after " +
                                             std::to_string(o.request_timeout.count()) + "ms",
                                         FailureKind::timed_out};
            } else {
              outcome = std::move(*r);
            }
          } catch (const std::system_error& e) {
            // An aborted operation means cancellation, which must reach the caller instead of
            // being retried as a failure.
            if (e.code() == asio::error::operation_aborted) throw;
            failure = TransportFailure{std::string("http2: ") + e.what(), FailureKind::other};
          } catch (const std::exception& e) {
            failure = TransportFailure{std::string("http2: ") + e.what(), FailureKind::other};
          }
        }
        finish_timing();
        auto& timing = marks->timing;

        std::string head_text = "id: " + std::to_string(ctx.request_id) + ", name: " + o.name +
                                ", target: " + describe_address(addr) + ", attempt: " +
                                std::to_string(attempt) + ", max_attempts: " + std::to_string(max_attempts);
        if (failure) {
          // The request had not been sent when acquiring failed, so it can wait for the selection
          // and try again without counting. If the new attempt is still provisional in the same
          // generation and fails, it falls through to the counted retries.
          if (request_phase_name(timing) == "acquire_connection" && provisional &&
              after_selection_gen != addr_gen) {
            after_selection_gen = addr_gen;
            log(ctx, o.quiet, 2, 2,
                "[HttpClient] Retrying request after selection (not counted, not sent on provisional target): {" +
                    head_text + ", error: " + failure->message + "} timings=" + format_request_timings(timing));
            co_await wait_selection_finished(addr_gen);
            previous = addr;
            continue;
          }
          // With max_attempts at 3, failures on attempts 1 and 2 are retried and the third falls
          // through to the final failure.
          if (attempt < max_attempts) {
            log(ctx, o.quiet, 2, 2,
                "[HttpClient] Retrying request: {" + head_text + ", next_attempt: " +
                    std::to_string(attempt + 1) + ", interval_ms: " + std::to_string(o.retry_interval.count()) +
                    ", connect_timeout_ms: " + std::to_string(o.connect_timeout.count()) +
                    ", request_timeout_ms: " + std::to_string(o.request_timeout.count()) +
                    ", error: " + failure->message + "} timings=" + format_request_timings(timing));
            asio::steady_timer t(co_await asio::this_coro::executor, o.retry_interval);
            if (provisional) {
              // The interval and the selection's end are waited for together.
              using namespace tavo::async::awaitable_operators;
              // Both waits must finish, so the later one decides: an interval of 500 ms and a
              // selection taking 1200 ms resume after 1200 ms.
              co_await (sleep_or_wake(t) && wait_selection_finished(addr_gen));
            } else {
              co_await sleep_or_wake(t);
            }
            ++attempt;
            previous = addr;
            continue;
          }
          log(ctx, o.quiet, 3, 3,
              "[HttpClient] Request failed: {" + head_text + ", error: " + failure->message +
                  "} timings=" + format_request_timings(timing));
          // Moves the shared address on for later requests; this one has used its attempts and
          // still fails.
          if (!fixed && !o.passive) failover_to_next_candidate(addr, addr_gen, "exception", ctx);
          co_return finish_failure(req, *failure, &timing);
        }

        // A response.
        if (redirects == 0 && !first_hop_answered) {
          first_hop_answered = true;
          first_hop_host = addr.host;
        }
        auto body = decode_body(outcome->headers, outcome->body, settings_.max_decoded_body_bytes);
        std::optional<Envelope> envelope;
        if (!o.raw) envelope = split_envelope(*body);
        std::optional<HttpRequest> follow;
        if (o.follow_redirects) follow = redirect_request(req, outcome->status, outcome->headers, addr);
        // A server error, a redirect or a body without the expected envelope suggests that the
        // provisional address may not be the right one to answer.
        bool needs_resend = outcome->status >= 500 || follow || (!o.raw && !envelope);
        // Only idempotent requests are sent again, as the first server may already have acted on
        // this one. The resend needs a different selected address and does not count as an
        // attempt.
        if (needs_resend && provisional && o.idempotent) {
          co_await wait_selection_finished(addr_gen);
          auto sel = selected_address(addr_gen);
          if (sel && !(*sel == addr)) {
            log(ctx, o.quiet, 2, 2,
                "[HttpClient] Resending idempotent request to selected target: {id: " +
                    std::to_string(ctx.request_id) + ", name: " + o.name + ", target: " +
                    describe_address(addr) + ", status: " + std::to_string(outcome->status) +
                    "} timings=" + format_request_timings(timing));
            previous = addr;
            continue;
          }
        }
        // The switch benefits later requests, while this response is still returned. For an
        // address that is not armed, the failover returns without effect.
        if (!fixed && !o.passive && outcome->status >= 500)
          failover_to_next_candidate(addr, addr_gen, "http_" + std::to_string(outcome->status), ctx);
        bool untrusted = false;
        // A redirect or a bare 401 from a provisional address counts only if selection has since
        // settled on that same address. Otherwise the redirect is not followed and the reply is
        // not marked unauthorised, though the caller still receives it.
        if (provisional && (follow || (outcome->status == 401 && !envelope))) {
          auto sel = selected_address(addr_gen);
          untrusted = !(sel && *sel == addr);
        }
        auto make_reply = [&](std::uint8_t origin) {
          auto reply = new_reply(o.name, req.path, ctx.request_id, o.client_kind, origin, req.method);
          reply.status = outcome->status;
          reply.headers.emplace_back(":status", std::to_string(outcome->status));
          for (auto& h : outcome->headers) reply.headers.push_back(h);
          reply.body = body;
          reply.envelope = envelope;
          // The signal may be in the HTTP status or in the envelope code: a 200 response whose
          // envelope says 401 counts too, unless the call is raw.
          bool unauth = outcome->status == 401 || outcome->status == 20001 ||
                        (!o.raw && envelope && (envelope->code == 401 || envelope->code == 20001));
          reply.unauthorised = unauth && !o.suppress_unauthorised && !untrusted;
          reply.api_host = first_hop_host;
          reply.timings = format_request_timings(timing);
          reply.duration_ms = clamp32(ms_since(call_start));
          return reply;
        };
        if (follow && !untrusted) {
          // Each redirect response is reported to the client as its own reply before the limit is
          // checked, so the sixth is reported as well.
          sink_->send_to_client(ctx.client, make_reply(1));
          ++redirects;
          // Five redirects are followed; the sixth raises the count to 6 and fails the request.
          if (redirects > 5)
            co_return finish_failure(req, {"Too many redirects (" + std::to_string(redirects) +
                                               "), request: " + o.name, FailureKind::other},
                                     &timing);
          log(ctx, o.quiet, 1, 1,
              "[HttpClient] Following redirect (" + std::to_string(redirects) + "/5): {id: " +
                  std::to_string(ctx.request_id) + ", name: " + o.name + ", status: " +
                  std::to_string(outcome->status) + ", target: " +
                  describe_address(address_from_host(*follow->host, follow->port.value_or(443))) + "}");
          // Once a redirect leaves the service's hosts, identity stays false, even if a later
          // redirect leads back. It must be worked out before follow is moved into req.
          identity = identity && (normalize_host(*follow->host) == normalize_host(addr.host) ||
                                  is_service_host(*follow->host));
          req = std::move(*follow);
          // Leaves the attempt loop as well, so the next hop chooses its address anew and counts
          // attempts from 1 again.
          goto next_hop;
        }
        SendResult res;
        res.reply = make_reply(o.origin);
        if (timing.response_completed_ms) {
          // Measured from the end of sending: finished at 80 and completed at 200 gives 120. The
          // comparison prevents the unsigned subtraction from wrapping.
          if (timing.request_finished_ms)
            res.response_ms = *timing.response_completed_ms > *timing.request_finished_ms
                                  ? *timing.response_completed_ms - *timing.request_finished_ms
                                  : 0;
          else
            res.response_ms = *timing.response_completed_ms;
        }
        res.reused = timing.reused_connection == 1;
        co_return res;
      }
    }
  next_hop:
    continue;
  not_addressable:
    // Shared exit for hops with neither a fixed address nor a configured host; no attempt timings
    // are passed, as nothing was sent on this hop.
    co_return finish_failure(req, {"HttpRequest.host is required when no defaultHost is set",
                                   FailureKind::not_addressable},
                             nullptr);
  }
}

}  // namespace tavo::transport
