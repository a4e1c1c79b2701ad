#include "ui/home/page/vpn_endpoint_field.hpp"

namespace tavo::ui::home::page {

std::string vpnEndpointFieldText(const std::vector<bridges::BusinessEndpoint>& endpoints) {
  std::string out;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& e = endpoints[i];
    if (i > 0) out += "\n\n";
    out += std::to_string(i + 1) + ". ";
    switch (e.type) {
      case 0:
        out += "HTTPS\nURL: " + e.url;
        break;
      case 1:
      case 2:
        out += std::string(e.type == 1 ? "VLESS" : "NO_DNS") + "\nDomain: " + e.domain + "\nIP: " + e.ip +
               "\nPort: " + std::to_string(e.port);
        break;
      default:
        // A kind this build does not know: its number, then the endpoint as the host has it.
        out += "TYPE " + std::to_string(e.type) + "\n" + e.hostText;
        break;
    }
  }
  return out;
}

}  // namespace tavo::ui::home::page
