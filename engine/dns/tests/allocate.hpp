// Runs a query's synthetic-address allocation to its end on the calling thread.
#pragma once

#include <string>

#include "engine/dns/state/fakeip.hpp"
#include "lib/async/rwlock.hpp"

namespace corvel::dns::testing {

inline Result<FakeIpAssignment> allocate(FakeIpState& st, const std::string& name, uint16_t type,
                                         bool wanted = true) {
  return tavo::async::wait_here(st.allocate_fake_ips(name, type, wanted));
}

}  // namespace corvel::dns::testing
