/*
 * Converts mesh frames and signalling payloads between structs and MessagePack, and socket
 * addresses and ICE candidates between endpoints and text. Encoders write a map with a tag naming
 * the variant. Decoders work in two steps: read_tagged finds the variant and cuts the record into
 * raw fields in table order, then FieldReader gives each field its type and range check. Those raw
 * fields point into the caller's buffer, which must outlive the decode call, while the finished
 * structs own their data. Read errors travel as exceptions inside the file and become error texts
 * in guarded.
 */
#include "engine/mesh/frame.hpp"

#include <array>
#include <charconv>

#include "lib/msgpack/msgpack.hpp"

namespace corvel::mesh {

namespace mp = tavo::msgpack;

namespace {

// The position of a name is the Frame variant's index, the number accepted as a tag, the row in
// frame_fields and the case in build_frame. Data, for instance, is 9 in all four, so a new or
// moved frame has to change them together.
constexpr std::array<std::string_view, 15> kFrameNames = {
    "Hello",   "HelloOk", "HelloErr",     "Ping",          "Pong",        "Signal",         "Open", "OpenOk",
    "OpenErr", "Data",    "WindowUpdate", "CreditRequest", "CreditGrant", "CreditConsumed", "Close"};
// In the order of SignalPayload::Kind, since encoding and decoding cast between the kind and this
// index.
constexpr std::array<std::string_view, 3> kSignalNames = {"Offer", "Answer", "Trickle"};

// Optional fields must come last in a variant's list: in the array form a value is known only by
// its position, so only the tail can be left out.
struct Field {
  std::string_view name;
  bool required = true;
};

// Fields of each frame variant after the tag.
const std::vector<Field>& frame_fields(std::size_t i) {
  // The order within a row is both the order of values in the array form and the index build_frame
  // passes to FieldReader. The table is static, so the references handed out stay valid.
  static const std::array<std::vector<Field>, 15> table = {{
      {{"version"}, {"alias"}, {"flow_control", false}},
      {{"mesh_ip"}, {"group_id"}, {"flow_control", false}},
      {{"code"}, {"msg"}},
      {},
      {},
      {{"peer_ip"}, {"payload"}},
      {{"sid"}, {"peer_ip"}, {"proto"}, {"src_port"}, {"dst_port"}, {"flow_control", false}},
      {{"sid"}, {"flow_control", false}},
      {{"sid"}, {"code"}},
      {{"sid"}, {"bytes"}},
      {{"sid"}, {"delta"}},
      {{"sid"}, {"upto"}},
      {{"sid"}, {"upto"}},
      {{"sid"}, {"upto"}},
      {{"sid"}, {"code"}},
  }};
  return table[i];
}

const std::vector<Field>& signal_fields(std::size_t i) {
  // The first two kinds share one layout. The third holds just candidates, at index 0 instead of
  // 3, which decode_signal_payload has to follow.
  static const std::array<std::vector<Field>, 3> table = {{
      {{"ufrag"}, {"pwd"}, {"cert_fp"}, {"candidates"}},
      {{"ufrag"}, {"pwd"}, {"cert_fp"}, {"candidates"}},
      {{"candidates"}},
  }};
  return table[i];
}

// A record reduced to its variant index and the raw bytes of each field
// (none: absent), with the nesting budget its fields are read under.
struct RawRecord {
  std::size_t variant = 0;
  // Views into the input, not copies.
  std::vector<std::optional<std::span<const std::uint8_t>>> fields;
  // The depth left inside the record. Fields are read later by new Readers, and passing this on
  // keeps nesting limited across the whole message instead of starting afresh for each field.
  int budget = mp::Reader::kDefaultDepth;
};

// Carries a read error out of nested helpers. Code that can throw it has to run inside guarded,
// which turns it into a return value.
struct ThrowError {
  mp::Error e;
};

// Unwraps a result or throws its error, so the readers below can be written without a check after
// each step.
template <class T>
T take(mp::Result<T> r) {
  if (!r) throw ThrowError{r.error()};
  return std::move(*r);
}
void take(mp::Status s) {
  if (!s) throw ThrowError{s.error()};
}

std::string_view read_key(mp::Reader& r) {
  const auto k = r.peek();
  // The kind is checked first so that a key of another type is reported as a bad field identifier,
  // with a description of what was found.
  if (k != mp::Kind::str && k != mp::Kind::bin)
    throw ThrowError{mp::invalid_type(r.describe_next(), "field identifier")};
  return take(r.read_text("field identifier"));
}

template <std::size_t N>
std::size_t read_tag(mp::Reader& r, const std::array<std::string_view, N>& names) {
  // A tag may be a number or a name: 9 and "Data" select the same frame. The range check comes
  // before the cast, so for frames 15 and above is an error.
  if (r.peek() == mp::Kind::uint) {
    const auto i = take(r.read_uint("variant index"));
    if (i >= N)
      throw ThrowError{mp::invalid_value("integer `" + std::to_string(i) + "`",
                                         "variant index 0 <= i < " + std::to_string(N))};
    return static_cast<std::size_t>(i);
  }
  const auto name = take(r.read_text("variant identifier"));
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  throw ThrowError{mp::unknown_variant(name, std::span<const std::string_view>(names.data(), N))};
}

// A tagged record: a map with the tag key anywhere, or an array with the tag first.
template <std::size_t N, class FieldsOf>
RawRecord read_tagged(mp::Reader& r, std::string_view tag_key, std::string_view record,
                      const std::array<std::string_view, N>& names, FieldsOf fields_of) {
  RawRecord out;
  if (r.peek() == mp::Kind::array) {
    const std::uint32_t n = take(r.enter_array("enum " + std::string(record)));
    out.budget = r.depth_budget();
    // An empty array has no tag, and n - 1 below would wrap around to a huge count.
    if (n == 0) throw ThrowError{mp::invalid_length(0, "tagged enum " + std::string(record))};
    out.variant = read_tag(r, names);
    const auto& fields = fields_of(out.variant);
    std::size_t required = 0;
    for (const auto& f : fields) required += f.required ? 1 : 0;
    const std::uint32_t given = n - 1;
    const std::string expected = "struct variant " + std::string(record) +
                                 "::" + std::string(names[out.variant]) + " with " +
                                 std::to_string(fields.size()) + " elements";
    // For Open, 5 of the 6 fields are required, so arrays of 6 or 7 elements, tag included, are
    // accepted. With 6, given is 5 and flow_control stays empty.
    if (given < required || given > fields.size()) throw ThrowError{mp::invalid_length(given, expected)};
    out.fields.assign(fields.size(), std::nullopt);
    for (std::uint32_t i = 0; i < given; ++i) out.fields[i] = take(r.take_raw());
    r.leave();
    return out;
  }
  const std::uint32_t n = take(r.enter_map("enum " + std::string(record)));
  out.budget = r.depth_budget();
  std::optional<std::size_t> variant;
  // The tag may come after the fields, so until the variant is known they are kept with their
  // keys, in the order read.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> held;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto key = read_key(r);
    if (key == tag_key) {
      if (variant) throw ThrowError{mp::duplicate_field(tag_key)};
      variant = read_tag(r, names);
    } else {
      held.emplace_back(key, take(r.take_raw()));
    }
  }
  r.leave();
  if (!variant) throw ThrowError{mp::missing_field(tag_key)};
  out.variant = *variant;
  const auto& fields = fields_of(out.variant);
  out.fields.assign(fields.size(), std::nullopt);
  // Keys the variant doesn't list match nothing and are ignored, so a sender may add fields. A
  // listed key that appears twice is an error.
  for (const auto& [key, raw] : held) {
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].name != key) continue;
      if (out.fields[f]) throw ThrowError{mp::duplicate_field(key)};
      out.fields[f] = raw;
    }
  }
  // Reports the first missing required field in table order. Past this point each required field
  // has a value, which FieldReader relies on.
  for (std::size_t f = 0; f < fields.size(); ++f)
    if (fields[f].required && !out.fields[f]) throw ThrowError{mp::missing_field(fields[f].name)};
  return out;
}

