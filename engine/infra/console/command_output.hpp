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
