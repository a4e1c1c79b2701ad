#pragma once
// The network log and the redaction of its lines: addresses, host names, secrets, device ids
// and long identifiers are masked so that a line keeps its shape without its values.
#include <functional>
#include <string>
#include <string_view>

namespace tavo::ui {

std::string maskForLog(std::string_view text);
std::string maskMiddle(std::string_view text);
std::string maskLabel(std::string_view text);
std::string maskIpv4(std::string_view text);
std::string maskIpv6(std::string_view text);
std::string maskHostName(std::string_view text);
bool looksLikeHostName(std::string_view text);
bool isIpv4Address(const std::string& text);
bool isIpv6Address(const std::string& text);
bool isSecretQueryKey(std::string_view key);

std::string redactAddresses(const std::string& text);
std::string redactSecretPairs(const std::string& text);
std::string redactHexRuns(const std::string& text);
std::string redactTokens(const std::string& text);
std::string redactLogText(const std::string& text);
std::string redactNodeFields(const std::string& text);
// E-mail addresses become "<email>"; verification codes and device ids are masked.
std::string redactPersonalData(const std::string& text);

std::string truncateForLog(const std::string& text, std::size_t max);
std::string truncateLogLines(const std::string& text);

// The network-log writer slot: empty until start-up installs the host forwarder.
void setNetworkLogWriter(std::function<void(const std::string&)> writer);
void writeNetworkLog(const std::string& line);

}  // namespace tavo::ui
