/*
 * Decides which node row of a region is in use, which is highlighted and in what order the rows
 * stand. Everything is computed from the arguments, with no state kept between calls. markNodes
 * builds on nodeInUse, and both ask laneSelectedCode whether the region shown is the one the lane
 * has selected; orderNodes sorts with naturalNameLess first and then moves the measured nodes to
 * the front.
 */
#include "ui/bridges/region_panel.hpp"

#include <algorithm>
#include <cctype>

#include "ui/bridges/tray_entries.hpp"

namespace tavo::ui::bridges {

namespace {

// "^(.*?)(\d+)$": the text part and the trailing number.
std::optional<std::pair<std::string, std::string>> splitNumber(const std::string& s) {
  // "a10" gives "a" and "10", "10" gives an empty text part and "10", and a name without a
  // trailing digit gives none.
  std::size_t i = s.size();
  while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1]))) --i;
  if (i == s.size()) return std::nullopt;
  return std::make_pair(s.substr(0, i), s.substr(i));
}

// Compares two digit runs as integers of any length.
int compareDigits(const std::string& a, const std::string& b) {
  // With leading zeros gone, the longer run is the larger number, and equal lengths compare as
  // text: "010" against "9" becomes "10" against "9", so 1. Nothing is converted to an integer, so
  // long runs can't overflow; "007" and "7" are equal.
  const auto na = a.find_first_not_of('0'), nb = b.find_first_not_of('0');
  const std::string x = na == std::string::npos ? "" : a.substr(na), y = nb == std::string::npos ? "" : b.substr(nb);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x.compare(y);
}

}  // namespace

std::string laneSelectedCode(OptimizeNodeSelectionScope lane, const VpnSnapshot& s, const std::string& appId) {
  switch (lane) {
    case OptimizeNodeSelectionScope::global: return s.view.globalCode;
    case OptimizeNodeSelectionScope::local: return s.view.localCode;
    case OptimizeNodeSelectionScope::foreign: return s.view.foreignCode;
    case OptimizeNodeSelectionScope::app: {
      if (appId.empty()) return "";
      auto it = s.view.appCodes.find(appId);
      return it == s.view.appCodes.end() ? "" : it->second;
    }
  }
  return "";
}

std::optional<std::string> nodeInUse(ConnectStatus status, const std::string& regionCode,
                                     const std::vector<std::string>& nodes, OptimizeNodeSelectionScope lane,
                                     const VpnSnapshot& s, const std::string& appId) {
  if (status != ConnectStatus::connected || trimmedText(regionCode).empty()) return std::nullopt;
  if (normaliseCode(laneSelectedCode(lane, s, appId)) != normaliseCode(regionCode)) return std::nullopt;
  // An unset mode counts as global. The global lane has a node only in global mode and the other
  // lanes only in advance mode; in any other pairing chosen stays unset and the result is none.
  const VpnMode mode = s.view.mode.value_or(VpnMode::global);
  std::optional<std::string> chosen;
  switch (lane) {
    case OptimizeNodeSelectionScope::global:
      if (mode == VpnMode::global) chosen = s.autoNode.globalAuto;
      break;
    case OptimizeNodeSelectionScope::local:
      if (mode == VpnMode::advance) chosen = s.autoNode.localAuto;
      break;
    case OptimizeNodeSelectionScope::foreign:
      if (mode == VpnMode::advance) chosen = s.autoNode.foreignAuto;
      break;
    case OptimizeNodeSelectionScope::app:
      if (mode == VpnMode::advance) {
        auto it = s.autoNode.appAuto.find(appId);
        chosen = it == s.autoNode.appAuto.end() ? std::string() : it->second;
      }
      break;
  }
  if (!chosen || trimmedText(*chosen).empty()) return std::nullopt;
  // The comparison uses normalised names, but the result is the trimmed entry from nodes, so it
  // follows the list's spelling. A chosen node that the list lacks gives none.
  const std::string want = normaliseCode(*chosen);
  for (const auto& n : nodes)
    if (normaliseCode(n) == want) return trimmedText(n);
  return std::nullopt;
}

NodeMarking markNodes(ConnectStatus status, const std::string& regionCode, const std::vector<std::string>& nodes,
                      OptimizeNodeSelectionScope lane, const VpnSnapshot& s, const std::string& appId,
                      const std::optional<std::string>& pinned) {
  NodeMarking m;
  const bool pinnedAny = pinned && !trimmedText(*pinned).empty();
  const bool selected = normaliseCode(laneSelectedCode(lane, s, appId)) == normaliseCode(regionCode);
  m.inUse = nodeInUse(status, regionCode, nodes, lane, s, appId);
  // A non-blank pin rules out the automatic highlight. Without that highlight, marked is the pin
  // if there is one, else the node in use; with it, marked stays empty and only inUse names the
  // node.
  m.autoHighlighted = selected && s.view.autoOptimizeNode && !pinnedAny;
  if (!m.autoHighlighted) m.marked = pinnedAny ? pinned : m.inUse;
  return m;
}

bool naturalNameLess(const std::string& a, const std::string& b) {
  const auto sa = splitNumber(a), sb = splitNumber(b);
  if (sa && sb) {
    // The number decides only when the text parts are equal: "a2" comes before "a10", but "b1"
    // comes after both. If either name lacks a trailing number, the whole names are compared.
    const auto ta = normaliseCode(sa->first), tb = normaliseCode(sb->first);
    if (ta != tb) return ta < tb;
    return compareDigits(sa->second, sb->second) < 0;
  }
  return normaliseCode(a) < normaliseCode(b);
}

std::vector<std::string> orderNodes(const std::vector<std::string>& nodes,
                                    const std::map<std::string, PanelNodeProbe>& probes) {
  std::vector<std::string> natural = nodes;
  std::stable_sort(natural.begin(), natural.end(), naturalNameLess);
  std::vector<std::string> measured, rest;
  for (const auto& n : natural) {
    auto it = probes.find(n);
    (it != probes.end() && it->second.succeeded ? measured : rest).push_back(n);
  }
  // The sort must be stable so that equal latencies keep the natural order: a10 and a2 at 30 ms
  // with a1 failed give a2, a10, a1. Only names found in probes reach measured, so at() finds each
  // one.
  std::stable_sort(measured.begin(), measured.end(),
                   [&](const std::string& x, const std::string& y) { return probes.at(x).latencyMs < probes.at(y).latencyMs; });
  measured.insert(measured.end(), rest.begin(), rest.end());
  return measured;
}

}  // namespace tavo::ui::bridges
