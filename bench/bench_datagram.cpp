// Building and reading one datagram with a 200-byte caller name.
#include "stage/datagram.h"

#include <benchmark/benchmark.h>

namespace {

const std::string kName(200, 'M');

void BM_BuildDatagram(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(stage::BuildDatagram("4711", "0301234567", "Telefonie", kName));
}
BENCHMARK(BM_BuildDatagram);

void BM_ReadDatagram(benchmark::State& state) {
    const std::string wire = stage::BuildDatagram("4711", "0301234567", "Telefonie", kName);
    for (auto _ : state)
        benchmark::DoNotOptimize(stage::ReadDatagram(wire));
}
BENCHMARK(BM_ReadDatagram);

} // namespace

BENCHMARK_MAIN();
