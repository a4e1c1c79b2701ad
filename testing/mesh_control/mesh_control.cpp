/*
 * Plays the mesh control plane and its channel server on loopback, with a runtime of its own.
 * `handle` answers the register, heartbeat, unregister and resolve calls, and a registration
 * queues its new address for the next channel that completes its hello. Each channel has a reading
 * coroutine, which records frames and passes them on, and a writing one, which empties the
 * channel's outbox. Streams between two channels have a different id on each side, translated
 * through `routes`. Calls may come from other threads than the runtime's, so the tables are
 * guarded by `mu`.
 */
#include "testing/mesh_control/mesh_control.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <future>

#include "engine/mesh/channel.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/runtime.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace tavo::testing {

namespace mesh = corvel::mesh;
namespace mp = tavo::msgpack;
using asio::ip::tcp;

namespace {

// One channel after its hello. The reader and the writer share it, and they end each other:
// closing the outbox ends the writer, which closes the socket, which fails the reader's next read.
struct Conn {
  std::uint32_t ip = 0;
  std::shared_ptr<tcp::socket> socket;
  std::shared_ptr<tavo::async::Channel<mesh::Frame>> outbox = std::make_shared<tavo::async::Channel<mesh::Frame>>(4096);
  // Goes up by two, so the ids run 2, 4, 6 and stay even.
  std::uint64_t next_sid = 2;  // ids the server opens on this channel
};

// The callback gets the field's index in `spec`, so the order there and the index tests must
// change together: 0 and 1 are text, 2 and 3 are numbers. Any field that fails to read makes the
// whole request none, which `handle` answers with 400.
std::optional<mesh::RegisterRequest> decode_register(const Bytes& body) {
  static constexpr std::array<mp::FieldSpec, 4> spec{
      {{"node_serial"}, {"entry_ip"}, {"entry_port"}, {"entry_protocol"}}};
  mesh::RegisterRequest r;
  mp::Reader rd(body);
  auto s = mp::read_record(rd, mp::RecordSpec{"struct RegisterRequest with 4 elements", spec},
                           [&](std::size_t i, mp::Reader& in) -> mp::Status {
                             if (i < 2) {
                               auto t = in.read_text("a string");
                               if (!t) return t.error();
                               (i == 0 ? r.node_serial : r.entry_ip) = std::string(*t);
                               return mp::ok();
                             }
                             // The limit passed to the reader is what makes the narrowing casts
                             // below lossless.
                             auto v = in.read_uint("int", i == 2 ? 0xFFFF : 0xFF);
                             if (!v) return v.error();
                             if (i == 2) r.entry_port = static_cast<std::uint16_t>(*v);
                             else r.entry_protocol = static_cast<std::uint8_t>(*v);
                             return mp::ok();
                           });
  if (!s) return std::nullopt;
  return r;
}

std::optional<std::uint32_t> decode_resolve(const Bytes& body) {
  static constexpr std::array<mp::FieldSpec, 1> spec{{{"mesh_ip"}}};
  std::uint32_t ip = 0;
  mp::Reader rd(body);
  auto s = mp::read_record(rd, mp::RecordSpec{"struct ResolveRequest with 1 element", spec},
                           [&](std::size_t, mp::Reader& in) -> mp::Status {
                             auto v = in.read_uint("u32", 0xFFFFFFFFu);
                             if (!v) return v.error();
                             ip = static_cast<std::uint32_t>(*v);
                             return mp::ok();
                           });
  if (!s) return std::nullopt;
  return ip;
}

// "punch": {session_id, credential, reply_key, expire_at, servers: [{ip, port}]}
void write_punch(mp::Writer& w, const corvel::mesh::PunchInfo& p) {
  // Writes a key and its value into a map the caller has already opened, so the caller's map
  // header must count it as one entry. The count of 5 below must likewise match the pairs that
  // follow.
  w.str("punch");
  w.map_header(5);
  w.str("session_id");
  w.uint(p.session_id);
  w.str("credential");
  w.str(p.credential);
  w.str("reply_key");
  w.str(p.reply_key);
  w.str("expire_at");
  w.sint(p.expire_at);
  w.str("servers");
  w.array_header(static_cast<std::uint32_t>(p.servers.size()));
  for (const auto& s : p.servers) {
    w.map_header(2);
    w.str("ip");
    w.str(s.ip);
    w.str("port");
    w.uint(s.port);
  }
}

// A whole reply that holds only the code, used for scripted errors and for successes with nothing
// more to say.
Bytes code_body(int code) {
  mp::Writer w;
  w.map_header(1);
  w.str("code");
  w.sint(code);
  return w.take();
}

}  // namespace

