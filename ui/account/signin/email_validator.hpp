#pragma once
// `isValidEmail`: whether a text is a syntactically acceptable e-mail address (quoted or
// dot-atom local part of at most 64 code units, a domain name of at least two labels whose
// last does not end in a digit, or a bracketed IPv4/IPv6 literal; 1..254 UTF-16 code units).
// Pure: no trimming, no lookup; its cursors are local to each call.
#include <string>

namespace tavo::ui::account {

bool isValidEmail(const std::string& utf8);

}  // namespace tavo::ui::account
