#include "platform/container/value.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace tavo::platform {

namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

plist_t to_node(const Value& value) {
  return std::visit(
      [](const auto& x) -> plist_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return plist_new_uint(static_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(x.c_str());
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return plist_new_data(reinterpret_cast<const char*>(x.data()), x.size());
        } else if constexpr (std::is_same_v<T, Array>) {
          plist_t a = plist_new_array();
          for (const auto& e : x)
            if (plist_t n = to_node(e)) plist_array_append_item(a, n);
          return a;
        } else {
          plist_t d = plist_new_dict();
          for (const auto& [k, e] : x)
            if (plist_t n = to_node(e)) plist_dict_set_item(d, k.c_str(), n);
          return d;
        }
      },
      value.v);
}

Value from_node(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string out = s ? s : "";
      std::free(s);
      return Value(std::move(out));
    }
    case PLIST_DATA: {
      char* d = nullptr;
      std::uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      Bytes out(reinterpret_cast<std::uint8_t*>(d), reinterpret_cast<std::uint8_t*>(d) + (d ? len : 0));
      std::free(d);
      return Value(std::move(out));
    }
    case PLIST_ARRAY: {
      Array a;
      std::uint32_t n = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < n; ++i) a.push_back(from_node(plist_array_get_item(node, i)));
      return Value(std::move(a));
    }
    case PLIST_DICT: {
      Dict d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        d[key ? key : ""] = from_node(item);
        std::free(key);
      }
      std::free(it);
      return Value(std::move(d));
    }
    default:
      return Value();
  }
}

}  // namespace

std::optional<Bytes> to_binary_plist(const Value& value) {
  PlistPtr node(to_node(value));
  if (!node) return std::nullopt;
  char* out = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(node.get(), &out, &len);
  if (!out) return std::nullopt;
  Bytes bytes(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + len);
  std::free(out);
  return bytes;
}

std::optional<Value> from_plist(const std::uint8_t* data, std::size_t len) {
  if (!data || len == 0 || len > UINT32_MAX) return std::nullopt;
  plist_t node = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(len), &node);
  if (!node) return std::nullopt;
  PlistPtr owned(node);
  return from_node(node);
}

}  // namespace tavo::platform
