#include "testing/mesh_control/nat_world.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <asio/io_context.hpp>

#include "testing/child/child.hpp"
#include <asio/ip/tcp.hpp>

#include "lib/encoding/base64.hpp"

namespace tavo::testing {

namespace {

std::string ipv4_text(std::uint32_t ip) { return asio::ip::address_v4(ip).to_string(); }

// A file that cannot be opened reads as empty, so missing curl output differs from any non-empty
// blob.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// TCP from (ip, port) in `ns` to `to` (ip:port).
std::unique_ptr<Spawned> forward(const std::string& ns, const std::string& ip, std::uint16_t port,
                                 const std::string& to) {
  return std::make_unique<Spawned>(
      ns, std::vector<std::string>{"socat",
                                   "TCP-LISTEN:" + std::to_string(port) + ",bind=" + ip + ",fork,reuseaddr,nodelay",
                                   "TCP:" + to + ",nodelay"});
}

// Whether something in `ns` accepts TCP on ip:port within 10 s (a forwarder just started may not yet).
bool listening(const std::string& ns, const std::string& ip, std::uint16_t port) {
  bool ok = false;
  TwoNats::in(ns, [&] {
    asio::io_context io;
    // 200 tries with 50 ms pauses make the 10 s. Success shows that the forwarder accepts, not
    // that its target answers.
    for (int i = 0; i < 200 && !ok; ++i) {
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(ip), port), ec);
      ok = !ec;
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  return ok;
}

bool set_address(MeshEngine& e, const char* ip) {
  CorvelAddress addr{};
  addr.has_ipv4 = 1;
  const auto bytes = asio::ip::make_address_v4(ip).to_bytes();
  std::copy(bytes.begin(), bytes.end(), addr.ipv4);
  return corvel_set_address(e.handle, &addr) == 0;
}

}  // namespace

Spawned::Spawned(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "netns", "exec", ns});
  SpawnOptions opt;
  // With `fork`, socat runs a child per connection; the group lets the destructor reach those
  // children too.
  opt.own_process_group = true;
  pid_ = spawn_program(args, opt);
}

Spawned::~Spawned() { end_child(pid_, SIGTERM, std::chrono::seconds(10), true); }

std::string NatMeshWorld::up(bool block_udp_between) {
  std::string why;
  if (!net_.up(why)) return why;
  for (const char* tool : {"socat", "curl"})
    if (!sh(std::string("command -v ") + tool)) return std::string("needs ") + tool;
  if (block_udp_between && !net_.block_udp_between()) return "cannot block UDP between the NATs";
  TwoNats::in(net_.pub, [&] {
    world_ = std::make_unique<MeshWorld>();
    PunchServerConfig cfg;
    cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("203.0.113.1"), 0);
    punch_ = std::make_unique<PunchServer>(cfg);
    corvel::mesh::PunchInfo info;
    info.session_id = 7;
    info.credential = tavo::encoding::base64_encode(std::span<const std::uint8_t>(cfg.credential));
    info.reply_key = tavo::encoding::base64_encode(std::span<const std::uint8_t>(cfg.reply_key));
    info.servers = {corvel::mesh::PunchServer{"203.0.113.1", punch_->endpoint().port()}};
    world_->mesh().set_punch(info);
  });
  // The service and the node, from both private hosts.
  for (const auto port : {world_->service_port(), world_->node().port()}) {
    const auto local = "127.0.0.1:" + std::to_string(port);
    forwarders_.push_back(forward(net_.pub, "198.51.100.1", port, local));
    forwarders_.push_back(forward(net_.pub, "203.0.113.1", port, local));
    forwarders_.push_back(forward(net_.priv1, "127.0.0.1", port, "198.51.100.1:" + std::to_string(port)));
    forwarders_.push_back(forward(net_.priv2, "127.0.0.1", port, "203.0.113.1:" + std::to_string(port)));
    if (!listening(net_.pub, "198.51.100.1", port) || !listening(net_.pub, "203.0.113.1", port) ||
        !listening(net_.priv1, "127.0.0.1", port) || !listening(net_.priv2, "127.0.0.1", port))
      return "the socat forwarders did not start";
  }
  // The socket belongs to the namespace it was opened in, so pool_ threads can serve it from
  // outside.
  TwoNats::in(net_.priv2, [&] { web_ = std::make_unique<BlobServer>(pool_.get_executor(), world_->blob()); });
  return {};
}

