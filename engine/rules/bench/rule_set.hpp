// Rule sets of the benchmarks, as bench/gen_rules.py writes them: a route
// configuration with its services, plus the names and addresses to route.
// The build generates them (1k, 10k and 100k suffix rules) beside the
// benchmark binaries; TAVO_BENCH_RULES names another folder.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/rules/applied_rules.hpp"
#include "engine/rules/clients.hpp"
#include "engine/rules/ip.hpp"
#include "engine/rules/records.hpp"

namespace corvel::rules::bench {

struct RuleSet {
  RawRouteConfig config;
  std::vector<std::string> names;
  std::vector<IpAddr> addrs;
  std::size_t rule_count = 0;
};

inline std::string rule_set_path(long domains) {
  const char* dir = std::getenv("TAVO_BENCH_RULES");
  return std::string(dir && *dir ? dir : TAVO_BENCH_RULES_DIR) + "/rules-" + std::to_string(domains) + ".txt";
}

// Reads the set with `domains` suffix rules; throws when it is missing.
inline const RuleSet& rule_set(long domains) {
  static std::map<long, std::unique_ptr<RuleSet>> sets;
  auto& slot = sets[domains];
  if (slot) return *slot;
  const auto path = rule_set_path(domains);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("rule set missing: " + path + " (build the benchmarks target)");
  auto set = std::make_unique<RuleSet>();
  std::map<std::string, std::size_t> services;
  std::string geoip;
  std::string line;
  while (std::getline(in, line)) {
    const auto t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    const std::string kind = line.substr(0, t1);
    const std::string rest = line.substr(t1 + 1);
    const auto t2 = rest.find('\t');
    if (kind == "service" && t2 != std::string::npos) {
      ServiceEntry e;
      e.name = Text(rest.substr(0, t2));
      e.nodes = {Text("node-" + rest.substr(0, t2))};
      services[rest.substr(0, t2)] = set->config.service.size();
      set->config.service.push_back(std::move(e));
    } else if (kind == "rule" && t2 != std::string::npos) {
      set->config.service.at(services.at(rest.substr(0, t2))).rules.push_back(Text(rest.substr(t2 + 1)));
      ++set->rule_count;
    } else if (kind == "geoip") {
      geoip += rest + "\n";
    } else if (kind == "name") {
      set->names.push_back(rest);
    } else if (kind == "addr") {
      if (auto a = IpAddr::parse(rest)) set->addrs.push_back(*a);
    }
  }
  set->config.across = {Text("gw")};
  set->config.geoip = Text(geoip);
  slot = std::move(set);
  return *slot;
}

// One fixture per rule-set size, made on first use.
template <class T>
T& per_rule_set(long domains) {
  static std::map<long, std::unique_ptr<T>> made;
  auto& slot = made[domains];
  if (!slot) slot = std::make_unique<T>(domains);
  return *slot;
}

// Proxy groups that do nothing: services named "Direct..." have none (they
// route direct), every other service and the gateway have one.
class NoopGroup : public ClientGroup {
 public:
  explicit NoopGroup(std::string name) : name_(std::move(name)) {}
  void optimize_client(const std::optional<Text>&, bool) override {}
  bool advance_node() override { return false; }
  std::optional<Text> current_node() const override { return Text(name_); }
  std::vector<Text> node_names() const override { return {Text(name_)}; }

 private:
  std::string name_;
};

class NoopFactory : public ClientFactory {
 public:
  std::shared_ptr<ClientGroup> fallback_group() const override { return nullptr; }
  std::shared_ptr<ClientGroup> preferred_group() const override { return gateway_; }
  std::shared_ptr<ClientGroup> find_group(std::string_view name) const override {
    if (name.starts_with("Direct")) return nullptr;
    auto& g = groups_[std::string(name)];
    if (!g) g = std::make_shared<NoopGroup>("node-" + std::string(name));
    return g;
  }
  std::vector<std::pair<Text, std::shared_ptr<ClientGroup>>> named_groups() const override { return {}; }

 private:
  std::shared_ptr<ClientGroup> gateway_ = std::make_shared<NoopGroup>("node-gw");
  mutable std::map<std::string, std::shared_ptr<ClientGroup>> groups_;
};

class NoopBuilder : public ClientFactoryBuilder {
 public:
  std::shared_ptr<ClientFactory> build_fresh(const ClientGroupInputs&, AutoSelectionNotifier,
                                             std::chrono::seconds) override {
    return std::make_shared<NoopFactory>();
  }
  std::shared_ptr<ClientFactory> rebuild(const std::shared_ptr<ClientFactory>&, const ClientGroupInputs&,
                                         AutoSelectionNotifier, std::chrono::seconds) override {
    return std::make_shared<NoopFactory>();
  }
};

// Nearest-rank percentile of per-call times in nanoseconds.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

}  // namespace corvel::rules::bench
