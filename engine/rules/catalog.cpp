/*
 * Parses selection words and messages, projects a catalogue plus a node selection into a route
 * configuration, and merges new sections into a stored catalogue. A selection message becomes a
 * NodeSelection, which apply_catalog checks against the catalogue before it copies node lists,
 * services and rule lists and trims the endpoints to those in use. Merging works section by
 * section through etags joined with dots. Flags, etags and names share one section order, which
 * all index-based code here relies on.
 */
#include "engine/rules/catalog.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "lib/msgpack/msgpack.hpp"

namespace corvel::rules {

namespace {
// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (ascii_upper(a[k]) != ascii_upper(b[k])) return false;
  return true;
}
// Keeps empty pieces, so "a..b" gives "a", "" and "b", and an empty input gives one empty piece.
// The merge uses this to detect missing etag parts. The pieces are views into the input.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}
}  // namespace

// ---------------------------------------------------------------- words

std::string_view SelectionWord::text() const {
  // For a code the result is a view of this word's own text, so the word must outlive it.
  switch (kind) {
    case Kind::Direct:
      return "DIRECT";
    case Kind::Intelligent:
      return "INTELLIGENT";
    case Kind::Ready:
      return "READY";
    case Kind::Code:
      return code.view();
  }
  return {};
}

ParsedWord parse_selection_word(std::string_view t) {
  using O = ParsedWord::Outcome;
  // The keywords all differ in length, so the length picks the single candidate to compare. Any
  // two bytes pass as a code without a further check: "us" is a word, "usa" is invalid, and
  // "ready" is accepted in any letter case.
  switch (t.size()) {
    case 0:
      return {O::Empty, {}};
    case 2:
      return {O::Word, SelectionWord::make_code(t)};
    case 5:
      if (iequals(t, "READY")) return {O::Word, SelectionWord::ready()};
      break;
    case 6:
      if (iequals(t, "DIRECT")) return {O::Word, SelectionWord::direct()};
      break;
    case 11:
      if (iequals(t, "INTELLIGENT")) return {O::Word, SelectionWord::intelligent()};
      break;
    default:
      break;
  }
  return {O::Invalid, {}};
}

// On a match the result points into the options, which must outlive it and stay unmodified. The
// text alternative means that no option has this key, and carries the word for the error.
std::variant<const LaneOption*, Text> resolve_selection(const SelectionWord& w,
                                                        const std::vector<LaneOption>& options) {
  const auto text = w.text();
  for (const auto& o : options)
    if (iequals(o.key, text)) return &o;
  return Text(text);
}

bool selections_match(const SelectionApps& stored, const std::vector<TextPair>& list) {
  if (list.size() != stored.size()) return false;
  for (const auto& [name, text] : list) {
    // The binary search needs the stored selections sorted by name in byte order; otherwise
    // existing names could be missed.
    auto it = std::lower_bound(
        stored.begin(), stored.end(), name.view(),
        [](const auto& e, std::string_view n) { return ShortStr::byte_order(e.first, n) < 0; });
    if (it == stored.end() || it->first != name) return false;
    const auto p = parse_selection_word(text);
    if (p.outcome != ParsedWord::Outcome::Word) return false;
    const auto& s = it->second;
    if (p.word.kind != s.kind) return false;
    // Codes match regardless of letter case, so "us" equals "US". For the other kinds the
    // comparison of kinds above is enough.
    if (s.kind == SelectionWord::Kind::Code && !iequals(p.word.code, s.code)) return false;
  }
  return true;
}

// The output has one entry per item in the same order: nothing for an empty text, and an Invalid
// word for an item that is not text.
std::vector<std::optional<ParsedWord>> selection_item_words(const std::vector<SelectionItem>& items) {
  std::vector<std::optional<ParsedWord>> out;
  for (const auto& it : items) {
    if (const auto* t = std::get_if<Text>(&it)) {
      auto p = parse_selection_word(*t);
      if (p.outcome == ParsedWord::Outcome::Empty)
        out.emplace_back(std::nullopt);
      else
        out.emplace_back(p);
    } else {
      out.emplace_back(ParsedWord{ParsedWord::Outcome::Invalid, {}});
    }
  }
  return out;
}

// ---------------------------------------------------------------- selection message

