/*
 * Converts method values to JSON and back by recursion over lists and maps. Going to JSON visits
 * the variant held in the value; coming back tests the JSON kind and counts depth, and one refused
 * element makes the whole conversion give no value.
 */
#include "lib/methodcodec/json.hpp"

namespace tavo::methodcodec {

nlohmann::json to_json(const MethodValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, MethodList>) {
          // A default JSON value is null, so starting from an explicit array keeps an empty list
          // as [] instead of null.
          auto out = nlohmann::json::array();
          for (const auto& e : x) out.push_back(to_json(e));
          return out;
        } else if constexpr (std::is_same_v<T, MethodMap>) {
          auto out = nlohmann::json::object();
          // Entries with a key that is not text are dropped, and of two entries with the same text
          // key the later one wins.
          for (const auto& [k, val] : x)
            if (const auto* key = k.as_string()) out[*key] = to_json(val);
          return out;
        } else {
          return nlohmann::json(x);
        }
      },
      v.v);
}

namespace {

// The binary decoder's bound: deeper JSON is refused before it can exhaust the stack.
constexpr int kMaxJsonDepth = 512;

std::optional<MethodValue> value_from_json(const nlohmann::json& j, int depth) {
  if (j.is_null()) return MethodValue();
  if (j.is_boolean()) return MethodValue(j.get<bool>());
  if (j.is_number_integer()) return MethodValue(j.get<std::int64_t>());
  if (j.is_number_unsigned()) return MethodValue(static_cast<std::int64_t>(j.get<std::uint64_t>()));
  if (j.is_number()) return MethodValue(j.get<double>());
  if (j.is_string()) return MethodValue(j.get<std::string>());
  // Scalars have returned by now, so the bound counts containers alone: the outermost is at depth
  // 0, the 512th at 511, and a scalar inside it at 512 still passes.
  if (depth >= kMaxJsonDepth) return std::nullopt;
  if (j.is_array()) {
    MethodList l;
    for (const auto& e : j) {
      auto v = value_from_json(e, depth + 1);
      if (!v) return std::nullopt;
      l.push_back(std::move(*v));
    }
    return MethodValue(std::move(l));
  }
  MethodMap m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = value_from_json(it.value(), depth + 1);
    if (!v) return std::nullopt;
    m.emplace_back(MethodValue(it.key()), std::move(*v));
  }
  return MethodValue(std::move(m));
}

}  // namespace

std::optional<MethodValue> from_json(const nlohmann::json& j) { return value_from_json(j, 0); }

}  // namespace tavo::methodcodec
