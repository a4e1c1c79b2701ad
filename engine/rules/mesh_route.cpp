/*
 * Turns a mesh peer's number into a route handle: the number is resolved to a node and its entries
 * by a MessagePack request, a channel to that node is reused or opened, and both are joined with
 * the peer's record. Answers, channels and records sit in maps with a std::mutex each, which is
 * released before any co_await. Asynchronous locks, one per peer number and one per node, are held
 * across the awaits instead, so parallel searches share one request or handshake. Replies are
 * decoded in two passes, the status code first and the full record after it.
 */
#include "engine/rules/mesh_route.hpp"

#include "engine/rules/compiled_rules.hpp"
#include "engine/rules/log.hpp"
#include "engine/rules/record_reader.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules {

namespace {
void mlog(LogLevel l, const std::string& s) {
  log(l, log_target::kMesh, s);
}

namespace mp = tavo::msgpack;

// Copies the text into its own string, so the record does not depend on the input buffer
// afterwards.
mp::Status read_text_into(mp::Reader& in, std::string& out) {
  auto v = in.read_text("a string");
  if (!v) return v.error();
  out = std::string(*v);
  return mp::ok();
}

mp::Status read_mesh_entry(mp::Reader& r, MeshEntry& m) {
  static constexpr std::array<mp::FieldSpec, 4> spec{
      {{"ip"}, {"port"}, {"protocol"}, {"vless_domains", false}}};
  return mp::read_record(r, mp::RecordSpec{"struct MeshEntry with 4 elements", spec},
                         [&](std::size_t f, mp::Reader& in) -> mp::Status {
                           // The case numbers are positions in `spec` above; reordering the fields
                           // there means renumbering the cases here.
                           switch (f) {
                             case 0:
                               return read_text_into(in, m.ip);
                             case 1: {
                               // The limit passed to the reader is the largest value of the target
                               // type, and the narrowing cast below relies on it.
                               auto v = in.read_uint("u16", 0xFFFF);
                               if (!v) return v.error();
                               m.port = static_cast<std::uint16_t>(*v);
                               return mp::ok();
                             }
                             case 2: {
                               auto v = in.read_uint("u8", 0xFF);
                               if (!v) return v.error();
                               m.protocol = static_cast<std::uint8_t>(*v);
                               return mp::ok();
                             }
                             default: {
                               auto n = in.enter_array("a sequence");
                               if (!n) return n.error();
                               for (std::uint32_t k = 0; k < *n; ++k) {
                                 std::string d;
                                 if (auto st = read_text_into(in, d); !st) return st;
                                 m.vless_domains.push_back(std::move(d));
                               }
                               // Pairs with enter_array, on success only: an error returns at once
                               // and the reader is given up where it stands.
                               in.leave();
                               return mp::ok();
                             }
                           }
                         });
}

mp::Status read_resolve_response(mp::Reader& r, ResolveResponse& out) {
  static constexpr std::array<mp::FieldSpec, 5> spec{
      {{"code", false}, {"found"}, {"node_serial", false}, {"entries", false}, {"ttl"}}};
  return mp::read_record(r, mp::RecordSpec{"struct ResolveResponse with 5 elements", spec},
                         [&](std::size_t f, mp::Reader& in) -> mp::Status {
                           switch (f) {
                             case 0: {
                               auto v = in.read_int("i32", INT32_MIN, INT32_MAX);
                               if (!v) return v.error();
                               out.code = static_cast<std::int32_t>(*v);
                               return mp::ok();
                             }
                             case 1: {
                               auto v = in.read_bool("a boolean");
                               if (!v) return v.error();
                               out.found = *v;
                               return mp::ok();
                             }
                             case 2:
                               // Nil and an empty string mean the same here: find_mesh_route takes
                               // an empty serial as the home channel.
                               if (in.try_nil()) {
                                 out.node_serial.clear();
                                 return mp::ok();
                               }
                               return read_text_into(in, out.node_serial);
                             case 3: {
                               // Cleared before the nil test, so nil gives an empty list. The loop
                               // appends entries as they are read and reserves nothing from the
                               // claimed count.
                               out.entries.clear();
                               if (in.try_nil()) return mp::ok();
                               auto n = in.enter_array("a sequence");
                               if (!n) return n.error();
                               for (std::uint32_t k = 0; k < *n; ++k) {
                                 MeshEntry e;
                                 if (auto st = read_mesh_entry(in, e); !st) return st;
                                 out.entries.push_back(std::move(e));
                               }
                               in.leave();
                               return mp::ok();
                             }
                             default: {
                               auto v = in.read_uint("u32", 0xFFFFFFFFu);
                               if (!v) return v.error();
                               out.ttl = static_cast<std::uint32_t>(*v);
                               return mp::ok();
                             }
                           }
                         });
}
}  // namespace

