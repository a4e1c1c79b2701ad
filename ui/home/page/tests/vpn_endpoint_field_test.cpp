/*
 * Checks the endpoint text as whole strings, so numbering, line order and the empty line between
 * blocks all count; two builders fill just the fields their kinds print, and one table runs the
 * lists.
 */
#include "ui/home/page/vpn_endpoint_field.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::home::page {
namespace {

using bridges::BusinessEndpoint;

BusinessEndpoint https(std::string url) {
  BusinessEndpoint e;
  e.type = 0;
  e.url = std::move(url);
  return e;
}
BusinessEndpoint addressed(std::uint32_t type, std::string domain, std::string ip, std::uint16_t port) {
  BusinessEndpoint e;
  e.type = type;
  e.domain = std::move(domain);
  e.ip = std::move(ip);
  e.port = port;
  return e;
}

TEST(VpnEndpointFieldText, BlocksPerEndpoint) {
  BusinessEndpoint odd;
  odd.type = 7;
  odd.hostText = "ws://odd";
  struct Case {
    std::vector<BusinessEndpoint> list;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{https("https://api.example.test/")}, "1. HTTPS\nURL: https://api.example.test/"},
      {{https("https://a.test"), addressed(1, "v.example.test", "192.0.2.7", 443)},
       "1. HTTPS\nURL: https://a.test\n\n2. VLESS\nDomain: v.example.test\nIP: 192.0.2.7\nPort: 443"},
      {{addressed(2, "n.example.test", "198.51.100.1", 8443), odd},
       "1. NO_DNS\nDomain: n.example.test\nIP: 198.51.100.1\nPort: 8443\n\n2. TYPE 7\nws://odd"},
  };
  for (const auto& c : cases) EXPECT_EQ(vpnEndpointFieldText(c.list), c.text);
}

}  // namespace
}  // namespace tavo::ui::home::page
