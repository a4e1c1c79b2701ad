#pragma once
// The VPN endpoint field of the network settings page: the service endpoints the host holds,
// one numbered block per endpoint with its kind and its address parts.
#include <string>
#include <vector>

#include "ui/bridges/transport.hpp"

namespace tavo::ui::home::page {

// "1. HTTPS\nURL: …", "2. VLESS\nDomain: …\nIP: …\nPort: …", blocks joined by one empty line;
// an empty list gives an empty text.
std::string vpnEndpointFieldText(const std::vector<bridges::BusinessEndpoint>& endpoints);

}  // namespace tavo::ui::home::page