std::optional<NodeSelection> decode_catalog(ByteView message) {
  auto items = decode_selection_items(message);
  if (!items) return std::nullopt;
  const auto& v = *items.value;
  // The last item is the map of app selections. Before it come either two words, local and across,
  // or three, with service added.
  if (v.size() != 3 && v.size() != 4) return std::nullopt;
  if (!std::holds_alternative<SelectionMap>(v.back())) return std::nullopt;
  std::vector<std::optional<SelectionWord>> words;
  for (std::size_t k = 0; k + 1 < v.size(); ++k) {
    const auto* t = std::get_if<Text>(&v[k]);
    if (!t) return std::nullopt;
    const auto p = parse_selection_word(*t);
    if (p.outcome == ParsedWord::Outcome::Invalid) return std::nullopt;
    // An empty text is allowed here and means that the lane is unset, whereas an app in the map
    // below must have a real word.
    words.push_back(p.outcome == ParsedWord::Outcome::Word ? std::optional(p.word) : std::nullopt);
  }
  NodeSelection sel;
  for (const auto& [name, text] : std::get<SelectionMap>(v.back())) {
    const auto p = parse_selection_word(text);
    if (p.outcome != ParsedWord::Outcome::Word) return std::nullopt;
    sel.apps.emplace_back(name, p.word);  // the map is already sorted by name
  }
  if (v.size() == 4) {
    sel.local = words[0];
    sel.across = words[1];
    sel.service = words[2];
  } else if (words[0] && words[1] && *words[0] == *words[1]) {
    // In the short form two equal words mean one selection for everything: "US", "US" sets service
    // to US and leaves local and across unset, while "DIRECT", "US" sets the two lanes.
    sel.service = words[0];
  } else {
    sel.local = words[0];
    sel.across = words[1];
  }
  return sel;
}

// ---------------------------------------------------------------- projection

std::string AutoNodesError::debug_text() const {
  const auto quoted = [](std::string_view s) { return tavo::msgpack::debug_quote(s); };
  switch (kind) {
    case Kind::MissingSection:
      return "MissingSection(" + quoted(text) + ")";
    case Kind::OtherSession:
      return "OtherSession";
    case Kind::MixedModes:
      return "MixedModes";
    case Kind::MissingLane:
      return "MissingLane";
    case Kind::Ready:
      return "Ready";
    case Kind::LocalNotDirect:
      return "LocalNotDirect";
    case Kind::LaneUnusable:
      return std::string("LaneUnusable(") + (scope == NodeScope::Global ? "Global" : "Across") + ")";
    case Kind::MissingOption:
      return "MissingOption(" + quoted(text) + ")";
    case Kind::AppsMismatch:
      return "AppsMismatch";
  }
  return {};
}

namespace {

AutoNodesError err(AutoNodesError::Kind k, std::string text = {}, NodeScope scope = NodeScope::Global) {
  return AutoNodesError{k, std::move(text), scope};
}

void sort_names(TextList& v) {
  std::stable_sort(v.begin(), v.end());
}

// Keeps only the endpoints whose address occurs in a node name of the configuration. The node
// lists must therefore be filled in before this runs, or endpoints still needed would be dropped.
void filter_endpoints(RawRouteConfig& c, const CatalogNodes& nodes, const CatalogApps& apps) {
  std::unordered_set<SocketAddr, SocketAddrHash> set;
  const auto add = [&](const TextList& names) {
    // A name that yields no address adds nothing to the set.
    for (const auto& n : names)
      if (auto a = node_name_address(n)) set.insert(*a);
  };
  for (const auto& nl : c.auto_.service) add(nl.items);
  for (const auto& s : c.service) add(s.nodes);
  add(c.local);
  add(c.across);
  add(c.auto_.local);
  add(c.auto_.across);

  // The ordered map joins endpoints that share an address and fixes the output order. The node
  // section is read first, so its entry supplies the other fields, and later duplicates only
  // append their domains.
  std::map<SocketAddr, VlessEndpoint> vless;
  for (const auto* list : {&nodes.vless, &apps.vless}) {
    for (const auto& ep : *list) {
      if (!set.count(ep.address)) continue;
      auto [it, fresh] = vless.try_emplace(ep.address, ep);
      if (!fresh) {
        auto& d = it->second.instance.domain;
        d.insert(d.end(), ep.instance.domain.begin(), ep.instance.domain.end());
      }
    }
  }
  c.vless.instance.clear();
  for (auto& [a, ep] : vless) c.vless.instance.push_back(std::move(ep));

  std::vector<SocketAddr> yamux;
  for (const auto* list : {&nodes.yamux, &apps.yamux})
    for (const auto& a : *list)
      if (set.count(a)) yamux.push_back(a);
  // Sorting must come first because std::unique removes only adjacent duplicates.
  std::sort(yamux.begin(), yamux.end());
  yamux.erase(std::unique(yamux.begin(), yamux.end()), yamux.end());
  c.yamux.instance = std::move(yamux);

  std::vector<SerialEntry> serial;
  for (const auto* list : {&nodes.serial, &apps.serial})
    for (const auto& s : *list)
      if (set.count(s.address)) serial.push_back(s);
  // Ordering by name and then address makes the result independent of the order in the two source
  // lists.
  std::sort(serial.begin(), serial.end(), [](const SerialEntry& a, const SerialEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.address < b.address;
  });
  serial.erase(std::unique(serial.begin(), serial.end()), serial.end());
  c.serial = std::move(serial);
}

}  // namespace

