#pragma once
// The monitors' host calls over "method.main": each wrapper converts the reply and maps a
// failure to its fallback value, logging it with the "[NativeGateway]" tag.
#include <functional>
#include <string>

#include "lib/methodcodec/codec.hpp"
#include "ui/home/runtime_monitors.hpp"

namespace tavo::ui::home {

// Sends one method call; reply gets the decoded envelope (an error envelope when the call
// failed or no handler answered).
using MainChannelInvoke = std::function<void(const std::string& method, const methodcodec::MethodValue& args,
                                             std::function<void(const methodcodec::Envelope&)> reply)>;

class GatewayHostChannel : public HomeHostChannel {
 public:
  explicit GatewayHostChannel(MainChannelInvoke invoke) : invoke_(std::move(invoke)) {}
  void tunnelTraffic(std::function<void(std::optional<TunnelTraffic>)> done) override;
  void meshStatus(std::function<void(std::optional<MeshStatusReply>)> done) override;
  void socks5Status(std::function<void(std::optional<std::string>)> done) override;
  void setSocks5(bool value, std::function<void(std::string)> done) override;
  void setMesh(bool value, std::function<void(bool)> done) override;
  void isNetworkLock(std::function<void(bool)> done) override;

 private:
  MainChannelInvoke invoke_;
};

}  // namespace tavo::ui::home
