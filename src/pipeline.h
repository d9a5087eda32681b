// The conversion spread over threads: a reader thread takes the blocks of
// the map, a few workers convert them at the same time, and the calling
// thread writes them in input order.
//
// Offers: ConvertPiped, its configuration and the workers for a number of
// processors. Promises: the output, the counts and the status are those of
// Convert for every input, block size and number of threads; the only part
// of the converter that starts threads, and every thread it starts has
// ended when ConvertPiped returns. Where no thread, or no memory for the
// blocks in flight, can be had, it converts in the calling thread alone.
#ifndef MAPMORPH_PIPELINE_H
#define MAPMORPH_PIPELINE_H

#include "convert.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace mapmorph {

struct PipelineConfig {
	size_t block;     // bytes a block holds at least, but for the last; whole lines
	unsigned workers; // threads that convert; 0 converts in the calling thread
	size_t threshold; // an input that ends within this many bytes starts no thread
	// Threads that may start, the reader among them: a start beyond
	// them fails as when the system has none left (a test's way to the
	// conversion in the calling thread).
	unsigned max_threads = UINT_MAX;
	// Bytes a block holds at least where the calling thread converts
	// alone, but for the last; whole lines.
	size_t alone_block = base_block;
	// Runs `start`, which starts the pipeline's threads, so that they
	// begin with what the caller holds back around it: main holds back
	// the interrupt signals, so that only the calling thread, which
	// writes the output, ever takes one. Null: `start` runs as it is.
	void (*around_start)(const std::function<void()> &start) = nullptr;
};

// A map of this many bytes or fewer is converted in the calling thread:
// below it, one thread is as fast as the pipeline.
constexpr size_t small_map = size_t{2} << 20;

// The workers for a process that may use `cpus` processors: one is left to
// the writer and the reader, and on one processor no thread starts at all.
unsigned WorkersFor(unsigned cpus);

// True when a map of `size` bytes (0: not known, as for a stream) is
// converted by the calling thread alone, however many processors there
// are; only for a map that is not are the processors worth counting.
constexpr bool ConvertsAlone(uint64_t size)
{
	return size > 0 && size <= small_map;
}

// The processors converting a map of `size` bytes keeps busy on `cpus`:
// one for a map converted alone, else the workers and one for the writer
// and the reader, who mostly wait for each other. A batch that converts
// several maps at once counts them against its processors.
unsigned ThreadsFor(uint64_t size, unsigned cpus);

// The sizes measured to serve a process on `cpus` processors best, for a
// map of `size` bytes (0: not known, as for a stream): the one place that
// picks the block sizes for a map, all of them measured in base_block; its
// workers are ThreadsFor's, less the writer.
PipelineConfig DefaultPipeline(unsigned cpus, uint64_t size = 0);

// Converts fin into fout as Convert does. fin is read by one thread at a
// time, first the calling thread, then the reader; fout is written only
// from the calling thread. The blocks in flight hold about two blocks for
// each worker, beside at most one longer line.
// The first failure stops every thread, cancels a read that waits
// (Source::Cancel), and is the status.
Result ConvertPiped(Source &fin, Sink &fout, const PipelineConfig &config, const Options &options = {});

} // namespace mapmorph

#endif
