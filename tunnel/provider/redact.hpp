// Redaction of every text the provider writes to its shared log files: addresses, host
// names, tokens and secret values are masked so that a few characters stay for
// recognition, then lines and the whole text are limited in length.
//
// The patterns are ICU regular expressions (look-behind, ICU word boundaries,
// case-insensitive matching), compiled once per process; each thread keeps its own
// matchers. Lengths count user-perceived characters (extended grapheme clusters); match
// positions are UTF-16 positions. Every function is pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavo::tunnel::redact {

// The whole chain: network addresses, the reply payload, secret values, long
// hexadecimal runs, then the length limits.
std::string redactLogMessage(std::string_view text);
// The writers' rule after the chain: a message holding "reply:" that the chain left as it
// was gets the words after its first "reply:" masked.
std::string applyReplyRule(std::string_view original, std::string_view redacted);
// The chain followed by the reply rule: what reaches a log file.
std::string redactForLog(std::string_view text);
// Compiles every pattern now (the tunnel start does, so the first lines pay nothing).
void precompilePatterns();

// The pieces, for tests.
std::string maskValue(std::string_view v);
std::string maskHostLabel(std::string_view s);
std::string maskHostName(std::string_view h);
bool isPlausibleHostName(std::string_view s);
std::string maskIPv4Address(std::string_view a);
std::string maskIPv6Address(std::string_view a);
bool isIPv6Literal(std::string_view s);
bool isSecretKey(std::string_view name);
std::string redactUrlMatch(std::string_view url);
std::string redactReplyText(std::string_view text);
std::string truncateWithMarker(std::string_view text, int limit);
std::string truncateLogMessage(std::string_view text);

}  // namespace tavo::tunnel::redact
