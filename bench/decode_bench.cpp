// Decoding speed of one large departures board: kivuro::FromJSON (the
// streaming record decoder the client uses) against Boost.JSON building its
// DOM from the same bytes, each from one contiguous buffer, so only parsing
// and the building of the result are timed. Rates are per CPU second, which
// other work on a shared machine disturbs less than wall time.
//
//   decode_bench BODY.json [--benchmark_... flags]
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kivuro/client.hpp"

namespace {

std::string body;

void BM_KivuroFromJSON(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    // The record is made and destroyed inside the loop, as the DOM is below.
    kivuro::DeparturesResponse r;
    if (kivuro::Error err = kivuro::FromJSON(body, r)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    count = kivuro::Items(r.Departures).size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["departures"] = static_cast<double>(count);
}

void BM_BoostJsonParseDOM(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
    count = v.as_object()["departures"].as_array().size();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["departures"] = static_cast<double>(count);
}

BENCHMARK(BM_KivuroFromJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParseDOM)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_bench BODY.json [--benchmark_... flags]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "decode_bench: cannot read %s\n", argv[1]);
    return 1;
  }
  body = std::move(ss).str();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
