/*
 * Compiles a raw route configuration into lookup tables and answers domain and address queries
 * against them. Names end up in sorted byte tables, patterns in one RE2 set, and prefixes in a
 * binary trie flattened into sorted ranges. These structures store small indexes into separate
 * target lists, so an index and its list must grow in step. Where two patterns or two prefixes
 * both apply, the one added first wins, which makes the order of the compile steps part of the
 * result. The trie is sealed after its last insert, and the lookups then work on the finished
 * tables.
 */
#include "engine/rules/compiled_rules.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <limits>
#include <cstring>

namespace corvel::rules {

// ---------------------------------------------------------------- IP values

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // 45 characters is the longest textual IPv6 address, one with an embedded dotted IPv4 tail. The
  // copy below supplies the terminating zero that inet_pton needs.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string s(text);
  IpAddr r;
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), r.b.data()) != 1) return std::nullopt;
    r.v6 = true;
    return r;
  }
  if (inet_pton(AF_INET, s.c_str(), r.b.data()) != 1) return std::nullopt;
  return r;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  const auto len_text = text.substr(slash + 1);
  if (!addr || len_text.empty() || len_text.size() > 3) return std::nullopt;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  if (len > (addr->v6 ? 128u : 32u)) return std::nullopt;
  return IpPrefix{*addr, len};
}

// ---------------------------------------------------------------- matching helpers

bool DomainMatch::better_than(const DomainMatch& o) const {
  // A strict order: NoMatch loses to any real match, different kinds rank by their enum value, and
  // two Domain matches rank by suffix length, so suffix 12 beats suffix 4. Two equal matches, such
  // as two Full ones, are not better in either direction.
  if (kind == RuleKind::NoMatch) return false;
  if (o.kind == RuleKind::NoMatch) return true;
  if (kind != o.kind) return static_cast<int>(kind) > static_cast<int>(o.kind);
  return kind == RuleKind::Domain && suffix > o.suffix;
}

// Packs the names into one buffer with sorted entries that lookup can search by halving. The views
// in `items` need to live only until this returns, as their bytes are copied. Adding b→1, a→0, b→2
// leaves the buffer "ab" with a→0 and b→1.
void NameTable::build(std::vector<std::pair<std::string_view, std::uint32_t>> items) {
  // A stable sort keeps equal names in the order they were added; the first stays.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.erase(std::unique(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              items.end());
  std::size_t total = 0;
  for (const auto& it : items) total += it.first.size();
  bytes_.clear();
  bytes_.reserve(total);
  entries_.clear();
  entries_.reserve(items.size());
  for (const auto& [name, target] : items) {
    // Offsets and lengths are 32-bit: adding stops at the first name that would not fit.
    if (name.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size()) break;
    entries_.push_back(Entry{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()), target});
    bytes_.append(name);
  }
}

// Compares raw bytes, so letter case counts. lower_bound yields the first name not less than the
// wanted one, which may be a different name, hence the equality test after it.
std::optional<std::uint32_t> NameTable::lookup(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [this](const Entry& e, std::string_view n) { return name_of(e) < n; });
  if (it == entries_.end() || name_of(*it) != name) return std::nullopt;
  return it->target;
}

// Bounds the depth of open parentheses before RE2 parses the pattern. With limit 2, "((a))" passes
// and "(((a)))" fails. Unbalanced parentheses are not judged here; a stray ")" at depth 0 is
// ignored and left to the parser.
bool regexp_nesting_ok(std::string_view p, int limit) {
  int depth = 0;
  bool in_class = false;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const char c = p[k];
    // Tested before the class state, so an escaped bracket inside a class does not close it and an
    // escaped parenthesis is not counted.
    if (c == '\\') {
      ++k;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // In "[^](]" the caret and the first "]" are both skipped, so the class runs to the last
      // bracket and its parenthesis does not count.
      if (k + 1 < p.size() && p[k + 1] == '^') ++k;
      if (k + 1 < p.size() && p[k + 1] == ']') ++k;  // literal ] first in a class
      continue;
    }
    if (c == '(') {
      if (++depth > limit) return false;
    } else if (c == ')') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

namespace {
// Shared by the trial parse, the size estimate, the set and the one-by-one fallback, so that a
// pattern means the same in each of them. Errors are reported through return values instead of
// RE2's log.
RE2::Options regexp_options(std::int64_t max_mem = std::int64_t{64} << 20) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);  // bytes, no Unicode classes
  o.set_log_errors(false);
  o.set_max_mem(max_mem);
  return o;
}