struct MeshControl::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor ex) : executor(ex), acceptor(ex) {}
  MeshControlConfig config;
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  // Not owned. The coroutines read the switches through it, so the destructor of MeshControl stops
  // the runtime before the object goes.
  MeshControl* owner = nullptr;

  // Guards the tables below. It is not held across a co_await, and frames are queued to a channel
  // after it is released.
  mutable std::mutex mu;
  // Shared by registrations and by channels that arrive without one, so the two cannot be given
  // the same address.
  std::uint32_t next_address = 0;
  std::deque<std::uint32_t> awaiting_channel;  // registered addresses without a channel
  std::map<std::uint32_t, std::string> serial_of;
  std::vector<mesh::RegisterRequest> registrations;
  std::map<std::uint32_t, std::shared_ptr<Conn>> conns;
  // (ip, sid) on one channel <-> (ip, sid) on the other.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::pair<std::uint32_t, std::uint64_t>> routes;
  // Frames received after the hello, by the sender's address. They stay after the channel closes,
  // so a test can still look at them.
  std::map<std::uint32_t, std::vector<mesh::Frame>> seen;
  std::optional<mesh::PunchInfo> punch;
  std::map<std::uint32_t, std::pair<std::string, std::vector<ResolveEntryNode>>> placed;

  // Returns a copy, so a reply can be written without holding the lock.
  std::optional<mesh::PunchInfo> punch_info() const {
    std::lock_guard lk(mu);
    return punch;
  }

  void start() {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    // shared_from_this needs a shared_ptr that already owns this object, so this cannot move into
    // Impl's constructor.
    asio::co_spawn(executor, accept_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      std::error_code ec;
      tcp::socket s = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(self->executor, serve(self, std::make_shared<tcp::socket>(std::move(s))),
                     asio::detached);
    }
  }

  // Once the channel is up, this is the only coroutine that writes to the socket, so frames cannot
  // interleave. It ends when the outbox gives nothing more or a write fails.
  static asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    tavo::io::ByteStream* dummy = nullptr;
    (void)dummy;
    Bytes buf;
    for (;;) {
      auto f = co_await c->outbox->receive();
      if (!f) break;
      // The frames queued meanwhile go out with it in one write (up to 256 KiB).
      buf.clear();
      for (;;) {
        Bytes one;
        // A frame that cannot be encoded is left out and the others still go. If that leaves
        // nothing, the empty check below skips the write.
        if (!mesh::write_frame(*f, one)) buf.insert(buf.end(), one.begin(), one.end());
        // Tested after the append, so a batch can pass the limit by part of its last frame.
        if (buf.size() >= (256u << 10)) break;
        f = c->outbox->try_receive();
        if (!f) break;
      }
      if (buf.empty()) continue;
      std::error_code ec;
      co_await asio::async_write(*c->socket, asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    std::error_code ec;
    // Makes the pending read in `serve` fail, so the reading side ends as well.
    c->socket->close(ec);
  }

  // Does not wait, and ignores the result: a frame the outbox does not take is dropped, and the
  // sender is not told.
  void send(const std::shared_ptr<Conn>& c, mesh::Frame f) { c->outbox->try_send(std::move(f)); }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> sock) {
    // The stand-in reads its own socket through the engine's frame reader, from
    // a buffer of 64 KiB (not two reads of the socket per frame).
    class SocketStream final : public tavo::io::ByteStream {
     public:
      explicit SocketStream(std::shared_ptr<tcp::socket> s) : s_(std::move(s)) {}
      asio::any_io_executor get_executor() override { return s_->get_executor(); }
      // Reads the socket only when the buffer is used up, and otherwise hands out what is left.
      // With 100 bytes buffered, a 30-byte span gets 30 and the next call goes on from offset 30.
      // The end of the stream is reported as 0, other errors are thrown.
      asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> b) override {
        if (b.empty()) co_return 0;
        if (off_ == len_) {
          std::error_code ec;
          auto n = co_await s_->async_read_some(asio::buffer(in_.data(), in_.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
          if (ec == asio::error::eof) co_return 0;
          if (ec) throw std::system_error(ec);
          off_ = 0;
          len_ = n;
        }
        const auto n = std::min(b.size(), len_ - off_);
        std::memcpy(b.data(), in_.data() + off_, n);
        off_ += n;
        co_return n;
      }
      asio::awaitable<void> write_all(std::span<const std::uint8_t> b) override {
        co_await asio::async_write(*s_, asio::buffer(b.data(), b.size()), asio::use_awaitable);
      }
      asio::awaitable<void> shutdown_write() override { co_return; }
      void close() noexcept override {
        std::error_code ec;
        s_->close(ec);
      }

     private:
      std::shared_ptr<tcp::socket> s_;
      std::vector<std::uint8_t> in_ = std::vector<std::uint8_t>(64u << 10);
      std::size_t off_ = 0, len_ = 0;
    };
    SocketStream stream(sock);
    auto first = co_await mesh::read_frame(stream);
    auto* hello = std::get_if<mesh::Frame>(&first);
    // A connection that does not open with a Hello is dropped without an answer and is not
    // counted.
    if (!hello || !std::holds_alternative<mesh::frame::Hello>(*hello)) co_return;
    self->owner->hellos.fetch_add(1);
    if (const int d = self->owner->hello_delay_ms.load(); d > 0) {
      asio::steady_timer t(sock->get_executor(), std::chrono::milliseconds(d));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The one-byte read keeps the socket open and silent until the peer sends something, closes or
    // fails. Returning at once would close it, which the peer would see as a lost connection and
    // not as a missing answer.
    if (!self->owner->answer_hello.load()) {
      Bytes sink(1);
      std::error_code ec;
      co_await sock->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (const int code = self->owner->hello_error.load(); code != 0) {
      Bytes b;
      mesh::write_frame(mesh::frame::HelloErr{static_cast<std::uint16_t>(code), "refused"}, b);
      // Written straight to the socket, as no writer runs for this connection yet.
      co_await stream.write_all(b);
      co_return;
    }
    auto conn = std::make_shared<Conn>();
    conn->socket = sock;
    {
      std::lock_guard lk(self->mu);
      // Hellos are matched to registrations by order alone. After registrations that got 5 and 6,
      // the first channel is 5, the second 6, and a third without a registration takes 7. A test
      // with several nodes has to bring their channels up in the order they registered.
      if (!self->awaiting_channel.empty()) {
        conn->ip = self->awaiting_channel.front();
        self->awaiting_channel.pop_front();
      } else {
        conn->ip = self->next_address++;
      }
      if (auto old = self->conns.find(conn->ip); old != self->conns.end()) old->second->outbox->close();
      self->conns[conn->ip] = conn;
    }
    asio::co_spawn(sock->get_executor(), writer(conn), asio::detached);
    self->send(conn, mesh::frame::HelloOk{conn->ip, 1,
                                          self->owner->credit.load() ? std::optional<std::uint8_t>(2) : std::nullopt});
    for (;;) {
      auto r = co_await mesh::read_frame(stream);
      auto* f = std::get_if<mesh::Frame>(&r);
      if (!f) break;
      self->on_frame(conn, std::move(*f));
    }
    // Lets the writer finish, and the writer then closes the socket.
    conn->outbox->close();
    std::lock_guard lk(self->mu);
    // The comparison keeps a channel that has been replaced from removing its successor, which is
    // stored under the same address.
    if (auto it = self->conns.find(conn->ip); it != self->conns.end() && it->second == conn) self->conns.erase(it);
  }

  // Relays a stream frame to the other side of its route; false when there is none.
  template <class F>
  bool relay(const std::shared_ptr<Conn>& from, F f, bool erase) {
    std::shared_ptr<Conn> to;
    {
      std::lock_guard lk(mu);
      auto it = routes.find({from->ip, f.sid});
      if (it == routes.end()) return false;
      // A copy, because erasing `it` below would destroy the pair it refers to.
      const auto other = it->second;
      if (erase) {
        routes.erase(it);
        routes.erase(other);
      }
      auto c = conns.find(other.first);
      if (c == conns.end()) return false;
      to = c->second;
      // The receiver knows the stream by its own id, so the sender's must be replaced before the
      // frame goes out.
      f.sid = other.second;
    }
    send(to, mesh::Frame(std::move(f)));
    return true;
  }

  void on_frame(const std::shared_ptr<Conn>& from, mesh::Frame f) {
    {
      std::lock_guard lk(mu);
      // Recorded before the dispatch, so frames that are not passed on show up too. It has to be a
      // copy, as the dispatch below moves payloads out of `f`.
      seen[from->ip].push_back(f);
    }
    using namespace mesh::frame;
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Ping>) {
            if (owner->answer_ping.load()) send(from, Pong{});
          } else if constexpr (std::is_same_v<T, Signal>) {
            std::shared_ptr<Conn> to;
            {
              std::lock_guard lk(mu);
              if (auto c = conns.find(v.peer_ip); c != conns.end()) to = c->second;
            }
            // The address field changes its meaning on the way: the sender names the target, the
            // target gets the sender's address. A signal to an address without a channel is
            // dropped silently.
            if (to) send(to, Signal{from->ip, std::move(v.payload)});
          } else if constexpr (std::is_same_v<T, Open>) {
            std::shared_ptr<Conn> to;
            std::uint64_t sid = 0;
            {
              std::lock_guard lk(mu);
              if (auto c = conns.find(v.peer_ip); c != conns.end()) {
                to = c->second;
                // The stream gets an id from the target's own counter, and one route entry for
                // each direction. If channel 5 opens stream 1 to channel 6, the target sees stream
                // 2, and its frames for 2 come back to channel 5 as 1.
                sid = to->next_sid;
                to->next_sid += 2;
                routes[{from->ip, v.sid}] = {to->ip, sid};
                routes[{to->ip, sid}] = {from->ip, v.sid};
              }
            }
            if (!to) {
              // Carries the opener's own stream id, since no route was made.
              send(from, OpenErr{v.sid, 1});
              return;
            }
            send(to, Open{sid, from->ip, v.proto, v.src_port, v.dst_port, v.flow_control});
          } else if constexpr (std::is_same_v<T, OpenErr> || std::is_same_v<T, Close>) {
            // Both kinds end the stream, so both route entries go with them, and later frames for
            // it find no route and are dropped.
            relay(from, v, true);
          } else if constexpr (std::is_same_v<T, OpenOk> || std::is_same_v<T, Data> ||
                               std::is_same_v<T, WindowUpdate> || std::is_same_v<T, CreditRequest> ||
                               std::is_same_v<T, CreditGrant> || std::is_same_v<T, CreditConsumed>) {
            relay(from, v, false);
          }
        },
        f);
  }
};

