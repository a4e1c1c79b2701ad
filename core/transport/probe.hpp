// Reachability probes of proxy nodes: sessions with their own runtime
// ("tavo-probe"), the staged probe run and the probe channel exchanges.
#pragma once

#include "core/transport/connect.hpp"
#include "core/transport/reality_vless.hpp"
#include "core/transport/types.hpp"
#include "lib/h2/client.hpp"
#include "lib/quic/quic.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavo::async {
class Runtime;
}

namespace tavo::transport {

enum ProbeStageId : std::uint8_t {
  kStageStart = 0, kStageTcpConnect = 1, kStageTlsHandshake = 2, kStageH2TransportInit = 3,
  kStageYamuxCreate = 4, kStageHostLookup = 5, kStageQuicConnect = 6, kStageOpenChannel = 7,
  kStageWarmup = 8, kStageRequest = 9,
};
std::string probe_stage_name(std::uint8_t stage);

struct ProbeProgress {
  std::mutex m;
  std::vector<std::pair<std::uint8_t, std::chrono::nanoseconds>> steps;
  std::atomic<std::uint8_t> stage{0};
};

// Enters a stage; records (stage, elapsed) when it ends for whatever reason.
class StageTimer {
 public:
  StageTimer(ProbeProgress& p, std::uint8_t stage);
  ~StageTimer();
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  ProbeProgress& p_;
  std::uint8_t stage_;
  std::chrono::steady_clock::time_point start_;
};

enum class ProbeChannelKind : std::uint32_t { h2 = 0, vless = 1, quic = 2 };

struct ProbeRequest {
  ProbeChannelKind kind = ProbeChannelKind::h2;
  std::string endpoint;
  std::string token;
  Bytes user_id;
  std::string domain;
  std::string public_key;
  std::uint64_t short_id = 0;
};

std::optional<std::pair<std::string, std::uint16_t>> parse_probe_endpoint(std::string_view text);

// Response head reading over a channel's buffer.
struct HeadIncomplete {};
struct HeadFailure {
  std::string text;
};
std::variant<HeadIncomplete, std::string, HeadFailure> read_response_head(Bytes& buffer);
// nullopt when the head starts with "HTTP/1.1 204" after leading white space.
std::optional<std::string> check_204_response(std::string_view head);

std::string probe_request_text(const std::string& check_host, bool keep_alive);
Bytes channel_open_header(const Bytes& user_id, const std::string& check_host);

// The probe's own yamux framing on stream 3 over a node stream.
struct ProbeYamuxStream {
  std::unique_ptr<io::ByteStream> stream;
  Bytes response;
  std::optional<Bytes> open_payload;
  std::uint8_t prefix[2]{};
  std::size_t prefix_have = 0;
  std::size_t skip = 0;
  bool closed = false;
};
// nullopt on success, else the failure text.
asio::awaitable<std::optional<std::string>> yamux_channel_exchange(ProbeYamuxStream& ch,
                                                                  std::string request,
                                                                  std::uint8_t stage,
                                                                  ProbeProgress& progress);

// A probe channel carried by one HTTP/2 request: the request body feeds the
// node, the response body carries the answers.
struct H2ProbeChannel {
  h2::ResponseStream response;
  bool head_seen = false;
  Bytes buffer;
};
asio::awaitable<std::optional<std::string>> h2_channel_exchange(H2ProbeChannel& ch, std::string request,
                                                              std::uint8_t stage, ProbeProgress& progress,
                                                              const std::string& check_host);

// A probe channel carried by one bidirectional QUIC stream to the node.
struct QuicProbeChannel {
  std::unique_ptr<quic::Stream> stream;
  Bytes buffer;
};
asio::awaitable<std::optional<std::string>> quic_channel_exchange(QuicProbeChannel& ch, std::string request,
                                                                std::uint8_t stage, ProbeProgress& progress);

// The control header a QUIC probe writes first on its stream: a 2-byte
// big-endian length and a MessagePack map {command, token, addr, host,
// lane_id}. A failure text when it cannot be encoded or does not fit.
std::variant<Bytes, std::string> encode_control_header(const std::string& token, const std::string& check_host);

// What a probe run needs besides the request.
struct ProbeEnv {
  ProbeEnv(TransportSettings settings, VlessHandshake vless) : settings(std::move(settings)), vless(std::move(vless)) {}
  TransportSettings settings;
  VlessHandshake vless;  // the VLESS/REALITY handshake of the vless channel
};

// nullopt on success, else the failure text.
asio::awaitable<std::optional<std::string>> run_probe(ProbeRequest req,
                                                      std::shared_ptr<ProbeProgress> progress,
                                                      std::shared_ptr<const ProbeEnv> env);

// The sessions of one process: start, cancel, stage; one reply per session.
class ProbeSessions {
 public:
  using ReplySink = std::function<void(std::uint64_t client, ProbeReply reply)>;
  ProbeSessions(std::shared_ptr<const ProbeEnv> env, ReplySink sink);
  ~ProbeSessions();
  // 0 when refused (the caller checks the client and the transport first).
  std::uint64_t start(std::uint64_t client, ProbeRequest req);
  void cancel(std::uint64_t session);
  std::optional<std::string> stage(std::uint64_t session);

 private:
  struct Session;
  asio::awaitable<void> job(std::shared_ptr<Session> s, ProbeRequest req, std::uint64_t client);
  std::shared_ptr<const ProbeEnv> env_;
  ReplySink sink_;
  std::once_flag runtime_once_;
  std::unique_ptr<async::Runtime> runtime_;
  bool runtime_failed_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
};

}  // namespace tavo::transport
