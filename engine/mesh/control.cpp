/*
 * Encodes the register and heartbeat request bodies as MessagePack maps and turns the results of
 * those calls into typed responses or an ApiError. Both reply readers pass the same gate first: a
 * transport error, a status outside 200 to 299, an undecodable code or a nonzero code ends the
 * read there. A reply that gets through has its body read a second time, now as a full record
 * whose fields are dispatched by index to the small readers. A failed field read comes back as a
 * status and surfaces as a Decode error, and the partly filled response is dropped.
 */
#include "engine/mesh/control.hpp"

#include <array>

#include "engine/rules/mesh_route.hpp"
#include "lib/msgpack/msgpack.hpp"

namespace corvel::mesh {

namespace mp = tavo::msgpack;

namespace {

// The bounds handed to read_int are what keep the narrowing cast lossless, so they must match the
// output type.
mp::Status read_i32(mp::Reader& r, std::int32_t& out) {
  auto v = r.read_int("i32", INT32_MIN, INT32_MAX);
  if (!v) return v.error();
  out = static_cast<std::int32_t>(*v);
  return mp::ok();
}

// The cast does not check anything, so max must not exceed what T can hold. With a 16-bit T, a
// 70000 let through by a larger max would be stored as 4464.
template <class T>
mp::Status read_uint_into(mp::Reader& r, T& out, std::string_view expected, std::uint64_t max) {
  auto v = r.read_uint(expected, max);
  if (!v) return v.error();
  out = static_cast<T>(*v);
  return mp::ok();
}

mp::Status read_text_into(mp::Reader& r, std::string& out) {
  auto v = r.read_text("a string");
  if (!v) return v.error();
  out = std::string(*v);
  return mp::ok();
}

mp::Status read_punch_server(mp::Reader& r, PunchServer& s) {
  // The callback receives a position in this array, so the order of the names and the index tests
  // below must change together.
  static constexpr std::array<mp::FieldSpec, 2> spec{{{"ip"}, {"port"}}};
  return mp::read_record(r, mp::RecordSpec{"struct PunchServer with 2 elements", spec},
                         [&](std::size_t i, mp::Reader& in) -> mp::Status {
                           if (i == 0) return read_text_into(in, s.ip);
                           return read_uint_into(in, s.port, "u16", 0xFFFF);
                         });
}

mp::Status read_punch_info(mp::Reader& r, PunchInfo& p) {
  static constexpr std::array<mp::FieldSpec, 5> spec{
      {{"session_id"}, {"credential"}, {"reply_key"}, {"expire_at"}, {"servers"}}};
  return mp::read_record(r, mp::RecordSpec{"struct PunchInfo with 5 elements", spec},
                         [&](std::size_t i, mp::Reader& in) -> mp::Status {
                           switch (i) {
                             case 0:
                               return read_uint_into(in, p.session_id, "u64", UINT64_MAX);
                             case 1:
                               return read_text_into(in, p.credential);
                             case 2:
                               return read_text_into(in, p.reply_key);
                             case 3: {
                               auto v = in.read_int("i64");
                               if (!v) return v.error();
                               p.expire_at = *v;
                               return mp::ok();
                             }
                             default: {
                               auto n = in.enter_array("a sequence");
                               if (!n) return n.error();
                               // The list grows by one entry per decoded server, so the announced
                               // count alone reserves nothing here. A server that fails to decode
                               // fails the whole record.
                               for (std::uint32_t k = 0; k < *n; ++k) {
                                 PunchServer s;
                                 if (auto st = read_punch_server(in, s); !st) return st;
                                 p.servers.push_back(std::move(s));
                               }
                               // Pairs with enter_array once the last element is read. The error
                               // return inside the loop skips it, since decoding is abandoned
                               // then.
                               in.leave();
                               return mp::ok();
                             }
                           }
                         });
}

// Nil clears the output. A record is decoded into a local first, so a failure halfway leaves the
// output as it was.
mp::Status read_optional_punch(mp::Reader& r, std::optional<PunchInfo>& out) {
  if (r.try_nil()) {
    out.reset();
    return mp::ok();
  }
  PunchInfo p;
  if (auto s = read_punch_info(r, p); !s) return s;
  out = std::move(p);
  return mp::ok();
}

// The order of the checks decides which error is reported: status 404 gives HttpStatus with 404
// and the body is not looked at, while status 200 with code 7 gives Business with 7. The reply
// pointer is set only on success and points into the result passed in, so that result must outlive
// its use.
std::optional<ApiError> check_status_and_code(const ControlResult& r, const ControlReply** reply) {
  if (const auto* e = std::get_if<ApiError>(&r)) return *e;
  const auto& rep = std::get<ControlReply>(r);
  if (rep.status < 200 || rep.status > 299) return ApiError{ApiError::Kind::HttpStatus, {}, rep.status};
  std::int32_t code = 0;
  if (auto err = code_only_error(rep.body, &code)) return ApiError{ApiError::Kind::Decode, *err, 0};
  if (code != 0) return ApiError{ApiError::Kind::Business, {}, code};
  *reply = &rep;
  return std::nullopt;
}

}  // namespace

Bytes encode_register_request(const RegisterRequest& r) {
  mp::Writer w;
  // The header announces the number of key and value pairs that follow, so adding or removing a
  // field means changing this count too.
  w.map_header(4);
  w.str("node_serial");
  w.str(r.node_serial);
  w.str("entry_ip");
  w.str(r.entry_ip);
  w.str("entry_port");
  w.uint(r.entry_port);
  w.str("entry_protocol");
  w.uint(r.entry_protocol);
  return w.take();
}

Bytes encode_heartbeat_request() {
  mp::Writer w;
  // The heartbeat carries no fields, yet its body is still an encoded empty map and not zero
  // bytes.
  w.map_header(0);
  return w.take();
}

// The number in value is an HTTP status or a business code depending on kind; the other kinds
// carry their text in detail.
std::string ApiError::text() const {
  switch (kind) {
    case Kind::Build:
      return "build request: " + detail;
    case Kind::Encode:
      return "encode body: " + detail;
    case Kind::Send:
      return "send request: " + detail;
    case Kind::HttpStatus:
      return "http status " + std::to_string(value);
    case Kind::Decode:
      return "decode body: " + detail;
    case Kind::Business:
      return "business error code " + std::to_string(value);
  }
  return {};
}

// Returns the decode error, or nothing on success. The code is written only on success, and a null
// pointer is accepted when just the decodability matters.
std::optional<std::string> code_only_error(std::span<const std::uint8_t> body, std::int32_t* code) {
  std::int32_t c = 0;
  if (auto err = rules::read_code_only(body, c)) return err;
  if (code) *code = c;
  return std::nullopt;
}

// Because the gate reads the code on its own first, a reply with a nonzero code is reported as
// Business even if the other fields would not decode.
std::variant<RegisterResponse, ApiError> read_register_reply(const ControlResult& result) {
  const ControlReply* rep = nullptr;
  if (auto e = check_status_and_code(result, &rep)) return *e;
  static constexpr std::array<mp::FieldSpec, 5> spec{
      {{"code", false}, {"mesh_ip"}, {"mesh_cidr"}, {"heartbeat_interval"}, {"punch", false}}};
  RegisterResponse out;
  mp::Reader r(rep->body);
  auto s = mp::read_record(r, mp::RecordSpec{"struct RegisterResponse with 5 elements", spec},
                           [&](std::size_t i, mp::Reader& in) -> mp::Status {
                             switch (i) {
                               case 0:
                                 return read_i32(in, out.code);
                               case 1:
                                 return read_uint_into(in, out.mesh_ip, "u32", 0xFFFFFFFFu);
                               case 2:
                                 return read_text_into(in, out.mesh_cidr);
                               case 3:
                                 return read_uint_into(in, out.heartbeat_interval, "u32", 0xFFFFFFFFu);
                               default:
                                 return read_optional_punch(in, out.punch);
                             }
                           });
  // Only the reader's message is kept; value stays 0 because a Decode error has no number to
  // report.
  if (!s) return ApiError{ApiError::Kind::Decode, s.error().message, 0};
  return out;
}

std::variant<HeartbeatResponse, ApiError> read_heartbeat_reply(const ControlResult& result) {
  const ControlReply* rep = nullptr;
  if (auto e = check_status_and_code(result, &rep)) return *e;
  static constexpr std::array<mp::FieldSpec, 2> spec{{{"code", false}, {"punch", false}}};
  HeartbeatResponse out;
  mp::Reader r(rep->body);
  auto s = mp::read_record(r, mp::RecordSpec{"struct HeartbeatResponse with 2 elements", spec},
                           [&](std::size_t i, mp::Reader& in) -> mp::Status {
                             if (i == 0) return read_i32(in, out.code);
                             return read_optional_punch(in, out.punch);
                           });
  if (!s) return ApiError{ApiError::Kind::Decode, s.error().message, 0};
  return out;
}

}  // namespace corvel::mesh
