// The pipeline against the one-thread conversion and the plain one: the
// same bytes, counts and statuses through every path (a mapped file or a
// stream, any block size, any number of workers, the region or the whole
// map), memory that follows the longest line, the first failure, wherever
// it strikes, stops every thread and is the one reported; and the threads
// for the processors the process may use.
#include "convert.h"
#include "cpus.h"
#include "maps.h"
#include "notices.h"
#include "pipeline.h"
#include "reference.h"
#include "streams.h"
#include "system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using mapmorph::Bytes;
using mapmorph::Convert;
using mapmorph::ConvertPiped;
using mapmorph::DefaultPipeline;
using mapmorph::Options;
using mapmorph::PipelineConfig;
using mapmorph::QuotaCpus;
using mapmorph::Result;
using mapmorph::Status;
using mapmorph::WorkersFor;
using mapmorph::sys::UsableCpus;

struct Path {
	const char *name;
	PipelineConfig config;
	bool mapped;
};

// Blocks far smaller than a line put every line end, marker and keyword
// on a block boundary somewhere; a threshold of 0 starts the threads for
// the smallest map. Where fewer threads may start than asked for, the run
// goes on with those, or in the calling thread, from a stream after the
// bytes read ahead to tell a small map.
const Path paths[] = {
	{"one thread", {1 << 20, 0, 0}, false},
	{"one thread, 7-byte blocks", {1 << 20, 0, 0, UINT_MAX, 7}, false},
	{"below the threshold, 7-byte blocks", {64, 4, 1 << 20, UINT_MAX, 7}, true},
	{"stream, 1-byte blocks, 1 worker", {1, 1, 0}, false},
	{"stream, 7-byte blocks, 3 workers", {7, 3, 0}, false},
	{"stream, 64-byte blocks, 8 workers", {64, 8, 0}, false},
	{"stream, 4 KiB blocks, 2 workers", {4096, 2, 0}, false},
	{"mapped, 1-byte blocks, 1 worker", {1, 1, 0}, true},
	{"mapped, 7-byte blocks, 3 workers", {7, 3, 0}, true},
	{"mapped, 64-byte blocks, 8 workers", {64, 8, 0}, true},
	{"mapped, 4 KiB blocks, 2 workers", {4096, 2, 0}, true},
	{"mapped, below the threshold", {64, 4, 1 << 20}, true},
	{"stream, below the threshold", {64, 4, 1 << 20}, false},
	{"stream, no thread starts", {64, 3, 0, 0}, false},
	{"mapped, no thread starts", {64, 3, 0, 0}, true},
	{"stream, no thread starts after 500 bytes read ahead", {64, 3, 500, 0}, false},
	{"stream, a worker but no reader starts after 500 bytes read ahead", {64, 3, 500, 1}, false},
	{"mapped, a worker but no reader starts", {7, 3, 0, 1}, true},
	{"stream, 2 of 4 workers and the reader start after 500 bytes read ahead", {64, 4, 500, 3}, false},
	{"mapped, 1 of 3 workers and the reader start", {7, 3, 0, 2}, true},
};

struct Outcome {
	Result result;
	std::string text;
};

Outcome Piped(std::string_view map, const Path &path, std::vector<size_t> reads = {}, const Options &options = {})
{
	StringSink out;
	if (path.mapped) {
		MappedSource in(map);
		Result r = ConvertPiped(in, out, path.config, options);
		EXPECT_EQ(in.open, 0) << "windows not given back";
		return {r, out.text};
	}
	StringSource in(map, std::move(reads));
	return {ConvertPiped(in, out, path.config, options), out.text};
}

void ExpectSame(const Outcome &got, const Outcome &want)
{
	ASSERT_EQ(got.result.status, want.result.status);
	ASSERT_TRUE(got.text == want.text);
	ASSERT_EQ(got.result.count, want.result.count);
	ASSERT_EQ(got.result.left, want.result.left);
	ASSERT_EQ(got.result.marker_line, want.result.marker_line);
	ASSERT_EQ(got.result.empty_region, want.result.empty_region);
	ASSERT_EQ(got.result.left_line, want.result.left_line);
	const mapmorph::Notices &g = got.result.notices, &w = want.result.notices;
	ASSERT_EQ(g.told.size(), w.told.size());
	for (size_t i = 0; i < g.told.size(); i++) {
		ASSERT_EQ(g.told[i].line, w.told[i].line);
		ASSERT_EQ(g.told[i].words, w.told[i].words);
	}
	for (size_t k = 0; k < mapmorph::note_kinds; k++) {
		ASSERT_EQ(g.more[k], w.more[k]);
		ASSERT_EQ(g.more_line[k], w.more_line[k]);
	}
}

