#pragma once
// The envelope of a typed reply's map form, as apiResponseToMap writes it: "id", "name",
// "http_status", "message" and "data" present, as numbers, texts and a map; "code" kept when
// it is a number. The readers of typed replies (the user info, the invite info) start with it.
#include <string>

#include "ui/shell/api_client.hpp"

namespace tavo::ui {

// A broken envelope throws std::runtime_error naming `what` ("user info is not a map",
// "user info lacks \"id\"", "user info envelope has a wrong type").
ApiResponse readReplyEnvelope(const OrderedJson& map, const std::string& what);

}  // namespace tavo::ui
