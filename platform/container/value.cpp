#include "platform/container/value.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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

// libplist and the conversion below recurse once per level: the nesting and the size of
// a property list are checked before either sees it.
constexpr std::size_t kMaxPlistDepth = 64;
constexpr std::size_t kMaxPlistBytes = 32u << 20;

std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Binary format: the depth of the object graph from its top object, every reference in
// range and no object its own ancestor.
bool binary_within_depth(const std::uint8_t* data, std::size_t len) {
  if (len < 8 + 32) return false;
  const std::uint8_t* t = data + len - 32;
  const std::size_t offset_size = t[6], ref_size = t[7];
  const std::uint64_t count = read_be(t + 8, 8), top = read_be(t + 16, 8), table = read_be(t + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
  if (count == 0 || count > len || top >= count || table < 8 || table > len - 32) return false;
  if ((len - 32 - table) / offset_size < count) return false;
  // Children of one object: references of an array or set, keys and values of a dictionary.
  // -1 for a broken object, 0 for a leaf, 1 for a container.
  const auto children = [&](std::uint64_t obj, std::vector<std::uint64_t>& out) -> int {
    out.clear();
    const std::uint64_t off = read_be(data + table + obj * offset_size, offset_size);
    if (off < 8 || off >= table) return -1;
    const std::uint8_t marker = data[off];
    const std::uint8_t type = marker >> 4;
    const bool text = type == 0x5 || type == 0x6;
    if (type != 0xA && type != 0xC && type != 0xD && !text) return 0;
    std::uint64_t n = marker & 0x0F, at = off + 1;
    if (n == 0x0F) {
      if (at >= table || (data[at] >> 4) != 0x1) return -1;
      const std::size_t w = std::size_t{1} << (data[at] & 0x0F);
      if (w > 8 || at + 1 + w > table) return -1;
      n = read_be(data + at + 1, w);
      at += 1 + w;
    }
    if (text) {
      // libplist aborts the process on a string or key holding a NUL character
      // (UTF-16 ones come through its conversion with their NULs), so none may.
      const std::uint64_t unit = type == 0x6 ? 2 : 1;
      if (n > (table - at) / unit) return -1;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (unit == 1 ? data[at + i] == 0 : (data[at + 2 * i] | data[at + 2 * i + 1]) == 0) return -1;
      }
      return 0;
    }
    const std::uint64_t refs = type == 0xD ? 2 * n : n;
    if (n > len || refs > (table - at) / ref_size) return -1;
    for (std::uint64_t i = 0; i < refs; ++i) {
      const std::uint64_t r = read_be(data + at + i * ref_size, ref_size);
      if (r >= count) return -1;
      out.push_back(r);
    }
    return 1;
  };
  // Depth first without recursion; each object's depth is worked out once.
  enum : std::uint8_t { kNew, kOpen, kDone };
  std::vector<std::uint8_t> state(count, kNew);
  std::vector<std::uint32_t> depth(count, 0);
  struct Frame {
    std::uint64_t obj;
    std::vector<std::uint64_t> kids;
    bool container = false;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({top, {}, false, 0});
  const int top_kind = children(top, stack.back().kids);
  if (top_kind < 0) return false;
  stack.back().container = top_kind == 1;
  state[top] = kOpen;
  while (!stack.empty()) {
    auto& f = stack.back();
    if (f.next == f.kids.size()) {
      // Containers count, leaves do not: the depth XML's elements give.
      std::uint32_t d = f.container ? 1 : 0;
      for (auto k : f.kids) d = std::max(d, depth[k] + 1);
      if (d > kMaxPlistDepth) return false;
      depth[f.obj] = d;
      state[f.obj] = kDone;
      stack.pop_back();
      continue;
    }
    const std::uint64_t k = f.kids[f.next++];
    if (state[k] == kOpen) return false;  // a cycle
    if (state[k] == kDone) continue;
    if (stack.size() > kMaxPlistDepth) return false;  // 64 containers and a leaf
    Frame child{k, {}, false, 0};
    const int kind = children(k, child.kids);
    if (kind < 0) return false;
    child.container = kind == 1;
    state[k] = kOpen;
    stack.push_back(std::move(child));
  }
  return true;
}

// XML: the nesting of elements, read strictly enough that every element libplist could
// see is counted. Comments and CDATA sections are refused (closing tags inside them would
// otherwise hide the depth), so is a "<" inside a tag, a quoted ">" in one, or a closing
// tag that does not close the element open: whatever the parser makes of such input, the
// count here could fall short of its depth. Declarations ("<?...?>", "<!DOCTYPE ...>")
// are skipped. Arrays and dictionaries are bounded, and so is every element's nesting
// (the containers', the <plist> element and one leaf).
bool xml_within_depth(const std::uint8_t* data, std::size_t len) {
  const std::string_view text(reinterpret_cast<const char*>(data), len);
  // XML has no NUL character, and libplist aborts on a string or key holding one.
  if (text.find('\0') != std::string_view::npos) return false;
  const auto is_container = [](std::string_view name) { return name == "array" || name == "dict"; };
  std::vector<std::string_view> open;
  std::size_t containers = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at)) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) return false;
    const bool declaration = rest.starts_with("<?") || rest.starts_with("<!");
    const std::size_t end = text.find(declaration && rest[1] == '?' ? "?>" : ">", at + 1);
    if (end == std::string_view::npos) return false;
    const std::string_view tag = text.substr(at + 1, end - at - 1);
    if (tag.find('<') != std::string_view::npos) return false;
    if (std::count(tag.begin(), tag.end(), '"') % 2 || std::count(tag.begin(), tag.end(), '\'') % 2) return false;
    at = end + 1;
    if (declaration) continue;
    const bool closing = tag.starts_with('/');
    const std::string_view body = closing ? tag.substr(1) : tag;
    const std::string_view name = body.substr(0, body.find_first_of(" \t\r\n/"));
    if (name.empty()) return false;
    if (closing) {
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
      if (is_container(name)) --containers;
    } else if (!tag.ends_with('/')) {
      open.push_back(name);
      if (is_container(name) && ++containers > kMaxPlistDepth) return false;
      if (open.size() > kMaxPlistDepth + 2) return false;
    }
  }
  return true;
}

