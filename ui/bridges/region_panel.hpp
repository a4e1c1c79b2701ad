#pragma once
// The rules behind the region node panel: which node the running connection uses, which
// node the panel marks, and the order of the nodes (measured by latency first, then the
// unmeasured ones in natural name order).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::bridges {

struct PanelNodeProbe {
  bool succeeded = false;
  std::int64_t latencyMs = 0;
};

std::string laneSelectedCode(OptimizeNodeSelectionScope lane, const VpnSnapshot& s, const std::string& appId);
std::optional<std::string> nodeInUse(ConnectStatus status, const std::string& regionCode,
                                     const std::vector<std::string>& nodes, OptimizeNodeSelectionScope lane,
                                     const VpnSnapshot& s, const std::string& appId);

struct NodeMarking {
  bool autoHighlighted = false;          // the automatic row is highlighted
  std::optional<std::string> marked;     // the node row highlighted
  std::optional<std::string> inUse;      // shown after "auto" when the automatic row holds
};
// pinned: the lane's pinned node of the region (none when the core is not ready).
NodeMarking markNodes(ConnectStatus status, const std::string& regionCode, const std::vector<std::string>& nodes,
                      OptimizeNodeSelectionScope lane, const VpnSnapshot& s, const std::string& appId,
                      const std::optional<std::string>& pinned);

// "a10" after "a2": names ending in digits compare by their text part, then by the number.
bool naturalNameLess(const std::string& a, const std::string& b);
std::vector<std::string> orderNodes(const std::vector<std::string>& nodes,
                                    const std::map<std::string, PanelNodeProbe>& probes);

}  // namespace tavo::ui::bridges