// Sends the same number that keys resolve_cache_, as a map with one key.
Bytes encode_resolve_request(std::uint32_t mesh_ip) {
  tavo::msgpack::Writer w;
  w.map_header(1);
  w.str("mesh_ip");
  w.uint(mesh_ip);
  return w.take();
}

// Returns the error text, or nothing on success. `code` is written only on success, so the
// caller's value survives a failed reading.
std::optional<std::string> read_code_only(ByteView body, std::int32_t& code) {
  static constexpr std::array<mp::FieldSpec, 1> spec{{{"code", false}}};
  mp::Reader r(body);
  std::int32_t c = 0;
  auto read_code = [&](mp::Reader& in) -> mp::Status {
    auto v = in.read_int("i32", INT32_MIN, INT32_MAX);
    if (!v) return v.error();
    c = static_cast<std::int32_t>(*v);
    return mp::ok();
  };
  mp::Status st = mp::ok();
  if (r.peek() == mp::Kind::array) {
    // The array form of a reply: `code` is its first element; the others belong to the
    // record the second reading takes (they are skipped here, as a map's other keys are).
    auto n = r.enter_array("struct CodeOnly");
    if (!n) return n.error().message;
    // An empty array leaves the code at 0, which counts as success. For [5, x, y] this reads 5 and
    // the loop skips two elements; it stops at the first failed skip, whose error is returned
    // below.
    if (*n > 0) st = read_code(r);
    for (std::uint32_t k = 1; st && k < *n; ++k) st = r.skip();
    if (st) r.leave();
  } else {
    st = mp::read_record(r, mp::RecordSpec{"struct CodeOnly", spec},
                         [&](std::size_t, mp::Reader& in) { return read_code(in); });
  }
  if (!st) return st.error().message;
  code = c;
  return std::nullopt;
}

// A reply with only code 7 gives "business error code 7" and no complaint about absent fields,
// because the full reading starts only after a zero code. The value is moved out at the very end,
// so a failure never exposes a half-filled record.
Decoded<ResolveResponse> decode_resolve_response(ByteView bytes) {
  Decoded<ResolveResponse> out;
  // A non-zero code is the service's answer whatever else the body holds.
  std::int32_t code = 0;
  if (auto err = read_code_only(bytes, code)) {
    out.error = "decode body: " + *err;
    return out;
  }
  if (code != 0) {
    out.error = "business error code " + std::to_string(code);
    return out;
  }
  ResolveResponse value;
  mp::Reader r(bytes);
  try {
    if (auto st = read_resolve_response(r, value); !st) {
      out.error = "decode body: " + st.error().message;
      return out;
    }
  } catch (const std::bad_alloc&) {
    out.error = "decode body: out of memory";
    return out;
  }
  out.value = std::move(value);
  return out;
}

// The clock is kept as a plain pointer, so a given one must outlive this object; null selects the
// system clock. It only stamps the last use of channels, while answer deadlines go by now_unix()
// of the services.
MeshRouteSearch::MeshRouteSearch(std::shared_ptr<MeshServices> services, std::string resolve_path,
                                 const tavo::async::Clock* clock)
    : services_(std::move(services)),
      resolve_path_(std::move(resolve_path)),
      clock_(clock ? clock : &tavo::async::system_clock()) {}

// The same key in the same map yields the same mutex. The caller awaits it after locks_mu_ is
// released, and its shared pointer keeps the mutex alive meanwhile.
std::shared_ptr<tavo::async::AsyncMutex> MeshRouteSearch::lock_for(LockMap& map, const std::string& key) {
  std::lock_guard lock(locks_mu_);
  auto& slot = map[key];
  if (!slot) slot = std::make_shared<tavo::async::AsyncMutex>();
  return slot;
}

// An empty result means nothing usable is cached; a result whose `answer` is empty means the peer
// is known to be absent. The deadline itself is already too late: stored at 100 with a ttl of 30,
// an answer serves at 129 but not at 130, and a ttl of 0 gives no hit at 100.
std::optional<MeshRouteSearch::ResolveEntry> MeshRouteSearch::cached_answer(std::uint32_t peer) {
  std::lock_guard lock(resolve_mu_);
  auto it = resolve_cache_.find(peer);
  if (it == resolve_cache_.end() || services_->now_unix() >= it->second.deadline) return std::nullopt;
  return it->second;
}

