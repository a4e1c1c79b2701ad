/*
 * Builds the client groups of a route configuration, one for the local lane, one for the across
 * lane and one per service, from a shared build context with the credentials and the client cache.
 * A rebuild first copies still-matching entries of the previous factory's cache into the new
 * context's carry, then assembles the groups and finally empties the carry. Mesh entry clients
 * join the context later, under the same permit that a rebuild needs to read the old cache.
 */
#include "engine/proxy/factory.hpp"

#include "engine/infra/base/log.hpp"

namespace corvel::proxy {

namespace {
constexpr std::string_view kManagerTarget = "corvel_proxy::manager";

NodeListInput input_of(const rules::Lane& lane) {
  NodeListInput in;
  for (const auto& n : lane.nodes) in.clients.emplace_back(n.view());
  for (const auto& s : lane.serial)
    in.serials.emplace_back(std::string(s.name.view()), to_endpoint(s.address));
  for (const auto& m : lane.manual) in.configured.emplace_back(m.view());
  return in;
}

// False also when either list lacks the address, so a node that was added or dropped does not
// count as unchanged. With several entries for one address the last one decides, since the loops
// run to the end.
bool same_instance(const std::vector<rules::VlessEndpoint>& a, const std::vector<rules::VlessEndpoint>& b,
                   const Endpoint& addr) {
  const rules::VlessInstance *x = nullptr, *y = nullptr;
  for (const auto& v : a)
    if (same_address(to_endpoint(v.address), addr)) x = &v.instance;
  for (const auto& v : b)
    if (same_address(to_endpoint(v.address), addr)) y = &v.instance;
  return x && y && *x == *y;
}

}  // namespace

std::shared_ptr<rules::ClientGroup> Factory::find_group(std::string_view name) const {
  for (const auto& [n, g] : named_)
    if (n.view() == name) return g;
  return nullptr;
}

std::vector<std::pair<rules::Text, std::shared_ptr<rules::ClientGroup>>> Factory::named_groups() const {
  std::vector<std::pair<rules::Text, std::shared_ptr<rules::ClientGroup>>> out;
  for (const auto& [n, g] : named_) out.emplace_back(n, g);
  return out;
}

class Builder final : public rules::ClientFactoryBuilder {
 public:
  explicit Builder(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::shared_ptr<rules::ClientFactory> build_fresh(const rules::ClientGroupInputs& in,
                                                    rules::AutoSelectionNotifier notifier,
                                                    std::chrono::seconds interval) override {
    return build(nullptr, in, std::move(notifier), interval);
  }
  std::shared_ptr<rules::ClientFactory> rebuild(const std::shared_ptr<rules::ClientFactory>& previous,
                                                const rules::ClientGroupInputs& in,
                                                rules::AutoSelectionNotifier notifier,
                                                std::chrono::seconds interval) override {
    // A null previous, or a factory of another class, casts to null and so gives a fresh build.
    return build(std::dynamic_pointer_cast<Factory>(previous), in, std::move(notifier), interval);
  }

 private:
  std::shared_ptr<rules::ClientFactory> build(const std::shared_ptr<Factory>& prev,
                                              const rules::ClientGroupInputs& in,
                                              rules::AutoSelectionNotifier notifier,
                                              std::chrono::seconds interval) {
    auto f = std::make_shared<Factory>();
    f->ctx_.runtime = ex_;
    f->ctx_.token = in.authorization;
    f->ctx_.user_id = in.vless.uuid;
    f->ctx_.vless = in.vless.instance;
    f->ctx_.yamux = in.yamux.instance;
    if (prev) {
      // Tried, not awaited: mesh_entry_client may be building into this cache, and walking it at
      // the same time would be a data race. Giving up costs only the reuse.
      std::unique_lock lock(prev->permit_, std::try_to_lock);
      if (!lock.owns_lock()) {
        CORVEL_WARN(kManagerTarget, "previous client factory busy, rebuilding without reuse");
      } else if (prev->ctx_.token == f->ctx_.token && prev->ctx_.user_id == f->ctx_.user_id) {
        for (const auto& [text, parts] : prev->ctx_.cache) {
          // rfind from position 0 tests the prefix alone; these entries are left behind whatever
          // their settings.
          if (text.rfind("mesh@", 0) == 0) continue;
          const auto kind = parts.transport->kind;
          if (kind == Transport::Vless || kind == Transport::Yamux) {
            if (!same_instance(prev->ctx_.vless, f->ctx_.vless, parts.address)) continue;
            // The new settings must pick the same transport kind: a cached Vless entry is dropped
            // once uses_yamux turns true for its address, as true != false.
            if (uses_yamux(f->ctx_, parts.address) != (kind == Transport::Yamux)) continue;
          }
          f->ctx_.carry.emplace(text, parts);
        }
      }
    }
    SelectionObserver observer = [notifier](const std::string& serial) { notifier(serial); };
    auto make = [&](const rules::Lane& lane) -> std::shared_ptr<Group> {
      auto list = build_client_list(f->ctx_, input_of(lane));
      if (!list || list->clients.empty()) return nullptr;
      return Group::assemble(std::move(*list), interval, observer, ex_);
    };
    f->local_ = make(in.local);
    f->across_ = make(in.across);
    for (const auto& service : in.services) {
      // A named copy: clang does not let a lambda capture a structured binding.
      const auto& name = service.first;
      auto g = make(service.second);
      // A lane without clients yields no group: such a service is left out here, while local_ and
      // across_ become null.
      if (!g) continue;
      // A repeated service name replaces the earlier group in its place, so each name occurs once
      // in named_ and find_group can stop at the first hit.
      auto it = std::find_if(f->named_.begin(), f->named_.end(), [&](auto& e) { return e.first == name; });
      if (it != f->named_.end())
        it->second = g;
      else
        f->named_.emplace_back(name, g);
    }
    // Entries that no lane took would otherwise stay referenced for the new factory's lifetime.
    f->ctx_.carry.clear();
    return f;
  }

  asio::any_io_executor ex_;
};

std::shared_ptr<rules::ClientFactoryBuilder> make_client_factory_builder(asio::any_io_executor ex) {
  return std::make_shared<Builder>(std::move(ex));
}

std::optional<ProxyClient> mesh_entry_client(Factory& factory, const rules::SocketAddr& address,
                                             std::uint8_t protocol, const std::vector<std::string>& domains) {
  std::lock_guard lock(factory.permit_);
  auto parts = build_mesh_vless_client(factory.ctx_, to_endpoint(address), protocol, domains);
  if (!parts) return std::nullopt;
  return ProxyClient{parts->address, parts->host, parts->transport, parts->probe, parts->families};
}

// No rules or no factory counts as true without a probe; a missing across group, or one that is
// not a Group, counts as false.
asio::awaitable<bool> probe_nodes(std::shared_ptr<rules::ClientFactory> factory, bool rules_applied) {
  if (!rules_applied || !factory) co_return true;
  auto group = proxy_group_of(factory->preferred_group());
  if (!group) co_return false;
  // probe_clients gives true when all clients failed, so the first sweep that gives false ends the
  // loop: true, true, false returns false.
  for (int sweep = 0; sweep < 3; ++sweep)
    if (!co_await group->probe_clients(true)) co_return false;
  co_return true;
}

}  // namespace corvel::proxy
