// Where the reply lines of one console command go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel::infra::console {

class CommandOutput {
 public:
  virtual ~CommandOutput() = default;
  // One reply line, without a line terminator.
  virtual void write_line(std::string_view line) = 0;
};

// Collects the lines (tests, and callers that forward the reply as a whole).
class LinesOutput : public CommandOutput {
 public:
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace corvel::infra::console

#include <mutex>

namespace corvel::infra::console {

// Output of corvel_command: each line goes to a C callback as a NUL-terminated text
// (NUL bytes inside removed), under a lock; after disarm() nothing reaches the callback,
// even from work the command left running.
class CallbackOutput : public CommandOutput {
 public:
  using Callback = void (*)(void* ctx, const char* text);
  CallbackOutput(Callback cb, void* ctx) : cb_(cb), ctx_(ctx) {}
  void write_line(std::string_view line) override {
    std::string text;
    text.reserve(line.size());
    for (char c : line)
      if (c != '\0') text.push_back(c);
    std::lock_guard l(mu_);
    if (cb_) cb_(ctx_, text.c_str());
  }
  void disarm() {
    std::lock_guard l(mu_);
    cb_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  std::mutex mu_;
  Callback cb_;
  void* ctx_;
};

}  // namespace corvel::infra::console