// RE2 gives a compiled set one memory budget for its program and for the DFA
// the searches build lazily, and the DFA's fixed working space grows with the
// program. A set's budget is therefore the room its program and that working
// space take (kBytesPerInstruction for each instruction of the patterns'
// programs) plus the 1 MiB state cache: the cache is what stays bounded, and
// a table of many patterns still compiles. When the estimate falls short the
// set is built once more with four times the room per instruction.
constexpr std::int64_t kStateCache = std::int64_t{1} << 20;
constexpr std::int64_t kFixedRoom = std::int64_t{64} << 10;
constexpr std::int64_t kBytesPerInstruction = 48;
}  // namespace

// The inner pointer stays null until compile succeeds; first_match treats null as no match.
struct PatternGroup::SetHolder {
  std::unique_ptr<RE2::Set> set;
};

PatternGroup::PatternGroup() : set_(std::make_unique<SetHolder>()) {}
// Defined here because destroying the holder needs SetHolder to be a complete type.
PatternGroup::~PatternGroup() = default;

// Tries the pattern in a throwaway set first, so a refused one leaves the group unchanged. An
// accepted pattern takes the next position in patterns_, and that position is the index
// first_match returns.
bool PatternGroup::add(std::string_view pattern) {
  if (!regexp_nesting_ok(pattern)) return false;
  const re2::StringPiece sp(pattern.data(), pattern.size());
  RE2::Set parse_only(regexp_options(), RE2::UNANCHORED);
  std::string err;
  if (parse_only.Add(sp, &err) < 0) return false;
  const RE2 alone(sp, regexp_options());
  // The count only feeds the memory budget in compile. A pattern that parses but does not compile
  // alone is estimated from its length: 30 bytes count as 120 instructions.
  instructions_ += alone.ok() ? alone.ProgramSize() + 2 : static_cast<std::int64_t>(pattern.size()) * 4;
  patterns_.emplace_back(pattern);
  return true;
}

// To be called after the last add, since an RE2 set takes no patterns once compiled. Returns false
// for an empty group or when both budgets fail, and leaves the holder without a set.
bool PatternGroup::compile() {
  if (patterns_.empty()) return false;
  for (const std::int64_t per_instruction : {kBytesPerInstruction, 4 * kBytesPerInstruction}) {
    // For 1,000 instructions the first try gets 65,536 + 48,000 + 1,048,576 = 1,162,112 bytes and
    // the second 1,306,112. Each try needs a new set because the budget is fixed at construction.
    const std::int64_t budget = kFixedRoom + instructions_ * per_instruction + kStateCache;
    auto set = std::make_unique<RE2::Set>(regexp_options(budget), RE2::UNANCHORED);
    bool added = true;
    for (const auto& p : patterns_) {
      std::string err;
      // A refused pattern takes no index in the set, which would shift those after it away from
      // their positions in patterns_. One refusal therefore spoils the whole attempt.
      if (set->Add(re2::StringPiece(p.data(), p.size()), &err) < 0) added = false;
    }
    if (added && set->Compile()) {
      set_->set = std::move(set);
      budget_ = budget;
      return true;
    }
  }
  return false;
}

