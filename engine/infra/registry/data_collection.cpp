#include "engine/infra/registry/data_collection.hpp"

#include <atomic>
#include <mutex>
#include <sstream>

namespace corvel::infra::registry {

namespace {
std::mutex g_mu;  // guards the two slots; held only to copy a shared pointer
std::shared_ptr<DataCollectionReporter> g_reporter;
CaptureUrlReader g_url_reader;

std::shared_ptr<DataCollectionReporter> load_reporter() {
  std::lock_guard l(g_mu);
  return g_reporter;
}
bool capture_url_set() {
  CaptureUrlReader reader;
  {
    std::lock_guard l(g_mu);
    reader = g_url_reader;
  }
  if (!reader) return false;
  auto url = reader();
  return url && !url->empty();
}
std::chrono::milliseconds wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}
std::string addr_text(const SocketAddr& a) {
  std::ostringstream os;
  os << a;  // a.b.c.d:port or [v6]:port
  return os.str();
}
}  // namespace

void set_capture_url_reader(CaptureUrlReader reader) {
  std::lock_guard l(g_mu);
  g_url_reader = std::move(reader);
}

void set_global_engine(std::shared_ptr<DataCollectionReporter> reporter) {
  std::lock_guard l(g_mu);
  g_reporter = std::move(reporter);
}

bool data_collection_active() {
  return capture_url_set() && load_reporter() != nullptr;
}

std::string route_nodes_text(const std::optional<std::vector<std::string>>& nodes) {
  if (!nodes) return "direct";
  std::string out;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    if (i) out += ',';
    out += (*nodes)[i];
  }
  return out;
}

std::string format_capture_record(std::chrono::milliseconds t, const NameRecord& r) {
  return std::to_string(t.count()) + " " + r.record_type + " " + r.first + " " + route_nodes_text(r.nodes) +
         " " + r.second;
}

std::string format_capture_record(std::chrono::milliseconds t, const FlowRecord& r) {
  return std::to_string(t.count()) + " " + (r.tcp ? "TCP" : "UDP") + " " + addr_text(r.source) + " " +
         addr_text(r.destination) + " " + route_nodes_text(r.nodes);
}

void record_name(const NameRecord& rec) {
  if (!capture_url_set()) return;
  auto reporter = load_reporter();
  if (!reporter) return;
  reporter->submit(format_capture_record(wall_ms(), rec));
}

void record_flow(const FlowRecord& rec) {
  if (!capture_url_set()) return;
  auto reporter = load_reporter();
  if (!reporter) return;
  reporter->submit(format_capture_record(wall_ms(), rec));
}

}  // namespace corvel::infra::registry