MeshControl::MeshControl(MeshControlConfig config)
    : runtime_(std::make_unique<tavo::async::Runtime>("meshctl", 1)),
      impl_(std::make_shared<Impl>(runtime_->executor())) {
  // Everything the accept loop reads must be set before `start`, since a connection may be served
  // on the runtime as soon as that returns.
  impl_->config = std::move(config);
  impl_->owner = this;
  impl_->next_address = impl_->config.first_address;
  impl_->start();
}

// The sockets are closed on the executor that uses them, and the wait keeps `closed` alive until
// the posted task has set it. It blocks the calling thread, so the destructor belongs outside that
// executor. The runtime stops only after the closing is done.
MeshControl::~MeshControl() {
  std::promise<void> closed;
  asio::post(impl_->executor, [impl = impl_, &closed] {
    std::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lk(impl->mu);
    for (auto& [ip, c] : impl->conns) {
      c->outbox->close();
      c->socket->close(ec);
    }
    impl->conns.clear();
    closed.set_value();
  });
  closed.get_future().wait();
  runtime_->stop();
  impl_.reset();
  runtime_.reset();  // ends the suspended tasks, which release the rest
}

// Takes effect with the next register or heartbeat reply; none leaves the entry out again.
void MeshControl::set_punch(std::optional<corvel::mesh::PunchInfo> punch) {
  std::lock_guard lk(impl_->mu);
  impl_->punch = std::move(punch);
}

