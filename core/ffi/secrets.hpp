// Secrets that must never leave the core inside a log line or a reply text.
#pragma once

#include <string>

#include "core/ffi/messages.hpp"

namespace tavo::ffi {

// Remembers the current session token (an empty text forgets it).
void set_session_token(const std::string& token);
// Replaces every occurrence of a remembered secret in the message's free texts with "***".
void redact_secrets(CoreMessage& message);
std::string redacted(std::string text);

}  // namespace tavo::ffi
