// Reading a large region list with the record reader against msgpack-cxx's generic unpack
// of the same bytes (which builds an untyped tree and checks nothing).
#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include "core/api/records.hpp"

namespace {

// 5,000 regions, each with 4 ingresses of 8 nodes.
std::string big_regions() {
    // MessagePack puts the count in front of the contents, so each header below has to match what
    // is written after it: adding a field to a region means raising its 9 as well, or the
    // following bytes are read as the wrong items.
    tavo::msgpack::Writer w;
    w.map_header(2);
    w.str("regions");
    w.array_header(5000);
    for (int r = 0; r < 5000; ++r) {
        w.map_header(9);
        w.str("code");
        w.str("r" + std::to_string(r));
        w.str("name");
        w.str("Region " + std::to_string(r));
        w.str("trans_name");
        w.str("Region");
        w.str("usable");
        w.boolean(true);
        w.str("selectable");
        w.boolean(true);
        w.str("is_select");
        w.boolean(false);
        w.str("is_favorite");
        w.boolean(false);
        w.str("distance_rank");
        w.uint(static_cast<uint64_t>(r));
        w.str("nodes");
        w.array_header(4);
        // The inner loops set the size of the body: 5,000 regions × 4 ingresses × 8 nodes gives
        // 160,000 node maps.
        for (int i = 0; i < 4; ++i) {
            w.map_header(2);
            w.str("name");
            w.str("ingress-" + std::to_string(i));
            w.str("ingress");
            w.array_header(8);
            for (int n = 0; n < 8; ++n) {
                w.map_header(5);
                w.str("type");
                w.str("vless");
                w.str("addr");
                w.str("192.0.2." + std::to_string(n));
                w.str("domain");
                w.array_header(1);
                w.str("node.example");
                w.str("short_id");
                w.array_header(1);
                w.uint(0x1234abcd);
                w.str("pub_key");
                w.str("dGhpcyBpcyBhIHB1YmxpYyBrZXkgb2YgMzIgYnl0ZXM");
            }
        }
    }
    w.str("select");
    w.str("r1");
    return w.take_string();
}

// The function-local static encodes the body on the first call; later calls return the same
// string, so both benchmarks read identical bytes.
const std::string& data() {
    static const std::string d = big_regions();
    return d;
}

// A decoding error is reported with the reader's text through SkipWithError, so a body the strict
// rules refuse cannot pass as a fast result.
void BM_RecordReader(benchmark::State& state) {
    for (auto _ : state) {
        auto d = tavo::api::decode_node_regions(data());
        if (!d.ok()) state.SkipWithError(d.error.c_str());
        benchmark::DoNotOptimize(d);
    }
    // Iterations times body size lets the library print bytes per second, which makes the two
    // benchmarks comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}
BENCHMARK(BM_RecordReader)->Unit(benchmark::kMillisecond);

// DoNotOptimize on the root object keeps the compiler from dropping the otherwise unused
// unpacking.
void BM_MsgpackCxxUnpack(benchmark::State& state) {
    for (auto _ : state) {
        auto handle = msgpack::unpack(data().data(), data().size());
        benchmark::DoNotOptimize(handle.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}
BENCHMARK(BM_MsgpackCxxUnpack)->Unit(benchmark::kMillisecond);

}  // namespace


