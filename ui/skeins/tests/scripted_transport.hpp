#pragma once
// A transport that answers every request at once with one scripted exchange and keeps the
// requests it saw.
#include <functional>
#include <vector>

#include "ui/shell/api_client.hpp"

namespace tavo::ui::skeins::testing {

struct ScriptedTransport : HttpTransport {
  std::vector<ApiRequest> seen;
  HttpExchange answer;
  bool ready() const override { return true; }
  bool submit(unsigned, const ApiRequest& r, std::function<void(HttpExchange)> done) override {
    seen.push_back(r);
    done(answer);
    return true;
  }
};

}  // namespace tavo::ui::skeins::testing
