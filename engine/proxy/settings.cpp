/*
 * Holds the current settings as one immutable snapshot: a caller's shared pointer stays whole and
 * unchanged while set_proxy_settings puts another object in its place.
 */
#include "engine/proxy/settings.hpp"

#include <atomic>

namespace corvel::proxy {
namespace {
std::atomic<std::shared_ptr<const ProxySettings>>& cell() {
  static std::atomic<std::shared_ptr<const ProxySettings>> c{std::make_shared<const ProxySettings>()};
  return c;
}
}  // namespace

std::shared_ptr<const ProxySettings> proxy_settings() {
  return cell().load();
}
void set_proxy_settings(ProxySettings settings) {
  cell().store(std::make_shared<const ProxySettings>(std::move(settings)));
}

}  // namespace corvel::proxy
