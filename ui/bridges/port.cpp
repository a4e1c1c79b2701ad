/*
 * Carries messages from the core's threads to a handler on App's loop. A process-wide registry
 * maps each id to a weak pointer, so post can find a port without owning it, while the port's own
 * mutex guards its queue. A message goes through post, copyPortObject, enqueue and drain. Handlers
 * run with neither lock held, so they may post again or close the port.
 */
#include "ui/bridges/port.hpp"

#include <map>

namespace tavo::ui::bridges {

namespace {
constexpr std::int32_t kObjectInt64 = 3;
constexpr std::int32_t kObjectList = 6;

struct Registry {
  std::mutex mu;
  std::int64_t next = 1;
  std::map<std::int64_t, std::weak_ptr<ReceivePort>> ports;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives every core thread at exit
  return *r;
}

// Nesting and length are capped to keep log text short: 17 integers print as 16 and ", ...", and a
// list at depth 4 prints as "<object type 6>".
std::string objectText(const TavoPortObject* o, int depth) {
  if (!o) return "null";
  if (o->type == kObjectInt64) return std::to_string(o->value.as_int64);
  if (o->type == kObjectList && depth < 4) {
    std::string s = "[";
    const auto n = o->value.as_list.count;
    for (std::int64_t i = 0; i < n && i < 16; ++i) {
      if (i) s += ", ";
      s += o->value.as_list.values ? objectText(o->value.as_list.values[i], depth + 1) : "null";
    }
    if (n > 16) s += ", ...";
    return s + "]";
  }
  return "<object type " + std::to_string(o->type) + ">";
}
}  // namespace

// Elements keep their positions, with none standing for a non-integer. A list of 70 gives 65
// items, so a length check still sees it as too long. A negative count leaves isList false.
PortMessage copyPortObject(const TavoPortObject* o) {
  PortMessage m;
  m.text = objectText(o, 0);
  if (!o || o->type != kObjectList || o->value.as_list.count < 0) return m;
  m.isList = true;
  const auto n = o->value.as_list.count;
  for (std::int64_t i = 0; i < n && i < 64; ++i) {
    const TavoPortObject* e = o->value.as_list.values ? o->value.as_list.values[i] : nullptr;
    if (e && e->type == kObjectInt64) m.items.emplace_back(e->value.as_int64);
    else m.items.emplace_back(std::nullopt);
  }
  if (n > 64) m.items.emplace_back(std::nullopt);  // longer than any message App knows
  return m;
}

std::shared_ptr<ReceivePort> ReceivePort::open(std::string name, Poster poster, Handler handler) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const std::int64_t id = r.next++;
  std::shared_ptr<ReceivePort> port(new ReceivePort(id, std::move(name), std::move(poster), std::move(handler)));
  r.ports[id] = port;
  return port;
}

ReceivePort::ReceivePort(std::int64_t id, std::string name, Poster poster, Handler handler)
    : id_(id), name_(std::move(name)), poster_(std::move(poster)), handler_(std::move(handler)) {}

ReceivePort::~ReceivePort() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ports.erase(id_);
}

std::uint8_t ReceivePort::post(std::int64_t id, TavoPortObject* message) {
  // Declared outside the locked block: if this turns out to be the last reference, the destructor
  // takes the registry lock itself and would deadlock inside it.
  std::shared_ptr<ReceivePort> port;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.ports.find(id);
    if (it != r.ports.end()) port = it->second.lock();
  }
  if (!port) return 0;
  try {
    return port->enqueue(copyPortObject(message)) ? 1 : 0;
  } catch (...) {
    return 0;  // the core frees the record
  }
}

bool ReceivePort::enqueue(PortMessage m) {
  bool wake = false;
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return false;
    mine = ++seq_;
    queue_.emplace_back(mine, std::move(m));
    // Only the first message after a drain wakes the loop; later ones join the batch already
    // scheduled.
    if (!drainScheduled_) wake = drainScheduled_ = true;
  }
  if (!wake) return true;
  std::weak_ptr<ReceivePort> weak;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.ports.find(id_);
    if (it != r.ports.end()) weak = it->second;
  }
  if (poster_([weak] {
        if (auto p = weak.lock()) p->drain();
      }))
    return true;
  // The loop is gone: this message goes back to the core; any other queued one is handed
  // over by close().
  std::lock_guard lock(mu_);
  accepting_ = false;
  drainScheduled_ = false;
  // Searched by sequence number because other threads may have queued messages behind this one.
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (it->first == mine) {
      queue_.erase(it);
      break;
    }
  return false;
}

void ReceivePort::drain() {
  std::deque<std::pair<std::uint64_t, PortMessage>> batch;
  {
    std::lock_guard lock(mu_);
    // Swapping and clearing the flag under one lock means a message posted while the batch runs
    // schedules its own drain.
    batch.swap(queue_);
    drainScheduled_ = false;
  }
  for (const auto& m : batch) handler_(m.second);
}

void ReceivePort::close() {
  std::deque<std::pair<std::uint64_t, PortMessage>> rest;
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    rest.swap(queue_);
  }
  for (const auto& m : rest) handler_(m.second);
}

bool ReceivePort::accepting() const {
  std::lock_guard lock(mu_);
  return accepting_;
}

std::size_t ReceivePort::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace tavo::ui::bridges
