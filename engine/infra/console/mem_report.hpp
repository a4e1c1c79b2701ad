// The "mem" report, its budget/gate/alloc-rate sections, the memory trace and the
// memory switch commands.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/infra/console/engine.hpp"
#include "engine/infra/console/tokens.hpp"
#include "engine/infra/memory/memory_model.hpp"

namespace corvel::infra::console {

struct AllocRate {
  double alloc_per_s = 0, free_per_s = 0;
  double elapsed_s = 0;
};
// Compares the allocator counters with the previous call (any console entrance).
std::optional<AllocRate> sample_alloc_rate();
// Same, against a given reading (tests).
std::optional<AllocRate> sample_alloc_rate_at(std::chrono::steady_clock::time_point now,
                                              std::uint64_t allocated, std::uint64_t freed);
void reset_alloc_rate_baseline();

void format_budget_section(const memory::MemorySnapshot& snap, std::uint64_t quic_rx_bytes,
                           CommandOutput& out);
void format_gate_section(const memory::MemorySnapshot& snap, CommandOutput& out);

std::vector<std::pair<std::string, MemInfo>> cache_usage_report(ConsoleEngine& engine);
// Sum of the table estimates (room for entries × bytes per entry), for the observe class.
std::uint64_t cache_usage_bytes(const std::vector<std::pair<std::string, MemInfo>>& rows);

// The whole memory report. `reading` is the process reading taken at its start.
void mem_report(ConsoleEngine& engine, CommandOutput& out);
void mem_report_with(ConsoleEngine& engine, const memory::FootprintSample& reading, CommandOutput& out);

// Memory trace ring (process-wide).
struct MemTraceSample {
  std::uint64_t ms = 0, heap_live = 0, footprint = 0, internal = 0, compressed = 0;
};
void mem_trace_command(ConsoleEngine& engine, TokenReader& args, CommandOutput& out);
void drain_mem_trace(CommandOutput& out);
// Stores one sample at the head of the ring (the sampler's write).
void mem_trace_record(const MemTraceSample& s);
void mem_trace_clear();
std::uint64_t mem_trace_generation();

void format_mem_trim(CommandOutput& out);
void mem_admit_command(ConsoleEngine& engine, TokenReader& args, CommandOutput& out);
void mem_governor_command(TokenReader& args, CommandOutput& out);

}  // namespace corvel::infra::console
