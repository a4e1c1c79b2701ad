// The mesh driver: the one long-running task that attaches the engine to the
// service's mesh. Each round races the proxy clients of a group for a mesh
// carrier stream (one attempt at once, another every 250 ms), registers with
// the control plane, greets the mesh server over the carrier (the home
// channel), publishes address, network and channel, and heartbeats until the
// session ends. Failed rounds back off 1, 2, 5, 10, 30 s (×0.8–1.2); the sixth
// unregisters once and then retries every 300 s. A heartbeat answered 409 or
// business code 20027 registers again at once; three failed heartbeats in a
// row set the failing state without ending the session. States: 1
// establishing, 2 established, 3 failing.
// The heartbeat interval of the register reply is in seconds.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/mesh/dataplane.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/clock.hpp"

namespace corvel::mesh {

inline constexpr std::array<int, 5> kRetryDelays = {1, 2, 5, 10, 30};
inline constexpr std::uint32_t kRoundsBeforeGivingUp = 6;
inline constexpr auto kGivenUpPause = std::chrono::seconds(300);
inline constexpr auto kEntryStagger = std::chrono::milliseconds(250);

// One client of the group the driver races for its carrier.
struct EntryCandidate {
  std::string host;                   // the client's node entry text
  std::optional<std::string> serial;  // the group's node serial for this client
  std::string ip;                     // entry address
  std::uint16_t port = 0;
  std::uint8_t protocol = 0;  // the client's protocol code
};

class EntryGroup {
 public:
  virtual ~EntryGroup() = default;
  virtual std::vector<EntryCandidate> candidates() = 0;
  // Opens a mesh carrier stream through client `index`; the error text otherwise.
  virtual asio::awaitable<std::variant<std::unique_ptr<ByteStream>, std::string>> open(std::size_t index) = 0;
  virtual void recheck() {}
  virtual void note_failure(std::size_t) {}
  virtual void note_success(std::size_t) {}
  // Offers the winner as the group's selection.
  virtual void offer_selected(std::size_t) {}
  // Attempts allowed in flight (the memory governor's limit value).
  virtual std::size_t attempt_limit() { return 4; }
};

// The proxy-client groups as the driver finds them at each round.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  virtual bool has_manager() = 0;
  // The preferred group, else the fallback group; null when neither exists.
  virtual std::shared_ptr<EntryGroup> group() = 0;
};

struct DriverInputs {
  std::shared_ptr<MeshDataplane> dataplane;  // null: "data plane not wired"
  std::shared_ptr<EntrySource> entries;
  // Publishes the state (and, with 2, the mesh address).
  std::function<void(std::uint8_t state, std::uint32_t mesh_ip)> publish;
  tavo::async::CancelToken stop;
  tavo::async::Clock* clock = &tavo::async::system_clock();
  // Jitter factor in [0.8, 1.2]; tests fix it.
  std::function<double()> jitter;
};

// Runs on its own strand until `stop` is cancelled.
asio::awaitable<void> run_mesh_driver(DriverInputs inputs);

// The wait after a failed round, in milliseconds (delay × 1000 × jitter, clamped).
std::uint64_t backoff_wait_ms(double delay_seconds, double jitter);

}  // namespace corvel::mesh
