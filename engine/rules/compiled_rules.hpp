// Compiled rule tables of one route configuration: service and perhaps
// name tables (full, domain-suffix, regular expressions), network-prefix
// rules, geoip ranges, direct/proxy name lists and the public domain set.
// A value is built once and never changes; lookups take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/rules/ip.hpp"
#include "engine/rules/records.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace corvel::rules {

enum class RuleKind : std::uint8_t { Regexp = 0, Domain = 1, Full = 2, NoMatch = 3 };

struct DomainMatch {
  std::optional<Text> target;
  RuleKind kind = RuleKind::NoMatch;
  std::uint32_t suffix = 0;  // Domain only: matched candidate length + 1

  // Ranks two matches of different tables: Full above Domain above Regexp,
  // and between two Domain matches the longer matched suffix.
  bool better_than(const DomainMatch& o) const;
};

// Names with their target index; of equal names the first added stays.
// All names live in one byte block; the 12-byte entries are sorted by their
// name bytes (unsigned byte order, a prefix before the longer names it
// begins) and a lookup is a binary search.
class NameTable {
 public:
  void build(std::vector<std::pair<std::string_view, std::uint32_t>> items);
  std::optional<std::uint32_t> lookup(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t target;
  };
  static_assert(sizeof(Entry) == 12);
  std::string_view name_of(const Entry& e) const { return {bytes_.data() + e.offset, e.length}; }
  std::string bytes_;
  std::vector<Entry> entries_;
};

// Multi-pattern regular-expression group. Reports the smallest rule number
// of the patterns that match anywhere in a text.
class PatternGroup {
 public:
  PatternGroup();
  ~PatternGroup();
  PatternGroup(const PatternGroup&) = delete;
  PatternGroup& operator=(const PatternGroup&) = delete;

  // Adds a pattern; false (and no rule number) when it does not parse.
  bool add(std::string_view pattern);
  // Compiles the automaton; false when it cannot be built.
  bool compile();
  std::optional<std::uint32_t> first_match(std::string_view text) const;
  std::size_t size() const { return patterns_.size(); }
  // The memory the compiled automaton was given: room for its program (which
  // grows with the patterns) and a lazily built state cache of 1 MiB.
  std::int64_t memory_budget() const { return budget_; }

 private:
  struct SetHolder;
  std::unique_ptr<SetHolder> set_;
  std::vector<std::string> patterns_;
  std::int64_t instructions_ = 0;  // the patterns' program sizes, summed
  std::int64_t budget_ = 0;
  // Fallback used when the multi-pattern automaton runs out of memory.
  mutable std::once_flag fallback_once_;
  mutable std::vector<std::unique_ptr<re2::RE2>> fallback_;
};

struct RuleTable {
  NameTable full;
  NameTable domain;
  std::vector<Text> targets;
  std::vector<std::uint32_t> regexp_targets;    // by regexp rule number
  std::shared_ptr<const PatternGroup> regexps;  // absent when empty or unbuildable
};

// Target of a network-prefix rule: a service name, or the bypass marker.
struct CidrHit {
  enum class Kind : std::uint8_t { None, Bypass, Service };
  Kind kind = Kind::None;
  Text service;
};

// Prefix trie per address family. The first inserted rule that covers an
// address decides it, whatever the prefix lengths. Once every prefix is in,
// `seal` lays the decisions out as sorted address ranges, so a lookup is one
// binary search over a compact array instead of a walk of up to 128 nodes.
class CidrTrie {
 public:
  void insert(const IpPrefix& p, std::uint32_t target);
  // Builds the range tables; an insert afterwards drops them again.
  void seal();
  // Target index of the first inserted covering prefix.
  std::optional<std::uint32_t> lookup(const IpAddr& a) const;
  std::size_t prefix_count() const { return count_; }

 private:
  struct Node {
    std::uint32_t child[2] = {0, 0};
    std::uint32_t order = UINT32_MAX;
    std::uint32_t target = 0;
  };
  static constexpr std::uint32_t kNoTarget = UINT32_MAX;
  // Ranges of one family: each start with the target of the addresses from it
  // up to the next start (kNoTarget: none).
  template <class Key>
  struct Ranges {
    std::vector<Key> starts;
    std::vector<std::uint32_t> targets;
  };
  std::vector<Node>& nodes(bool v6) { return v6 ? v6_ : v4_; }
  std::optional<std::uint32_t> walk(const IpAddr& a) const;
  std::vector<Node> v4_{Node{}};
  std::vector<Node> v6_{Node{}};
  std::uint32_t next_order_ = 0;
  std::size_t count_ = 0;
  bool sealed_ = false;
  Ranges<std::uint32_t> v4_ranges_;
  Ranges<u128> v6_ranges_;
  // For each IPv4 block of kV4BlockBits leading bits, the first range that
  // starts in it or later: a lookup searches only its block's ranges.
  static constexpr unsigned kV4BlockBits = 12;
  std::vector<std::uint32_t> v4_blocks_;
};

struct CidrMap {
  std::vector<std::optional<Text>> targets;  // nullopt: bypass marker
  CidrTrie trie;
};

struct CompiledRules {
  std::vector<std::pair<u128, u128>> geoip;
  std::vector<std::string> direct_names;
  std::vector<std::string> proxy_names;
  std::vector<std::string> product_words;
  RuleTable service;
  RuleTable perhaps;
  CidrMap cidr;
  std::unordered_map<Text, std::shared_ptr<const TextList>> service_nodes;
  std::unordered_set<std::string> public_domains;
  std::uint8_t direct_mode = 1;  // 0 local, 1 trust
};

// The service entry named after the product contributes its rule strings to
// the product-word names.
inline constexpr std::string_view kProductServiceName = "Tavo";
// Regular expressions nesting deeper than this are rejected.
inline constexpr int kRegexpNestingLimit = 250;

std::shared_ptr<const CompiledRules> compile_rule_set(const RawRouteConfig& config);

DomainMatch match_domain_rules(const RuleTable& table, std::string_view name);
DomainMatch match_service_rules(const CompiledRules& r, std::string_view name);
std::optional<Text> service_rule_target(const CompiledRules& r, std::string_view name);
DomainMatch match_perhaps_rules(const CompiledRules& r, std::string_view name);
CidrHit cidr_rule_lookup(const CompiledRules& r, const IpAddr& a);
bool cidr_set_contains(const CompiledRules& r, const IpAddr& a);
bool domain_set_contains(const CompiledRules& r, std::string_view name);
bool direct_list_contains(const CompiledRules& r, std::string_view name);
bool direct_list_contains_unless_trust(const CompiledRules& r, std::string_view name);
bool proxy_list_contains(const CompiledRules& r, std::string_view name);
std::unordered_map<Text, std::shared_ptr<const TextList>> clone_service_nodes(const CompiledRules& r);

// Helpers exposed for tests.
std::optional<std::pair<u128, u128>> parse_geoip_line(std::string_view line);
bool regexp_nesting_ok(std::string_view pattern, int limit = kRegexpNestingLimit);
// Sorted reversed-name list lookup used by the direct and proxy lists.
bool reversed_list_contains(const std::vector<std::string>& list, std::string_view name);

}  // namespace corvel::rules
