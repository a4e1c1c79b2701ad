// The from-node half of a UDP lane's counting forwarders (its own header so
// that tests reach it without the rest of the stream openers).
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "engine/proxy/streams.hpp"

namespace corvel::proxy {

// Each datagram is counted in the client's rx, then handed on without waiting
// (a full channel drops it). Ends when `in` is closed and drained, or `out`
// is closed.
asio::awaitable<void> forward_from_node(std::shared_ptr<DatagramChannel> in, std::shared_ptr<DatagramChannel> out,
                                        std::string host);

}  // namespace corvel::proxy