NatMeshWorld::~NatMeshWorld() {
  stop_engines();
  if (web_) web_->stop();
  for (auto& w : more_web_) w->stop();
  forwarders_.clear();
  punch_.reset();
  world_.reset();
  pool_.stop();
  pool_.join();
}

void NatMeshWorld::stop_engines() {
  // world_ is null when up() returned early, and the destructor still comes through here.
  if (!world_) return;
  in_a([&] { world_->stop(a); });
  in_b([&] { world_->stop(b); });
}

std::string NatMeshWorld::join_both() {
  std::string error;
  in_a([&] {
    // The first failure sets `error` and skips the remaining steps; the physical address is set
    // between start and join.
    error = world_->start(a);
    if (error.empty() && !set_address(a, "10.1.0.2")) error = "A: set_address failed";
    if (error.empty() && !world_->join(a)) error = "A did not join: state " + std::to_string(a.status().state);
  });
  if (!error.empty()) return error;
  in_b([&] {
    error = world_->start(b);
    if (error.empty() && !set_address(b, "10.2.0.2")) error = "B: set_address failed";
    if (error.empty() && !world_->join(b)) error = "B did not join: state " + std::to_string(b.status().state);
  });
  if (!error.empty()) return error;
  in_a([&] {
    // Loopback ports are separate per namespace, so the free port has to be looked up inside A's.
    socks_ = free_tcp_port();
    if (corvel_fproxy_start(a.handle, &socks_) != 0) error = std::string("fproxy: ") + corvel_last_error(a.handle);
  });
  return error;
}

bool NatMeshWorld::fetch(const std::string& name) { return fetch_from(web_->port(), world_->blob(), name); }

// The blob is moved into the server, so a caller keeps its own copy to pass to fetch_from().
std::uint16_t NatMeshWorld::serve_on_b(Bytes blob) {
  in_b([&] { more_web_.push_back(std::make_unique<BlobServer>(pool_.get_executor(), std::move(blob))); });
  return more_web_.back()->port();
}

bool NatMeshWorld::fetch_from(std::uint16_t port, const Bytes& blob, const std::string& name, int max_seconds) {
  bool ok = false;
  const std::string out = a.dir + "/" + name;
  // curl runs in A's namespace because the SOCKS5 proxy listens on A's loopback; `name` becomes a
  // file in A's directory.
  in_a([&] { ok = curl_via_socks(socks_, ipv4_text(b.status().ip), port, out, max_seconds); });
  const bool intact = ok && read_file(out) == blob;
  if (!intact) {
    // Read before the files are removed below. A later success leaves fetch_error_ unchanged, so
    // it is meaningful just after a false result.
    const auto said = read_file(out + ".err");
    fetch_error_ = (ok ? std::string("curl fetched other bytes than sent\n")
                       : "curl failed: " + std::string(said.begin(), said.end())) +
                   mesh_report();
  }
  std::filesystem::remove(out);
  std::filesystem::remove(out + ".err");
  return intact;
}

std::string NatMeshWorld::mesh_report() {
  std::string text;
  for (auto* e : {&a, &b}) {
    text += e == &a ? "engine A:\n" : "engine B:\n";
    // An engine that was never started has no handle to query and gets its heading alone.
    if (!e->handle) continue;
    for (const auto& line : e->command("mesh")) text += "  " + line + "\n";
    for (const auto& line : e->notifications("log")) text += "  log: " + line;
  }
  return text;
}

bool NatMeshWorld::direct(MeshEngine& e, std::uint32_t peer) {
  const auto lines = e.command("mesh");
  return std::find(lines.begin(), lines.end(), "p2p " + ipv4_text(peer) + ": direct") != lines.end();
}

// The count is cumulative, so compare it before and after a transfer: 3 both times means A opened
// nothing new over the relay. A needs its mesh address first, as frames are looked up by it.
std::size_t NatMeshWorld::relayed_opens_from_a() {
  std::size_t n = 0;
  for (const auto& f : world_->mesh().frames_from(a.status().ip))
    if (std::holds_alternative<corvel::mesh::frame::Open>(f)) ++n;
  return n;
}

}  // namespace tavo::testing
