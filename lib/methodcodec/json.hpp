#pragma once
// Method values and JSON, both ways: maps keep only their text keys, byte and typed lists
// become lists of numbers, and JSON numbers become integers when they are whole.
#include <nlohmann/json.hpp>

#include "lib/methodcodec/codec.hpp"

namespace tavo::methodcodec {

nlohmann::json to_json(const MethodValue& v);
MethodValue from_json(const nlohmann::json& j);

}  // namespace tavo::methodcodec
