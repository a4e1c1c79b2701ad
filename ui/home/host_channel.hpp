#pragma once
// The monitors' host calls over "method.main", answered by the wrappers of NativeGateway (each
// converts the reply and maps a failure to its fallback value, logging it with the
// "[NativeGateway]" tag).
#include <functional>
#include <string>

#include "lib/methodcodec/codec.hpp"
#include "ui/bridges/native_gateway.hpp"
#include "ui/home/runtime_monitors.hpp"

namespace tavo::ui::home {

// Sends one method call; reply gets the decoded envelope (an error envelope when the call
// failed or no handler answered).
using MainChannelInvoke = std::function<void(const std::string& method, const methodcodec::MethodValue& args,
                                             std::function<void(const methodcodec::Envelope&)> reply)>;

class GatewayHostChannel : public HomeHostChannel {
 public:
  explicit GatewayHostChannel(MainChannelInvoke invoke) : gateway_(NativeGateway::overInvoke(std::move(invoke))) {}
  void tunnelTraffic(std::function<void(std::optional<TunnelTraffic>)> done) override {
    gateway_.tunnelTraffic(std::move(done));
  }
  void meshStatus(std::function<void(std::optional<MeshStatusReply>)> done) override {
    gateway_.meshStatus(std::move(done));
  }
  void socks5Status(std::function<void(std::optional<std::string>)> done) override {
    gateway_.socks5Status(std::move(done));
  }
  void setSocks5(bool value, std::function<void(std::string)> done) override { gateway_.setSocks5(value, std::move(done)); }
  void setMesh(bool value, std::function<void(bool)> done) override { gateway_.setMesh(value, std::move(done)); }
  void isNetworkLock(std::function<void(bool)> done) override { gateway_.isNetworkLock(std::move(done)); }

 private:
  NativeGateway gateway_;
};

}  // namespace tavo::ui::home