// Field value readers over one raw value.
struct FieldReader {
  const RawRecord& rec;
  bool has(std::size_t i) const { return rec.fields[i].has_value(); }
  // The field must be present: true of required fields after read_tagged, while optional ones need
  // has first. Each call starts a new Reader at the beginning of the value.
  mp::Reader at(std::size_t i) const { return mp::Reader(*rec.fields[i], rec.budget); }
  std::uint64_t uint(std::size_t i, std::string_view expected, std::uint64_t max) const {
    auto r = at(i);
    return take(r.read_uint(expected, max));
  }
  // An absent field and an explicit nil both give no value, so senders may use either.
  std::optional<std::uint8_t> opt_u8(std::size_t i) const {
    if (!has(i)) return std::nullopt;
    auto r = at(i);
    if (r.try_nil()) return std::nullopt;
    return static_cast<std::uint8_t>(take(r.read_uint("u8", 0xFF)));
  }
  std::uint8_t u8(std::size_t i) const { return static_cast<std::uint8_t>(uint(i, "u8", 0xFF)); }
  std::uint16_t u16(std::size_t i) const { return static_cast<std::uint16_t>(uint(i, "u16", 0xFFFF)); }
  std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(uint(i, "u32", 0xFFFFFFFFu)); }
  std::uint64_t u64(std::size_t i) const { return uint(i, "u64", UINT64_MAX); }
  std::string text(std::size_t i) const {
    auto r = at(i);
    return std::string(take(r.read_text("a string")));
  }
  // Copies the bytes out, so the frame doesn't depend on the input buffer.
  Bytes bytes(std::size_t i) const {
    auto r = at(i);
    const auto b = take(r.read_bytes("a byte array"));
    return Bytes(b.begin(), b.end());
  }
};