Outcome OneThread(std::string_view map, const Options &options = {})
{
	StringSource in(map);
	StringSink out;
	return {Convert(in, out, options), out.text};
}

Options WholeMap(bool whole)
{
	Options options;
	options.whole_map = whole;
	return options;
}

TEST(Pipeline, SameAsOneThreadAndThePlainConversion)
{
	std::mt19937 rng(11);
	for (int round = 0; round < 150; round++) {
		std::string map = RandomMap(rng, 60);
		// Every other map is converted whole.
		Options options = WholeMap(round % 2 == 1);
		SCOPED_TRACE(testing::PrintToString(map) + (options.whole_map ? ", whole map" : ""));
		uint64_t count = 0, left = 0, marker_line = 0;
		bool empty_region = false;
		std::string plain =
			reference::Convert(map, &count, &left, &marker_line, options.whole_map, &empty_region);
		Outcome want = OneThread(map, options);
		ASSERT_EQ(want.text, plain);
		ASSERT_EQ(want.result.count, count);
		ASSERT_EQ(want.result.left, left);
		ASSERT_EQ(want.result.marker_line, marker_line);
		ASSERT_EQ(want.result.empty_region, empty_region);
		ASSERT_EQ(NoticesDiffer(want.result, map, options.whole_map), "");
		std::vector<size_t> reads = {1 + rng() % 50, 1 + rng() % 7};
		for (const Path &path : paths) {
			SCOPED_TRACE(path.name);
			ExpectSame(Piped(map, path, reads, options), want);
		}
	}
}

// Lines longer than a block stay whole, with their keyword or marker far
// from where the block began; the last line may lack its LF.
TEST(Pipeline, LinesLongerThanABlock)
{
	const std::string face = "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) t 0 0 0 1 1";
	const std::string maps[] = {
		"(" + std::string(5000, 'x') + " +sky\n" + face + " +mist\n",
		face + " +mist\n" + std::string(3000, 'y') + " // entity\n(" + std::string(3000, 'z') + " +sky\n",
		face + " +mist\n(" + std::string(9000, 'x') + " +water",
		std::string(10000, '\n') + face + " +sky\n",
		"(" + std::string(20000, 'x'),
		"",
	};
	for (const std::string &map : maps) {
		for (bool whole : {false, true}) {
			SCOPED_TRACE(map.substr(0, 60) + (whole ? ", whole map" : ""));
			Outcome want = OneThread(map, WholeMap(whole));
			for (const Path &path : paths) {
				SCOPED_TRACE(path.name);
				ExpectSame(Piped(map, path, {}, WholeMap(whole)), want);
			}
		}
	}
}

// The run is the same from one time to the next, whatever the threads'
// timing: the output is in input order. Many small blocks, and a source
// or a sink that keeps the others waiting.
TEST(Pipeline, SameFromRunToRun)
{
	std::mt19937 rng(5);
	std::string map;
	while (map.size() < (256u << 10))
		map += RandomMap(rng);
	Outcome want = OneThread(map);
	for (int round = 0; round < 12; round++) {
		SCOPED_TRACE(round);
		auto pause = std::chrono::microseconds(round % 3 == 0 ? 0 : 30);
		PipelineConfig config = {size_t{16} << (round % 8), 8, 0};
		MappedSource mapped(map);
		StringSink slow_sink;
		slow_sink.pause = round % 2 == 0 ? pause : std::chrono::microseconds(0);
		Result r = ConvertPiped(mapped, slow_sink, config);
		ExpectSame({r, slow_sink.text}, want);
		EXPECT_EQ(mapped.open, 0);

		StringSource stream(map, {1 + rng() % 9000});
		stream.pause = pause;
		StringSink sink;
		r = ConvertPiped(stream, sink, config);
		ExpectSame({r, sink.text}, want);
	}
}

// A big map with the defaults of the tool: the threshold is passed and the
// workers of this machine run.
TEST(Pipeline, TheDefaultsConvertABigMap)
{
	std::mt19937 rng(3);
	std::string map;
	while (map.size() < (6u << 20))
		map += RandomMap(rng);
	Outcome want = OneThread(map);
	PipelineConfig defaults = DefaultPipeline(UsableCpus());
	ExpectSame(Piped(map, {"mapped", defaults, true}), want);
	ExpectSame(Piped(map, {"stream", defaults, false}), want);

	// A stream is read in requests for all the room a block has left:
	// from a source that gives what it is asked, one read a block.
	PipelineConfig two = DefaultPipeline(3);
	StringSource in(map);
	StringSink out;
	ExpectSame({ConvertPiped(in, out, two), out.text}, want);
	EXPECT_LE(in.reads, map.size() / two.block + 3);
}

