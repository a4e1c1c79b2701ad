// Runs a query's synthetic-address allocation to its end on a context of its own.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>

#include "engine/dns/state/fakeip.hpp"

namespace corvel::dns::testing {

inline Result<FakeIpAssignment> allocate(FakeIpState& st, const std::string& name, uint16_t type,
                                         bool wanted = true) {
  asio::io_context io;
  std::optional<Result<FakeIpAssignment>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await st.allocate_fake_ips(name, type, wanted)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace corvel::dns::testing
