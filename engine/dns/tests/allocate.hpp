// Runs a query's synthetic-address allocation to its end on a context of its own,
// and records addresses as a query does while the state's locks are free.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

// A test whose other threads hold the locks now and then retries until they are free.
inline void record(FakeIpState& st, std::string_view name, uint16_t type, std::optional<Ipv4> v4,
                   std::optional<Ipv6> v6) {
  while (!st.try_record_fake_ip(name, type, v4, v6)) std::this_thread::yield();
}

}  // namespace corvel::dns::testing