// Field numbers are positions in the variant's frame_fields row. Braced lists are evaluated left
// to right, so when several fields are bad, the first in the table is the one reported.
Frame build_frame(const RawRecord& raw) {
  const FieldReader f{raw};
  using namespace frame;
  switch (raw.variant) {
    case 0:
      return Hello{f.u16(0), f.text(1), f.opt_u8(2)};
    case 1:
      return HelloOk{f.u32(0), f.u64(1), f.opt_u8(2)};
    case 2:
      return HelloErr{f.u16(0), f.text(1)};
    case 3:
      return Ping{};
    case 4:
      return Pong{};
    case 5:
      return Signal{f.u32(0), f.bytes(1)};
    case 6:
      return Open{f.u64(0), f.u32(1), f.u8(2), f.u16(3), f.u16(4), f.opt_u8(5)};
    case 7:
      return OpenOk{f.u64(0), f.opt_u8(1)};
    case 8:
      return OpenErr{f.u64(0), f.u16(1)};
    case 9:
      return Data{f.u64(0), f.bytes(1)};
    case 10:
      return WindowUpdate{f.u64(0), f.u32(1)};
    case 11:
      return CreditRequest{f.u64(0), f.u64(1)};
    case 12:
      return CreditGrant{f.u64(0), f.u64(1)};
    case 13:
      return CreditConsumed{f.u64(0), f.u64(1)};
    // Index 14, the only one left, because read_tag lets nothing of 15 or more through.
    default:
      return Close{f.u64(0), f.u16(1)};
  }
}

