/*
 * Builds success replies, error replies and argument maps in a single expression, so a test can
 * write a host's answer inline.
 */
#pragma once
// Host replies for tests of the host-channel wrappers.
#include <string>
#include <utility>
#include <vector>

#include "lib/methodcodec/codec.hpp"

namespace tavo::ui::testing {

inline methodcodec::Envelope ok(methodcodec::MethodValue v = {}) {
  methodcodec::Envelope e;
  e.result = std::move(v);
  return e;
}
// The result stays unset and the code is fixed, so only the message varies between failures.
inline methodcodec::Envelope fail(std::string message = "no handler") {
  methodcodec::Envelope e;
  e.success = false;
  e.error_code = "error";
  e.error_message = std::move(message);
  return e;
}
inline methodcodec::MethodValue map(std::vector<std::pair<std::string, methodcodec::MethodValue>> kv) {
  return methodcodec::method_args_map(std::move(kv));
}

}  // namespace tavo::ui::testing
