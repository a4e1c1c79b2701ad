#pragma once
// The service client's transport over the core library (tavo_ffi): requests go out through
// http_request and come back as exchange records delivered on a core thread, decoded there,
// freed, and completed on the UI thread through the injected poster.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ffi/tavo_ffi.h"
#include "ui/shell/api_client.hpp"

namespace tavo::ui {

// The texts the core turns into a request's session headers.
struct ClientInfo {
  std::string platform = "macOS";
  std::string userToken;
  std::string userAgent;
  std::string deviceId;
  std::vector<std::string> locale;  // up to six locale signals
  bool isPad = false;
};

// Loads tavo_ffi by name (or the path in TAVO_FFI_LIBRARY) and returns its table; null with
// a reason when it is not there.
const TavoOpTable* loadCoreLibrary(std::string* error);

// Decodes the MessagePack map of an exchange's fields; anything else gives an empty map.
OrderedJson decodeExchangeFields(const std::uint8_t* data, std::size_t len);
// Milliseconds for a record's u32 field: absent 0xFFFFFFFF, never above 0xFFFFFFFE.
std::uint32_t toTimeoutMillis(const std::optional<Millis>& d);

class CoreHttpTransport : public HttpTransport {
 public:
  using Post = std::function<bool(std::function<void()>)>;  // false when the UI loop is gone
  CoreHttpTransport(const TavoOpTable* table, Post post);
  ~CoreHttpTransport() override;
  CoreHttpTransport(const CoreHttpTransport&) = delete;
  CoreHttpTransport& operator=(const CoreHttpTransport&) = delete;

  // Attaches to the core and hands it the API host list; false when either step is refused.
  bool start(const std::vector<std::string>& apiHosts);
  void setClientInfo(std::function<ClientInfo()> info) { info_ = std::move(info); }
  bool ready() const override { return client_ != 0; }
  bool submit(unsigned kind, const ApiRequest& request, std::function<void(HttpExchange)> done) override;
  std::int64_t lastRequestId() const override { return lastId_; }
  void clearConnectionPool(unsigned kind);
  std::size_t pendingCount() const { return state_->pending.size(); }

 private:
  struct State {
    std::map<std::uint64_t, std::function<void(HttpExchange)>> pending;  // UI thread only
  };
  static void onReply(void* context, int32_t kind, void* record);
  void deliver(std::int32_t kind, void* record);

  const TavoOpTable* table_;
  Post post_;
  std::function<ClientInfo()> info_;
  std::uint64_t client_ = 0;
  std::int64_t lastId_ = 0;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavo::ui
