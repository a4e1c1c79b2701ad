/*
 * Accepts QUIC connections and turns each client stream into a relay, a UDP lane, a DNS exchange
 * or an echo, as its MessagePack header asks. The accept loop spawns a task per connection, which
 * spawns one per stream and another that routes incoming datagrams to lane sockets. These tasks
 * share State through shared pointers, so they can outlive the LaneServer. The closed flag and the
 * lane tables have no lock and must be touched on the io_context only, while the two counters are
 * atomic because they may be read from elsewhere.
 */
#include "lib/async/select.hpp"
#include "testing/quic_peer/lane_server.hpp"

#include <msgpack.hpp>

#include <atomic>


namespace tavo::testing {

quic::Bytes encode_stream_header(const StreamHeaderFields& h) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  // The map size is written before its entries and must match them. Token, addr and lane_id are
  // written as nil when absent, which makes four entries with command; host is left out altogether
  // and is the fifth.
  pk.pack_map(h.host ? 5 : 4);
  pk.pack(std::string("command"));
  pk.pack(h.command);
  pk.pack(std::string("token"));
  if (h.token) pk.pack(*h.token); else pk.pack_nil();
  pk.pack(std::string("addr"));
  if (!h.addr) {
    pk.pack_nil();
  } else {
    pk.pack_map(1);
    auto a = h.addr->address();
    pk.pack(std::string(a.is_v4() ? "V4" : "V6"));
    pk.pack_array(2);
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      pk.pack_array(4);
      for (auto x : b) pk.pack(static_cast<unsigned>(x));
    } else {
      auto b = a.to_v6().to_bytes();
      pk.pack_array(16);
      for (auto x : b) pk.pack(static_cast<unsigned>(x));
    }
    pk.pack(static_cast<unsigned>(h.addr->port()));
  }
  pk.pack(std::string("lane_id"));
  if (h.lane_id) pk.pack(static_cast<unsigned>(*h.lane_id)); else pk.pack_nil();
  if (h.host) {
    pk.pack(std::string("host"));
    pk.pack(*h.host);
  }
  return quic::Bytes(buf.data(), buf.data() + buf.size());
}

// Returns nullopt for malformed input as well as for a missing command. Failed unpacking and
// failed as<> conversions throw, and the catch turns both into the same result; a lane_id of 300,
// for instance, does not fit uint8_t. Unknown keys are skipped, nil counts as absent, and a
// repeated key keeps its last non-nil value.
std::optional<StreamHeaderFields> decode_stream_header(std::span<const std::uint8_t> bytes) {
  try {
    auto oh = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const msgpack::object& o = oh.get();
    if (o.type != msgpack::type::MAP) return std::nullopt;
    StreamHeaderFields h;
    bool have_command = false;
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      const auto& kv = o.via.map.ptr[i];
      if (kv.key.type != msgpack::type::STR) return std::nullopt;
      std::string key = kv.key.as<std::string>();
      const auto& v = kv.val;
      if (key == "command") {
        h.command = v.as<std::string>();
        have_command = true;
      } else if (key == "token" && !v.is_nil()) {
        h.token = v.as<std::string>();
      } else if (key == "lane_id" && !v.is_nil()) {
        h.lane_id = v.as<std::uint8_t>();
      } else if (key == "host" && !v.is_nil()) {
        h.host = v.as<std::string>();
      } else if (key == "addr" && !v.is_nil()) {
        if (v.type != msgpack::type::MAP || v.via.map.size != 1) return std::nullopt;
        std::string fam = v.via.map.ptr[0].key.as<std::string>();
        const auto& arr = v.via.map.ptr[0].val;
        if (arr.type != msgpack::type::ARRAY || arr.via.array.size != 2) return std::nullopt;
        auto octets = arr.via.array.ptr[0].as<std::vector<unsigned>>();
        auto port = arr.via.array.ptr[1].as<std::uint16_t>();
        asio::ip::address addr;
        // The family name and octet count have to agree, so "V4" with 16 octets is rejected.
        if (fam == "V4" && octets.size() == 4) {
          asio::ip::address_v4::bytes_type b;
          for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(octets[k]);
          addr = asio::ip::address_v4(b);
        } else if (fam == "V6" && octets.size() == 16) {
          asio::ip::address_v6::bytes_type b;
          for (int k = 0; k < 16; ++k) b[k] = static_cast<unsigned char>(octets[k]);
          addr = asio::ip::address_v6(b);
        } else {
          return std::nullopt;
        }
        h.addr = asio::ip::udp::endpoint(addr, port);
      }
    }
    if (!have_command) return std::nullopt;
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Fills the whole of out, since a single read may deliver less. False means the stream ended
// first; an empty out succeeds without reading.
asio::awaitable<bool> read_exact(io::ByteStream& s, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    std::size_t n = co_await s.read_some(out);
    if (n == 0) co_return false;
    out = out.subspan(n);
  }
  co_return true;
}

