/*
 * Splits a log text into display rows and reverses them, so that the last line comes first.
 */
#include "ui/diagnostics/log_view.hpp"

#include <algorithm>

namespace tavo::ui::diagnostics {

std::vector<std::string> logViewLines(std::string_view content) {
  if (content.empty()) return {"(Empty Content)"};
  std::vector<std::string> lines;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = content.find('\n', i);
    if (j == std::string_view::npos) {
      // A closing line feed yields an empty first row: "a\nb\n" gives "", "b", "a".
      lines.emplace_back(content.substr(i));
      break;
    }
    lines.emplace_back(content.substr(i, j - i));
    i = j + 1;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace tavo::ui::diagnostics