// The most memory the pipeline holds at once converting the map: its
// buffers and, from a file, the windows onto it.
size_t Peak(std::string_view map, const PipelineConfig &config, bool mapped)
{
	StringSink out;
	Bytes::ResetPeak();
	size_t before = Bytes::Held();
	if (mapped) {
		MappedSource in(map);
		EXPECT_EQ(ConvertPiped(in, out, config).status, Status::ok);
		return Bytes::Peak() - before + in.most_held;
	}
	StringSource in(map);
	EXPECT_EQ(ConvertPiped(in, out, config).status, Status::ok);
	return Bytes::Peak() - before;
}

// Memory follows the longest line, not the number of long lines: a slot
// gives back what a long line grew it to once the line is written. Through
// a pipe a map takes no more than as a file, and a map of many long lines
// no more than one of a single long line, a few blocks aside. Between the
// long lines lie more blocks than there are slots.
TEST(Pipeline, MemoryFollowsTheLongestLine)
{
	const PipelineConfig config = {4096, 2, 0};
	const size_t few = 8 * config.block;
	std::string shorts;
	while (shorts.size() < 8 * config.block)
		shorts += "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +sky\n{\n}\n";
	const std::string line = "(" + std::string(192u << 10, 'x') + " +sky\n";
	std::string many;
	for (int i = 0; i < 8; i++)
		many += shorts + line;
	struct {
		const char *name;
		std::string map;
	} const cases[] = {
		{"one long line", shorts + line + shorts},
		{"a long line every eight blocks", many + shorts},
		{"long lines after the region", "// entity\n" + many},
	};
	size_t one = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		size_t piped = Peak(c.map, config, false);
		EXPECT_LE(piped, Peak(c.map, config, true) + few);
		if (one == 0)
			one = piped;
		EXPECT_LE(piped, one + few);
	}
}

// From a stream a long line is a block of its own, and a slow writer lets
// the reader run ahead: the reader still holds no more than one long line
// at a time, with its output, beside the slots' room. Fewer blocks than
// there are slots lie between the long lines, so that without that bound
// the slots would hold all four lines.
TEST(Pipeline, OneLongLineInFlightAtATime)
{
	const PipelineConfig config = {size_t{64} << 10, 3, 0};
	// Two slots a worker, each with a block's input and its output, and
	// a block to spare.
	const size_t slots_room = 2 * size_t{config.workers} * 3 * config.block;
	std::string shorts;
	while (shorts.size() < 2 * config.block)
		shorts += "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +sky\n{\n}\n";
	const std::string line = "(" + std::string((size_t{8} << 20) - 64, 'x') + " +sky\n";
	std::string map = shorts;
	for (int i = 0; i < 4; i++)
		map += line + shorts;
	const Outcome want = OneThread(map);
	StringSource in(map);
	StringSink out;
	out.pause = std::chrono::milliseconds(10);
	Bytes::ResetPeak();
	const size_t before = Bytes::Held();
	const Result r = ConvertPiped(in, out, config);
	const size_t peak = Bytes::Peak() - before;
	ExpectSame({r, out.text}, want);
	// The line read into its block, and its output: a sixteenth more.
	EXPECT_LE(peak, 2 * line.size() + line.size() / 16 + slots_room);
}

// A conversion that the process ends after leaves the memory it holds at
// its end for the exit to take back, on every path, and converts as any
// other. Asked again, it gives its memory back as usual, so that a process
// that asks twice does not keep two sets; a repeat of this test in the
// same process (--gtest_repeat) keeps none.
TEST(Pipeline, LeavesItsMemoryForTheProcessEnd)
{
	std::string map;
	while (map.size() < (64u << 10))
		map += "( 0 0 64 ) ( 64 0 64 ) ( 0 64 64 ) sky1 0 0 0 1 1 +sky\n{\n}\n";
	const std::string expected = Piped(map, paths[0]).text;
	Options ending;
	ending.ends_process = true;
	const Path kept_paths[] = {
		{"one thread", {4096, 0, 0}, false},
		{"stream, 4 KiB blocks, 2 workers", {4096, 2, 0}, false},
	};
	static bool left_before = false;
	for (const Path &path : kept_paths) {
		SCOPED_TRACE(path.name);
		size_t before = Bytes::Held();
		Outcome first = Piped(map, path, {}, ending);
		EXPECT_EQ(first.result.status, Status::ok);
		EXPECT_TRUE(first.text == expected);
		size_t kept = Bytes::Held() - before;
		if (left_before)
			EXPECT_EQ(kept, 0u);
		else
			EXPECT_GE(kept, path.config.block);
		Outcome again = Piped(map, path, {}, ending);
		EXPECT_TRUE(again.text == expected);
		EXPECT_EQ(Bytes::Held() - before, kept);
	}
	left_before = true;
}