// Relays one direction until from ends, then passes that end on by shutting only the write side of
// to, so the opposite direction can still finish. An exception closes both streams, which keeps a
// paired copy from waiting on a peer that is no longer served.
asio::awaitable<void> copy(io::ByteStream& from, io::ByteStream& to) {
  std::vector<std::uint8_t> buf(16384);
  try {
    for (;;) {
      std::size_t n = co_await from.read_some(buf);
      if (n == 0) break;
      co_await to.write_all(std::span(buf).first(n));
    }
    co_await to.shutdown_write();
  } catch (const std::exception&) {
    from.close();
    to.close();
  }
}

bool is_loopback(const asio::ip::address& a) { return a.is_loopback(); }

// "203.0.113.80:80" or "[2001:db8::1]:80", as the hosts map names addresses.
std::string address_key(const asio::ip::udp::endpoint& e) {
  const auto a = e.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port. The text
  // must equal a key in cfg.hosts exactly for the lookup to succeed.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace

// The UDP sockets of one connection by lane id. The connection's datagram task looks them up and
// its "udp" streams add them.
struct Lanes {
  std::map<std::uint8_t, std::shared_ptr<asio::ip::udp::socket>> table;
};

struct LaneServer::State {
  asio::io_context& io;
  LaneServerConfig cfg;
  std::shared_ptr<quic::UdpDatagramSocket> sock;
  std::shared_ptr<quic::Endpoint> ep;
  std::atomic<int> refused{0};
  std::atomic<int> served{0};
  bool closed = false;  // touched on the io_context only
  // Keyed by raw pointer: serve_connection holds the connection until it has erased the entry, so
  // an address cannot be reused while its key is still here.
  std::map<quic::Connection*, std::shared_ptr<Lanes>> lanes;

  State(asio::io_context& i, LaneServerConfig c) : io(i), cfg(std::move(c)) {}

  // Runs its body once, however often it is called. Closing the lane sockets makes their pending
  // receives fail, which ends the tasks that wait on them.
  void close_all() {
    if (closed) return;
    closed = true;
    ep->close();
    sock->close();
    for (auto& [c, l] : lanes)
      for (auto& [id, s] : l->table) s->close();
  }
};

namespace {

using State = LaneServer::State;

asio::awaitable<void> serve_stream(std::shared_ptr<State> st, std::shared_ptr<quic::Connection> c,
                                   std::unique_ptr<quic::Stream> s);

asio::awaitable<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<quic::Connection> c) {
  auto lanes = std::make_shared<Lanes>();
  st->lanes[c.get()] = lanes;
  // datagrams from the client: first byte names the UDP lane
  asio::co_spawn(st->io, [](std::shared_ptr<quic::Connection> c, std::shared_ptr<Lanes> lanes) -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await c->receive_datagram();
      if (!d) co_return;
      if (d->empty()) continue;
      // For the datagram {7, 'x', 'y'} this finds lane 7 and sends "xy" to its target. Datagrams
      // for a lane that is not open are dropped.
      auto it = lanes->table.find((*d)[0]);
      if (it == lanes->table.end()) continue;
      std::error_code ec;
      // The error is discarded so that one failed send does not end routing for the connection's
      // other lanes.
      it->second->send(asio::buffer(d->data() + 1, d->size() - 1), 0, ec);
    }
  }(c, lanes), asio::detached);
  for (;;) {
    auto s = co_await c->accept_bidi();
    if (!s) break;
    asio::co_spawn(st->io, serve_stream(st, c, std::move(s)), asio::detached);
  }
  // The receive task of each lane holds its own reference to the socket, so dropping the table
  // would not stop it; the explicit close does.
  for (auto& [id, sock] : lanes->table) sock->close();
  st->lanes.erase(c.get());
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
  auto ep = st->ep;
  for (;;) {
    auto c = co_await ep->accept();
    // The second test covers a connection that was accepted while close_all ran, which must not be
    // served any more.
    if (!c || st->closed) co_return;
    asio::co_spawn(st->io, serve_connection(st, c), asio::detached);
  }
}

}  // namespace

