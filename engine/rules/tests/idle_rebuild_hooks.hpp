// The rebuild hooks of a routing on its own (tests and benchmarks): no DNS
// side, normal pressure, no timer lines.
#pragma once

#include <memory>
#include <string>

#include "engine/rules/rebuild.hpp"

namespace corvel::rules::bench {

inline RebuildHooks idle_rebuild_hooks() {
  return RebuildHooks{
      .pressure_level = [] { return 0; },
      .refresh_dns_upstreams = [] {},
      .copy_system_dns_servers = [] {},
      .reset_dns_answer_cache = [] {},
      .start_timer = [](const std::string&) { return std::shared_ptr<void>(); },
      .clock = tavo::async::system_clock(),
  };
}

}  // namespace corvel::rules::bench
