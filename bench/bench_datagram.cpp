// Building and reading one datagram with a 200-byte caller name, plain and signed.
#include "signing/signature.h"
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

const signing::Key kKey = signing::GenerateKey();

void BM_BuildSignedDatagram(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            signing::BuildSignedDatagram("4711", "0301234567", "Telefonie", kName, kKey));
}
BENCHMARK(BM_BuildSignedDatagram);

// The check alone, on a datagram the reader has already taken (the client reads it first in any case).
void BM_VerifySignedDatagram(benchmark::State& state) {
    const stage::DatagramReading reading =
        stage::ReadDatagram(signing::BuildSignedDatagram("4711", "0301234567", "Telefonie", kName, kKey));
    if (signing::VerifyDatagram(reading, kKey).verdict != signing::Verdict::Signed)
        state.SkipWithError("the signed datagram does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(signing::VerifyDatagram(reading, kKey));
}
BENCHMARK(BM_VerifySignedDatagram);

// Reading and checking together: what a client with a key does per datagram.
void BM_ReadAndVerifySignedDatagram(benchmark::State& state) {
    const std::string wire = signing::BuildSignedDatagram("4711", "0301234567", "Telefonie", kName, kKey);
    for (auto _ : state)
        benchmark::DoNotOptimize(signing::VerifyDatagram(stage::ReadDatagram(wire), kKey));
}
BENCHMARK(BM_ReadAndVerifySignedDatagram);

} // namespace

BENCHMARK_MAIN();