std::uint16_t MeshControl::server_port() const { return impl_->acceptor.local_endpoint().port(); }

// Returns an HTTP status and a msgpack body. Calls are counted before anything can refuse them,
// and for register and heartbeat a scripted status wins over a scripted code, which wins over the
// real answer.
std::pair<int, Bytes> MeshControl::handle(const std::string& path, const Bytes& body) {
  auto& im = *impl_;
  const auto& p = im.config.paths;
  if (path == p.register_path) {
    registers.fetch_add(1);
    if (register_status.load() != 200) return {register_status.load(), {}};
    if (register_code.load() != 0) return {200, code_body(register_code.load())};
    auto req = decode_register(body);
    if (!req) return {400, {}};
    std::uint32_t ip = 0;
    {
      std::lock_guard lk(im.mu);
      // The address is taken and queued under one lock, so concurrent registrations stay in the
      // same order in the queue as in their addresses.
      ip = im.next_address++;
      im.awaiting_channel.push_back(ip);
      im.serial_of[ip] = req->node_serial;
      im.registrations.push_back(*req);
    }
    const auto punch = im.punch_info();
    mp::Writer w;
    // The header must match the pairs written below: code, mesh_ip, mesh_cidr and
    // heartbeat_interval, and punch when there is one.
    w.map_header(punch ? 5 : 4);
    w.str("code");
    w.uint(0);
    w.str("mesh_ip");
    w.uint(ip);
    w.str("mesh_cidr");
    w.str(im.config.mesh_cidr);
    w.str("heartbeat_interval");
    w.uint(im.config.heartbeat_interval);
    if (punch) write_punch(w, *punch);
    return {200, w.take()};
  }
  if (path == p.heartbeat_path) {
    heartbeats.fetch_add(1);
    if (heartbeat_status.load() != 200) return {heartbeat_status.load(), {}};
    const auto punch = im.punch_info();
    if (heartbeat_code.load() != 0 || !punch) return {200, code_body(heartbeat_code.load())};
    mp::Writer w;
    w.map_header(2);
    w.str("code");
    w.uint(0);
    write_punch(w, *punch);
    return {200, w.take()};
  }
  if (path == p.unregister_path) {
    // Only counts: the address stays resolvable and its channel stays up.
    unregisters.fetch_add(1);
    return {200, code_body(0)};
  }
  if (path == p.resolve_path) {
    resolves.fetch_add(1);
    auto ip = decode_resolve(body);
    if (!ip) return {400, {}};
    std::optional<std::string> serial;
    std::vector<ResolveEntryNode> entries;
    {
      std::lock_guard lk(im.mu);
      if (auto it = im.serial_of.find(*ip); it != im.serial_of.end()) serial = it->second;
      // A placement replaces the registered serial and adds the entries, but only for an address
      // that has registered; before that the reply says not found.
      if (auto it = im.placed.find(*ip); serial && it != im.placed.end()) {
        serial = it->second.first;
        entries = it->second.second;
      }
    }
    mp::Writer w;
    // code, found and ttl are present in each reply, node_serial only when found, and entries only
    // when there are some. A registered address with entries thus gives 5.
    w.map_header((serial ? 4 : 3) + (entries.empty() ? 0 : 1));
    if (!entries.empty()) {
      w.str("entries");
      w.array_header(static_cast<std::uint32_t>(entries.size()));
      for (const auto& e : entries) {
        w.map_header(4);
        w.str("ip");
        w.str(e.ip);
        w.str("port");
        w.uint(e.port);
        w.str("protocol");
        w.uint(e.protocol);
        w.str("vless_domains");
        w.array_header(static_cast<std::uint32_t>(e.vless_domains.size()));
        for (const auto& d : e.vless_domains) w.str(d);
      }
    }
    w.str("code");
    w.uint(0);
    w.str("found");
    w.boolean(serial.has_value());
    w.str("ttl");
    w.uint(serial ? 30 : 5);
    if (serial) {
      w.str("node_serial");
      w.str(*serial);
    }
    return {200, w.take()};
  }
  return {404, {}};
}

