// The nodes the engine chose by itself ("vpn.auto.selected.get"), coalesced to one host call
// per burst of requests, with the labels shown beside an "intelligent" choice; and the node
// addresses that must bypass the tunnel ("vpn.direct"), sent while connected when they changed.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ffi/domain.hpp"

namespace tavo::ffi {

// What the host reported: the local, across and per-application nodes. Absent when the bytes
// do not begin with one well-formed MessagePack value. A value other than a map reports none.
struct AutoNodeReport {
    std::string local, across;
    PairList apps;  // application, node (empty for none), first position kept, last node taken
    bool operator==(const AutoNodeReport&) const = default;
};
std::optional<AutoNodeReport> parse_auto_node_reply(std::string_view bytes);

// Applies a report to the domain state: the values, the labels, the state parts.
void apply_auto_nodes(DomainContext& ctx, AutoNodeReport report);

// One request of the automatic nodes. Requests within one second of each other share the
// host call of the last of them; all of them yield its outcome.
asio::awaitable<bool> perform_get_auto_node(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

// The "vpn.direct" payload: a MessagePack array of the address texts, in the given order.
std::string encode_direct_addrs(const std::vector<std::string>& addresses);

// Sends the node addresses of the catalogue to the tunnel while connected, when they differ
// from the list it last accepted. True when nothing needed sending or the tunnel took them.
asio::awaitable<bool> sync_direct_addrs(std::shared_ptr<DomainContext> ctx, ReplyTarget target);

}  // namespace tavo::ffi
