// Nanoseconds per line for the rewrite of one face line.
#include "rewrite.h"

#include <benchmark/benchmark.h>

#include <string>

namespace mapmorph {
namespace {

void Rewrite(benchmark::State &state, const std::string &line)
{
	for (auto _ : state) {
		Face f = RewriteLine(line);
		// Keeps the compiler from dropping the unused result, and with it the work being timed.
		benchmark::DoNotOptimize(f);
	}
	// One iteration rewrites one line, so items per second are lines per second.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

// Must stay above the captures, which build their lines from it during static initialization, in
// order of definition.
const std::string face = "( -64 1328 -224 ) ( -128 1328 -224 ) ( -128 1392 -128 ) e1u1/metal2_1 0 0 0 1 1";

BENCHMARK_CAPTURE(Rewrite, no_keyword, face + "\r\n");
BENCHMARK_CAPTURE(Rewrite, plus_in_texture, "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) e1u1/+0cgrate1_1 0 0 0 1 1\r\n");
BENCHMARK_CAPTURE(Rewrite, one_keyword, face + " +sky\r\n");
// No blank before the keyword: the line ends in "1+sky".
BENCHMARK_CAPTURE(Rewrite, glued_keyword, face + "+sky\r\n");
// The texture name also contains "+water", ahead of the separate word at the end.
BENCHMARK_CAPTURE(Rewrite, keyword_in_texture,
		  "( 0 0 0 ) ( 1 0 0 ) ( 0 1 0 ) liquids/+water1 16 0 0 0.5 0.5 +water\r\n");
BENCHMARK_CAPTURE(Rewrite, lightvalue, face + " +light lightvalue 300\r\n");
BENCHMARK_CAPTURE(Rewrite, many_keywords,
		  face + " +water +translucent +current_90 +monsterclip +nodraw +warp lightvalue 75\r\n");

} // namespace
} // namespace mapmorph

BENCHMARK_MAIN();
