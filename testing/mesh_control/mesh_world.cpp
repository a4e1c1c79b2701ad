#include "testing/mesh_control/mesh_world.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "engine/lifecycle/params.hpp"
#include "engine/lifecycle/payload.hpp"
#include "engine/proxy/settings.hpp"
#include "lib/quic/quic.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "lib/trust/test_seam.hpp"
#include "testing/quic_peer/lane_server.hpp"
#include "testing/reality_node/node.hpp"
#include "testing/yamux_peer/echo_peer.hpp"

namespace tavo::testing {

namespace {
// Completions yield a tuple with the error code first instead of throwing, so a closed socket ends
// a coroutine through a plain check.
constexpr auto kNothrow = asio::experimental::as_tuple(asio::use_awaitable);
}

// Each coroutine holds a shared_ptr to this state, so destroying the BlobServer alone neither ends
// the accept loop nor frees the acceptor; stop() does that.
struct BlobServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, Bytes b) : acc(ex, {asio::ip::make_address("127.0.0.1"), 0}), blob(std::move(b)) {}
  asio::ip::tcp::acceptor acc;
  Bytes blob;

  asio::awaitable<void> accept() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kNothrow);
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    auto self = shared_from_this();
    std::string head;
    // Reads up to the blank line that ends the request headers. The request itself is never looked
    // at, so any path gets the same blob.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", kNothrow);
    if (ec) co_return;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(blob.size()) + "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(reply), kNothrow);
    // Write results are ignored: if the client has gone, the connection is dropped when the
    // coroutine ends.
    co_await asio::async_write(s, asio::buffer(blob), kNothrow);
    std::error_code e;
    s.shutdown(asio::socket_base::shutdown_send, e);
  }
};

BlobServer::BlobServer(asio::any_io_executor ex, Bytes blob)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(blob))) {
  asio::co_spawn(impl_->acc.get_executor(), impl_->accept(), asio::detached);
}
BlobServer::~BlobServer() = default;
std::uint16_t BlobServer::port() const { return impl_->acc.local_endpoint().port(); }
void BlobServer::stop() {
  // The close is posted, so stop() returns before it has happened; the captured impl keeps the
  // acceptor alive until then. The pending accept then fails and the loop ends.
  asio::post(impl_->acc.get_executor(), [impl = impl_] {
    std::error_code ec;
    impl->acc.close(ec);
  });
}

struct UdpEchoServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::any_io_executor ex) : socket(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  asio::ip::udp::socket socket;

  asio::awaitable<void> serve() {
    auto self = shared_from_this();
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut. One buffer is
    // enough because the next receive waits for the send to finish.
    Bytes buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kNothrow);
      // Only a cancelled receive or a closed socket ends the loop; any other receive error is
      // skipped so that the echo carries on.
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec) continue;
      co_await socket.async_send_to(asio::buffer(buf.data(), n), from, kNothrow);
    }
  }
};

UdpEchoServer::UdpEchoServer(asio::any_io_executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {
  asio::co_spawn(impl_->socket.get_executor(), impl_->serve(), asio::detached);
}
UdpEchoServer::~UdpEchoServer() = default;
std::uint16_t UdpEchoServer::port() const { return impl_->socket.local_endpoint().port(); }
void UdpEchoServer::stop() {
  asio::post(impl_->socket.get_executor(), [impl = impl_] {
    std::error_code ec;
    impl->socket.close(ec);
  });
}

// Returns the texts of one kind without their prefix, oldest first: for kind "mesh", the note
// "mesh: up" gives "up", while "mesh2: up" does not match. The lock is needed because the notify
// callback set in start() appends to notes.
std::vector<std::string> MeshEngine::notifications(std::string_view kind) const {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  const std::string prefix = std::string(kind) + ": ";
  for (const auto& n : notes)
    if (n.rfind(prefix, 0) == 0) out.push_back(n.substr(prefix.size()));
  return out;
}

CorvelMeshStatus MeshEngine::status() const {
  // Zeroed first because the call's result is not checked: fields it leaves alone read as 0.
  CorvelMeshStatus s{};
  corvel_mesh_status(handle, &s);
  return s;
}

std::vector<std::string> MeshEngine::command(const char* text) {
  std::vector<std::string> lines;
  corvel_command(handle, text, &lines,
                 [](void* ctx, const char* line) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); });
  return lines;
}

