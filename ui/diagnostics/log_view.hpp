#pragma once
// The log viewer's rows: the text split at every line feed (empty pieces kept), newest line
// first; the single row "(Empty Content)" for an empty text.
#include <string>
#include <string_view>
#include <vector>

namespace tavo::ui::diagnostics {

std::vector<std::string> logViewLines(std::string_view content);

}  // namespace tavo::ui::diagnostics
