/*
 * Connects the mesh driver and data plane to the engine through small adapters, for control
 * requests, for racing the current proxy group and for streams to other nodes. new_mesh_context
 * builds a data plane and hands it out as an untyped pointer, which run_driver and punch_state
 * turn back into the data plane. run_driver puts the mesh's access in the engine context, waits
 * for the driver to end, withdraws the access, shuts the data plane down and then reports Stopped.
 * The entry adapters hold the routing weakly, so once it is gone they report nothing available.
 */
#include "engine/lifecycle/mesh_wiring.hpp"

#include <stdexcept>
#include <charconv>
#include <chrono>
#include <string>

#include "engine/infra/console/listings.hpp"
#include "engine/infra/console/loopback.hpp"
#include "engine/lifecycle/route_request.hpp"
#include "engine/mesh/driver.hpp"
#include "engine/proxy/factory.hpp"
#include "engine/proxy/group.hpp"
#include "engine/proxy/streams.hpp"
#include "engine/rules/clients.hpp"
#include "engine/rules/route_decision.hpp"

namespace corvel::lifecycle {

namespace {

namespace con = corvel::infra::console;

// Control-plane requests through a service client over the engine's endpoints.
class ServiceControlPlane final : public corvel::mesh::ControlPlane {
 public:
  ServiceControlPlane(std::shared_ptr<const api::ApiClient> client, tavo::async::Clock& clock)
      : client_(std::move(client)), clock_(clock) {}

  asio::awaitable<corvel::mesh::ControlResult> post(std::string path, corvel::mesh::Bytes body) override {
    using corvel::mesh::ApiError;
    api::HttpRequest req;
    std::string error;
    // The path is joined straight to the host, so it has to begin with a slash. A URL that does
    // not parse ends the call with a Build error before anything is sent.
    if (!api::parse_request_url("https://127.0.0.1" + path, req, &error))
      co_return corvel::mesh::ControlResult(ApiError{ApiError::Kind::Build, error, 0});
    req.headers.emplace_back("accept", "application/msgpack");
    req.headers.emplace_back("content-type", "application/msgpack");
    req.body = std::move(body);
    auto sent = co_await api::send_api_request(client_, std::move(req), kServiceAttemptTimeout, clock_);
    // A Send error means no reply came at all. A reply with any HTTP status is passed on as it is,
    // so the caller has to check the status itself.
    if (!sent.reply)
      co_return corvel::mesh::ControlResult(ApiError{ApiError::Kind::Send, sent.error.text(), 0});
    co_return corvel::mesh::ControlResult(
        corvel::mesh::ControlReply{sent.reply->status, std::move(sent.reply->body)});
  }

 private:
  std::shared_ptr<const api::ApiClient> client_;
  tavo::async::Clock& clock_;
};

// The protocol code of an entry client: what a peer's engine builds its own
// client of the entry from (yamux is told apart by the node's address).
std::uint8_t protocol_code(corvel::proxy::Transport kind) {
  switch (kind) {
    case corvel::proxy::Transport::H2:
      return 0;
    case corvel::proxy::Transport::Vless:
    case corvel::proxy::Transport::Yamux:
      return 1;
    // Quic takes the 2 below, as does a value outside the enumerators.
    case corvel::proxy::Transport::Quic:
      break;
  }
  return 2;
}

// The clients of one proxy group as the driver races them.
class GroupEntries final : public corvel::mesh::EntryGroup {
 public:
  // group_ must stay declared before clients_: members are initialised in declaration order, and
  // the parameter is already moved from when clients() is called. The vector is not changed
  // afterwards, so an index from candidates() still names the same client in open().
  explicit GroupEntries(std::shared_ptr<corvel::proxy::Group> group)
      : group_(std::move(group)), clients_(group_->clients()) {}

  std::vector<corvel::mesh::EntryCandidate> candidates() override {
    std::vector<corvel::mesh::EntryCandidate> out;
    const auto& serials = group_->node_serials();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const auto& c = clients_[i];
      corvel::mesh::EntryCandidate e;
      e.host = c.host;
      // A client's position and its serial's position can differ: if client 3 maps to serial index
      // 1, it takes serials[1]. An index past the end leaves the serial at its default.
      const auto index = group_->serial_index_of(i);
      if (index < serials.size()) e.serial = serials[index];
      e.ip = c.address.address().to_string();
      e.port = c.address.port();
      e.protocol = c.transport ? protocol_code(c.transport->kind) : 0;
      out.push_back(std::move(e));
    }
    return out;
  }