// Calls `handle` directly on the thread that runs the coroutine, with no HTTP between. The result
// keeps a plain pointer, so it must not be used after this MeshControl is gone.
std::shared_ptr<corvel::mesh::ControlPlane> MeshControl::control_plane() {
  class Direct final : public corvel::mesh::ControlPlane {
   public:
    explicit Direct(MeshControl* m) : m_(m) {}
    asio::awaitable<corvel::mesh::ControlResult> post(std::string path, Bytes body) override {
      auto [status, reply] = m_->handle(path, body);
      co_return corvel::mesh::ControlResult(corvel::mesh::ControlReply{status, std::move(reply)});
    }

   private:
    MeshControl* m_;
  };
  return std::make_shared<Direct>(this);
}

// Returns before the sockets are closed, as the work is posted. Each reading coroutine then
// removes its own entry when its read fails. The old address is not queued again, so a node that
// reconnects without registering gets another one.
void MeshControl::drop_channels() {
  asio::post(impl_->executor, [impl = impl_] {
    std::lock_guard lk(impl->mu);
    std::error_code ec;
    for (auto& [ip, c] : impl->conns) c->socket->close(ec);
  });
}

void MeshControl::place_behind(std::uint32_t ip, std::string node_serial,
                               std::vector<ResolveEntryNode> entries) {
  std::lock_guard lk(impl_->mu);
  impl_->placed[ip] = {std::move(node_serial), std::move(entries)};
}

// True means that the address had a channel, not that the frame arrived.
bool MeshControl::send_to(std::uint32_t ip, corvel::mesh::Frame f) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->conns.find(ip);
    if (it == impl_->conns.end()) return false;
    c = it->second;
  }
  impl_->send(c, std::move(f));
  return true;
}

std::vector<corvel::mesh::Frame> MeshControl::frames_from(std::uint32_t ip) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->seen.find(ip);
  return it == impl_->seen.end() ? std::vector<corvel::mesh::Frame>{} : it->second;
}

// In ascending order, as the map keeps them. Only channels whose hello was accepted appear, until
// their reading coroutine ends.
std::vector<std::uint32_t> MeshControl::channel_addresses() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::uint32_t> out;
  for (const auto& [ip, c] : impl_->conns) out.push_back(ip);
  return out;
}

// In order of arrival. Requests refused by a scripted answer or that failed to decode are not
// among them.
std::vector<corvel::mesh::RegisterRequest> MeshControl::registrations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->registrations;
}

}  // namespace tavo::testing