// The texts are stored as received; whether they hold valid addresses is decided later, in
// candidate_addresses.
IceCandidate read_candidate(mp::Reader& r) {
  static constexpr std::array<mp::FieldSpec, 3> spec{{{"kind"}, {"addr"}, {"base"}}};
  IceCandidate c;
  take(mp::read_record(r, mp::RecordSpec{"struct IceCandidate with 3 elements", spec},
                       [&](std::size_t i, mp::Reader& in) -> mp::Status {
                         auto t = in.read_text("a string");
                         if (!t) return t.error();
                         (i == 0 ? c.kind : i == 1 ? c.addr : c.base) = std::string(*t);
                         return mp::ok();
                       }));
  return c;
}

std::vector<IceCandidate> read_candidates(const FieldReader& f, std::size_t i) {
  auto r = f.at(i);
  const std::uint32_t n = take(r.enter_array("a sequence"));
  // Grows with the elements actually read; nothing is reserved from n, which is a number the
  // sender chose.
  std::vector<IceCandidate> out;
  for (std::uint32_t k = 0; k < n; ++k) out.push_back(read_candidate(r));
  r.leave();
  return out;
}

// The fingerprint travels as an array of integers from 0 to 255, not as a binary value;
// encode_signal_payload writes the same form.
Bytes read_fingerprint(const FieldReader& f, std::size_t i) {
  auto r = f.at(i);
  const std::uint32_t n = take(r.enter_array("a sequence"));
  Bytes out;
  for (std::uint32_t k = 0; k < n; ++k)
    out.push_back(static_cast<std::uint8_t>(take(r.read_uint("u8", 0xFF))));
  r.leave();
  return out;
}

// The boundary between exceptions and return values for the decoders. Only ThrowError is caught;
// others, such as a failed allocation, pass through.
template <class T, class F>
Decoded<T> guarded(F&& f) {
  try {
    return f();
  } catch (const ThrowError& e) {
    return e.e.message;
  }
}

void write_candidates(mp::Writer& w, const std::vector<IceCandidate>& cs) {
  w.array_header(static_cast<std::uint32_t>(cs.size()));
  for (const auto& c : cs) {
    w.map_header(3);
    w.str("kind");
    w.str(c.kind);
    w.str("addr");
    w.str(c.addr);
    w.str("base");
    w.str(c.base);
  }
}

}  // namespace

// Returning data() as a C string works because the views cover whole string literals, which end in
// a zero byte and live as long as the program.
const char* frame_name(const Frame& f) {
  return kFrameNames[f.index()].data();
}

// value holds the body size for FrameTooLarge and the server's code for Rejected; the kinds with
// free text use detail.
std::string ChannelError::text() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + detail;
    case Kind::FrameTooLarge:
      return "frame too large: " + std::to_string(value);
    case Kind::Decode:
      return "decode: " + detail;
    case Kind::Encode:
      return "encode: " + detail;
    case Kind::StreamClosed:
      return "stream closed";
    case Kind::Rejected:
      return "rejected by server: code=" + std::to_string(value);
  }
  return {};
}

