// The conversion spread over threads: one thread reads blocks of whole
// lines, a few convert them at the same time, and the calling thread
// writes them in input order. The output, the counts and the status are
// those of Convert for every input, block size and number of threads.
#ifndef MAPMORPH_PIPELINE_H
#define MAPMORPH_PIPELINE_H

#include "convert.h"

#include <cstddef>

struct PipelineConfig {
	size_t block;     // bytes a block holds at least, but for the last; whole lines
	unsigned workers; // threads that convert; 0 converts in the calling thread
	size_t threshold; // an input that ends within this many bytes starts no thread
};

// The sizes measured to serve this machine best.
PipelineConfig DefaultPipeline();

// Converts fin into fout as Convert does. fin is read only from the
// reading thread and fout written only from the calling thread, one call
// at a time. The first failure stops every thread and is the status.
Result ConvertPiped(Source &fin, Sink &fout, const PipelineConfig &config);

#endif
