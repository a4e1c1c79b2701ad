#include "ui/bridges/console_pane.hpp"

namespace tavo::ui::bridges {

std::string ConsolePane::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += "\n";
    out += lines_[i];
  }
  return out;
}

bool ConsolePane::submit(const std::string& field) {
  const auto a = field.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return false;
  const std::string command = field.substr(a, field.find_last_not_of(" \t\r\n") - a + 1);
  append("\n> " + command + "\n");
  if (send_)
    send_(command, [this, page = page_](std::optional<std::string> failure) {
      // A failure that comes back after its page closed is not shown on the next one.
      if (failure && page == page_) append(*failure);
    });
  return true;
}

}  // namespace tavo::ui::bridges