Bytes encode_frame(const Frame& fr) {
  mp::Writer w;
  // A map header states its size before the entries, so the number of fields must be known up
  // front and match what is written after it. The extra 1 is the tag: an Open with flow_control
  // has 5 + 1 + 1 = 7 entries.
  const auto head = [&](std::uint32_t fields) {
    w.map_header(fields + 1);
    w.str("t");
    w.str(kFrameNames[fr.index()]);
  };
  // Writes nothing when the value is absent, so callers must add 1 to the count passed to head
  // only when it is set.
  const auto flow = [&](const std::optional<std::uint8_t>& fc) {
    if (fc) {
      w.str("flow_control");
      w.uint(*fc);
    }
  };
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        using namespace frame;
        if constexpr (std::is_same_v<T, Hello>) {
          head(2 + (f.flow_control ? 1 : 0));
          w.str("version");
          w.uint(f.version);
          w.str("alias");
          w.str(f.alias);
          flow(f.flow_control);
        } else if constexpr (std::is_same_v<T, HelloOk>) {
          head(2 + (f.flow_control ? 1 : 0));
          w.str("mesh_ip");
          w.uint(f.mesh_ip);
          w.str("group_id");
          w.uint(f.group_id);
          flow(f.flow_control);
        } else if constexpr (std::is_same_v<T, HelloErr>) {
          head(2);
          w.str("code");
          w.uint(f.code);
          w.str("msg");
          w.str(f.msg);
        } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          head(0);
        } else if constexpr (std::is_same_v<T, Signal>) {
          head(2);
          w.str("peer_ip");
          w.uint(f.peer_ip);
          w.str("payload");
          w.bin(f.payload);
        } else if constexpr (std::is_same_v<T, Open>) {
          head(5 + (f.flow_control ? 1 : 0));
          w.str("sid");
          w.uint(f.sid);
          w.str("peer_ip");
          w.uint(f.peer_ip);
          w.str("proto");
          w.uint(f.proto);
          w.str("src_port");
          w.uint(f.src_port);
          w.str("dst_port");
          w.uint(f.dst_port);
          flow(f.flow_control);
        } else if constexpr (std::is_same_v<T, OpenOk>) {
          head(1 + (f.flow_control ? 1 : 0));
          w.str("sid");
          w.uint(f.sid);
          flow(f.flow_control);
        } else if constexpr (std::is_same_v<T, OpenErr> || std::is_same_v<T, Close>) {
          head(2);
          w.str("sid");
          w.uint(f.sid);
          w.str("code");
          w.uint(f.code);
        } else if constexpr (std::is_same_v<T, Data>) {
          head(2);
          w.str("sid");
          w.uint(f.sid);
          w.str("bytes");
          w.bin(f.bytes);
        } else if constexpr (std::is_same_v<T, WindowUpdate>) {
          head(2);
          w.str("sid");
          w.uint(f.sid);
          w.str("delta");
          w.uint(f.delta);
        } else {
          // Covers the three credit frames, which share the fields sid and upto. A new frame type
          // without a branch of its own would land here too.
          head(2);
          w.str("sid");
          w.uint(f.sid);
          w.str("upto");
          w.uint(f.upto);
        }
      },
      fr);
  return w.take();
}

// Expects the body alone, without the two length bytes that write_frame puts in front.
Decoded<Frame> decode_frame(std::span<const std::uint8_t> body) {
  return guarded<Frame>([&]() -> Decoded<Frame> {
    mp::Reader r(body);
    auto raw = read_tagged(r, "t", "Frame", kFrameNames, frame_fields);
    return build_frame(raw);
  });
}

// Appends one frame to out, so several can be gathered in one buffer. A body over the limit
// returns an error and leaves out untouched; no value means success.
std::optional<ChannelError> write_frame(const Frame& f, Bytes& out) {
  const Bytes body = encode_frame(f);
  if (body.size() > kMaxFrameBody) return ChannelError::too_large(body.size());
  out.reserve(out.size() + 2 + body.size());
  // The length goes high byte first: a body of 300 bytes gets 1 and 44, as 1 × 256 + 44 = 300. Two
  // bytes hold at most 65535, so kMaxFrameBody must not exceed that.
  out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return std::nullopt;
}

Bytes encode_signal_payload(const SignalPayload& p) {
  mp::Writer w;
  const bool full = p.kind != SignalPayload::Kind::Trickle;
  // Counts the tag as well: k, ufrag, pwd, cert_fp and candidates make 5, while a Trickle has just
  // k and candidates.
  w.map_header(full ? 5 : 2);
  w.str("k");
  w.str(kSignalNames[static_cast<std::size_t>(p.kind)]);
  if (full) {
    w.str("ufrag");
    w.str(p.ufrag);
    w.str("pwd");
    w.str(p.pwd);
    w.str("cert_fp");
    w.array_header(static_cast<std::uint32_t>(p.cert_fp.size()));
    for (auto b : p.cert_fp) w.uint(b);
  }
  w.str("candidates");
  write_candidates(w, p.candidates);
  return w.take();
}

