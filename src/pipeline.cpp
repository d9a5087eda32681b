// The pipeline: the reader, the converting workers and the ordered writer,
// one function each.
//
// Blocks live in a ring of cells: block k is in cell k % cells. The reader
// takes the blocks in input order, each into its cell once the writer has
// emptied it (Blocks::Take: a window onto a mapped file, or the next piece
// of a stream); a worker converts it; the writer, in the calling thread,
// settles and writes the cells in input order. One mutex guards the states
// of the cells and the counters; the bytes of a cell belong to whichever
// thread its state hands them to, so they are touched outside the lock.
//
// The cells bound the number of blocks in flight, and their bytes are
// bounded too: a line longer than a block makes a block as long as the
// line, and a reader that filled every empty cell would hold several such
// lines, and their outputs, at once. The reader takes a block only while
// the blocks in flight hold no more than the cells do as a rule, a block
// each. Blocks of about their size always fit: with a cell empty, the
// others hold a block each, what their last lines run past it, and, from
// a stream, the first block's bytes read ahead (two blocks by default).
// A block far longer is the only one in flight until it is written, so
// memory follows the longest line, not the number of long lines.
//
// Workers convert every block as if it were in the region, since whether
// it is depends on the blocks before it; the writer settles that in input
// order (Settle), and writes the block's input instead when it lies after
// the region. Once the region has ended, workers only count later blocks.
#include "pipeline.h"
#include "leave_to_exit.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace mapmorph {

namespace {

// More workers than this did not make a 256 MiB map faster, and each
// costs two blocks of memory: the writer is the one step that cannot be
// shared, and it sets the pace.
constexpr unsigned max_workers = 4;

// The stack of a thread the pipeline starts: what converting a block
// needs, many times over.
constexpr size_t thread_stack = size_t{256} << 10;

// A place in the ring: a block, what it converts to, and the state that
// says which thread its bytes belong to.
struct Cell {
	enum State { empty, taken, converted };
	State state = empty;
	Block block;
	Bytes out;   // the converted block
	Notes notes; // what its face lines hold that a compiler will not read as meant
	BlockResult result = {};
};

class Pipeline {
public:
	Pipeline(Blocks &blocks, Sink &fout, const PipelineConfig &config, const Options &options)
	    : blocks_(blocks), fout_(fout), config_(config), options_(options)
	{
	}
	Pipeline(const Pipeline &) = delete;
	Pipeline &operator=(const Pipeline &) = delete;

	// Converts the blocks in the workers, writing them in this thread;
	// or all in this thread, when the threads or the memory for their
	// cells cannot be had.
	Result Run();

private:
	bool MakeCells();
	bool StartThreads(std::vector<std::thread> &threads);
	bool Start(std::vector<std::thread> &threads);
	bool MayTake(const Cell &cell) const;
	void Reader();
	void Worker();
	bool NextToConvert(uint64_t *k, Scope *scope);
	void Writer(Totals &t);
	void Stop(Status s);
	bool Stopped() const { return failed_ != Status::ok; }
	Cell &CellOf(uint64_t k) { return cells_[k % cells_.size()]; }

	Blocks &blocks_;
	Sink &fout_;
	const PipelineConfig config_;
	const Options options_;
	std::vector<Cell> cells_;

