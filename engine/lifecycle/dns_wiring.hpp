// The DNS state of the engine services on the DNS library: fake-IP tables and
// answer cache restored from the data directory at create and saved at
// destroy, the periodic fake-IP clean and the in-flight sweep, and the lookup
// of synthetic destinations the routing uses.
#pragma once

#include <memory>
#include <string>

#include "engine/lifecycle/services.hpp"
#include "engine/rules/route_decision.hpp"

namespace corvel::core {

struct EngineDns {
  std::shared_ptr<DnsState> state;
  std::shared_ptr<corvel::rules::FakeIpLookup> fake_ips;
};
EngineDns make_engine_dns(const std::string& data_dir);

// Routes the DNS library's log lines into the engine log (idempotent).
void install_dns_log_sink();

}  // namespace corvel::core
