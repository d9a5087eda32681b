// The batch's threads: workers take the jobs in their order, each once the
// budget has what it costs, and the calling thread finishes them in order.
//
// Job i lives in ring slot i % ahead: a worker begins job i only once job
// i - ahead is finished, so the slot is free. One mutex guards the counters
// and the slots; a job's own state is the Jobs' and belongs to whichever
// thread its slot hands it to.
//
// Workers begin the jobs in order, so a job that waits for budget holds back
// the ones after it: the budget it waits for is freed by the jobs before it,
// which need nothing from it, so the wait ends. Whatever a job costs, it
// fits once nothing else is in flight.
#include "batch.h"

#include "pipeline.h"
#include "system.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace mapmorph {

namespace {

// What the maps in flight may hold together. A map converted alone holds
// its blocks, their output, the bytes its output carries, and its longest
// line twice over; with lines under long_line, the maps of a whole
// processor's worth fit many times.
constexpr uint64_t batch_memory = uint64_t{40} << 20;

// A map converted alone: two blocks of 128 KiB at most, and the 128 KiB
// its output carries to the next write, beside its lines.
constexpr uint64_t alone_memory = uint64_t{384} << 10;

// A map in a pipeline of its own: two slots a worker, each a block of
// 1 MiB and its output, two windows a worker onto a file, or a block read
// from a stream.
constexpr uint64_t piped_memory = uint64_t{24} << 20;

// The descriptors a map in flight holds at most at once: its input, the
// output that is there, its folder, the new file, one the commit asks
// with, and one to look at the old output with.
constexpr uint64_t files_per_map = 6;

// Descriptors kept for the rest of the process: the messages, and what a
// library may open.
constexpr uint64_t files_kept = 8;

// More jobs in flight than this gain nothing: the writes of the jobs
// before a slow one wait for it anyway, and each costs its descriptors
// and the bytes its output carries.
constexpr size_t most_ahead = 64;

class Batch {
public:
	Batch(size_t n, const Budget &budget, Jobs &jobs)
	    : n_(n), budget_(budget), jobs_(jobs), slots_(budget.ahead), threads_(budget.threads),
	      memory_(budget.memory)
	{
	}
	Batch(const Batch &) = delete;
	Batch &operator=(const Batch &) = delete;

	// False when no worker could be started, and no job has begun.
	bool Run();

private:
	struct Slot {
		Cost cost;
		bool costed = false; // cost is known
		bool converted = false;
	};

	bool Fits(const Cost &c) const;
	bool Take(size_t *i, Cost *granted);
	void Give(size_t i, const Cost &granted);
	void Worker();
	unsigned Start(std::vector<std::thread> &threads);
	void ConcludeInOrder();
	Slot &SlotOf(size_t i) { return slots_[i % slots_.size()]; }

	const size_t n_;
	const Budget budget_;
	Jobs &jobs_;
	std::vector<Slot> slots_;

