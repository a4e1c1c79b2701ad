// A stand-in for App: loads libtavo_ffi.so by path, attaches sinks and keeps every record
// it receives until the test frees it through the table.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/ffi/tavo_ffi.h"

namespace fake {

// Copies the bytes out, so the result stays usable after the record is freed. A null pointer gives
// an empty string whatever len says, because std::string may not be built from null with a length.
inline std::string str(const TavoText& t) {
    return t.ptr == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t.ptr), t.len);
}

// The result borrows the bytes of s: it is valid while s lives and is not changed, so do not pass
// a temporary that ends before the text is read. An empty string becomes null and 0.
inline TavoText txt(const std::string& s) {
    return s.empty() ? TavoText{nullptr, 0} : TavoText{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The record is untyped: kind decides both the struct to cast it to and the function that frees
// it. Copies share one pointer, which the inbox goes on owning.
struct Received {
    int32_t kind;
    void* record;
};

// Kinds 0 to 11 have their own case and any other number falls to free_kind12, so a new kind needs
// a new case here.
inline TavoFreeFn free_for(const TavoOpTable* t, int32_t kind) {
    switch (kind) {
        case 0: return t->free_kind0;
        case 1: return t->free_kind1;
        case 2: return t->free_kind2;
        case 3: return t->free_kind3;
        case 4: return t->free_kind4;
        case 5: return t->free_kind5;
        case 6: return t->free_kind6;
        case 7: return t->free_kind7;
        case 8: return t->free_kind8;
        case 9: return t->free_kind9;
        case 10: return t->free_kind10;
        case 11: return t->free_kind11;
        default: return t->free_kind12;
    }
}

// One client's inbox; callbacks and posts land here.
class Inbox {
public:
    explicit Inbox(const TavoOpTable* t) : table_(t) {}
    // A client that is still attached would push into a dead inbox, so detach it before its inbox
    // is destroyed.
    ~Inbox() { free_all(); }

    // Takes over the record until free_all. It wakes every waiter because two of them may look for
    // different records.
    void push(int32_t kind, void* record) {
        std::lock_guard<std::mutex> lk(m_);
        items_.push_back({kind, record});
        cv_.notify_all();
    }

    // Waits for a record matching the predicate; records before it stay queued.
    bool wait_for(std::function<bool(const Received&)> pred, Received* out, int seconds = 20) {
        // The predicate runs with the mutex held, so it must not call back into this inbox.
        std::unique_lock<std::mutex> lk(m_);
        // Fixed once, so records that do not match cannot prolong the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // The match stays queued too: waiting again with the same predicate gives the same,
            // oldest record.
            for (auto& r : items_) {
                if (pred(r)) {
                    if (out) *out = r;
                    return true;
                }
            }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return false;
        }
    }

    bool wait_kind(int32_t kind, Received* out, int seconds = 20) {
        return wait_for([kind](const Received& r) { return r.kind == kind; }, out, seconds);
    }

    // Copies the pairs, not the records behind them; the pointers die with the next free_all.
    std::vector<Received> snapshot() {
        std::lock_guard<std::mutex> lk(m_);
        return {items_.begin(), items_.end()};
    }

    // The queue is swapped out under the lock and freed after it, so a push from another thread
    // does not wait for the free functions.
    void free_all() {
        std::deque<Received> items;
        {
            std::lock_guard<std::mutex> lk(m_);
            items.swap(items_);
        }
        for (auto& r : items) free_for(table_, r.kind)(r.record);
    }

    // The client these records went to (set by attach_callback): host calls are answered as it.
    uint64_t client = 0;

private:
    const TavoOpTable* table_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Received> items_;
};

// The context must be the Inbox that was given at attach time.
inline void inbox_callback(void* ctx, int32_t kind, void* record) { static_cast<Inbox*>(ctx)->push(kind, record); }

#ifdef TAVO_FFI_PATH
class Library {
public:
    // When the library or the symbol cannot be found, table_ stays null, so test table() before
    // use. The handle is not closed again, which keeps the table valid after this object is gone.
    Library() {
        handle_ = dlopen(TAVO_FFI_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        auto fn = reinterpret_cast<TavoZqFn>(dlsym(handle_, "zq"));
        if (fn != nullptr) table_ = fn();
    }
    const TavoOpTable* table() const { return table_; }
    void* handle() const { return handle_; }

private:
    void* handle_ = nullptr;
    const TavoOpTable* table_ = nullptr;
};
#endif

inline uint64_t attach_callback(const TavoOpTable* t, Inbox* inbox, bool secondary = false,
                                TavoReplyCallback cb = inbox_callback) {
    AttachRecord r{};
    r.callback = cb;
    r.callback_context = inbox;
    r.secondary = secondary ? 1 : 0;
    uint64_t id = t->tavo_attach(&r);
    // The inbox may be null when a custom callback needs no context.
    if (inbox != nullptr) inbox->client = id;
    return id;
}

// The strings own the bytes that rec points to, so the holder must outlive the use of the pointer
// from get(). Another get() rewrites the same record.
struct InputsHolder {
    std::string token, device = "dev-1", email, label = "Auto", platform, not_accelerated;
    int64_t user_id = 0;
    bool network_lock = false;
    bool routing_override = false;
    VpnInputsRecord rec{};
    const VpnInputsRecord* get() {
        // Clears what an earlier get() left; fields not set below stay zero.
        std::memset(&rec, 0, sizeof(rec));
        rec.token = txt(token);
        rec.device_id = txt(device);
        rec.user_id = user_id;
        rec.user_email = txt(email);
        rec.label_auto = txt(label);
        rec.label_not_accelerated = txt(not_accelerated);
        rec.platform = txt(platform);
        rec.network_lock_checked = network_lock ? 1 : 0;
        rec.routing_override_available = routing_override ? 1 : 0;
        return &rec;
    }
};

// Deques, because push_back leaves their existing elements in place and the texts in recs point
// into them. recs is a vector, because the init call takes one contiguous array.
struct PrefHolder {
    std::deque<std::string> keep;
    std::deque<std::vector<TavoText>> lists;
    std::vector<PrefValueRecord> recs;
    // The reference holds until the next add, which may reallocate recs.
    PrefValueRecord& add(const std::string& key, uint8_t type) {
        keep.push_back(key);
        PrefValueRecord r{};
        r.key = txt(keep.back());
        r.type = type;
        recs.push_back(r);
        return recs.back();
    }
    void add_bool(const std::string& k, bool v) { add(k, 1).bool_value = v; }
    void add_int(const std::string& k, int64_t v) { add(k, 2).int_value = v; }
    void add_text(const std::string& k, const std::string& v) {
        keep.push_back(v);
        // The right side of an assignment is evaluated first, so keep.back() is still the value
        // here; add then pushes the key behind it.
        add(k, 3).text_value = txt(keep.back());
    }
    void add_list(const std::string& k, const std::vector<std::string>& v) {
        std::vector<TavoText> items;
        for (const auto& s : v) {
            keep.push_back(s);
            items.push_back(txt(keep.back()));
        }
        // Stored before data() is taken below, so the pointer refers to the kept vector and not to
        // the local one.
        lists.push_back(std::move(items));
        auto& r = add(k, 4);
        r.list_value = {lists.back().data(), lists.back().size()};
    }
};

inline VpnInitRecord* vpn_init(const TavoOpTable* t, uint64_t client, PrefHolder& prefs, InputsHolder& in) {
    VpnInitConfig cfg{};
    cfg.owned_values = prefs.recs.empty() ? nullptr : prefs.recs.data();
    cfg.owned_count = prefs.recs.size();
    cfg.inputs = *in.get();
    return t->vpn_init(client, &cfg);
}

// The standard method-call codec's success envelope around one value.
inline std::string ok_bool(bool v) { return std::string("\x00", 1) + (v ? "\x01" : "\x02"); }
inline std::string ok_int(int32_t v) {
    // The explicit length is needed because the literal starts with a zero byte. 5 gives 00 03 05
    // 00 00 00: success, the 32-bit integer tag, then the value with its lowest byte first.
    std::string s("\x00\x03", 2);
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
    return s;
}
inline std::string ok_string(const std::string& v) {
    std::string s("\x00\x07", 2);
    // One length byte, so v must stay shorter than 254 bytes; from there on the codec uses a
    // longer length form.
    s.push_back(static_cast<char>(v.size()));
    return s + v;
}

// Method name of an encoded method call (the leading string value).
inline std::string call_method(const HostCallRecord* r) {
    std::string b = str(r->call);
    // 7 is the codec's string tag. Anything else gives an empty name, and substr stops at the end
    // of a call that is cut short.
    if (b.size() < 2 || b[0] != 7) return {};
    size_t n = static_cast<uint8_t>(b[1]);
    return b.substr(2, n);
}

}  // namespace fake
