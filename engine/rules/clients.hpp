// What rule application, node selection and the route decision need of the
// proxy clients: the client factory with its lane and service groups. The
// proxy-client subsystem implements these interfaces.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/infra/base/hook.hpp"
#include "engine/rules/records.hpp"

namespace corvel::rules {

// Answer of a DNS query sent through a node of a group: reply bytes (possibly
// empty), an error, or neither.
struct GroupDnsResult {
  std::optional<std::vector<std::uint8_t>> reply;
  std::optional<std::string> error;
  std::optional<std::string> client;  // the node entry text of the client that answered
};

// One proxy-client group: the nodes of one lane or service. The DNS pipeline
// reaches a group's nodes through the DNS operations below, so a group that
// carries DNS needs no second interface.
class ClientGroup {
 public:
  virtual ~ClientGroup() = default;
  // Pins `node` (or, without a node, keeps the current one) with a deadline
  // of now + 300 s when `auto_flag`, else without deadline.
  virtual void optimize_client(const std::optional<Text>& node, bool auto_flag) = 0;
  // Moves to the next node (wrapping); true when the group has >= 2 nodes.
  virtual bool advance_node() = 0;
  virtual std::optional<Text> current_node() const = 0;
  // Node names of the group's clients, in the group's order.
  virtual std::vector<Text> node_names() const = 0;
  // The names the group's clients go by in DNS traces (their hosts), in the
  // group's order; the node names where the clients have none of their own.
  virtual std::vector<std::string> client_names() const {
    std::vector<std::string> out;
    for (const auto& t : node_names()) out.emplace_back(t.view());
    return out;
  }
  // Sends a DNS query through the group's current node. A group whose clients
  // carry no DNS answers an error naming its nodes.
  virtual asio::awaitable<GroupDnsResult> remote_query_dns(std::vector<std::uint8_t> query,
                                                           std::uint16_t record_type) {
    GroupDnsResult out;
    std::string names;
    for (const auto& n : node_names()) names += (names.empty() ? "" : ",") + n.str();
    out.error = "proxy group [" + names + "] has no client that carries DNS";
    co_return out;
  }
  // family 0: IPv4, 1: IPv6.
  virtual bool group_supports_family(int family) const { return true; }
  // One connectivity probe through the group's current node: true when a node
  // link is usable. A group without proxy clients has no usable link.
  virtual asio::awaitable<bool> probe_connectivity() { co_return false; }
};

class ClientFactory {
 public:
  virtual ~ClientFactory() = default;
  virtual std::shared_ptr<ClientGroup> fallback_group() const = 0;   // local lane
  virtual std::shared_ptr<ClientGroup> preferred_group() const = 0;  // across lane
  virtual std::shared_ptr<ClientGroup> find_group(std::string_view name) const = 0;
  // All named (service) groups.
  virtual std::vector<std::pair<Text, std::shared_ptr<ClientGroup>>> named_groups() const = 0;
};

// Node set of one group as handed to the client factory.
struct Lane {
  TextList nodes;
  std::vector<SerialEntry> serial;
  TextList manual;
  bool operator==(const Lane&) const = default;
};

struct ClientGroupInputs {
  std::string authorization;
  VlessParams vless;
  YamuxParams yamux;
  Lane local;
  Lane across;
  std::vector<std::pair<Text, Lane>> services;
};

// Forwards each message of a proxy group to the engine's notify sink under
// the kind "auto".
using AutoSelectionNotifier = corvel::infra::Hook<void(std::string_view message)>;

class ClientFactoryBuilder {
 public:
  virtual ~ClientFactoryBuilder() = default;
  virtual std::shared_ptr<ClientFactory> build_fresh(const ClientGroupInputs& inputs,
                                                     AutoSelectionNotifier notifier,
                                                     std::chrono::seconds client_duration) = 0;
  // May take over clients of `previous` whose settings are unchanged.
  virtual std::shared_ptr<ClientFactory> rebuild(const std::shared_ptr<ClientFactory>& previous,
                                                 const ClientGroupInputs& inputs,
                                                 AutoSelectionNotifier notifier,
                                                 std::chrono::seconds client_duration) = 0;
};

}  // namespace corvel::rules