Decoded<SignalPayload> decode_signal_payload(std::span<const std::uint8_t> bytes) {
  return guarded<SignalPayload>([&]() -> Decoded<SignalPayload> {
    mp::Reader r(bytes);
    auto raw = read_tagged(r, "k", "SignalPayload", kSignalNames, signal_fields);
    const FieldReader f{raw};
    SignalPayload p;
    p.kind = static_cast<SignalPayload::Kind>(raw.variant);
    if (p.kind == SignalPayload::Kind::Trickle) {
      p.candidates = read_candidates(f, 0);
    } else {
      p.ufrag = f.text(0);
      p.pwd = f.text(1);
      p.cert_fp = read_fingerprint(f, 2);
      p.candidates = read_candidates(f, 3);
    }
    return p;
  });
}

Decoded<StreamOpen> decode_stream_open(std::span<const std::uint8_t> bytes) {
  return guarded<StreamOpen>([&]() -> Decoded<StreamOpen> {
    static constexpr std::array<mp::FieldSpec, 3> spec{{{"proto"}, {"src_port"}, {"dst_port"}}};
    mp::Reader r(bytes);
    StreamOpen s;
    take(mp::read_record(r, mp::RecordSpec{"struct StreamOpen with 3 elements", spec},
                         [&](std::size_t i, mp::Reader& in) -> mp::Status {
                           // The limit depends on the field, 255 for proto and 65535 for the
                           // ports, so the casts below lose nothing.
                           auto v = in.read_uint(i == 0 ? "u8" : "u16", i == 0 ? 0xFF : 0xFFFF);
                           if (!v) return v.error();
                           if (i == 0)
                             s.proto = static_cast<std::uint8_t>(*v);
                           else if (i == 1)
                             s.src_port = static_cast<std::uint16_t>(*v);
                           else
                             s.dst_port = static_cast<std::uint16_t>(*v);
                           return mp::ok();
                         }));
    return s;
  });
}

std::string socket_address_text(const asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  // An IPv6 address contains colons itself, so brackets mark where it ends and the port begins.
  // parse_socket_address expects the same form.
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be closed and followed directly by a colon. The test on size comes before
    // the access to close + 1 and keeps it in range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon without brackets leaves it unclear where the port starts, so such text is
    // refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned value = 0;
  // Five digits stay below 100000, so value can't overflow and the check against 65535 sees the
  // true number. Leading zeros count towards the length: "00080" is port 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return std::nullopt;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing must use up the whole text, so "80x" fails although 80 was read.
  if (ec != std::errc{} || p != port.data() + port.size() || value > 65535) return std::nullopt;
  std::error_code aec;
  // The overload with an error code is used so that bad text gives an empty result instead of an
  // exception.
  const auto addr = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  if (addr.is_v6() && text.front() != '[') return std::nullopt;
  // A zone after % that comes out as scope 0 is refused, rather than returning an endpoint that
  // has silently lost its zone.
  if (addr.is_v6() && !addr.to_v6().scope_id() && host.find('%') != std::string_view::npos)
    return std::nullopt;
  return asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(value));
}

// For a host candidate the advertised address is the local one, so addr and base are the same
// text.
IceCandidate host_candidate(const asio::ip::udp::endpoint& addr) {
  const auto t = socket_address_text(addr);
  return {"host", t, t};
}

// Here they differ: addr is the mapped address to advertise, base the local address behind it.
IceCandidate srflx_candidate(const asio::ip::udp::endpoint& mapped, const asio::ip::udp::endpoint& base) {
  return {"srflx", socket_address_text(mapped), socket_address_text(base)};
}

// Returns addr first and base second. If either fails to parse there is no result, so callers
// never get half a candidate.
std::optional<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> candidate_addresses(
    const IceCandidate& c) {
  auto a = parse_socket_address(c.addr);
  auto b = parse_socket_address(c.base);
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

}  // namespace corvel::mesh
