// Minimal logging seam of the engine's infrastructure components. The engine's log
// sink installs itself with set_infra_log_sink; until then records go to stderr.
#pragma once

#include <functional>
#include <string_view>

namespace corvel::infra {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using LogSinkFn = void (*)(LogLevel level, std::string_view target, std::string_view message);

// Installs the process-wide sink (nullptr restores the stderr default).
void set_infra_log_sink(LogSinkFn sink);

void log(LogLevel level, std::string_view target, std::string_view message);

// While alive, every record logged on this thread is also handed to `capture` (after the
// sink). A console command runs inside one so its log lines reach the command's output.
using CaptureFn = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(CaptureFn capture);
    ~ScopedLogCapture();
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

private:
    CaptureFn capture_;
    const CaptureFn* previous_;
};

}  // namespace corvel::infra