// Returns nothing both for an unknown peer and for a failure. Only the former is cached, so after
// a failure the next call asks again.
asio::awaitable<std::optional<ResolveResponse>> MeshRouteSearch::resolve(std::uint32_t peer) {
  if (auto hit = cached_answer(peer)) co_return hit->answer;
  auto lock = lock_for(address_locks_, std::to_string(peer));
  auto guard = co_await lock->lock();
  if (!guard) co_return std::nullopt;
  // Second look under the lock: a search that waited here finds the answer its predecessor stored
  // and sends no request.
  if (auto hit = cached_answer(peer)) co_return hit->answer;

  const auto fail = [&](const std::string& why) {
    mlog(LogLevel::Warn, "mesh resolve " + std::to_string(peer) + " failed: " + why);
  };
  // Three checks follow in order: transport error, HTTP status outside 200 to 299, undecodable
  // body. Each logs a warning and leaves the cache untouched.
  auto reply = co_await services_->post_msgpack(resolve_path_, encode_resolve_request(peer));
  if (reply.error) {
    fail(*reply.error);
    co_return std::nullopt;
  }
  if (reply.status < 200 || reply.status > 299) {
    fail("http status " + std::to_string(reply.status));
    co_return std::nullopt;
  }
  auto decoded = decode_resolve_response(as_bytes(reply.body));
  if (!decoded) {
    fail(decoded.error);
    co_return std::nullopt;
  }
  auto& r = *decoded.value;
  // A negative time counts as 0. The decoder reads the ttl as 32 bits, so the cap of 2^40 does not
  // shorten it.
  const std::int64_t now = std::max<std::int64_t>(0, services_->now_unix());
  const auto ttl = static_cast<std::int64_t>(std::min<std::uint64_t>(r.ttl, 1ull << 40));
  // A peer that was not found is stored as an empty answer, which spares repeated requests for it
  // until the ttl ends.
  ResolveEntry entry{now + ttl, r.found ? std::optional(r) : std::nullopt};
  {
    std::lock_guard lock2(resolve_mu_);
    resolve_cache_[peer] = entry;
  }
  co_return entry.answer;
}

// A closed channel is dropped on sight and reported as absent, so the caller opens a new one. A
// hit renews last_use, which protects the channel from eviction in open_channel.
std::shared_ptr<MeshChannel> MeshRouteSearch::cached_channel(const std::string& node) {
  std::lock_guard lock(channels_mu_);
  auto it = channels_.find(node);
  if (it == channels_.end()) return nullptr;
  if (!it->second.channel || it->second.channel->is_closed()) {
    channels_.erase(it);
    return nullptr;
  }
  it->second.last_use = clock_->now();
  return it->second.channel;
}

// Tries the entries in the order of the answer and keeps the first stream that opens. The caller
// holds the node's lock, so one search at a time opens a channel to a given node.
asio::awaitable<std::shared_ptr<MeshChannel>> MeshRouteSearch::open_channel(const std::string& node,
                                                                            const ResolveResponse& answer) {
  if (!services_->has_client_factory()) co_return nullptr;
  std::shared_ptr<MeshStream> stream;
  for (const auto& e : answer.entries) {
    auto ip = IpAddr::parse(e.ip);
    if (!ip) continue;
    // An entry with an unparsable address or a protocol outside 1 to 3 is passed over, so it does
    // not spoil the usable ones after it.
    if (e.protocol < 1 || e.protocol > 3) {
      mlog(LogLevel::Debug, "mesh: unknown entry protocol " + std::to_string(e.protocol) + ", skipped");
      continue;
    }
    co_await services_->pass_client_build_lock();
    const SocketAddr addr = ip->v6 ? SocketAddr::v6addr(ip->b, e.port)
                                   : SocketAddr::v4({ip->b[0], ip->b[1], ip->b[2], ip->b[3]}, e.port);
    auto opened =
        co_await services_->open_entry_stream(addr, e.vless_domains, static_cast<std::uint8_t>(e.protocol));
    if (opened.build_failed) {
      mlog(LogLevel::Debug, "mesh: cannot build client for entry " + addr.to_string());
      continue;
    }
    if (!opened.stream) {
      mlog(LogLevel::Debug, "mesh: entry " + addr.to_string() + " unreachable: " + opened.error);
      continue;
    }
    stream = std::move(opened.stream);
    break;
  }
  // The logged number is the length of the whole list, including entries skipped without a
  // connection attempt.
  if (!stream) {
    mlog(LogLevel::Warn, "mesh peer channel to " + node + " failed: all " +
                             std::to_string(answer.entries.size()) + " entries unreachable");
    co_return nullptr;
  }
  if (!services_->has_channel_endpoint()) co_return nullptr;
  auto hs = co_await services_->channel_handshake(std::move(stream));
  if (!hs.channel) {
    mlog(LogLevel::Warn, "mesh peer channel hello to " + node + " failed: " + hs.error);
    co_return nullptr;
  }
  mlog(LogLevel::Info, "mesh peer channel established: node=" + node);
  // The channel is handed to drive_channel before it enters the cache, so other searches cannot
  // pick it up earlier. If it closes in between, cached_channel notices on the next lookup.
  services_->drive_channel(hs.channel, node);
  std::shared_ptr<MeshChannel> evicted;
  {
    std::lock_guard lock(channels_mu_);
    // Replacing the channel of a known node does not grow the map, so only a new node evicts. The
    // scan picks the smallest last_use: of 5, 9 and 7 the first goes. kMaxPeerChannels must be
    // above zero, as begin() of an empty map cannot be read.
    if (channels_.size() >= kMaxPeerChannels && !channels_.count(node)) {
      auto oldest = channels_.begin();
      for (auto it = channels_.begin(); it != channels_.end(); ++it)
        if (it->second.last_use < oldest->second.last_use) oldest = it;
      evicted = std::move(oldest->second.channel);
      channels_.erase(oldest);
    }
    channels_[node] = PeerChannel{hs.channel, clock_->now()};
  }
  // Closed only after channels_mu_ is released: if closing led to forget_channel on this thread,
  // it would lock the same non-recursive mutex twice.
  if (evicted) evicted->close();
  co_return hs.channel;
}