	std::mutex m_;
	std::condition_variable budget_freed_; // a job has ended or is finished
	std::condition_variable converted_;    // a job is converted
	size_t begun_ = 0;                     // jobs a worker has begun
	size_t finished_ = 0;                  // jobs finished
	unsigned threads_;                     // processors free
	uint64_t memory_;                      // bytes free
	bool long_free_ = true;                // no map in flight may hold a long line
};

// True when job `c` fits in what is free; with nothing in flight any job
// does. Called with the lock held.
bool Batch::Fits(const Cost &c) const
{
	if (threads_ == budget_.threads)
		return true;
	return c.threads <= threads_ && c.memory <= memory_ && (!c.long_lines || long_free_);
}

// Waits for the next job, once its slot is free and the budget has what it
// costs, and takes that budget; false when every job has begun.
bool Batch::Take(size_t *i, Cost *granted)
{
	std::unique_lock<std::mutex> lock(m_);
	for (;;) {
		if (begun_ >= n_)
			return false;
		if (begun_ < finished_ + slots_.size()) {
			Slot &slot = SlotOf(begun_);
			if (!slot.costed) {
				slot.cost = jobs_.CostOf(begun_);
				slot.cost.threads = std::clamp(slot.cost.threads, 1u, budget_.threads);
				slot.costed = true;
			}
			if (Fits(slot.cost))
				break;
		}
		budget_freed_.wait(lock);
	}
	*i = begun_++;
	*granted = SlotOf(*i).cost;
	threads_ -= std::min(threads_, granted->threads);
	memory_ -= std::min(memory_, granted->memory);
	if (granted->long_lines)
		long_free_ = false;
	// The budget may hold the next job too: one worker wakes at a time, and
	// each wakes the next, so that a freed slot wakes one, not all. Once
	// every job has begun, every worker that waits is done.
	if (begun_ == n_)
		budget_freed_.notify_all();
	else if (begun_ < finished_ + slots_.size() && threads_ > 0)
		budget_freed_.notify_one();
	return true;
}

// Gives back what job i took, and hands it to the finisher.
void Batch::Give(size_t i, const Cost &granted)
{
	std::lock_guard<std::mutex> lock(m_);
	threads_ = std::min(budget_.threads, threads_ + granted.threads);
	memory_ = std::min(budget_.memory, memory_ + granted.memory);
	if (granted.long_lines)
		long_free_ = true;
	SlotOf(i).converted = true;
	if (i == finished_)
		converted_.notify_one(); // the job the finisher waits for
	budget_freed_.notify_one();
}

void Batch::Worker()
{
	size_t i = 0;
	Cost granted;
	while (Take(&i, &granted)) {
		jobs_.Convert(i, granted.threads);
		Give(i, granted);
	}
}

// The calling thread: finishes the jobs in order, each once it is
// converted, and frees its slot for the job `ahead` after it.
void Batch::ConcludeInOrder()
{
	for (size_t i = 0; i < n_; i++) {
		{
			std::unique_lock<std::mutex> lock(m_);
			converted_.wait(lock, [&] { return SlotOf(i).converted; });
		}
		jobs_.Conclude(i);
		std::lock_guard<std::mutex> lock(m_);
		SlotOf(i) = Slot();
		finished_ = i + 1;
		budget_freed_.notify_one();
	}
}

// Starts a worker for each processor, or as many as the system gives, each
// holding the interrupts back; returns how many.
unsigned Batch::Start(std::vector<std::thread> &threads)
{
	size_t want = std::min<size_t>({budget_.threads, n_, slots_.size()});
	sys::HoldingInterrupts([&] {
		try {
			threads.reserve(want);
			while (threads.size() < want)
				threads.emplace_back(&Batch::Worker, this);
		} catch (const std::system_error &) {
		} catch (const std::bad_alloc &) {
		}
	});
	return static_cast<unsigned>(threads.size());
}

bool Batch::Run()
{
	std::vector<std::thread> threads;
	if (Start(threads) == 0)
		return false;
	ConcludeInOrder();
	for (std::thread &thread : threads)
		thread.join();
	return true;
}

// One job after the other in the calling thread, each with every
// processor.
void RunInTurn(size_t n, const Budget &budget, Jobs &jobs)
{
	for (size_t i = 0; i < n; i++) {
		jobs.Convert(i, budget.threads);
		jobs.Conclude(i);
	}
}

} // namespace

Cost MapCost(uint64_t size, unsigned cpus)
{
	Cost c;
	c.threads = ThreadsFor(size, cpus);
	c.memory = ConvertsAlone(size) ? alone_memory + 2 * size : piped_memory;
	c.long_lines = size == 0 || size > long_line;
	return c;
}

Budget BatchBudget(size_t jobs, unsigned cpus, uint64_t files)
{
	Budget budget;
	budget.threads = std::max(cpus, 1u);
	budget.memory = batch_memory;
	size_t ahead = std::min<size_t>({jobs, size_t{4} * budget.threads, most_ahead});
	if (files != 0)
		ahead = std::min<uint64_t>(ahead, files > files_kept ? (files - files_kept) / files_per_map : 0);
	budget.ahead = std::max<size_t>(ahead, 1);
	return budget;
}

void RunBatch(size_t n, const Budget &budget, Jobs &jobs)
{
	if (budget.threads > 1 && budget.ahead > 1 && n > 1) {
		sys::ReserveDescriptors(budget.ahead * files_per_map + files_kept);
		sys::KeepBuffersInThreads();
		Batch batch(n, budget, jobs);
		if (batch.Run())
			return;
	}
	RunInTurn(n, budget, jobs);
}

} // namespace mapmorph
