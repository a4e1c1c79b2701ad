/*
 * Moves data across the boundary to the core library and finds that library. Outgoing texts are
 * copied into an arena that must outlive the call using them; incoming spans are length-checked
 * and copied into owned values, with texts repaired to valid UTF-8 on the way. The table of core
 * functions is resolved once behind a process-wide state, and a test table, while set, takes
 * precedence over it.
 */
#include "ui/bridges/bindings.hpp"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges {

// Blocks come from calloc and are released without running destructors, so an arena suits plain
// records only.
CallArena::~CallArena() {
  for (void* b : blocks_) std::free(b);
}

// Asking for 13 bytes gives (13 + 7) / 8 * 8 = 16; asking for 0 still gives a block of 8.
void* CallArena::alloc(std::size_t bytes) {
  // Rounded up to 8 so that every record's size is a multiple of 8.
  const std::size_t n = bytes ? (bytes + 7) / 8 * 8 : 8;
  void* p = std::calloc(1, n);
  if (!p) throw std::bad_alloc();
  blocks_.push_back(p);
  return p;
}

TavoText writeNativeBytes(CallArena& arena, const std::uint8_t* data, std::size_t len) {
  if (!data || !len) return {nullptr, 0};
  auto* p = static_cast<std::uint8_t*>(arena.alloc(len));
  std::memcpy(p, data, len);
  return {p, len};
}

TavoText writeNativeString(CallArena& arena, std::string_view text) {
  return writeNativeBytes(arena, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TavoText writeNativeOptionalString(CallArena& arena, const std::optional<std::string>& text) {
  return text ? writeNativeString(arena, *text) : TavoText{nullptr, 0};
}

// The lead byte gives the length and top bits, and each continuation byte adds six more. A
// malformed sequence costs one replacement and one byte of progress, so valid text after it
// survives: E2 82 41 becomes two U+FFFD and "A".
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // Length 0 marks a stray continuation byte or a lead of F8 and above; the end check keeps a
    // truncated sequence from being read past the input.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and values above U+10FFFF are malformed too.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

namespace {
void checkLength(std::uint64_t len) {
  if (len >= (std::uint64_t{1} << 62)) throw RecordDecodeError("text length out of range");
}
}  // namespace

std::string readNativeString(const TavoText& t) {
  if (!t.len || !t.ptr) return {};
  checkLength(t.len);
  return sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(t.ptr), t.len));
}

std::vector<std::uint8_t> readNativeBytes(const TavoText& t) {
  if (!t.len || !t.ptr) return {};
  checkLength(t.len);
  return std::vector<std::uint8_t>(t.ptr, t.ptr + t.len);
}

std::optional<std::string> readOptionalString(const TavoOptionalText& t) {
  if (!t.present) return std::nullopt;
  return readNativeString(t.text);
}

std::vector<std::string> readTextList(const TavoList& l) {
  std::vector<std::string> out;
  const auto* items = listItems<TavoText>(l);
  for (std::uint64_t i = 0; items && i < l.count; ++i) out.push_back(readNativeString(items[i]));
  return out;
}

namespace {
// The test table has its own slot, so clearing it brings back the loaded bindings.
struct LoadState {
  std::once_flag once;
  std::unique_ptr<TavoBindings> bindings;
  std::unique_ptr<TavoBindings> testBindings;
};
LoadState& loadState() {
  static LoadState s;
  return s;
}
}  // namespace

std::string ownLibraryFolder() {
  // Looking up this function's own address names the file it was loaded from; canonical then
  // resolves symlinks, so the folder is that of the real file.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ownLibraryFolder), &info) && info.dli_fname) {
    std::error_code ec;
    auto p = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) return p.parent_path().string();
  }
  return {};
}

const TavoBindings* loadTavoFfi(const std::string& explicitPath) {
  auto& s = loadState();
  if (s.testBindings) return s.testBindings.get();
  // The first call to get here fixes the path; a different explicitPath in a later call has no
  // effect.
  std::call_once(s.once, [&] {
    std::string path = explicitPath;
    if (path.empty()) {
      const std::string dir = ownLibraryFolder();
      if (!dir.empty()) path = dir + "/libtavo_ffi.so";
    }
    std::string error;
    // A bare file name would make dlopen search the system's library paths. An unknown own folder
    // also ends here, with an empty path.
    if (path.empty() || path.front() != '/') {
      error = "the core library's path is not absolute: \"" + path + "\"";
    } else if (void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      auto zq = reinterpret_cast<TavoZqFn>(::dlsym(lib, "zq"));
      const TavoOpTable* table = zq ? zq() : nullptr;
      if (table) s.bindings = std::make_unique<TavoBindings>(table);
      else error = zq ? "zq returned no table" : "the core library lacks zq";
    } else {
      const char* e = ::dlerror();
      error = e ? e : "dlopen failed";
    }
    if (!s.bindings) logError("[TavoTransport] Failed to load tavo_ffi: " + error);
  });
  return s.bindings.get();
}

void setBindingsForTests(const TavoOpTable* table) {
  loadState().testBindings = table ? std::make_unique<TavoBindings>(table) : nullptr;
}

}  // namespace tavo::ui::bridges