// Makes all checks before building anything and returns at the first failure, so their order
// decides which error the caller sees when several apply.
Projection apply_catalog(const Catalog& catalog, const NodeSelection& sel,
                         std::optional<std::uint64_t> session) {
  using K = AutoNodesError::Kind;
  const auto& s = catalog.sections;
  if (!s.nodes) return err(K::MissingSection, "nodes");
  if (!s.apps) return err(K::MissingSection, "apps");
  if (!s.dns) return err(K::MissingSection, "dns");
  const auto& nodes = *s.nodes;
  const auto& apps = *s.apps;
  // A missing session is refused just like one that differs from the node section's identifier.
  if (!session || *session != nodes.uuid.first) return err(K::OtherSession);

  const LaneOption* option = nullptr;
  // A selection without a service word uses separate local and across lanes; one with a service
  // word uses a single global option for both.
  const bool split = !sel.service;
  bool across_direct = false;
  if (split) {
    if (!sel.local || !sel.across) return err(K::MissingLane);
    if (sel.local->kind != SelectionWord::Kind::Direct) return err(K::LocalNotDirect);
    if (sel.across->kind == SelectionWord::Kind::Ready) return err(K::Ready);
    // A direct across lane needs neither a usable across scope nor the four rule lists checked
    // below.
    across_direct = sel.across->kind == SelectionWord::Kind::Direct;
    if (!across_direct && !nodes.across_usable) return err(K::LaneUnusable, {}, NodeScope::Across);
    if (!selections_match(sel.apps, apps.apps_key)) return err(K::AppsMismatch);
    // DIRECT gets no exemption here: the across options must contain an entry with that key, or
    // the result is MissingOption.
    auto r = resolve_selection(*sel.across, nodes.across);
    if (auto* t = std::get_if<Text>(&r)) return err(K::MissingOption, t->str());
    option = std::get<const LaneOption*>(r);
    if (!across_direct) {
      if (!s.geoip) return err(K::MissingSection, "geoip");
      if (!s.bypass) return err(K::MissingSection, "bypass");
      if (!s.direct) return err(K::MissingSection, "direct");
      if (!s.proxy) return err(K::MissingSection, "proxy");
    }
  } else {
    // A service word excludes lane words, so a four-item message that fills in both kinds ends
    // here.
    if (sel.local || sel.across) return err(K::MixedModes);
    if (sel.service->kind == SelectionWord::Kind::Ready) return err(K::Ready);
    if (!nodes.global_usable) return err(K::LaneUnusable, {}, NodeScope::Global);
    if (!selections_match(sel.apps, apps.apps_key)) return err(K::AppsMismatch);
    auto r = resolve_selection(*sel.service, nodes.global);
    if (auto* t = std::get_if<Text>(&r)) return err(K::MissingOption, t->str());
    option = std::get<const LaneOption*>(r);
  }

  RawRouteConfig c;  // empty configuration, direct_mode trust
  c.across = option->nodes;
  c.vless.uuid = nodes.uuid;
  c.pdns = s.dns->pdns;
  c.public_domains = apps.public_domains;
  c.auto_.across = option->auto_;
  if (split) {
    c.service = apps.service;
    // The biz entry joins the other services before sorting. The sort is stable, so it stays
    // behind an entry of the same name.
    c.service.push_back(apps.biz);
    std::stable_sort(c.service.begin(), c.service.end(),
                     [](const ServiceEntry& a, const ServiceEntry& b) { return a.name < b.name; });
    c.perhaps = apps.perhaps;
    c.auto_.service = apps.auto_;
    // With a direct across lane these fields keep the defaults of the empty configuration, and the
    // catalogue's direct_mode is not applied.
    if (!across_direct) {
      c.geoip = *s.geoip;
      c.bypass = *s.bypass;
      c.direct = *s.direct;
      c.proxy = *s.proxy;
      c.direct_mode = s.dns->direct_mode;
    }
  } else {
    // The global option serves both lanes, since across was already set from the same option
    // above, and biz is the only service.
    c.local = option->nodes;
    c.service.push_back(apps.biz);
    c.auto_.local = option->auto_;
  }
  // Runs once all node lists, manual and automatic, are in place for both modes. The name sorting
  // that follows does not affect which addresses are kept.
  filter_endpoints(c, nodes, apps);
  sort_names(c.local);
  sort_names(c.across);
  sort_names(c.auto_.local);
  sort_names(c.auto_.across);
  return c;
}

