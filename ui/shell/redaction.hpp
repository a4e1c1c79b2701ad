#pragma once
// Redaction of lines bound for the network log.
#include <string>
#include <string_view>

namespace tavo::ui {

// Masks e-mail addresses, bearer and session tokens, verification codes, device ids,
// addresses and long hexadecimal runs, then cuts the line to maxLen characters.
std::string redactLogLine(std::string_view line, std::size_t maxLen = 240);

}  // namespace tavo::ui
