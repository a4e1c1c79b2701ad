#pragma once
// Small fixtures shared by the account tests.
#include "ui/shell/api_client.hpp"

namespace tavo::ui::account::testing {

// A service reply envelope: HTTP 200 with this code, message and data fields.
inline ApiResponse reply(std::int64_t code, OrderedJson data = OrderedJson::object(), const std::string& message = "") {
  ApiResponse r;
  r.httpStatus = 200;
  r.code = code;
  r.message = message;
  r.data = std::move(data);
  return r;
}

}  // namespace tavo::ui::account::testing