// Builds a text from the etags of the DNS and rule-list sections that the projection reads. If
// those five etags are d, g, b, r and p, a non-direct across lane gives "d.g.b.r.p", while a
// service selection, a missing across word or a direct one gives "pdns:d".
std::string catalog_pdns_text(const Catalog& catalog, const NodeSelection& sel) {
  const auto& e = catalog.etags;
  if (sel.service || !sel.across || sel.across->kind == SelectionWord::Kind::Direct)
    return "pdns:" + e[2].str();
  return e[2].str() + "." + e[3].str() + "." + e[4].str() + "." + e[5].str() + "." + e[6].str();
}

// ---------------------------------------------------------------- sections

SectionFlags section_presence(const Catalog& c) {
  const auto& s = c.sections;
  // This order must match the section names, the stored etags and the numbered steps of
  // merge_catalog_sections.
  return {s.nodes.has_value(),  s.apps.has_value(),   s.dns.has_value(),  s.geoip.has_value(),
          s.bypass.has_value(), s.direct.has_value(), s.proxy.has_value()};
}

bool any_section_present(const SectionFlags& f) {
  return std::any_of(f.begin(), f.end(), [](bool b) { return b; });
}

bool catalog_is_empty(const Catalog& c) {
  return !any_section_present(section_presence(c));
}

std::vector<std::string_view> section_names(const SectionFlags& f) {
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < kSectionCount; ++k)
    if (f[k]) out.push_back(kSectionNames[k]);
  return out;
}

std::string catalog_etag_text(const Catalog& c) {
  const auto present = section_presence(c);
  if (!any_section_present(present)) return {};
  std::string out;
  // Absent sections still take a place, so each part keeps its index. With only the first and
  // third sections present the text is first etag, marker, third etag, then markers to the end. A
  // wholly empty catalogue returned the empty text above.
  for (std::size_t k = 0; k < kSectionCount; ++k) {
    if (k) out += '.';
    out += present[k] ? c.etags[k].view() : kAbsentSectionEtag;
  }
  return out;
}

namespace {
template <typename T>
bool take_section(std::optional<T>& stored, std::optional<T>& reply, bool allowed) {
  // A refused or absent reply section leaves the stored one untouched.
  if (!reply || !allowed) return false;
  stored = std::move(reply);
  return true;
}
}  // namespace

std::optional<SectionFlags> merge_catalog_sections(Catalog& stored, CatalogSections reply,
                                                   std::string_view base_etag, std::string_view new_etag) {
  const auto parts = split_dots(new_etag);
  // The new etag must have one non-empty part per section. This is checked before anything is
  // stored, so an invalid text changes nothing.
  if (parts.size() != kSectionCount) return std::nullopt;
  for (auto p : parts)
    if (p.empty()) return std::nullopt;
  const auto base = split_dots(base_etag);
  const auto present = section_presence(stored);
  // A section may be replaced when none is stored, or when the base etag names the stored version.
  // If the stored DNS etag is "x" and the base has "y" in that place, a DNS section in the reply
  // is ignored. A short or empty base is no error; it merely blocks the stored sections it does
  // not cover.
  SectionFlags allowed{};
  for (std::size_t k = 0; k < kSectionCount; ++k)
    allowed[k] = !present[k] || (k < base.size() && base[k] == stored.etags[k].view());

  auto& s = stored.sections;
  SectionFlags replaced{};
  replaced[0] = take_section(s.nodes, reply.nodes, allowed[0]);
  replaced[1] = take_section(s.apps, reply.apps, allowed[1]);
  replaced[2] = take_section(s.dns, reply.dns, allowed[2]);
  replaced[3] = take_section(s.geoip, reply.geoip, allowed[3]);
  replaced[4] = take_section(s.bypass, reply.bypass, allowed[4]);
  replaced[5] = take_section(s.direct, reply.direct, allowed[5]);
  replaced[6] = take_section(s.proxy, reply.proxy, allowed[6]);
  // Only replaced sections take their new etag, so each stored etag keeps describing the content
  // beside it, even where the new text has a different part.
  for (std::size_t k = 0; k < kSectionCount; ++k)
    if (replaced[k]) stored.etags[k] = Text(parts[k]);
  return replaced;
}

}  // namespace corvel::rules