	std::mutex m_;
	std::condition_variable freed_;      // a cell is empty again, and its bytes out of flight
	std::condition_variable taken_;      // a block is taken, or the last one is known
	std::condition_variable converted_;  // a block is converted, or the last one is known
	uint64_t read_ = 0;                  // blocks the reader has taken
	uint64_t assigned_ = 0;              // blocks a worker has set out to convert
	uint64_t end_ = UINT64_MAX;          // the number of blocks, once known
	uint64_t after_region_ = UINT64_MAX; // blocks from this one on lie after the region
	uint64_t whole_from_ = UINT64_MAX;   // blocks from this one on are converted as the whole map
	Status failed_ = Status::ok;         // the first failure
	size_t in_flight_ = 0;               // bytes of the blocks taken and not yet written
};

// Stops the run: keeps s if it is the first failure, and wakes every
// thread that waits. Called with the lock held.
void Pipeline::Stop(Status s)
{
	if (failed_ == Status::ok)
		failed_ = s;
	freed_.notify_all();
	taken_.notify_all();
	converted_.notify_all();
}

// True when the reader may take the next block into `cell`: the cell is
// empty, and the blocks in flight hold no more than the cells hold as a
// rule. Only the writer frees a cell and the bytes it held, and it needs
// nothing from the reader to write the blocks already taken, so the wait
// ends. Called with the lock held.
bool Pipeline::MayTake(const Cell &cell) const
{
	return cell.state == Cell::empty && in_flight_ <= cells_.size() * config_.block;
}

// The reader: takes the blocks in input order, each once it may
// (MayTake), until the last one or a failure.
void Pipeline::Reader()
{
	bool last = false;
	for (uint64_t k = 0; !last; k++) {
		Cell &cell = CellOf(k);
		{
			std::unique_lock<std::mutex> lock(m_);
			freed_.wait(lock, [&] { return Stopped() || MayTake(cell); });
			if (Stopped())
				return;
		}
		Status st = blocks_.Take(k, cell.block, &last);
		std::lock_guard<std::mutex> lock(m_);
		if (st != Status::ok) {
			Stop(st);
			return;
		}
		cell.state = Cell::taken;
		in_flight_ += cell.block.len;
		read_ = k + 1;
		if (last) {
			end_ = k + 1;
			taken_.notify_all();
			converted_.notify_one();
		} else {
			taken_.notify_one();
		}
	}
}

// Waits for the next block taken and not yet assigned, and assigns it to
// this worker, with what of it to convert; false when the blocks have run
// out or a failure stops the run.
bool Pipeline::NextToConvert(uint64_t *k, Scope *scope)
{
	std::unique_lock<std::mutex> lock(m_);
	taken_.wait(lock, [&] { return Stopped() || assigned_ < read_ || assigned_ >= end_; });
	if (Stopped() || assigned_ >= end_)
		return false;
	*k = assigned_++;
	*scope = ScopeOf(*k < after_region_, *k >= whole_from_, options_);
	return true;
}

// A worker: converts the next block taken and hands it to the writer,
// until the blocks run out or a failure stops the run.
void Pipeline::Worker()
{
	uint64_t k = 0;
	Scope scope = Scope::region;
	while (NextToConvert(&k, &scope)) {
		Cell &cell = CellOf(k);
		cell.out.Clear();
		cell.result = ConvertBlock(cell.block.text, cell.block.len, scope, cell.out, cell.notes);
		std::lock_guard<std::mutex> lock(m_);
		if (!cell.result.ok) {
			Stop(Status::no_memory);
			return;
		}
		cell.state = Cell::converted;
		converted_.notify_one();
	}
}

// The writer, in the calling thread: settles the blocks in input order
// and writes them, and tells the workers where the region ended.
void Pipeline::Writer(Totals &t)
{
	for (uint64_t k = 0;; k++) {
		Cell &cell = CellOf(k);
		{
			std::unique_lock<std::mutex> lock(m_);
			converted_.wait(lock, [&] { return Stopped() || k >= end_ || cell.state == Cell::converted; });
			if (Stopped() || k >= end_)
				return;
		}
		bool region = t.region;
		bool whole = t.whole;
		Status st = Settle(t, cell.result, cell.block, cell.out, cell.notes, fout_);
		std::lock_guard<std::mutex> lock(m_);
		if (st != Status::ok) {
			Stop(st);
			return;
		}
		if (region && !t.region)
			after_region_ = k + 1;
		if (!whole && t.whole)
			whole_from_ = k + 1;
		cell.state = Cell::empty;
		in_flight_ -= cell.block.len;
		freed_.notify_one();
	}
}

// Two cells a worker, each with the capacity for a block, so that a lack of
// memory shows before any thread starts; false when there is not enough.
bool Pipeline::MakeCells()
{
	try {
		cells_ = std::vector<Cell>(2 * size_t{config_.workers});
	} catch (const std::bad_alloc &) {
		return false;
	}
	for (Cell &cell : cells_)
		if (!cell.out.Reserve(config_.block + config_.block / 16 + 64) ||
		    (blocks_.IsStream() && !cell.block.in.Reserve(config_.block)))
			return false;
	return true;
}

// Gives the threads started from now on a small stack, once. A thread
// gets as much stack as the main thread may have, 8 MiB as a rule; ours
// need little, and a process held to little memory should not spend it on
// stacks.
void UseSmallStacks()
{
#if defined(__GLIBC__)
	static const bool small = [] {
		pthread_attr_t attr;
		bool done = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, thread_stack) == 0 &&
			    pthread_setattr_default_np(&attr) == 0;
		pthread_attr_destroy(&attr);
		return done;
	}();
	(void)small;
#endif
}

