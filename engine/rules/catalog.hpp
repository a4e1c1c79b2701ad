// Selection words, the selection message, catalogue projection into a route
// configuration, the section-wise catalogue merge and the etag texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/rules/records.hpp"

namespace corvel::rules {

// ---- selection words ----

struct SelectionWord {
  enum class Kind : std::uint8_t { Code, Direct, Intelligent, Ready };
  Kind kind = Kind::Direct;
  Text code;  // Code only: the two bytes as written

  static SelectionWord make_code(std::string_view c) { return {Kind::Code, Text(c)}; }
  static SelectionWord direct() { return {Kind::Direct, {}}; }
  static SelectionWord intelligent() { return {Kind::Intelligent, {}}; }
  static SelectionWord ready() { return {Kind::Ready, {}}; }

  // "DIRECT", "INTELLIGENT", "READY" or the code as stored.
  std::string_view text() const;
  // Same keyword, or codes with equal bytes (letter case counts).
  bool operator==(const SelectionWord& o) const {
    return kind == o.kind && (kind != Kind::Code || code == o.code);
  }
};

struct ParsedWord {
  enum class Outcome : std::uint8_t { Word, Empty, Invalid };
  Outcome outcome = Outcome::Invalid;
  SelectionWord word;
};

ParsedWord parse_selection_word(std::string_view text);
// The first option whose key equals the word's text (ASCII case ignored), or
// the word's text when none does.
std::variant<const LaneOption*, Text> resolve_selection(const SelectionWord& w,
                                                        const std::vector<LaneOption>& options);
using SelectionApps = std::vector<std::pair<Text, SelectionWord>>;  // sorted by name
bool selections_match(const SelectionApps& stored, const std::vector<TextPair>& list);
// Per item: its parsed word; Invalid for a map item; nothing for an empty text.
std::vector<std::optional<ParsedWord>> selection_item_words(const std::vector<SelectionItem>& items);

// ---- selection message and projection ----

struct NodeSelection {
  std::optional<SelectionWord> local;
  std::optional<SelectionWord> across;
  std::optional<SelectionWord> service;
  SelectionApps apps;
  bool operator==(const NodeSelection&) const = default;
};

std::optional<NodeSelection> decode_catalog(ByteView message);

enum class NodeScope : std::uint8_t { Global, Across };

struct AutoNodesError {
  enum class Kind : std::uint8_t {
    MissingSection,
    OtherSession,
    MixedModes,
    MissingLane,
    Ready,
    LocalNotDirect,
    LaneUnusable,
    MissingOption,
    AppsMismatch
  };
  Kind kind = Kind::OtherSession;
  std::string text;  // MissingSection: section name; MissingOption: word text
  NodeScope scope = NodeScope::Global;

  // Variant name, with its payload in parentheses where it has one.
  std::string debug_text() const;
  bool operator==(const AutoNodesError&) const = default;
};

using Projection = std::variant<RawRouteConfig, AutoNodesError>;

Projection apply_catalog(const Catalog& catalog, const NodeSelection& sel,
                         std::optional<std::uint64_t> session);
std::string catalog_pdns_text(const Catalog& catalog, const NodeSelection& sel);
inline bool catalog_projection_eq(const RawRouteConfig& a, const RawRouteConfig& b) {
  return a == b;
}

// ---- catalogue sections and etag text ----

using SectionFlags = std::array<bool, kSectionCount>;

inline constexpr std::string_view kAbsentSectionEtag = "0000000000000000";

SectionFlags section_presence(const Catalog& c);
bool catalog_is_empty(const Catalog& c);
bool any_section_present(const SectionFlags& f);
std::vector<std::string_view> section_names(const SectionFlags& f);
std::string catalog_etag_text(const Catalog& c);
// Merges reply sections into the stored catalogue; nothing when the new etag
// text is invalid (the catalogue is left as it was).
std::optional<SectionFlags> merge_catalog_sections(Catalog& stored, CatalogSections reply,
                                                   std::string_view base_etag, std::string_view new_etag);

}  // namespace corvel::rules