// Returns null when any stage yields nothing: the answer, the home channel or the node's channel.
// Peers behind one node share its channel, whereas each peer number has its own record.
asio::awaitable<std::shared_ptr<MeshRoute>> MeshRouteSearch::find_mesh_route(std::uint32_t peer) {
  auto answer = co_await resolve(peer);
  if (!answer) co_return nullptr;

  std::shared_ptr<MeshChannel> channel;
  // Refers into `answer`, which lives in the coroutine frame and therefore stays valid across the
  // awaits below.
  const std::string& node = answer->node_serial;
  if (node.empty() || node == services_->own_entry_serial()) {
    channel = services_->home_channel();
    if (!channel) co_return nullptr;
  } else {
    channel = cached_channel(node);
    if (!channel) {
      auto lock = lock_for(node_locks_, node);
      auto guard = co_await lock->lock();
      if (!guard) co_return nullptr;
      // Looked up again under the node's lock, since the search that held it before may have just
      // opened this channel.
      channel = cached_channel(node);
      if (!channel) channel = co_await open_channel(node, *answer);
      if (!channel) co_return nullptr;
    }
  }

  std::shared_ptr<PeerRecord> record;
  {
    std::lock_guard lock(records_mu_);
    // Later searches for the peer get the same record until forget_peers clears the map; handles
    // already given out keep theirs through the shared pointer.
    auto& slot = records_[peer];
    if (!slot) slot = std::make_shared<PeerRecord>();
    record = slot;
  }
  std::uint8_t expected = 0;
  // Moves the state from 0 to 3 and leaves any other value alone, so a repeated search does not
  // undo progress already recorded. It runs before start_punch receives the record.
  record->state.compare_exchange_strong(expected, 3);
  if (services_->has_channel_endpoint()) services_->start_punch(peer, channel, record);
  auto handle = std::make_shared<MeshRouteHandle>();
  handle->channel = channel;
  handle->record = record;
  handle->services = services_;
  handle->direct = services_->take_direct_connection(peer);
  handle->peer = peer;
  co_return handle;
}

// Drops a cached "not found" as well, so the next search asks the service again. Channels and the
// peer's record stay.
void MeshRouteSearch::forget_peer(std::uint32_t peer) {
  std::lock_guard lock(resolve_mu_);
  resolve_cache_.erase(peer);
}

// The pointer is compared as well as the node, so a late notice about an old channel does not
// remove the one that replaced it.
void MeshRouteSearch::forget_channel(const std::string& node, const MeshChannel* channel) {
  std::lock_guard lock(channels_mu_);
  if (auto it = channels_.find(node); it != channels_.end() && it->second.channel.get() == channel)
    channels_.erase(it);
}

// The two mutexes are taken one after the other, never together, so no lock order arises between
// them. Open channels stay cached.
void MeshRouteSearch::forget_peers() {
  {
    std::lock_guard lock(resolve_mu_);
    resolve_cache_.clear();
  }
  std::lock_guard lock(records_mu_);
  records_.clear();
}

// Includes channels that have closed but have not been looked up or forgotten since.
std::size_t MeshRouteSearch::cached_channels() {
  std::lock_guard lock(channels_mu_);
  return channels_.size();
}

}  // namespace corvel::rules
