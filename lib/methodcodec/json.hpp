#pragma once
// Method values and JSON, both ways: maps keep only their text keys, byte and typed lists
// become lists of numbers, and JSON numbers become integers when they are whole. JSON
// nested deeper than the binary codec allows (512 containers) gives no value.
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/methodcodec/codec.hpp"

namespace tavo::methodcodec {

nlohmann::json to_json(const MethodValue& v);
std::optional<MethodValue> from_json(const nlohmann::json& j);

}  // namespace tavo::methodcodec