  asio::awaitable<std::variant<std::unique_ptr<corvel::mesh::ByteStream>, std::string>> open(
      std::size_t index) override {
    using R = std::variant<std::unique_ptr<corvel::mesh::ByteStream>, std::string>;
    if (index >= clients_.size()) co_return R(std::string("no such client"));
    auto opened = co_await corvel::proxy::open_mesh_stream(clients_[index]);
    if (auto* e = std::get_if<corvel::proxy::ProxyClientError>(&opened)) co_return R(e->text());
    co_return R(std::move(std::get<corvel::proxy::ProxiedStream>(opened).stream));
  }

  // An index out of range is ignored here and in the next two methods, which have no result to
  // report it in; open() answers it with an error text.
  void note_failure(std::size_t i) override {
    if (i < clients_.size())
      corvel::proxy::note_client_failure(group_->backoff(i), std::chrono::steady_clock::now());
  }
  void note_success(std::size_t i) override {
    if (i < clients_.size()) corvel::proxy::note_client_success(group_->backoff(i));
  }
  void offer_selected(std::size_t i) override {
    // follow_client is given the serial index, not the position in clients_, hence the
    // translation.
    if (i < clients_.size()) group_->follow_client(group_->serial_index_of(i));
  }

 private:
  std::shared_ptr<corvel::proxy::Group> group_;
  std::vector<corvel::proxy::ProxyClient> clients_;
};

// The routing's current groups, read afresh at each round.
class RoutingEntries final : public corvel::mesh::EntrySource {
 public:
  explicit RoutingEntries(std::weak_ptr<RoutingRules> routing) : routing_(std::move(routing)) {}
  bool has_manager() override { return manager() != nullptr; }
  // The fallback is tried when the preferred group is null, not when proxy_group_of finds no proxy
  // group behind it. Each call builds a new GroupEntries, so a change of group shows at the next
  // call.
  std::shared_ptr<corvel::mesh::EntryGroup> group() override {
    auto m = manager();
    if (!m) return nullptr;
    auto g = m->preferred_group();
    if (!g) g = m->fallback_group();
    auto proxy = corvel::proxy::proxy_group_of(g);
    if (!proxy) return nullptr;
    return std::make_shared<GroupEntries>(std::move(proxy));
  }

 private:
  std::shared_ptr<corvel::rules::ClientFactory> manager() {
    auto r = routing_.lock();
    return r ? r->current_client_manager() : nullptr;
  }
  std::weak_ptr<RoutingRules> routing_;
};

// Streams to other nodes' mesh services through the entry clients of the
// routing's current factory (built into its cache under the factory permit).
class FactoryEntryStreams final : public corvel::mesh::EntryStreams {
 public:
  explicit FactoryEntryStreams(std::weak_ptr<RoutingRules> routing) : routing_(std::move(routing)) {}
  bool available() override { return factory() != nullptr; }
  // The address and domains are references, and an asio awaitable does not run until it is
  // awaited, so the caller must keep both alive until then.
  asio::awaitable<corvel::mesh::EntryStreamResult> open(const corvel::rules::SocketAddr& address,
                                                        const std::vector<std::string>& domains,
                                                        std::uint8_t protocol) override {
    corvel::mesh::EntryStreamResult r;
    auto f = factory();
    std::optional<corvel::proxy::ProxyClient> client;
    if (f) client = corvel::proxy::mesh_entry_client(*f, address, protocol, domains);
    if (!client) {
      // Set both when there is no factory and when no client could be built. A failed connection
      // fills error instead, which lets the caller tell the two apart.
      r.build_failed = true;
      co_return r;
    }
    auto opened = co_await corvel::proxy::open_mesh_stream(*client);
    if (auto* e = std::get_if<corvel::proxy::ProxyClientError>(&opened)) {
      r.error = e->text();
      co_return r;
    }
    r.stream = std::move(std::get<corvel::proxy::ProxiedStream>(opened).stream);
    co_return r;
  }

 private:
  std::shared_ptr<corvel::proxy::Factory> factory() {
    auto r = routing_.lock();
    // A client manager of another type casts to null, so available() is false for it.
    return r ? std::dynamic_pointer_cast<corvel::proxy::Factory>(r->current_client_manager()) : nullptr;
  }
  std::weak_ptr<RoutingRules> routing_;
};

// What the untyped context pointer refers to. Its const does not reach the data plane, which stays
// modifiable through the shared pointer.
struct EngineMeshContext {
  std::shared_ptr<corvel::mesh::MeshDataplane> dataplane;
};

class EngineMesh final : public Mesh {
 public:
  explicit EngineMesh(MeshWiringOptions options) : options_(std::move(options)) {}

