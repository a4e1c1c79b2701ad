// Log calls of the engine's infrastructure components, through the one
// logging facade (lib/log). A console command's thread captures them with
// ScopedLogCapture.
#pragma once

#include <string_view>

#include "lib/log/log.hpp"

namespace corvel::infra {

using LogLevel = tavo::log::Level;
using CaptureFn = tavo::log::CaptureFn;
using ScopedLogCapture = tavo::log::ScopedCapture;

inline void log(LogLevel level, std::string_view target, std::string_view message) {
  tavo::log::write(level, target, message);
}

}  // namespace corvel::infra
