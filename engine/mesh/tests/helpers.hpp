// Small waits shared by the mesh tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "engine/mesh/dataplane.hpp"
#include "lib/async/runtime.hpp"
#include "testing/wait/eventually.hpp"

namespace corvel::mesh::testing {

// Runs a task on a strand of the runtime and waits for its result.
template <class T>
T run(tavo::async::Runtime& rt, asio::awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(a), asio::use_future).get();
}

using tavo::testing::eventually;

// The local facts of a machine with no local address set and the given own
// listener ports.
inline LocalFacts local_facts(std::vector<std::uint16_t> own_ports = {}) {
  return LocalFacts{.local_ipv4 = []() -> std::optional<asio::ip::address_v4> { return std::nullopt; },
                    .own_ports = [own_ports] { return own_ports; }};
}

}  // namespace corvel::mesh::testing
