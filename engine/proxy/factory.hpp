// The client factory: the groups of one route configuration (local, across,
// one per service) drawing on one client cache, built fresh or from the
// previous factory so that unchanged nodes keep their carriers and probes.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "engine/proxy/group.hpp"
#include "engine/rules/clients.hpp"

namespace corvel::proxy {

class Factory final : public rules::ClientFactory {
 public:
  std::shared_ptr<rules::ClientGroup> fallback_group() const override { return local_; }
  std::shared_ptr<rules::ClientGroup> preferred_group() const override { return across_; }
  std::shared_ptr<rules::ClientGroup> find_group(std::string_view name) const override;
  std::vector<std::pair<rules::Text, std::shared_ptr<rules::ClientGroup>>> named_groups() const override;

  const BuildContext& context() const { return ctx_; }
  // The factory permit: held while clients are added after the build.
  std::mutex& permit() { return permit_; }

 private:
  friend class Builder;
  friend std::optional<ProxyClient> mesh_entry_client(Factory&, const rules::SocketAddr&, std::uint8_t,
                                                      const std::vector<std::string>&);
  std::shared_ptr<Group> local_, across_;
  std::vector<std::pair<rules::Text, std::shared_ptr<Group>>> named_;
  BuildContext ctx_;
  std::mutex permit_;
};

std::shared_ptr<rules::ClientFactoryBuilder> make_client_factory_builder(asio::any_io_executor ex);

// The client of a mesh entry node, built into the factory's cache under its
// permit (or the cached one): nothing when it cannot be built.
std::optional<ProxyClient> mesh_entry_client(Factory& factory, const rules::SocketAddr& address,
                                             std::uint8_t protocol, const std::vector<std::string>& domains);

// The engine's forced probe: true when no node link of the preferred group is
// usable after up to three sweeps (or no rules are applied).
asio::awaitable<bool> probe_nodes(std::shared_ptr<rules::ClientFactory> factory, bool rules_applied);

}  // namespace corvel::proxy