LaneServer::LaneServer(asio::io_context& io, LaneServerConfig config)
    : st_(std::make_shared<State>(io, std::move(config))) {
  auto& cfg = st_->cfg;
  st_->sock = std::make_shared<quic::UdpDatagramSocket>(
      asio::ip::udp::socket(io, asio::ip::udp::endpoint(cfg.bind_address, 0)));
  // Port 0 lets the system choose, so the real port is known only after binding. Keeping a copy
  // lets endpoint() answer without touching the socket.
  local_ = st_->sock->local_endpoint();
  st_->ep = quic::Endpoint::create(io.get_executor(), st_->sock);
  quic::ServerConfig sc;
  if (!cfg.alpn.empty()) sc.alpn = {cfg.alpn};
  sc.identity = cfg.identity;
  sc.transport = cfg.transport;
  // The server configuration is in place before datagrams start to arrive, so no handshake can
  // begin without the identity and ALPN.
  st_->ep->set_server_config(sc);
  st_->sock->start_receiving(st_->ep);
  asio::co_spawn(io, accept_loop(st_), asio::detached);
}

LaneServer::~LaneServer() {
  // With the io_context stopped, or on its own thread, nothing runs beside us.
  if (st_->io.stopped() || st_->io.get_executor().running_in_this_thread()) {
    st_->close_all();
    return;
  }
  // Otherwise it may be running on another thread: close there. The tasks keep
  // the state alive until they have ended; when the io_context never runs
  // again, its destruction drops the posted close and the tasks with it.
  asio::post(st_->io, [st = st_] { st->close_all(); });
}

int LaneServer::refused() const { return st_->refused.load(); }
int LaneServer::served() const { return st_->served.load(); }

