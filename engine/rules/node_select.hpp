// Node choice per scope: the app's optimise choice, the next-route move of
// the across lane, the nodes in use, and re-application after a rebuild.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/infra/base/hook.hpp"
#include "engine/rules/applied_rules.hpp"
#include "engine/rules/records.hpp"

namespace corvel::rules {

// Applies one selection to the groups of a factory.
void apply_node_selection(ClientFactory& factory, const OptimizeNodeSelect& sel, std::uint8_t auto_byte);
AutoSelectedNodes list_groups(const ClientFactory& factory);

class NodeSelector {
 public:
  // `request_partial_rebuild` asks the control task for the partial rebuild and returns
  // once it is done; it is called only for callers outside the engine runtime.
  NodeSelector(const AppliedRulesCell& applied, corvel::infra::Hook<void()> request_partial_rebuild)
      : applied_(applied), request_partial_rebuild_(std::move(request_partial_rebuild)) {}

  void optimize(const OptimizeNodeSelect& sel, std::uint8_t auto_byte, bool caller_on_runtime);
  std::uint8_t route_next(bool caller_on_runtime);
  AutoSelectedNodes current_auto_nodes() const;
  void refresh_node_selection();

  // Copy of the stored selection and its auto byte.
  std::optional<std::pair<OptimizeNodeSelect, std::uint8_t>> stored() const;

 private:
  const AppliedRulesCell& applied_;
  corvel::infra::Hook<void()> request_partial_rebuild_;
  mutable std::mutex mu_;  // the node-selection lock
  std::optional<OptimizeNodeSelect> selection_;
  std::uint8_t auto_byte_ = 0;
};

// Decodes an optimise payload and applies it. Status 0, or 1 with the last
// error "optimize: malformed node select payload: {}" for a payload that is
// not an `OptimizeNodeSelect` (also logged as "optimize: {}").
struct OptimizeCallResult {
  int status = 0;
  std::string error;
};
OptimizeCallResult optimize_payload(NodeSelector& selector, ByteView payload, std::uint8_t auto_byte,
                                    bool caller_on_runtime);

// Status and payload of the C calls built on the node selection.
struct AutoNodesReply {
  int status = 0;  // 0 ok, 7 encode failure
  Bytes bytes;
  std::string error;
};
AutoNodesReply encode_auto_nodes_reply(const AutoSelectedNodes& nodes);

}  // namespace corvel::rules