  std::shared_ptr<const void> new_mesh_context(api::Headers headers, std::vector<Endpoint> endpoints,
                                               std::shared_ptr<corvel::rules::ClientFactory>) override {
    auto& clock = options_.clock;
    std::shared_ptr<const api::ApiClient> client =
        api::new_api_client(endpoints, headers, *options_.transports, clock);
    // Without a client from the endpoints, one with an empty endpoint list takes its place, so
    // ServiceControlPlane is not handed a null pointer.
    if (!client)
      client = std::make_shared<const api::ApiClient>(headers,
                                                      std::vector<std::shared_ptr<api::EndpointClient>>{});
    corvel::mesh::MeshDataplane::Options o{
        .local = {.local_ipv4 = [cell = options_.address]() -> std::optional<asio::ip::address_v4> {
                    // Captures the cell rather than its value, so each call sees the address
                    // stored at that moment. A missing cell, an empty cell, an IPv6 address and
                    // four zero bytes all give no address.
                    const auto stored = cell ? cell->load() : nullptr;
                    if (!stored || stored->is_v6) return std::nullopt;
                    const auto& a = *stored;
                    const asio::ip::address_v4 v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
                    if (v4.is_unspecified()) return std::nullopt;
                    return v4;
                  },
                  .own_ports = options_.own_ports},
    };
    o.executor = options_.executor;
    o.clock = &clock;
    o.settings = options_.settings;
    o.control = std::make_shared<ServiceControlPlane>(std::move(client), clock);
    // Passing the routing instead of a factory makes each open use the factory current at that
    // time, even after the routing was rebuilt.
    o.entries = std::make_shared<FactoryEntryStreams>(options_.routing);
    auto ctx = std::make_shared<EngineMeshContext>();
    ctx->dataplane = corvel::mesh::MeshDataplane::create(std::move(o));
    return ctx;
  }

  asio::awaitable<void> run_driver(std::shared_ptr<const void> context, tavo::async::CancelToken token,
                                   std::shared_ptr<MeshCells> cells) override {
    auto dp = mesh_dataplane_of(context);
    if (!dp) co_return;
    auto access = dp->access();
    if (options_.engine_context) options_.engine_context->mesh.store(access);
    auto notify = options_.notify;
    auto notifier = notifier_;
    corvel::mesh::DriverInputs in;
    in.dataplane = dp;
    in.entries = std::make_shared<RoutingEntries>(options_.routing);
    // The callback owns copies of what it uses. The ip is stored before the state so that code
    // which sees the new state and then reads the ip does not get the earlier one. The cast needs
    // the driver's state numbers to match con::MeshState.
    in.publish = [cells, notifier, notify](std::uint8_t state, std::uint32_t ip) {
      cells->ip.store(ip);
      cells->state.store(state);
      notifier->notify_mesh_state(static_cast<con::MeshState>(state), ip, notify);
    };
    in.stop = token;
    in.clock = &options_.clock;
    co_await corvel::mesh::run_mesh_driver(std::move(in));
    if (options_.engine_context) {
      // Clears the slot if it still holds this run's access; if another run has stored its own
      // meanwhile, that one stays. The exchange overwrites its expected value on a mismatch, so it
      // works on a copy.
      auto current = access;
      options_.engine_context->mesh.compare_exchange_strong(current, nullptr);
    }
    // Every task of this mesh has ended (or the bound passed) before the stop returns.
    co_await dp->shut_down();
    notifier->notify_mesh_state(con::MeshState::Stopped, 0, notify);
  }

  std::shared_ptr<corvel::mesh::PunchState> punch_state(const std::shared_ptr<const void>& context) override {
    auto dp = mesh_dataplane_of(context);
    return dp ? dp->punch() : nullptr;
  }

 private:
  MeshWiringOptions options_;
  std::shared_ptr<con::MeshStateNotifier> notifier_ = std::make_shared<con::MeshStateNotifier>();
};

}  // namespace

std::shared_ptr<Mesh> make_engine_mesh(MeshWiringOptions options) {
  // new_mesh_context dereferences the transports without a check, so a null is refused here.
  if (!options.transports) throw std::invalid_argument("mesh: no endpoint transports");
  return std::make_shared<EngineMesh>(std::move(options));
}

// The static cast cannot check the type: a non-null context must come from new_mesh_context. The
// returned pointer shares ownership, so the data plane can outlive the context.
std::shared_ptr<corvel::mesh::MeshDataplane> mesh_dataplane_of(const std::shared_ptr<const void>& context) {
  if (!context) return nullptr;
  return std::static_pointer_cast<const EngineMeshContext>(context)->dataplane;
}

// Parses the digits after the last colon, so "host:8080" gives 8080 and colons inside an IPv6 host
// do no harm. With no colon, no digits or a number above 65535 the port stays 0, since from_chars
// leaves its output untouched on failure.
std::uint16_t console_port() {
  const std::string address = con::ConsoleOptions{}.address;
  const auto colon = address.rfind(':');
  std::uint16_t port = 0;
  if (colon != std::string::npos)
    std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  return port;
}

}  // namespace corvel::lifecycle
