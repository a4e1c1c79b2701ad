/*
 * Applies a choice of nodes to the client groups of the current factory and remembers it, so that
 * it can be applied again to a factory built later. NodeSelector takes the factory from the
 * applied rules on each call, and apply_node_selection passes the choice on group by group. The
 * mutex guards the stored selection and its auto byte, and is held only to copy or change them,
 * never while groups or the rebuild hook are called.
 */
#include "engine/rules/node_select.hpp"

#include <algorithm>
#include <chrono>

#include "engine/rules/log.hpp"

namespace corvel::rules {
namespace {

std::string debug_opt(const std::optional<Text>& t) {
  if (!t) return "None";
  return "Some(\"" + t->str() + "\")";
}
const char* tf(bool b) {
  return b ? "true" : "false";
}

// Logs the cost from the destructor, so early returns are timed too. It keeps the bare name
// pointer, which must outlive the timer; a string literal does.
struct OpTimer {
  explicit OpTimer(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {
    log(LogLevel::Debug, log_target::kNodeSelect, std::string("start ") + name_);
  }
  ~OpTimer() {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    log(LogLevel::Info, log_target::kNodeSelect, std::string(name_) + " cost " + std::to_string(us) + "µs");
  }
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// A scope's own auto flag wins over auto_byte, which is only the default. With auto_byte 1 and
// auto_local false, the fallback group gets false, while scopes without a flag get true. Scopes
// whose group is absent are skipped.
void apply_node_selection(ClientFactory& f, const OptimizeNodeSelect& s, std::uint8_t auto_byte) {
  const bool call_auto = auto_byte != 0;
  if (auto g = f.fallback_group()) {
    const bool flag = s.auto_local.value_or(call_auto);
    log(LogLevel::Info, log_target::kNodeSelect,
        "optimize local: " + debug_opt(s.local) + " auto=" + tf(flag));
    g->optimize_client(s.local, flag);
  }
  if (auto g = f.preferred_group()) {
    const bool flag = s.auto_across.value_or(call_auto);
    log(LogLevel::Info, log_target::kNodeSelect,
        "optimize across: " + debug_opt(s.across) + " auto=" + tf(flag));
    g->optimize_client(s.across, flag);
  }
  // Only services listed here are visited, so an auto_service flag without a matching entry in
  // this list has no effect.
  for (const auto& [service, node] : s.service) {
    auto g = f.find_group(service);
    if (!g) continue;
    bool flag = call_auto;
    // The first matching entry wins if a name occurs twice.
    for (const auto& [name, b] : s.auto_service) {
      if (name == service) {
        flag = b;
        break;
      }
    }
    // A service without a node still reaches optimize_client below; only the log level and text
    // differ.
    if (!node) {
      log(LogLevel::Debug, log_target::kNodeSelect,
          "optimize app:" + service.str() + ": None auto=" + tf(flag));
    } else {
      log(LogLevel::Info, log_target::kNodeSelect,
          "optimize app:" + service.str() + ": " + debug_opt(node) + " auto=" + tf(flag));
    }
    g->optimize_client(node, flag);
  }
}

AutoSelectedNodes list_groups(const ClientFactory& f) {
  AutoSelectedNodes out;
  if (auto g = f.fallback_group()) out.local = g->current_node();
  if (auto g = f.preferred_group()) out.across = g->current_node();
  // A null group keeps its name in the result, with no node. Sorting by name afterwards makes the
  // output independent of the factory's order.
  for (const auto& [name, g] : f.named_groups())
    out.service.emplace_back(name, g ? g->current_node() : std::nullopt);
  std::sort(out.service.begin(), out.service.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Without applied rules nothing is stored either, so the choice is not picked up once rules
// arrive.
void NodeSelector::optimize(const OptimizeNodeSelect& sel, std::uint8_t auto_byte, bool caller_on_runtime) {
  OpTimer timer("optimize");
  auto factory = applied_.current_rules();
  if (!factory) {
    log(LogLevel::Error, log_target::kNodeSelect, "optimize: called before rules are applied");
    return;
  }
  apply_node_selection(*factory, sel, auto_byte);
  {
    std::lock_guard lock(mu_);
    selection_ = sel;
    auto_byte_ = auto_byte;
  }
  // Runs after the lock is released: the hook waits for the rebuild to finish, and a rebuild that
  // refreshes the selection needs the same mutex.
  if (!caller_on_runtime) request_partial_rebuild_();
}

// Returns 1 only when the preferred group moved to another node, and 0 without rules, without that
// group or when it could not advance.
std::uint8_t NodeSelector::route_next(bool caller_on_runtime) {
  auto factory = applied_.current_rules();
  if (!factory) {
    log(LogLevel::Error, log_target::kNodeSelect, "route_next: called before rules are applied");
    return 0;
  }
  auto group = factory->preferred_group();
  if (!group) return 0;
  if (!group->advance_node()) return 0;
  auto node = group->current_node();
  {
    std::lock_guard lock(mu_);
    // Keeps a later refresh from putting the earlier node back. With no stored selection there is
    // nothing to update, and the move lives only in the group.
    if (selection_) selection_->across = node;
  }
  if (!caller_on_runtime) request_partial_rebuild_();
  return 1;
}

AutoSelectedNodes NodeSelector::current_auto_nodes() const {
  auto factory = applied_.current_rules();
  if (!factory) return {};
  return list_groups(*factory);
}

// Works on a copy taken under the lock, so the selection and its auto byte belong together and the
// groups are called without the mutex. Does nothing until a selection has been stored.
void NodeSelector::refresh_node_selection() {
  std::optional<OptimizeNodeSelect> copy;
  std::uint8_t auto_byte;
  {
    std::lock_guard lock(mu_);
    if (!selection_) return;
    copy = selection_;
    auto_byte = auto_byte_;
  }
  if (auto factory = applied_.current_rules()) apply_node_selection(*factory, *copy, auto_byte);
}

std::optional<std::pair<OptimizeNodeSelect, std::uint8_t>> NodeSelector::stored() const {
  std::lock_guard lock(mu_);
  if (!selection_) return std::nullopt;
  return std::make_pair(*selection_, auto_byte_);
}

// A malformed payload leaves the selector untouched. Status 0 says only that the payload was
// decoded and handed over, since optimize reports missing rules just in the log.
OptimizeCallResult optimize_payload(NodeSelector& selector, ByteView payload, std::uint8_t auto_byte,
                                    bool caller_on_runtime) {
  auto decoded = decode_optimize_node_select(payload);
  if (!decoded) {
    OptimizeCallResult r{1, "optimize: malformed node select payload: " + decoded.error};
    log(LogLevel::Error, log_target::kNodeSelect, "optimize: " + r.error);
    return r;
  }
  selector.optimize(*decoded.value, auto_byte, caller_on_runtime);
  return {};
}

// Turns an encoder exception into status 7 with its text, so it does not reach the caller.
AutoNodesReply encode_auto_nodes_reply(const AutoSelectedNodes& nodes) {
  AutoNodesReply r;
  try {
    r.bytes = encode_auto_selected_nodes(nodes);
  } catch (const std::exception& e) {
    r.status = 7;
    r.error = std::string("auto_selected_nodes: encode failed: ") + e.what();
  }
  return r;
}

}  // namespace corvel::rules