MeshWorld::MeshWorld(std::size_t blob_size) {
  // A fixed seed gives the same blob in every run, so a download can be compared with blob_ and
  // failures repeat.
  std::mt19937 rng(11);
  blob_.resize(blob_size);
  for (auto& b : blob_) b = static_cast<std::uint8_t>(rng());
  web_ = std::make_unique<BlobServer>(pool_.get_executor(), blob_);
  echo_ = std::make_unique<UdpEchoServer>(pool_.get_executor());
  H2NodeConfig nc;
  nc.token = ServiceStandin::authorization_for();
  nc.mesh_server = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), mesh_.server_port());
  node_ = std::make_unique<H2Node>(pool_.get_executor(), nc);
  tavo::trust::testing::add_test_root(node_->root_der());
  standin_ = std::make_unique<ServiceStandin>(*corvel::lifecycle::engine_params());
  auto etags = ServiceStandin::sample_etags();
  // Each change of the catalogue goes out under another first tag: "n2" here, "n2v1" and "n2v2"
  // from add_entry, "n3" from drop_nodes.
  etags[0] = "n2";
  standin_->set_catalog(ServiceStandin::sample_catalog({"us1@127.0.0.1:" + std::to_string(node_->port())}), etags);
  const auto paths = corvel::lifecycle::engine_params()->mesh;
  // The paths are copied, so later changes to the engine parameters do not affect this handler. It
  // captures this, so standin_ has to go before mesh_ does.
  standin_->set_extra_handler([this, paths](const std::string& path,
                                            const Bytes& body) -> std::optional<std::pair<int, Bytes>> {
    if (path != paths.register_path && path != paths.heartbeat_path && path != paths.unregister_path &&
        path != paths.resolve_path)
      return std::nullopt;
    return mesh_.handle(path, body);
  });
}

