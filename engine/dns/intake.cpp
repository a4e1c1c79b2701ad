/*
 * Lets concurrent queries for the same first question share one pipeline call. resolve_shared
 * looks the key up in a process-wide table: the first caller leads and runs handle_dns_query,
 * while later callers wait on the leader's cell and send its answer under their own message id. A
 * leader that ends without publishing marks its cell Abandoned, and its followers go through the
 * table again. dns_query_task serves single messages and dns_stream_exchange serves
 * length-prefixed streams; both go through resolve_shared.
 */
#include "engine/dns/intake.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <unordered_map>

#include "lib/async/select.hpp"
#include "lib/dns/text.hpp"

namespace corvel::dns {

namespace {

// An awaited operation returns its error code as a value, so a cancelled timer or a closed channel
// does not throw.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// The error a follower reports when the leader it waited for failed.
constexpr std::string_view kFollowerError = "in-flight dns query leader failed";

using Wake = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// The shared state of one in-flight resolution with its version and waiters.
struct InflightCell {
  enum class State { Pending, Abandoned, Failed, Done };
  std::mutex mu;
  State state = State::Pending;
  Bytes answer;
  uint64_t version = 0;
  std::vector<std::shared_ptr<Wake>> waiters;

  void publish(State s, Bytes b = {}) {
    std::vector<std::shared_ptr<Wake>> w;
    {
      std::lock_guard lk(mu);
      state = s;
      answer = std::move(b);
      ++version;
      w.swap(waiters);
    }
    // The list was swapped out under the lock, so the wakes are sent after it is released and a
    // woken waiter can take mu at once.
    for (auto& x : w) x->try_send(std::error_code{}, 0);
  }
  // State and version come from one locked look, which gives wait_change its starting point. The
  // answer is copied only when Done; a null copy asks for the state alone.
  std::pair<State, uint64_t> read(Bytes* copy) {
    std::lock_guard lk(mu);
    if (copy && state == State::Done) *copy = answer;
    return {state, version};
  }
  // Waits until the version moves past `seen`.
  asio::awaitable<void> wait_change(uint64_t seen) {
    auto ex = co_await asio::this_coro::executor;
    // Room for one message lets publish leave its wake in the channel before async_receive has
    // started, so a wake sent just after the unlock is not lost.
    auto ch = std::make_shared<Wake>(ex, 1);
    {
      std::lock_guard lk(mu);
      // Checking and registering under one lock leaves no gap: publish either ran before, and the
      // version differs, or runs later and finds this channel in waiters.
      if (version != seen) co_return;
      waiters.push_back(ch);
    }
    co_await ch->async_receive(use_nothrow);
  }
};

// mu guards the map and is taken before a cell's own mu, here and in the sweep; keep that order.
// It is not held across a co_await.
struct InflightTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<InflightCell>> map;
};

InflightTable& inflight_table() {
  static InflightTable* t = new InflightTable;  // lives as long as the process
  return *t;
}

// Publishes Abandoned when the leader's work ends without a result.
struct LeaderGuard {
  std::shared_ptr<InflightCell> cell;
  bool finished = false;
  // This also runs when handle_dns_query throws or the leader's coroutine is destroyed while
  // suspended. Without it the followers would stay on a Pending cell.
  ~LeaderGuard() {
    if (!finished && cell) cell->publish(InflightCell::State::Abandoned);
  }
};

Result<Bytes> servfail_for(const Bytes& query, const std::string& key, const std::string& error) {
  log(LogLevel::Warn, target::kPipeline, "resolve " + key + " failed, reply SERVFAIL: " + error);
  auto m = dns::parse(query);
  if (!m) return DnsError{ErrorKind::InvalidData, std::string(dns::to_text(m.error()))};
  return servfail_reply(*m);
}

// Copies well-formed UTF-8 and writes the replacement character for each byte that starts no valid
// sequence. After a bad byte it moves on by one, so C0 80 gives two replacements: C0 can only
// begin an overlong form, and 80 is no lead byte.
std::string lossy_utf8(const Bytes& b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (b[i + k] & 0xC0) == 0x80;
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok && len == 3) {
      uint32_t cp = ((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
      // Overlong forms and surrogates are refused: ED A0 80 decodes to 0xD800 and fails here.
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      uint32_t cp =
          ((c & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

// Removes finished cells and returns how many. Pending cells stay so that new callers can still
// join them, and Abandoned ones are replaced by the next caller with that key. A follower holding
// an erased cell keeps it alive through its shared_ptr.
size_t sweep_inflight_table() {
  auto& t = inflight_table();
  std::lock_guard lk(t.mu);
  size_t n = 0;
  for (auto it = t.map.begin(); it != t.map.end();) {
    auto st = it->second->read(nullptr).first;
    if (st == InflightCell::State::Done || st == InflightCell::State::Failed) {
      it = t.map.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t inflight_table_size() {
  auto& t = inflight_table();
  std::lock_guard lk(t.mu);
  return t.map.size();
}

asio::awaitable<Result<Bytes>> resolve_shared(DnsContext ctx, Bytes query) {
  if (log_enabled(LogLevel::Info))
    log(LogLevel::Info, target::kPipeline,
        "resolve dns: " + byte_list_text(query.data(), query.size()) + ", text: " + lossy_utf8(query));
  // A plain query answered at once needs no sharing: there is nothing to wait for.
  if (auto quick = quick_zero_rtt_answer(query, ctx); quick && quick->ok()) co_return std::move(*quick);
  auto parsed = dns::parse(query);
  if (!parsed) co_return DnsError{ErrorKind::InvalidData, std::string(dns::to_text(parsed.error()))};
  if (parsed->questions.empty())
    co_return co_await handle_dns_query(std::move(*parsed), std::make_shared<const Bytes>(query),
                                        std::move(ctx), true);

  const std::string key = query_key(parsed->questions.front());
  const uint16_t my_id = parsed->header.id;
  auto& table = inflight_table();
  // Becomes true once this caller has seen a leader give up. From then on it accepts a finished
  // cell left by another retrying caller instead of starting the work again.
  bool retry = false;
  for (;;) {
    std::shared_ptr<InflightCell> cell;
    bool leader = false;
    {
      std::lock_guard lk(table.mu);
      auto it = table.map.find(key);
      if (it == table.map.end()) {
        cell = std::make_shared<InflightCell>();
        table.map.emplace(key, cell);
        leader = true;
      } else {
        Bytes copy;
        auto [state, ver] = it->second->read(&copy);
        switch (state) {
          case InflightCell::State::Pending:
            cell = it->second;
            break;
          case InflightCell::State::Abandoned:
            cell = it->second = std::make_shared<InflightCell>();
            leader = true;
            break;
          case InflightCell::State::Failed:
            if (retry) co_return servfail_for(query, key, std::string(kFollowerError));
            cell = it->second = std::make_shared<InflightCell>();
            leader = true;
            break;
          case InflightCell::State::Done:
            if (retry) {
              if (copy.size() >= 2) {
                copy[0] = static_cast<uint8_t>(my_id >> 8);
                copy[1] = static_cast<uint8_t>(my_id);
              }
              co_return copy;
            }
            // A first-time caller does not take a finished answer; it leads a new cell, so the
            // table is no second answer cache for it.
            cell = it->second = std::make_shared<InflightCell>();
            leader = true;
            break;
        }
      }
    }

    if (leader) {
      LeaderGuard guard{cell};
      auto result = co_await handle_dns_query(*parsed, std::make_shared<const Bytes>(query),
                                              clone_dns_context(ctx), true);
      if (result)
        cell->publish(InflightCell::State::Done, *result);
      else
        cell->publish(InflightCell::State::Failed);
      guard.finished = true;
      // A retrying leader leaves its cell in the table, so other followers of the abandoned cell
      // can still find the result. sweep_inflight_table removes it later.
      if (!retry) {
        std::lock_guard lk(table.mu);
        table.map.erase(key);
      }
      if (!result) co_return servfail_for(query, key, result.error().display());
      co_return std::move(*result);
    }

    // Follower.
    Bytes copy;
    auto [state, ver] = cell->read(&copy);
    if (state == InflightCell::State::Pending) {
      // No lock is held during the wait. The wake carries no result, so the cell is read again
      // afterwards.
      co_await cell->wait_change(ver);
      std::tie(state, ver) = cell->read(&copy);
      if (state == InflightCell::State::Pending)
        co_return DnsError{ErrorKind::Other, "in-flight state changed without a result"};
    }
    switch (state) {
      case InflightCell::State::Abandoned:
        retry = true;
        continue;
      case InflightCell::State::Failed:
        co_return servfail_for(query, key, std::string(kFollowerError));
      case InflightCell::State::Done:
        if (copy.size() >= 2) {
          // The bytes carry the leader's id; this caller's id replaces it in network order, so
          // 0x1234 is written as 12 34.
          copy[0] = static_cast<uint8_t>(my_id >> 8);
          copy[1] = static_cast<uint8_t>(my_id);
        }
        co_return copy;
      case InflightCell::State::Pending:
        break;
    }
  }
}

asio::awaitable<void> dns_query_task(DnsContext ctx, Bytes query, ReplySink sink) {
  auto r = co_await resolve_shared(std::move(ctx), std::move(query));
  if (!r) {
    log(LogLevel::Error, target::kHandler, "resolve dns error: " + r.error().display());
    co_return;
  }
  if (sink) co_await sink(std::move(*r));
}

namespace {
// Reads exactly buf.size() bytes; false on an error, an early end or the deadline.
asio::awaitable<std::optional<size_t>> read_or_nothing(tavo::io::ByteStream& s, std::span<uint8_t> buf) {
  try {
    // A throwing read becomes an empty optional, which read_exact treats like an end of the
    // stream.
    co_return co_await s.read_some(buf);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

asio::awaitable<bool> write_or_false(tavo::io::ByteStream& s, std::span<const uint8_t> data) {
  try {
    co_await s.write_all(data);
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

asio::awaitable<bool> read_exact(tavo::io::ByteStream& s, std::span<uint8_t> buf,
                                 std::chrono::milliseconds idle) {
  using namespace tavo::async::awaitable_operators;
  size_t got = 0;
  auto ex = co_await asio::this_coro::executor;
  while (got < buf.size()) {
    // The timer is new for each read, so the limit covers the silence between pieces and not the
    // whole message. An empty buffer succeeds without a read.
    asio::steady_timer timer(ex, idle);
    auto r = co_await (read_or_nothing(s, buf.subspan(got)) || timer.async_wait(use_nothrow));
    if (r.index() != 0) co_return false;
    auto n = std::get<0>(r);
    if (!n || *n == 0) co_return false;
    got += *n;
  }
  co_return true;
}
}  // namespace

asio::awaitable<void> dns_stream_exchange(tavo::io::ByteStream& s, DnsContext ctx) {
  auto idle = ctx.env->stream_idle_timeout;
  std::array<uint8_t, 2> len{};
  if (!co_await read_exact(s, len, idle)) co_return;
  size_t n = (size_t(len[0]) << 8) | len[1];
  // The length comes from the client, big-endian (01 2C is 300), so the budget is asked before
  // that much memory is allocated. A refusal is counted and the exchange ends without an answer.
  auto reservation = ctx.env->budget->reserve(n);
  if (!reservation) {
    ctx.env->budget->count_refusal();
    co_return;
  }
  Bytes buf(n);
  reservation.reset();  // it covers the allocation only
  if (!co_await read_exact(s, buf, idle)) co_return;
  auto r = co_await resolve_shared(std::move(ctx), std::move(buf));
  if (!r) co_return;
  if (r->size() > 0xFFFF) {
    log(LogLevel::Warn, target::kHandler,
        "dns answer of " + std::to_string(r->size()) + " bytes does not fit a TCP message, dropped");
    co_return;
  }
  std::array<uint8_t, 2> out_len = {static_cast<uint8_t>(r->size() >> 8), static_cast<uint8_t>(r->size())};
  if (!co_await write_or_false(s, out_len)) co_return;
  co_await write_or_false(s, *r);
}

asio::awaitable<void> dns_stream_task(AcceptHeld accept, DnsContext ctx) {
  auto stream = co_await accept();
  if (!stream) co_return;
  co_await dns_stream_exchange(*stream, std::move(ctx));
  // An orderly end after the answer (or after giving up on the query).
  try {
    // The exchange is over by now, so a failed shutdown changes nothing and is ignored.
    co_await stream->shutdown_write();
  } catch (const std::exception&) {
  }
}

}  // namespace corvel::dns
