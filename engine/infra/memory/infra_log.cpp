/*
 * Hands each log record to the capture callback of the calling thread, if one is set, and then to
 * the process-wide sink. Without a sink, records at Warn or a lower level value go to stderr and
 * the others are not printed.
 */
#include "engine/infra/memory/infra_log.hpp"

#include <atomic>
#include <cstdio>

namespace corvel::infra {

namespace {
std::atomic<LogSinkFn> g_sink{nullptr};
thread_local const CaptureFn* t_capture = nullptr;

const char* level_name(LogLevel l) {
    switch (l) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        default: return "TRACE";
    }
}
}  // namespace

void set_infra_log_sink(LogSinkFn sink) { g_sink.store(sink); }

// Captures nest: the outer one is kept here and put back by the destructor, so scopes must end in
// reverse order on the thread that opened them.
ScopedLogCapture::ScopedLogCapture(CaptureFn capture) : capture_(std::move(capture)), previous_(t_capture) {
    t_capture = &capture_;
}

ScopedLogCapture::~ScopedLogCapture() { t_capture = previous_; }

void log(LogLevel level, std::string_view target, std::string_view message) {
    if (t_capture && *t_capture) (*t_capture)(level, target, message);
    if (auto sink = g_sink.load()) {
        sink(level, target, message);
        return;
    }
    if (level <= LogLevel::Warn)
        std::fprintf(stderr, "%s [%.*s] %.*s\n", level_name(level), static_cast<int>(target.size()),
                     target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace corvel::infra