// Finds a match anywhere in the text and returns the lowest index, so the pattern added first
// wins: hits 4, 1 and 7 give 1.
std::optional<std::uint32_t> PatternGroup::first_match(std::string_view text) const {
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  const re2::StringPiece sp(text.data(), text.size());
  if (!set_->set) return std::nullopt;
  if (set_->set->Match(sp, &hits, &info)) {
    if (hits.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(*std::min_element(hits.begin(), hits.end()));
  }
  // Match returns false both for no match and for a failed search; the error kind tells them
  // apart.
  if (info.kind == RE2::Set::kNoError) return std::nullopt;
  // The automaton ran out of memory: match the patterns one by one.
  std::call_once(fallback_once_, [this] {
    // Runs once even with concurrent callers. A pattern that fails to compile still takes its
    // slot, so slot k stays pattern k, and the ok() test below skips it.
    for (const auto& p : patterns_) fallback_.push_back(std::make_unique<RE2>(p, regexp_options()));
  });
  // Going in index order makes the first hit the lowest index, the same answer the set would have
  // given.
  for (std::size_t k = 0; k < fallback_.size(); ++k)
    if (fallback_[k]->ok() && RE2::PartialMatch(sp, *fallback_[k])) return static_cast<std::uint32_t>(k);
  return std::nullopt;
}

// Follows the prefix bits from the most significant down and creates missing nodes. Index 0 is the
// root, which is never a child, so a child value of 0 can mean "none".
void CidrTrie::insert(const IpPrefix& p, std::uint32_t target) {
  auto& ns = nodes(p.addr.v6);
  std::uint32_t cur = 0;
  for (unsigned bit = 0; bit < p.len; ++bit) {
    // Bit 9, for example, is in byte 1 and is shifted down by 6.
    const int dir = (p.addr.b[bit / 8] >> (7 - bit % 8)) & 1;
    if (ns[cur].child[dir] == 0) {
      // The new index is the size before the append. Nodes are reached by index because
      // emplace_back may move them.
      ns[cur].child[dir] = static_cast<std::uint32_t>(ns.size());
      ns.emplace_back();
    }
    cur = ns[cur].child[dir];
  }
  // Repeated prefixes are counted too. Clearing sealed_ sends lookups back to the trie until seal
  // runs again, since the ranges no longer cover everything inserted.
  ++count_;
  sealed_ = false;
  if (ns[cur].order == UINT32_MAX) {  // an equal earlier prefix keeps its target
    ns[cur].order = next_order_++;
    ns[cur].target = target;
  }
}

namespace {
// Appends the ranges under trie node `cur` (depth `depth` of `bits`, first
// address `base`) in address order, each with the target of the earliest
// inserted prefix on its path; a range with the target of the one before it
// extends that one.
template <class Node, class Key>
void append_ranges(const std::vector<Node>& ns, std::uint32_t cur, unsigned depth, unsigned bits, u128 base,
                   std::uint32_t best_order, std::uint32_t best, std::vector<Key>& starts,
                   std::vector<std::uint32_t>& targets, std::uint32_t none) {
  const Node& n = ns[cur];
  if (n.order < best_order) {
    best_order = n.order;
    best = n.target;
  }
  const std::uint32_t target = best_order == UINT32_MAX ? none : best;
  const auto emit = [&](u128 start) {
    // A range has no stored end; it runs up to the next start. Skipping an equal target therefore
    // extends the previous range, which works only because starts are emitted in address order.
    if (!targets.empty() && targets.back() == target) return;
    starts.push_back(static_cast<Key>(start));
    targets.push_back(target);
  };
  // A full-length node covers one address and has no children. Returning here also keeps the shift
  // below from going negative.
  if (depth == bits) {
    emit(base);
    return;
  }
  // Half of the addresses under this node: at depth 8 of 32 that is 2^23. A missing child becomes
  // one range over its whole half.
  const u128 half = u128{1} << (bits - depth - 1);
  for (int dir = 0; dir < 2; ++dir) {
    const u128 start = dir ? base + half : base;
    if (n.child[dir] != 0)
      append_ranges(ns, n.child[dir], depth + 1, bits, start, best_order, best, starts, targets, none);
    else
      emit(start);
  }
}
}  // namespace

void CidrTrie::seal() {
  v4_ranges_ = {};
  v6_ranges_ = {};
  append_ranges(v4_, 0, 0, 32, 0, UINT32_MAX, 0, v4_ranges_.starts, v4_ranges_.targets, kNoTarget);
  append_ranges(v6_, 0, 0, 128, 0, UINT32_MAX, 0, v6_ranges_.starts, v6_ranges_.targets, kNoTarget);
  v4_ranges_.starts.shrink_to_fit();
  v4_ranges_.targets.shrink_to_fit();
  v6_ranges_.starts.shrink_to_fit();
  v6_ranges_.targets.shrink_to_fit();
  const std::size_t blocks = std::size_t{1} << kV4BlockBits;
  // Entry b holds how many starts lie below block b. The extra last entry gives the final block an
  // upper bound.
  v4_blocks_.assign(blocks + 1, 0);
  std::size_t at = 0;
  for (std::size_t b = 0; b <= blocks; ++b) {
    // Computed in 64 bits because the last round reaches 2^32. `at` only moves forward, so the
    // starts are passed over once.
    const std::uint64_t first = std::uint64_t{b} << (32 - kV4BlockBits);
    while (at < v4_ranges_.starts.size() && v4_ranges_.starts[at] < first) ++at;
    v4_blocks_[b] = static_cast<std::uint32_t>(at);
  }
  sealed_ = true;
}

// Gives the same answer as walk, but by binary search over the sealed ranges.
std::optional<std::uint32_t> CidrTrie::lookup(const IpAddr& a) const {
  if (!sealed_) return walk(a);
  const auto pick = [](const auto& ranges, auto key) -> std::optional<std::uint32_t> {
    // The last start at or below the address (the first start is 0).
    const auto it = std::upper_bound(ranges.starts.begin(), ranges.starts.end(), key);
    const std::uint32_t t = ranges.targets[static_cast<std::size_t>(it - ranges.starts.begin()) - 1];
    if (t == kNoTarget) return std::nullopt;
    return t;
  };
  if (a.v6) return pick(v6_ranges_, a.as_u128());
  // The last start at or below the address lies in its block, or is the last
  // one before the block (the first start is 0, so there is one).
  const std::uint32_t key = a.v4_u32();
  const std::size_t block = key >> (32 - kV4BlockBits);
  const auto begin = v4_ranges_.starts.begin();
  const auto it = std::upper_bound(begin + v4_blocks_[block], begin + v4_blocks_[block + 1], key);
  const std::uint32_t t = v4_ranges_.targets[static_cast<std::size_t>(it - begin) - 1];
  if (t == kNoTarget) return std::nullopt;
  return t;
}

// Answers from the trie itself while it is unsealed, keeping the lowest insertion order seen on
// the path, as append_ranges does.
std::optional<std::uint32_t> CidrTrie::walk(const IpAddr& a) const {
  const auto& ns = a.v6 ? v6_ : v4_;
  const unsigned bits = a.v6 ? 128 : 32;
  std::uint32_t cur = 0;
  std::uint32_t best_order = UINT32_MAX;
  std::uint32_t best = 0;
  for (unsigned bit = 0;; ++bit) {
    if (ns[cur].order < best_order) {
      best_order = ns[cur].order;
      best = ns[cur].target;
    }
    // Checked after the node was examined, so a full-length prefix counts, and before the next bit
    // is read, which would lie past the address.
    if (bit == bits) break;
    const int dir = (a.b[bit / 8] >> (7 - bit % 8)) & 1;
    const std::uint32_t next = ns[cur].child[dir];
    if (next == 0) break;
    cur = next;
  }
  if (best_order == UINT32_MAX) return std::nullopt;
  return best;
}

std::optional<std::pair<u128, u128>> parse_geoip_line(std::string_view line) {
  const auto comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto num = [](std::string_view s) -> std::optional<u128> {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    const u128 max = ~u128{0};
    u128 v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      const unsigned d = static_cast<unsigned>(c - '0');
      // Tests for overflow before multiplying. If the maximum were 255, then 25 followed by 5
      // passes as 250 / 10 = 25, while 25 followed by 6 fails as 249 / 10 = 24.
      if (v > (max - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  };
  auto a = num(line.substr(0, comma));
  auto b = num(line.substr(comma + 1));
  if (!a || !b || *a > *b) return std::nullopt;
  return std::make_pair(*a, *b);
}

bool reversed_list_contains(const std::vector<std::string>& list, std::string_view name) {
  if (list.empty()) return false;
  std::string r(name.rbegin(), name.rend());
  auto it = std::lower_bound(list.begin(), list.end(), r, [](const std::string& e, const std::string& k) {
    return ShortStr::byte_order(e, k) < 0;
  });
  if (it != list.end()) {
    if (*it == r) return true;
    if (it->size() == r.size() + 1 && it->back() == '.' && std::string_view(*it).substr(0, r.size()) == r)
      return true;
  }
  if (it != list.begin()) {
    const auto& prev = *(it - 1);
    if (!prev.empty() && prev.back() == '.' && std::string_view(r).substr(0, prev.size()) == prev)
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- compilation

namespace {

// The lines are views into `text`, which must outlive them. Inner empty lines are kept: "a\n\nb"
// gives three.
std::vector<std::string_view> split_lines(std::string_view text, bool strip_cr) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a "\r" directly before a "\n" is dropped; "a\r\nb\r" gives "a" and "b\r".
    if (strip_cr && nl != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      out.push_back(line);
      break;
    }
    out.push_back(line);
    start = nl + 1;
    if (start == text.size()) break;  // no empty line after a final "\n"
  }
  return out;
}

// Inserted text is not scanned again. `from` must not be empty, or the search would succeed at
// every position and never end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Collects the rules of one table. The numbers in full and domain point into targets, and
// regexp_targets runs parallel to the group's patterns. build moves members out, so a builder
// serves for one table.
struct TableBuilder {
  std::vector<Text> targets;
  std::vector<std::pair<Text, std::uint32_t>> full, domain;
  std::vector<std::uint32_t> regexp_targets;
  std::unique_ptr<PatternGroup> group = std::make_unique<PatternGroup>();

  RuleTable build() {
    RuleTable t;
    t.targets = std::move(targets);
    const auto views = [](const std::vector<std::pair<Text, std::uint32_t>>& v) {
      std::vector<std::pair<std::string_view, std::uint32_t>> out;
      out.reserve(v.size());
      for (const auto& [n, i] : v) out.emplace_back(n.view(), i);
      return out;
    };
    t.full.build(views(full));
    t.domain.build(views(domain));
    t.regexp_targets = std::move(regexp_targets);
    // Without patterns, or when compile fails, regexps stays null and match_domain_rules skips the
    // pattern step.
    if (group->size() > 0 && group->compile())
      t.regexps = std::shared_ptr<const PatternGroup>(std::move(group));
    return t;
  }
};

// Walks one entry's rule strings. `on_cidr` gets each parsable prefix.
template <typename OnCidr>
void compile_entry_rules(TableBuilder& tb, const Text& name, const TextList& rules, OnCidr&& on_cidr) {
  // The target is registered on the first name rule that needs it, so an entry with only prefixes
  // adds nothing to tb.targets.
  std::optional<std::uint32_t> target;
  const auto target_index = [&] {
    if (!target) {
      target = static_cast<std::uint32_t>(tb.targets.size());
      tb.targets.push_back(name);
    }
    return *target;
  };
  for (const auto& rule : rules) {
    const std::string_view s = rule.view();
    if (s.starts_with("full:")) {
      tb.full.emplace_back(Text(s.substr(5)), target_index());
    } else if (s.starts_with("regexp:")) {
      // The target is pushed only for an accepted pattern; pushing for a refused one would
      // misalign all later pattern indexes.
      if (tb.group->add(s.substr(7))) tb.regexp_targets.push_back(target_index());
    } else if (s.starts_with("domain:")) {
      tb.domain.emplace_back(Text(s.substr(7)), target_index());
    } else if (s.starts_with("cidr:")) {
      if (auto p = IpPrefix::parse(s.substr(5))) on_cidr(*p);
    }
  }
}

}  // namespace

std::shared_ptr<const CompiledRules> compile_rule_set(const RawRouteConfig& config) {
  auto out = std::make_shared<CompiledRules>();
  CompiledRules& r = *out;

  TableBuilder service;
  for (const auto& entry : config.service) {
    // The product entry's rules are also kept as plain words: "domain:foo.com" becomes ".foo.com"
    // and "full:a.foo.com" becomes "a.foo.com". The entry is still compiled like the others.
    if (entry.name.view() == kProductServiceName) {
      for (const auto& rule : entry.rules)
        r.product_words.push_back(replace_all(replace_all(rule.str(), "domain:", "."), "full:", ""));
    }
    // For a repeated service name the last entry's nodes win, whereas among equal name rules the
    // first one stays.
    r.service_nodes.insert_or_assign(entry.name, std::make_shared<const TextList>(entry.nodes));
    // Prefix targets have their own list, so they need an index separate from the one in
    // compile_entry_rules.
    std::optional<std::uint32_t> cidr_target;
    compile_entry_rules(service, entry.name, entry.rules, [&](const IpPrefix& p) {
      if (!cidr_target) {
        cidr_target = static_cast<std::uint32_t>(r.cidr.targets.size());
        r.cidr.targets.emplace_back(entry.name);
      }
      r.cidr.trie.insert(p, *cidr_target);
    });
  }
  r.service = service.build();

  TableBuilder perhaps;
  for (const auto& entry : config.perhaps)
    compile_entry_rules(perhaps, entry.name, entry.items, [](const IpPrefix&) {});
  r.perhaps = perhaps.build();

  // Bypass prefixes count only when an across value is set too. They go in after the service
  // prefixes, so where the two overlap the service wins.
  if (!config.bypass.empty() && !config.across.empty()) {
    std::optional<std::uint32_t> bypass_target;
    for (auto line : split_lines(config.bypass, false)) {
      if (!line.starts_with("cidr:")) continue;
      auto p = IpPrefix::parse(line.substr(5));
      if (!p) continue;
      if (!bypass_target) {
        bypass_target = static_cast<std::uint32_t>(r.cidr.targets.size());
        // An empty target marks bypass; cidr_rule_lookup turns it into the Bypass kind.
        r.cidr.targets.emplace_back(std::nullopt);
      }
      r.cidr.trie.insert(*p, *bypass_target);
    }
  }

  r.cidr.trie.seal();

  // Ranges and names are stored in the order given, without sorting. The binary searches over
  // geoip, direct_names and proxy_names depend on the configuration supplying them in order.
  for (auto line : split_lines(config.geoip, true))
    if (auto g = parse_geoip_line(line)) r.geoip.push_back(*g);
  for (auto line : split_lines(config.direct, true)) r.direct_names.emplace_back(line);
  for (auto line : split_lines(config.proxy, true)) r.proxy_names.emplace_back(line);
  for (const auto& d : config.public_domains) r.public_domains.insert(d.str());
  r.direct_mode = config.direct_mode == DirectMode::Local ? 0 : 1;
  return out;
}

// ---------------------------------------------------------------- lookups

DomainMatch match_domain_rules(const RuleTable& t, std::string_view name) {
  // An exact rule beats any suffix rule, and a suffix rule beats any pattern. The name is compared
  // as given, without case folding.
  if (auto idx = t.full.lookup(name)) return DomainMatch{t.targets[*idx], RuleKind::Full, 0};
  if (t.domain.size() > 0) {
    std::size_t pos = 0;
    std::string_view cand = name;
    while (true) {
      // Candidates shrink from the left, so the first hit is the longest suffix. "a.b.com" tries
      // itself, "b.com", then "com"; a hit on "b.com" reports 6, its 5 characters plus one.
      if (auto idx = t.domain.lookup(cand))
        return DomainMatch{t.targets[*idx], RuleKind::Domain, static_cast<std::uint32_t>(cand.size() + 1)};
      auto dot = name.find('.', pos);
      if (dot == 0) dot = name.find('.', 1);  // a "." at position 0 starts no candidate
      if (dot == std::string_view::npos) break;
      cand = name.substr(dot + 1);
      pos = dot + 1;
    }
  }
  if (t.regexps) {
    if (auto rule = t.regexps->first_match(name)) {
      if (*rule < t.regexp_targets.size())
        return DomainMatch{t.targets[t.regexp_targets[*rule]], RuleKind::Regexp, 0};
    }
  }
  return DomainMatch{};
}

DomainMatch match_service_rules(const CompiledRules& r, std::string_view name) {
  return match_domain_rules(r.service, name);
}

std::optional<Text> service_rule_target(const CompiledRules& r, std::string_view name) {
  return match_service_rules(r, name).target;
}

DomainMatch match_perhaps_rules(const CompiledRules& r, std::string_view name) {
  return match_domain_rules(r.perhaps, name);
}

CidrHit cidr_rule_lookup(const CompiledRules& r, const IpAddr& a) {
  auto idx = r.cidr.trie.lookup(a);
  if (!idx || *idx >= r.cidr.targets.size()) return {};
  const auto& t = r.cidr.targets[*idx];
  if (!t) return CidrHit{CidrHit::Kind::Bypass, {}};
  return CidrHit{CidrHit::Kind::Service, *t};
}

// Only the last range starting at or below the address can hold it, provided the ranges are sorted
// and do not overlap. With 10-20 and 30-40, 35 is found, while 25 falls to the first range and
// fails on its end.
bool cidr_set_contains(const CompiledRules& r, const IpAddr& a) {
  const u128 v = a.as_u128();
  auto it = std::upper_bound(r.geoip.begin(), r.geoip.end(), v,
                             [](u128 x, const std::pair<u128, u128>& e) { return x < e.first; });
  if (it == r.geoip.begin()) return false;
  return (it - 1)->second >= v;
}

// A listed domain also covers its subdomains, as each shorter suffix is tried in turn. Only the
// queried name is lowered, so an entry stored with capitals is never found.
bool domain_set_contains(const CompiledRules& r, std::string_view name) {
  if (r.public_domains.empty()) return false;
  std::string lowered;
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered.assign(name);
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // `name` now views `lowered`, which is declared outside the block so that it lives through the
    // loop below.
    name = lowered;
  }
  // Heterogeneous lookup is not available for unordered_set<std::string>
  // here, so each candidate is checked through one reusable buffer.
  std::string key;
  std::size_t pos = 0;
  std::string_view cand = name;
  while (true) {
    key.assign(cand);
    if (r.public_domains.count(key)) return true;
    auto dot = name.find('.', pos);
    if (dot == 0) dot = name.find('.', 1);
    if (dot == std::string_view::npos) return false;
    cand = name.substr(dot + 1);
    pos = dot + 1;
  }
}

bool direct_list_contains(const CompiledRules& r, std::string_view name) {
  return reversed_list_contains(r.direct_names, name);
}

// Mode 1, set by compile_rule_set for every mode other than Local, answers false without
// consulting the list.
bool direct_list_contains_unless_trust(const CompiledRules& r, std::string_view name) {
  return r.direct_mode != 1 && direct_list_contains(r, name);
}

bool proxy_list_contains(const CompiledRules& r, std::string_view name) {
  return reversed_list_contains(r.proxy_names, name);
}

// Returns a copy of the map, which the caller may change freely; the node lists themselves are
// shared and read-only.
std::unordered_map<Text, std::shared_ptr<const TextList>> clone_service_nodes(const CompiledRules& r) {
  return r.service_nodes;
}

}  // namespace corvel::rules