bool plist_within_bounds(const std::uint8_t* data, std::size_t len) {
  if (len > kMaxPlistBytes) return false;
  if (len >= 8 && std::memcmp(data, "bplist00", 8) == 0) return binary_within_depth(data, len);
  return xml_within_depth(data, len);
}

// A text libplist gives that a list written back would not read again (bytes that are no
// UTF-8 in a string or key): the whole list is refused, rather than stored and lost later.
struct Refused {};

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

std::string checked_text(const char* p, std::size_t n) {
  std::string out = p ? std::string(p, std::find(p, p + n, '\0')) : std::string();
  if (!valid_utf8(out)) throw Refused{};
  return out;
}

Value from_node(plist_t node, std::size_t depth = 0) {
  if (depth > kMaxPlistDepth) return Value();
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
      // By pointer and length: the copying getter asserts on a NUL inside.
      std::uint64_t n = 0;
      const char* s = plist_get_string_ptr(node, &n);
      return Value(checked_text(s, s ? n : 0));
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
      for (std::uint32_t i = 0; i < n; ++i) a.push_back(from_node(plist_array_get_item(node, i), depth + 1));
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
        std::string name;
        try {
          name = checked_text(key, key ? std::strlen(key) : 0);
        } catch (const Refused&) {
          std::free(key);
          std::free(it);
          throw;
        }
        std::free(key);
        try {
          d[name] = from_node(item, depth + 1);
        } catch (const Refused&) {
          std::free(it);
          throw;
        }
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
  if (!plist_within_bounds(data, len)) return std::nullopt;
  plist_t node = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(len), &node);
  if (!node) return std::nullopt;
  PlistPtr owned(node);
  try {
    return from_node(node);
  } catch (const Refused&) {
    return std::nullopt;
  }
}

}  // namespace tavo::platform