struct MeshWorld::OtherEntries {
  explicit OtherEntries(asio::any_io_executor ex) : yamux_acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  // Needs the pool still running: the wait below would never return if no thread were left to run
  // the posted close.
  ~OtherEntries() {
    // Closed on the pool that waits in its accept; its listener then ends.
    std::promise<void> closed;
    asio::post(yamux_acceptor.get_executor(), [this, &closed] {
      std::error_code ec;
      yamux_acceptor.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    // The listener coroutine refers to yamux_acceptor, a member of this object, so it gets time to
    // finish before the members go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reality.reset();
    yamux_reality.reset();
    lanes.reset();
    if (lane_thread.joinable()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the lanes' close reaches the engines
      lane_io.stop();
      lane_thread.join();
    }
    // Puts back the parameters that the QUIC branch of add_entry replaced, so its pin does not
    // outlive this world.
    if (params_saved) corvel::lifecycle::set_engine_params(saved_params);
  }
  std::vector<VlessNode> vless;
  std::unique_ptr<RealityNode> reality, yamux_reality;
  asio::ip::tcp::acceptor yamux_acceptor;
  VlessServiceConfig yamux_service;
  asio::io_context lane_io;
  std::thread lane_thread;
  std::unique_ptr<LaneServer> lanes;
  corvel::lifecycle::EngineParams saved_params;
  bool params_saved = false;
};

// Starts the entry of this kind once and returns its port; a repeated call returns the same port
// and publishes nothing. Returns 0 if the QUIC identity cannot be made.
std::uint16_t MeshWorld::add_entry(EntryKind kind) {
  if (!others_) others_ = std::make_unique<OtherEntries>(pool_.get_executor());
  auto& o = *others_;
  const auto mesh_host = corvel::proxy::ProxySettings{}.mesh_host;
  const std::uint64_t short_id = 0x5152535455565758ULL;
  if (kind == EntryKind::Quic) {
    if (o.lanes) return o.lanes->endpoint().port();
    quic::Identity identity;
    if (quic::make_self_signed(corvel::proxy::ProxySettings{}.lane_server_name, identity) != quic::IdentityError::None)
      return 0;
    LaneServerConfig c;
    c.token = ServiceStandin::authorization_for();
    c.identity = identity;
    c.mesh_port = mesh_.server_port();
    o.lanes = std::make_unique<LaneServer>(o.lane_io, c);
    // The server is built before the thread starts because run() returns as soon as its io_context
    // has no work.
    o.lane_thread = std::thread([&o] { o.lane_io.run(); });
    o.saved_params = *corvel::lifecycle::engine_params();
    o.params_saved = true;
    auto params = o.saved_params;
    // The certificate is self-signed, so its fingerprint is added to the engine's pins. Unlike the
    // other kinds, this entry is not put in the catalogue.
    params.proxy.node_pins.push_back(identity.fingerprint);
    corvel::lifecycle::set_engine_params(params);
    return o.lanes->endpoint().port();
  }
  // A reference to the slot, so the assignment further down stores the new node in the right
  // member.
  auto& node = kind == EntryKind::Yamux ? o.yamux_reality : o.reality;
  if (node) return node->port();
  RealityNodeConfig c;
  reality::crypto::random_bytes(c.private_key);
  c.accept_short_id(short_id);
  c.max_time_diff_s = 60;
  c.domain_targets[mesh_host] = mesh_.server_port();
  if (kind == EntryKind::Yamux) {
    o.yamux_service.domains[mesh_host] = mesh_.server_port();
    // A yamux entry has two ways in: mesh_host goes straight to the mesh server, while yamux_host
    // goes to the local yamux listener, which maps mesh_host to that same server.
    c.domain_targets[corvel::proxy::ProxySettings{}.yamux_host] = o.yamux_acceptor.local_endpoint().port();
    asio::co_spawn(pool_, yamux_vless_listener(o.yamux_acceptor, o.yamux_service), asio::detached);
  }
  node = std::make_unique<RealityNode>(c);
  // The public key comes from the node because its private key is random for each entry; the short
  // id must equal the one the node accepts.
  o.vless.push_back(VlessNode{"127.0.0.1:" + std::to_string(node->port()),
                              reality::encode_public_key(node->public_key()),
                              {"www.imitated.test"},
                              short_id,
                              kind == EntryKind::Yamux});
  auto etags = ServiceStandin::sample_etags();
  etags[0] = "n2v" + std::to_string(o.vless.size());
  // The engine keeps only the VLESS instances of nodes its routes name: the
  // catalogue names the entry after the HTTP/2 node.
  std::vector<std::string> nodes = {"us1@127.0.0.1:" + std::to_string(node_->port())};
  // The whole list is published again, so earlier entries stay. With two entries it holds us1 and
  // two vless names, under the tag "n2v2".
  for (const auto& v : o.vless) nodes.push_back("vless@" + v.address);
  standin_->set_catalog(ServiceStandin::sample_catalog(nodes, o.vless), etags);
  return node->port();
}

// Counts what has passed through one kind of entry, 0 if it was never added. Yamux is counted by
// its streams, not by the connections its node served.
int MeshWorld::entry_streams(EntryKind kind) const {
  if (!others_) return 0;
  switch (kind) {
    case EntryKind::Vless:
      return others_->reality ? others_->reality->served() : 0;
    case EntryKind::Yamux:
      return others_->yamux_service.counters->streams.load();
    case EntryKind::Quic:
      return others_->lanes ? others_->lanes->served() : 0;
  }
  return 0;
}

// A second HTTP/2 node to the same mesh server, created on first use. It is not put in the
// catalogue, so an engine must learn of it elsewhere, for example from a resolve answer set with
// place_behind.
H2Node& MeshWorld::entry_node() {
  if (!entry_node_) {
    H2NodeConfig nc;
    nc.token = ServiceStandin::authorization_for();
    nc.mesh_server = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), mesh_.server_port());
    entry_node_ = std::make_unique<H2Node>(pool_.get_executor(), nc);
    tavo::trust::testing::add_test_root(entry_node_->root_der());
  }
  return *entry_node_;
}

