#pragma once
// The VPN debug console's pane: its output lines, the wrap switch and the submit step of the
// command field and of the send button.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavo::ui::bridges {

class ConsolePane {
 public:
  // Sends a command to the tunnel; done gets the failure text, none when it was sent (the
  // output then arrives as "command.output").
  using Send = std::function<void(const std::string& command, std::function<void(std::optional<std::string>)> done)>;
  explicit ConsolePane(Send send) : send_(std::move(send)) {}

  // The pane's text: the lines joined with "\n", empty when there are none.
  std::string text() const;
  bool wrap() const { return wrap_; }
  void toggleWrap() { wrap_ = !wrap_; }
  // "Wrap: On" / "Wrap: Off", the text of the page's wrap button.
  std::string wrapMenuLabel() const { return wrap_ ? "Wrap: On" : "Wrap: Off"; }
  // A page opened or closed: no output, wrapped.
  void reset() {
    lines_.clear();
    wrap_ = true;
    ++page_;
  }

  // Submit: a command of only blanks sends nothing; otherwise the field is cleared (true),
  // "\n> " + command + "\n" is appended and the command goes to the tunnel.
  bool submit(const std::string& field);
  // Output of the tunnel ("command.output"), or an answer that came back.
  void append(const std::string& text) { lines_.push_back(text); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  Send send_;
  std::vector<std::string> lines_;
  bool wrap_ = true;
  unsigned page_ = 0;
};

}  // namespace tavo::ui::bridges