namespace {
asio::awaitable<void> serve_stream(std::shared_ptr<State> st, std::shared_ptr<quic::Connection> c,
                                   std::unique_ptr<quic::Stream> s) {
  const auto& cfg = st->cfg;
  auto& io = st->io;
  try {
    std::uint8_t lenb[2];
    if (!co_await read_exact(*s, lenb)) co_return;
    // The header length is big-endian: 0x01 0x2C gives 300 bytes. Reading exactly that many leaves
    // payload sent along with the header for the command's own reads.
    std::vector<std::uint8_t> hdr((lenb[0] << 8) | lenb[1]);
    if (!co_await read_exact(*s, hdr)) co_return;
    auto h = decode_stream_header(hdr);
    // An undecodable header, a missing token and a wrong token are all refused alike, before the
    // command is looked at.
    if (!h || !h->token || *h->token != cfg.token) {
      ++st->refused;
      s->close();
      co_return;
    }
    if (h->command == "tcp") {
      asio::ip::tcp::socket t(io);
      std::optional<asio::ip::tcp::endpoint> target;
      // A host takes precedence over addr: if its name is not mapped the command is refused, even
      // when a usable addr is present. Without a host, loopback addresses are used directly and
      // others only through the map, so connections stay on this machine.
      if (h->host) {
        auto it = cfg.hosts.find(*h->host);
        if (it != cfg.hosts.end()) target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), it->second);
      } else if (h->addr && is_loopback(h->addr->address())) {
        target = asio::ip::tcp::endpoint(h->addr->address(), h->addr->port());
      } else if (h->addr) {
        auto it = cfg.hosts.find(address_key(*h->addr));
        if (it != cfg.hosts.end()) target = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), it->second);
      }
      if (!target) {
        ++st->refused;
        s->close();
        co_return;
      }
      // A failed connect throws to the catch at the end, which ends this stream without changing
      // either counter.
      co_await t.async_connect(*target, asio::use_awaitable);
      ++st->served;
      io::TcpStream tcp(std::move(t));
      using namespace tavo::async::awaitable_operators;
      // Both directions run at once, because a client may finish sending long before the reply is
      // complete.
      co_await (copy(*s, tcp) && copy(tcp, *s));
    } else if (h->command == "udp") {
      std::optional<asio::ip::udp::endpoint> target;
      if (h->addr && is_loopback(h->addr->address())) {
        target = *h->addr;
      } else if (h->addr) {
        if (auto it = cfg.hosts.find(address_key(*h->addr)); it != cfg.hosts.end())
          target = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), it->second);
      }
      if (!h->lane_id || !target) {
        ++st->refused;
        s->close();
        co_return;
      }
      // close_all closes just the lanes it finds in the table, so a socket opened after it would
      // be missed. There is no co_await between this test and the insertion below, which leaves no
      // suspension point where closing could slip in.
      if (st->closed) co_return;
      auto lanes = st->lanes[c.get()];
      // Binding to the target's own address with port 0 picks the matching family and a free port.
      auto u = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(target->address(), 0));
      // Connecting allows the plain send in the datagram task and makes the socket accept
      // datagrams from the target alone.
      u->connect(*target);
      ++st->served;
      // The lane is registered before "OK" is written, so a client that waits for the answer can
      // send datagrams at once without losing them to the unknown-lane check.
      lanes->table[*h->lane_id] = u;
      std::uint8_t ok[2] = {'O', 'K'};
      co_await s->write_all(ok);
      std::uint8_t id = *h->lane_id;
      // Parameters, not captures: the lambda is gone once the coroutine is spawned.
      asio::co_spawn(io, [](std::shared_ptr<quic::Connection> c, std::shared_ptr<asio::ip::udp::socket> u,
                            std::uint8_t id) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(2048);
        for (;;) {
          std::error_code ec;
          // Byte 0 is kept free for the lane id, which leaves 2047 bytes for the payload. A 2-byte
          // reply on lane 7 goes out as 3 bytes, the first of them 7.
          std::size_t n = co_await u->async_receive(asio::buffer(buf.data() + 1, buf.size() - 1),
                                                    asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          buf[0] = id;
          c->send_datagram(std::span(buf).first(n + 1));
        }
      }(c, u, id), asio::detached);
      std::uint8_t rest[1];
      co_await s->read_some(rest);  // the lane lives as long as its stream
    } else if (h->command == "dns") {
      for (;;) {
        std::uint8_t l[2];
        if (!co_await read_exact(*s, l)) break;
        std::vector<std::uint8_t> q((l[0] << 8) | l[1]);
        if (!co_await read_exact(*s, q)) break;
        // Without a resolver the answer is a zero length and no body, so the client still gets one
        // reply per query, in order.
        quic::Bytes reply = cfg.resolver ? cfg.resolver(q) : quic::Bytes{};
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(reply.size() >> 8),
                                      static_cast<std::uint8_t>(reply.size())};
        out.insert(out.end(), reply.begin(), reply.end());
        co_await s->write_all(out);
      }
      co_await s->shutdown_write();
    } else if (h->command == "mesh" && cfg.mesh_port) {
      asio::ip::tcp::socket t(io);
      co_await t.async_connect({asio::ip::make_address("127.0.0.1"), *cfg.mesh_port}, asio::use_awaitable);
      ++st->served;
      io::TcpStream tcp(std::move(t));
      using namespace tavo::async::awaitable_operators;
      co_await (copy(*s, tcp) && copy(tcp, *s));
    } else if (h->command == "mesh") {
      // Reading and writing the same stream echoes it, and the client's end of input becomes the
      // end of the echo. The served counter is left alone, as nothing was connected.
      co_await copy(*s, *s);
    } else {
      ++st->refused;
      s->close();
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

}  // namespace tavo::testing