MeshWorld::~MeshWorld() {
  // Goes first because its handler calls into mesh_. The other entries follow while the pool still
  // runs, as their destructor waits on it.
  standin_.reset();
  others_.reset();
  node_->stop();
  if (entry_node_) entry_node_->stop();
  web_->stop();
  echo_->stop();
  // The stops above may only post their closes, so the pool gets time to run them before it is
  // halted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pool_.stop();
  pool_.join();
  tavo::trust::testing::clear_test_roots();
}

std::uint16_t MeshWorld::service_port() const { return standin_->port(); }

// Publishes a catalogue without nodes but stops no server. Adding a new VLESS or yamux entry
// afterwards lists us1 and all entries again.
void MeshWorld::drop_nodes() {
  auto etags = ServiceStandin::sample_etags();
  etags[0] = "n3";
  standin_->set_catalog(ServiceStandin::sample_catalog({}), etags);
}

// Returns an empty string on success, otherwise the reason. Call stop() after a failure too, since
// the folder or the handle may already exist. The engine keeps &e as callback context, so e must
// not move until then.
std::string MeshWorld::start(MeshEngine& e) {
  e.dir = "/tmp/corvel_mesh_engine_XXXXXX";
  if (!mkdtemp(e.dir.data())) return "no temporary folder";
  corvel::lifecycle::NoDnsEndpoint ep;
  ep.ip = *corvel::lifecycle::IpAddr::parse("127.0.0.1");
  ep.port = standin_->port();
  ep.domain = "localhost";
  const auto route = corvel::lifecycle::encode_api_route({ep});
  const auto headers = corvel::lifecycle::encode_header_map({{"authorization", ServiceStandin::authorization_for()}});
  // Holds bare pointers into route, headers and e.dir, so these must outlive the corvel_new call.
  CorvelConfig cfg{route.data(), route.size(), e.dir.c_str(), headers.data(), headers.size()};
  CorvelCallbacks cb{&e,
                     [](void* ctx, const char* text) {
                       auto* self = static_cast<MeshEngine*>(ctx);
                       if (self->verbose) std::fprintf(stderr, "notify %s\n", text);
                       std::lock_guard lk(self->mu);
                       self->notes.emplace_back(text);
                     },
                     [](void* ctx, BytesIter packets) {
                       auto* self = static_cast<MeshEngine*>(ctx);
                       if (self->packets.receive) self->packets.receive(self->packets.ctx, packets);
                     }};
  if (corvel_new(&cfg, &cb, &e.handle) != 0) return "corvel_new failed";
  const auto selection = ServiceStandin::sample_selection();
  if (corvel_update_rules(e.handle, selection.data(), selection.size()) != 0)
    return std::string("update_rules: ") + corvel_last_error(e.handle);
  return {};
}

bool MeshWorld::join(MeshEngine& e, std::chrono::seconds limit) {
  if (corvel_mesh_start(e.handle) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (e.status().state == 2) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a state reached during the final sleep still counts.
  return e.status().state == 2;
}

void MeshWorld::stop(MeshEngine& e) {
  // The engine goes before its folder is removed. Clearing the handle makes a second stop()
  // harmless.
  if (e.handle) corvel_destroy(e.handle);
  e.handle = nullptr;
  // An untouched XXXXXX means mkdtemp failed and there is no folder to remove.
  if (!e.dir.empty() && e.dir.find("XXXXXX") == std::string::npos) {
    std::error_code ec;
    std::filesystem::remove_all(e.dir, ec);
  }
}

// True when curl exits with 0. Without --fail an HTTP error status also counts as success, so
// callers should check the content of out; curl's messages land in out plus ".err".
bool curl_via_socks(std::uint16_t socks, const std::string& host, std::uint16_t port, const std::string& out,
                    int max_seconds) {
  const std::string cmd = "curl -sS --max-time " + std::to_string(max_seconds) + " --socks5 127.0.0.1:" +
                          std::to_string(socks) + " -o '" + out + "' http://" + host + ":" + std::to_string(port) +
                          "/ >/dev/null 2>'" + out + ".err'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace tavo::testing
