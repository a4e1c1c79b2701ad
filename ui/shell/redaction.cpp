#include "ui/shell/redaction.hpp"

#include <regex>

namespace tavo::ui {

std::string redactLogLine(std::string_view in, std::size_t maxLen) {
  std::string s(in);
  struct Rule {
    std::regex re;
    const char* with;
  };
  static const Rule rules[] = {
      {std::regex(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"), "<email>"},
      {std::regex(R"(((?:x-user-token|user_token|net_token|token|authorization|x-device-id|device_id|deviceId|code|verify_code|password)["']?\s*[:=]\s*["']?)(?:Bearer\s+)?[^\s,"'&}]+)",
                  std::regex::icase),
       "$1<redacted>"},
      {std::regex(R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"), "<uuid>"},
      {std::regex(R"(\b[0-9a-fA-F]{16,}\b)"), "<hex>"},
      {std::regex(R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"), "<ip>"},
      {std::regex(R"(\b[A-Za-z0-9_-]{32,}\b)"), "<token>"},
  };
  for (const auto& r : rules) s = std::regex_replace(s, r.re, r.with);
  if (s.size() > maxLen) {
    std::size_t cut = maxLen;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    s.resize(cut);
    s += "...";
  }
  return s;
}

}  // namespace tavo::ui
