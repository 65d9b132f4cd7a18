// encode-in-memory FILE [benchmark options]
// The encoder's compute alone: FILE is read into memory once, then encoded again and again with
// the blob library's entry point for text in memory, into a buffer that is reused (its pages are
// touched already, as simdjson's parser reuses its own), against simdjson's DOM parse of the same
// text. Prints Google Benchmark's table, then the medians' ratios in one line,
// "ratio encoder/simdjson wall W cpu C" (run with --benchmark_repetitions=N, N >= 2).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "blob/json_to_msgpack.h"
#include "common/failure.h"

namespace {

// The console table as usual, and each median kept for the ratio.
struct median_keeper : benchmark::ConsoleReporter {
    median_keeper() : ConsoleReporter(OO_None) {}  // no colours: scripts read the table
    struct median {
        std::string name;
        double wall, cpu;
    };
    std::vector<median> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.aggregate_name == "median")
                medians.push_back({r.run_name.function_name, r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()});
        ConsoleReporter::ReportRuns(runs);
    }
};

median_keeper::median median_of(const median_keeper& k, const std::string& name) {
    for (const auto& m : k.medians)
        if (m.name == name) return m;
    return {name, 0, 0};
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: encode-in-memory FILE [benchmark options]\n");
        return 2;
    }
    const std::string path = argv[1];
    simdjson::padded_string text;
    if (auto error = simdjson::padded_string::load(path).get(text)) {
        std::fprintf(stderr, "encode-in-memory: %s: %s\n", path.c_str(), simdjson::error_message(error));
        return 1;
    }
    const std::string_view json(text.data(), text.size());

    plinket::byte_buffer out(json.size() + 64);
    try {
        plinket::append_json_as_msgpack(out, json, path);  // checks the text once and touches the buffer
    } catch (const plinket::failure& f) {
        std::fprintf(stderr, "encode-in-memory: %s\n", f.what());
        return 1;
    }
    simdjson::dom::parser parser;
    if (auto error = parser.parse(text).error()) {
        std::fprintf(stderr, "encode-in-memory: simdjson: %s: %s\n", path.c_str(), simdjson::error_message(error));
        return 1;
    }

    benchmark::RegisterBenchmark("encoder", [&](benchmark::State& state) {
        for (auto _ : state) {
            out.size = 0;
            plinket::append_json_as_msgpack(out, json, path);
            benchmark::DoNotOptimize(out.data);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(json.size()));
    })->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("simdjson", [&](benchmark::State& state) {
        for (auto _ : state) {
            simdjson::dom::element root;
            if (parser.parse(text).get(root)) state.SkipWithError("simdjson refused the text");
            benchmark::DoNotOptimize(root);
        }
        state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(json.size()));
    })->Unit(benchmark::kMillisecond)->UseRealTime();

    median_keeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto encoder = median_of(reporter, "encoder"), simdjson = median_of(reporter, "simdjson");
    if (encoder.wall <= 0 || simdjson.wall <= 0 || encoder.cpu <= 0 || simdjson.cpu <= 0) {
        std::fprintf(stderr, "encode-in-memory: no medians (run with --benchmark_repetitions=N, N >= 2)\n");
        return 1;
    }
    std::printf("ratio encoder/simdjson wall %.2f cpu %.2f\n", encoder.wall / simdjson.wall, encoder.cpu / simdjson.cpu);
    return 0;
}