// Whatever fails first, at whatever point, is the status, with no output
// passed off as complete: read errors, write errors and windows that
// cannot be mapped, with slow sources and sinks or none. A failure ends
// the run even while the reader waits in a read that would never end.
TEST(Pipeline, FirstFailureStopsEveryThread)
{
	std::mt19937 rng(17);
	std::string map;
	while (map.size() < (64u << 10))
		map += RandomMap(rng);
	size_t out_size = OneThread(map).text.size();
	const PipelineConfig configs[] = {{64, 8, 0}, {4096, 3, 0}, {7, 2, 0}};
	for (size_t round = 0; round < 40; round++) {
		const PipelineConfig &config = configs[round % std::size(configs)];
		bool slow = round % 4 == 0;
		SCOPED_TRACE(testing::Message() << "round " << round << ", block " << config.block);
		{
			size_t at = rng() % map.size();
			StringSource in(map, {1 + rng() % 5000}, at);
			StringSink out;
			if (slow)
				in.pause = out.pause = std::chrono::microseconds(20);
			EXPECT_EQ(ConvertPiped(in, out, config).status, Status::read_error) << "read fails at " << at;
		}
		{
			size_t at = rng() % out_size;
			MappedSource in(map);
			StringSink out(at);
			if (slow)
				out.pause = std::chrono::microseconds(20);
			EXPECT_EQ(ConvertPiped(in, out, config).status, Status::write_error) << "write fails at " << at;
			EXPECT_EQ(in.open, 0);
		}
		{
			// Block 0 is read whole before the stream stalls.
			size_t at = 8192 + rng() % (map.size() - 8192);
			StringSource in(map, {1 + rng() % 5000}, std::string_view::npos, at);
			StringSink out(0);
			EXPECT_EQ(ConvertPiped(in, out, config).status, Status::write_error) << "stalls at " << at;
			EXPECT_TRUE(in.Cancelled());
		}
		{
			size_t at = 1 + rng() % (map.size() / config.block + 1);
			MappedSource in(map, at);
			StringSink out;
			EXPECT_EQ(ConvertPiped(in, out, config).status, Status::no_memory)
				<< "window " << at << " fails";
			EXPECT_EQ(in.open, 0);
		}
	}
}

// One processor starts no thread at all, two start one worker beside the
// writer, more start one worker fewer than there are processors, up to
// four.
TEST(Cpus, WorkersFollowTheProcessors)
{
	const struct {
		unsigned cpus;
		unsigned workers;
	} cases[] = {
		{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 4}, {64, 4}, {UINT_MAX, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.cpus);
		EXPECT_EQ(WorkersFor(c.cpus), c.workers);
		EXPECT_EQ(DefaultPipeline(c.cpus).workers, c.workers);
	}
}

// A cgroup's cpu.max, "quota period": the processors are the quota over
// the period, rounded up; "max" and any text that is not a quota set no
// limit (0).
TEST(Cpus, QuotaOfACgroup)
{
	const struct {
		const char *text;
		unsigned cpus;
	} cases[] = {
		{"max 100000\n", 0},
		{"max 100000", 0},
		{"150000 100000\n", 2},
		{"50000 100000\n", 1},
		{"100000 100000\n", 1},
		{"200000 100000\n", 2},
		{"400000 100000", 4},
		{"1000 100000\n", 1},
		{"10000000000000000 1\n", UINT_MAX},
		{"", 0},
		{"\n", 0},
		{"150000\n", 0},
		{"150000 100000 7\n", 0},
		{"150000  100000\n", 0},
		{"150000 0\n", 0},
		{"0 100000\n", 0},
		{"-50000 100000\n", 0},
		{"184467440737095516150 100000\n", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.text));
		EXPECT_EQ(QuotaCpus(c.text), c.cpus);
	}
}

// The processors this process may use: at least one, and no more than the
// machine has.
TEST(Cpus, UsableCpusAreTheMachines)
{
	unsigned cpus = UsableCpus();
	EXPECT_GE(cpus, 1u);
	EXPECT_LE(cpus, std::max(std::thread::hardware_concurrency(), 1u));
}

} // namespace
