// The batch: many maps converted at once, each in a thread of its own, and
// finished one after the other in the calling thread, in their order.
//
// Offers: RunBatch, the room a batch may take (BatchRoom) and what one map
// takes of it (MapCost). Promises: job i is finished in the calling
// thread, after its conversion has returned and after every job before it
// was finished; the jobs converting at once take no more processors, and
// may hold no more memory, than the room gives; no more than room.ahead
// jobs have begun and are not yet finished. Where the room gives one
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

// What a map in flight takes of the batch's room.
struct Cost {
	unsigned threads = 1;    // processors its conversion keeps busy
	uint64_t memory = 0;     // bytes it may hold at most
	bool long_lines = false; // it may hold a line of long_line bytes or more
};

// What the maps in flight may take together.
struct Room {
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

// The room for a batch of `jobs` maps on `cpus` processors, where `files`
// more descriptors may be opened (0: no limit is known): each map in
// flight holds several (its input, its output, the output's folder).
Room BatchRoom(size_t jobs, unsigned cpus, uint64_t files);

// The descriptors this process may still open, 0 where the system sets no
// limit that counts.
uint64_t FilesLeft();

// Makes room in the process's table of descriptors for `n` more, while
// one thread runs: a table that grows while several threads share it waits
// for every processor to pass a quiet state (Linux), which stalls every
// open of every thread for milliseconds.
void MakeRoomForFiles(uint64_t n);

class Jobs {
public:
	virtual ~Jobs() = default;
	// What job i will take; asked once, before it begins.
	virtual Cost CostOf(size_t i) = 0;
	// Converts job i with `threads` processors of its own; in any thread.
	virtual void Convert(size_t i, unsigned threads) = 0;
	// Finishes job i in the calling thread, once it is converted and
	// every job before it is finished.
	virtual void Finish(size_t i) = 0;
};

// Runs jobs 0 to n - 1 within the room.
void RunBatch(size_t n, const Room &room, Jobs &jobs);

} // namespace mapmorph

#endif
