#pragma once
// The binding to the core library: its 65-slot table, the per-call arena in which argument
// records are built, the readers of texts and byte lists in core records, and the rule that
// every record the core hands over is decoded completely, then freed exactly once through the
// free slot of its kind, before anything acts on it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/ffi/tavo_ffi.h"

namespace tavo::ui::bridges {

// Zero-filled native memory for the argument records of one call, released as a whole when
// the arena goes out of scope (also when the call throws).
class CallArena {
 public:
  CallArena() = default;
  CallArena(const CallArena&) = delete;
  CallArena& operator=(const CallArena&) = delete;
  ~CallArena();
  void* alloc(std::size_t bytes);
  template <class T>
  T* make() { return static_cast<T*>(alloc(sizeof(T))); }
  template <class T>
  T* makeArray(std::size_t n) { return n ? static_cast<T*>(alloc(sizeof(T) * n)) : nullptr; }
  std::size_t blockCount() const { return blocks_.size(); }

 private:
  std::vector<void*> blocks_;
};

// A text or byte list written into a record: (0, 0) when empty, else a copy in the arena.
TavoText writeNativeBytes(CallArena& arena, const std::uint8_t* data, std::size_t len);
TavoText writeNativeString(CallArena& arena, std::string_view text);
TavoText writeNativeOptionalString(CallArena& arena, const std::optional<std::string>& text);

// A length the core can never have produced; the decode of that record fails.
struct RecordDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a span of a core record into values App owns: length 0 or address 0 read as empty;
// malformed UTF-8 becomes U+FFFD.
std::string readNativeString(const TavoText& t);
std::vector<std::uint8_t> readNativeBytes(const TavoText& t);
std::optional<std::string> readOptionalString(const TavoOptionalText& t);
std::vector<std::string> readTextList(const TavoList& l);
// Checks a list header before its elements are read.
template <class T>
const T* listItems(const TavoList& l) {
  if (!l.count || !l.ptr) return nullptr;
  if (l.count > (std::uint64_t{1} << 40)) throw RecordDecodeError("list count out of range");
  return static_cast<const T*>(l.ptr);
}
std::string sanitizeUtf8(std::string_view bytes);

// The process's bindings over the core's table. The table is the core's, static for the life
// of the process, never written.
class TavoBindings {
 public:
  explicit TavoBindings(const TavoOpTable* table) : table_(table) {}
  const TavoOpTable& table() const { return *table_; }
  const TavoOpTable* operator->() const { return table_; }

 private:
  const TavoOpTable* table_;
};

// The core library is loaded once per process, by absolute path only: the path given (the
// host's option), else libtavo_ffi.so in the folder of the library holding this code. A
// failed load is not retried; absent then for the life of the process.
const TavoBindings* loadTavoFfi(const std::string& explicitPath = {});
// The folder of the shared object (or executable) that contains this function.
std::string ownLibraryFolder();
// Tests: bindings over a table of their own, replacing whatever was loaded.
void setBindingsForTests(const TavoOpTable* table);

// Decodes a record the core handed over and frees it once through its free slot, also when
// decoding throws (the error then continues). Address 0: nothing is read or freed.
template <class Decode>
auto decodeAndFree(void* record, TavoFreeFn free, Decode&& decode) -> std::optional<decltype(decode(record))> {
  if (!record) return std::nullopt;
  struct Freer {
    void* r;
    TavoFreeFn f;
    ~Freer() {
      if (f) f(r);
    }
  } freer{record, free};
  return decode(record);
}

}  // namespace tavo::ui::bridges
