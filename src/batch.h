// The batch: many maps converted at once, each in a thread of its own, and
// finished one after the other in the calling thread, in their order.
//
// Offers: RunBatch, the budget a batch may take (BatchBudget) and what one map
// takes of it (MapCost). Promises: job i is finished in the calling
// thread, after its conversion has returned and after every job before it
// was finished; the jobs converting at once take no more processors, and
// may hold no more memory, than the budget gives; no more than budget.ahead
// jobs have begun and are not yet finished. Where the budget gives one
// processor, or one job in flight, or no thread can be started, every job
// is converted and finished in the calling thread, one after the other,
// and no thread starts. Every thread it starts has ended when RunBatch
// returns, and each holds the interrupts back (sys::HoldingInterrupts),
// so that a signal is taken by the calling thread alone.
#ifndef MAPMORPH_BATCH_H
#define MAPMORPH_BATCH_H

#include <cstddef>
#include <cstdint>

namespace mapmorph {

// What a map in flight takes of the batch's budget.
struct Cost {
	unsigned threads = 1;    // processors its conversion keeps busy
	uint64_t memory = 0;     // bytes it may hold at most
	bool long_lines = false; // it may hold a line of long_line bytes or more
};

// What the maps in flight may take together.
struct Budget {
	unsigned threads = 1; // processors
	size_t ahead = 1;     // jobs begun and not yet finished
	uint64_t memory = 0;  // bytes
};

// A line of this many bytes or more is a long one: only one map that may
// hold one is in flight at a time, so that the batch's memory follows the
// longest line, and not the number of maps that have long lines.
constexpr uint64_t long_line = uint64_t{1} << 20;

// What a map of `size` bytes takes on `cpus` processors (size 0: not
// known, as for a map that is no regular file).
Cost MapCost(uint64_t size, unsigned cpus);

// The budget for a batch of `jobs` maps on `cpus` processors, where `files`
// more descriptors may be opened (0: no limit is known): each map in
// flight holds several (its input, its output, the output's folder).
Budget BatchBudget(size_t jobs, unsigned cpus, uint64_t files);

class Jobs {
public:
	virtual ~Jobs() = default;
	// What job i will take; asked once, before it begins.
	virtual Cost CostOf(size_t i) = 0;
	// Converts job i with `threads` processors of its own; in any thread.
	virtual void Convert(size_t i, unsigned threads) = 0;
	// Concludes job i in the calling thread, once it is converted and
	// every job before it is finished.
	virtual void Conclude(size_t i) = 0;
};

// Runs jobs 0 to n - 1 within the budget.
void RunBatch(size_t n, const Budget &budget, Jobs &jobs);

} // namespace mapmorph

#endif
