// Deriving the view state (region flags, application order, quick lists) of a large state
// beside a plain deep copy of the same state: three scopes of 300 regions and 200
// applications with 10 regions each. The derivation alternates between a signed-in and a
// signed-out user, so every run changes every flag.
#include <benchmark/benchmark.h>

#include <string>

#include "core/ffi/domain.hpp"

namespace {

using tavo::ffi::AppEntry;
using tavo::ffi::NodeGroup;
using tavo::ffi::RegionEntry;
using tavo::ffi::VpnInputs;
using tavo::ffi::VpnState;

std::vector<RegionEntry> regions(const std::string& prefix, int n) {
    std::vector<RegionEntry> out;
    for (int i = 0; i < n; ++i) {
        RegionEntry r;
        r.code = prefix + std::to_string(i);
        r.name = "Region " + r.code;
        r.usable = r.selectable = i % 7 != 0;
        r.groups = {NodeGroup{r.code + "-a", {}}, NodeGroup{r.code + "-b", {}}};
        out.push_back(std::move(r));
    }
    return out;
}

const VpnState& big_state() {
    static const VpnState s = [] {
        VpnState s;
        s.mode = 1;
        s.global_regions = regions("g", 300);
        s.local_regions = regions("l", 300);
        s.foreign_regions = regions("f", 300);
        s.global_code = "g150";
        s.foreign_code = "f20";
        for (int i = 0; i < 300; i += 30) s.recent_global.push_back("g" + std::to_string(i));
        for (int i = 0; i < 200; ++i) {
            AppEntry a;
            a.name = "app" + std::to_string(i);
            a.selectable = i % 3 != 0;
            a.regions = regions("a" + std::to_string(i) + "-", 10);
            a.last_used_at = i * 1000;
            s.apps.push_back(std::move(a));
        }
        return s;
    }();
    return s;
}

void BM_DeriveViewState(benchmark::State& state) {
    VpnState s = big_state();
    VpnInputs in, out;
    in.token = "t";
    in.email = "a@b";
    in.user_id = 7;
    bool signed_in = false;
    for (auto _ : state) {
        signed_in = !signed_in;
        benchmark::DoNotOptimize(tavo::ffi::derive_view_state(s, signed_in ? in : out));
    }
}
BENCHMARK(BM_DeriveViewState)->Unit(benchmark::kMicrosecond);

void BM_DeepCopyOfTheState(benchmark::State& state) {
    for (auto _ : state) {
        VpnState copy = big_state();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_DeepCopyOfTheState)->Unit(benchmark::kMicrosecond);

}  // namespace