// Starts a worker, the reader, and the other workers, as many as the
// system gives and config_.max_threads lets start. True when the reader
// started.
bool Pipeline::StartThreads(std::vector<std::thread> &threads)
{
	bool reader = false;
	try {
		threads.reserve(config_.workers + 1);
		if (threads.size() < config_.max_threads)
			threads.emplace_back(&Pipeline::Worker, this);
		if (threads.size() == 1 && threads.size() < config_.max_threads) {
			threads.emplace_back(&Pipeline::Reader, this);
			reader = true;
		}
		while (reader && threads.size() <= config_.workers && threads.size() < config_.max_threads)
			threads.emplace_back(&Pipeline::Worker, this);
	} catch (const std::system_error &) {
	} catch (const std::bad_alloc &) {
	}
	return reader;
}

// Starts the threads, within config_.around_start. False when not one
// worker, or no reader, could be started: the worker then ends before a
// block is taken.
bool Pipeline::Start(std::vector<std::thread> &threads)
{
	UseSmallStacks();
	bool reader = false;
	auto start = [&] { reader = StartThreads(threads); };
	if (config_.around_start != nullptr)
		config_.around_start(start);
	else
		start();
	if (reader)
		return true;
	{
		std::lock_guard<std::mutex> lock(m_);
		end_ = 0; // no block will come
		taken_.notify_all();
	}
	for (std::thread &thread : threads)
		thread.join();
	threads.clear();
	return false;
}

Result Pipeline::Run()
{
	std::vector<std::thread> threads;
	if (!MakeCells() || !Start(threads)) {
		// No thread to be had, or no memory for the cells: no block
		// has been taken, and this thread converts them all.
		cells_ = std::vector<Cell>();
		return ConvertBlocks(blocks_, fout_, options_);
	}
	Totals t;
	Writer(t);
	// The reader may wait in a read that never ends, whatever the
	// input does: a failure cancels it.
	if (Stopped())
		blocks_.Cancel();
	for (std::thread &thread : threads)
		thread.join();
	if (failed_ != Status::ok)
		return Failure(failed_);
	if (options_.ends_process) {
		// The cells' buffers go with the process. Their windows onto
		// the input are given back now: a mapping left to the exit
		// keeps the input's file system busy after the process has
		// ended, so that it cannot be unmounted at once.
		for (Cell &cell : cells_)
			cell.block.Release();
		std::unique_ptr<std::vector<Cell>> kept(new (std::nothrow) std::vector<Cell>(std::move(cells_)));
		LeaveToExit(std::move(kept));
	}
	return ResultOf(t);
}

} // namespace

unsigned WorkersFor(unsigned cpus)
{
	return cpus > 1 ? std::min(cpus - 1, max_workers) : 0;
}

unsigned ThreadsFor(uint64_t size, unsigned cpus)
{
	return ConvertsAlone(size) ? 1 : 1 + WorkersFor(cpus);
}

PipelineConfig DefaultPipeline(unsigned cpus, uint64_t size)
{
	// Blocks of eight base blocks with four workers were the fastest on
	// a 256 MiB map. A map of less than 32 MiB goes faster in blocks of
	// half that, since the writer starts sooner; a larger one goes slower
	// in them.
	size_t block = size > 0 && size < (uint64_t{32} << 20) ? 4 * base_block : 8 * base_block;
	// Converted in this thread alone, a map of a real level's size, under
	// 1.5 MiB, goes faster in blocks of half a base block; a larger map
	// goes slower in them.
	size_t alone_block = size > 0 && size < (uint64_t{3} << 19) ? base_block / 2 : base_block;
	return {block, ThreadsFor(size, cpus) - 1, small_map, UINT_MAX, alone_block};
}

Result ConvertPiped(Source &fin, Sink &fout, const PipelineConfig &config, const Options &options)
{
	// A small map is converted in this thread alone: starting threads
	// would cost more than they save. Without workers, the source is not
	// asked whether it can be mapped, which may cost a system call.
	if (config.workers == 0)
		return Convert(fin, fout, options, config.alone_block);
	uint64_t size = fin.MapSize();
	if (size > 0 && size <= config.threshold)
		return Convert(fin, fout, options, config.alone_block);
	Blocks blocks(fin, size > 0 ? Blocks::windows : Blocks::stream, config.block);
	if (size == 0) {
		// A stream tells its size only by ending.
		Status st = blocks.ReadAhead(std::max<size_t>(config.threshold, 1));
		if (st != Status::ok)
			return Failure(st);
		if (blocks.Ended())
			return ConvertBlocks(blocks, fout, options);
	}
	Pipeline pipeline(blocks, fout, config, options);
	return pipeline.Run();
}

} // namespace mapmorph
