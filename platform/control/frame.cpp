/*
 * Turns Values into MessagePack and back, and carries maps of them over a socket as
 * length-prefixed frames. On the way out encode_frame puts a 4-byte head before what encode_value
 * wrote; on the way in read_frame takes head and body from the descriptor and decode_frame_body
 * insists on a map. Decoding failures come back as an empty optional plus a text. Once read_frame
 * fails, the stream may stand inside a frame, so the descriptor is of no further use for reading.
 */
#include "platform/control/frame.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/msgpack/msgpack.hpp"

namespace tavo::platform::control {

namespace {

void write_value(tavo::msgpack::Writer& w, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.sint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.str(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          w.bin(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          w.array_header(static_cast<std::uint32_t>(x.size()));
          for (const auto& e : x) write_value(w, e);
        } else {
          w.map_header(static_cast<std::uint32_t>(x.size()));
          for (const auto& [k, e] : x) {
            w.str(k);
            write_value(w, e);
          }
        }
      },
      value.v);
}

// Calls itself for array elements and map values. Where the reader gives a reason, it is copied
// into error and the call returns; a break leads to the general message at the end. One failed
// element abandons the whole decode.
std::optional<Value> read_value(tavo::msgpack::Reader& r, std::string& error) {
  using tavo::msgpack::Kind;
  switch (r.peek()) {
    case Kind::nil:
      r.try_nil();
      return Value();
    case Kind::boolean: {
      auto b = r.read_bool();
      if (!b) break;
      return Value(*b);
    }
    // Both wire kinds end as a signed 64-bit value, so an unsigned number from 2^63 up is an error
    // and does not wrap to a negative one.
    case Kind::uint:
    case Kind::sint: {
      auto i = r.read_int("i64");
      if (!i) {
        error = i.error().message;
        return std::nullopt;
      }
      return Value(*i);
    }
    case Kind::f32:
    case Kind::f64: {
      auto d = r.read_f64();
      if (!d) break;
      return Value(*d);
    }
    case Kind::str: {
      auto s = r.read_str_only();
      if (!s) {
        error = s.error().message;
        return std::nullopt;
      }
      return Value(std::string(*s));
    }
    case Kind::bin: {
      auto b = r.read_bytes();
      if (!b) break;
      return Value(Bytes(b->begin(), b->end()));
    }
    case Kind::array: {
      auto n = r.enter_array("a sequence");
      if (!n) {
        error = n.error().message;
        return std::nullopt;
      }
      // Grows as elements decode; the announced count, up to 2^32 - 1 from a five-byte header,
      // reserves nothing.
      Array a;
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto e = read_value(r, error);
        if (!e) return std::nullopt;
        a.push_back(std::move(*e));
      }
      r.leave();
      return Value(std::move(a));
    }
    case Kind::map: {
      auto n = r.enter_map("a map");
      if (!n) {
        error = n.error().message;
        return std::nullopt;
      }
      Dict d;
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto k = r.read_text("a text key");
        if (!k) {
          error = k.error().message;
          return std::nullopt;
        }
        std::string key(*k);
        auto e = read_value(r, error);
        if (!e) return std::nullopt;
        // A repeated key keeps its last value: {"a": 1, "a": 2} decodes to a = 2.
        d[key] = std::move(*e);
      }
      r.leave();
      return Value(std::move(d));
    }
    default:
      break;
  }
  error = "unsupported or malformed value";
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> encode_value(const Value& v) {
  tavo::msgpack::Writer w;
  write_value(w, v);
  return w.take();
}

std::optional<Value> decode_value(std::span<const std::uint8_t> bytes, std::string* error) {
  tavo::msgpack::Reader r(bytes, 64);
  std::string err;
  auto v = read_value(r, err);
  // The bytes 01 02 hold a complete 1 and one byte more, so they are refused instead of yielding
  // 1.
  if (v && !r.at_end()) {
    err = "trailing bytes";
    v.reset();
  }
  if (!v && error) *error = err;
  return v;
}

std::vector<std::uint8_t> encode_frame(const Dict& message) {
  auto body = encode_value(Value(message));
  std::vector<std::uint8_t> out(4);
  // Big-endian: a body of 300 bytes (0x12C) gets the head 00 00 01 2C.
  auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {
// A stream may deliver less than asked, so this loops until n bytes are in. End of stream and
// errors both give false, possibly after some bytes were consumed; n = 0 succeeds without a read.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
}  // namespace

// The shifted bytes are widened first, since a leading byte of 0x80 or more, promoted to int,
// would not fit after a shift by 24. 04 00 00 01 gives 67108865.
std::uint32_t frame_length(const std::uint8_t* head) {
  return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
}

std::optional<Dict> decode_frame_body(std::span<const std::uint8_t> body, std::string* error) {
  std::string err;
  auto v = decode_value(body, &err);
  if (!v || !v->as_dict()) {
    if (error) *error = v ? "frame is not a map" : "undecodable frame: " + err;
    return std::nullopt;
  }
  return std::move(std::get<Dict>(v->v));
}

std::optional<Dict> read_frame(int fd, std::string* error) {
  std::uint8_t head[4];
  if (!read_exact(fd, head, 4)) {
    if (error) *error = "connection closed";
    return std::nullopt;
  }
  const std::uint32_t n = frame_length(head);
  // Checked before the body is allocated, as the peer chooses n; exactly 64 MiB still passes.
  if (n > kMaxFrame) {
    if (error) *error = "frame too large";
    return std::nullopt;
  }
  std::vector<std::uint8_t> body(n);
  if (!read_exact(fd, body.data(), n)) {
    if (error) *error = "connection closed inside a frame";
    return std::nullopt;
  }
  return decode_frame_body(body, error);
}

// MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE. False may come
// after part of the bytes went out.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The pointer leads into d and is good only while that entry exists.
const Value* field(const Dict& d, const std::string& key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// A missing key and a value of another type both give nothing.
std::optional<std::int64_t> int_field(const Dict& d, const std::string& key) {
  const Value* v = field(d, key);
  if (!v || !v->as_int()) return std::nullopt;
  return *v->as_int();
}

std::optional<std::string> text_field(const Dict& d, const std::string& key) {
  const Value* v = field(d, key);
  if (!v || !v->as_text()) return std::nullopt;
  return *v->as_text();
}

}  // namespace tavo::platform::control
