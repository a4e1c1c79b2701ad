// The applied-rules snapshot: a route configuration, its compiled rules and
// the proxy-client factory built for it, published whole by `apply_rules`.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/rules/clients.hpp"
#include "engine/rules/compiled_rules.hpp"
#include "engine/rules/records.hpp"

namespace corvel::rules {

struct AppliedRules {
  std::shared_ptr<const RawRouteConfig> config;
  std::shared_ptr<const CompiledRules> rules;
  std::shared_ptr<ClientFactory> clients;
};

// Atomically swappable applied-rules cell; readers never lock.
class AppliedRulesCell {
 public:
  std::shared_ptr<const AppliedRules> load() const { return cell_.load(); }
  void store(std::shared_ptr<const AppliedRules> v) { cell_.store(std::move(v)); }
  // The client factory of the applied snapshot, or none before any apply.
  std::shared_ptr<ClientFactory> current_rules() const {
    auto s = cell_.load();
    return s ? s->clients : nullptr;
  }

 private:
  std::atomic<std::shared_ptr<const AppliedRules>> cell_;
};

inline constexpr std::chrono::seconds kDefaultClientDuration{300};

// Lane of one scope: the automatic list when it is not empty (the configured
// list then goes beside it as the manual list), else the configured list.
Lane make_lane(const TextList& configured, const TextList& automatic, const std::vector<SerialEntry>& serial);
ClientGroupInputs build_client_group_inputs(const RawRouteConfig& config, std::string authorization);
// The "authorization" header value when it is only visible ASCII and tabs,
// else the empty text.
std::string authorization_text(std::optional<std::string_view> header_value);

// Compiles `config`, builds the client groups (reusing the previous factory
// when `reuse` asks for it and one exists) and publishes the snapshot.
void apply_rules(AppliedRulesCell& cell, RawRouteConfig config, std::string authorization, bool reuse,
                 ClientFactoryBuilder& builder, AutoSelectionNotifier notifier,
                 std::optional<std::chrono::seconds> stored_client_duration);

}  // namespace corvel::rules
