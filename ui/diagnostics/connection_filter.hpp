#pragma once
// The filter box of the connections page: a query of terms separated by white space, each a
// free word (matched against every value of a row) or tag:value (matched against the values the
// tag names). A row is kept when it matches every term; matching ignores case. Formatted values
// count as the card shows them ("1.5 KB/s", clock times), so a term finds what is on screen.
#include <optional>
#include <string>
#include <vector>

#include "ui/diagnostics/connection_snapshot.hpp"

namespace tavo::ui::diagnostics {

enum class FilterTag {
  protocol, id, mode, status, local, remote, address, fakeip, domain, tx, rx, speed, total, backlog,
  created, updated, carrier, streams, role
};

struct FilterTerm {
  std::string value;              // lower case, never empty
  std::optional<FilterTag> tag;   // none: a free word
  bool operator==(const FilterTerm&) const = default;
};

std::optional<FilterTag> filterTagForWord(std::string_view word);
std::vector<FilterTerm> parseFilterQuery(std::string_view query);
FilterTerm parseFilterTerm(std::string_view piece);
std::vector<OptText> filterValuesForTag(const ConnectionRecord& r, FilterTag tag, std::int64_t nowMs);
std::vector<OptText> allFilterValues(const ConnectionRecord& r, std::int64_t nowMs);
bool matchesFilterTerm(const ConnectionRecord& r, const FilterTerm& term, std::int64_t nowMs);
std::vector<const ConnectionRecord*> filterConnections(const std::vector<ConnectionRecord>& rows,
                                                       std::string_view query, std::int64_t nowMs);

}  // namespace tavo::ui::diagnostics
