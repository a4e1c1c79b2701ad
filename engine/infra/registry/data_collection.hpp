// Data-collection record hooks: while a capture URL is set, resolved names and new flows
// become one-line records handed to the process-wide reporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/infra/registry/registry.hpp"

namespace corvel::infra::registry {

class DataCollectionReporter {
 public:
  virtual ~DataCollectionReporter() = default;
  // Starts sending the line to the capture URL (drops it when none is set); never waits.
  virtual void submit(std::string line) = 0;
};

// Reader of the engine's capture-URL setting: the URL, or none when capture is off.
using CaptureUrlReader = std::function<std::shared_ptr<const std::string>()>;
void set_capture_url_reader(CaptureUrlReader reader);

// None empties the slot; otherwise the reporter replaces any previous one.
void set_global_engine(std::shared_ptr<DataCollectionReporter> reporter);
bool data_collection_active();

struct NameRecord {
  std::string record_type;  // "A", "AAAA", ...
  std::string first, second;
  std::optional<std::vector<std::string>> nodes;
};
struct FlowRecord {
  bool tcp = true;
  SocketAddr source, destination;
  std::optional<std::vector<std::string>> nodes;
};

void record_name(const NameRecord& rec);
void record_flow(const FlowRecord& rec);

std::string route_nodes_text(const std::optional<std::vector<std::string>>& nodes);
// "ms type first route second" / "ms proto src dst route".
std::string format_capture_record(std::chrono::milliseconds since_epoch, const NameRecord& rec);
std::string format_capture_record(std::chrono::milliseconds since_epoch, const FlowRecord& rec);

}  // namespace corvel::infra::registry
