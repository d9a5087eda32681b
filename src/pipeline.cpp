// The pipeline: the readers, the converting workers and the ordered writer.
//
// Blocks live in a ring of slots: block k is in slot k % slots. A slot is
// filled once the writer has emptied it, converted by a worker, and
// written by the writer in input order. One mutex guards the states of the
// slots and the counters; the bytes of a slot belong to whichever thread
// its state hands them to, so they are touched outside the lock.
//
// A source that can be mapped (a regular file) is read by the workers
// themselves, each through a window onto its own block, so that nothing
// copies the input: block k holds the lines that start in the bytes
// [k * block, (k + 1) * block). Any other source (a pipe) is read by one
// reader thread, which cuts it into blocks at line ends.
//
// Workers convert every block as if it were in the region, since whether
// it is depends on the blocks before it; the writer settles that in input
// order (Add), and writes the block's input instead when it lies after the
// region. Once the region has ended, workers only count later blocks.
#include "pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// More workers than this did not make a 256 MiB map faster, and each
// costs two blocks of memory: the writer is the one step that cannot be
// shared, and it sets the pace.
constexpr unsigned max_workers = 4;

struct Slot {
	enum State { empty, filling, filled, converted };
	State state = empty;
	uint64_t seq = 0;          // the block it holds
	Bytes in;                  // the block's lines, read from a stream
	const char *map = nullptr; // or the window onto the source that holds them
	size_t map_len = 0;
	const char *text = nullptr; // the block's lines
	size_t len = 0;
	Bytes out; // the converted block
	BlockResult result = {};
};

class Pipeline {
public:
	Pipeline(Source &fin, Sink &fout, const PipelineConfig &config)
	    : fin_(fin), fout_(fout), config_(config), slots_(2 * size_t{config.workers}), size_(fin.MapSize())
	{
		if (size_ > 0)
			end_ = (size_ + config.block - 1) / config.block;
	}
	~Pipeline()
	{
		for (Slot &slot : slots_)
			Unmap(slot);
	}
	Pipeline(const Pipeline &) = delete;
	Pipeline &operator=(const Pipeline &) = delete;

	// `first` holds the bytes already read from a source that is not
	// mapped.
	Result Run(Bytes &first);

private:
	void Reader(Bytes &carry);
	Status Cut(Slot &slot, Bytes &carry, bool *end);
	Status MapBlock(Slot &slot, uint64_t k);
	void Unmap(Slot &slot);
	void Worker();
	bool Write(Totals &t, Slot &slot);
	void Fail(Status s);
	bool Stopped() const { return failed_ != Status::ok; }
	Slot &SlotOf(uint64_t k) { return slots_[k % slots_.size()]; }

	Source &fin_;
	Sink &fout_;
	const PipelineConfig config_;
	std::vector<Slot> slots_;
	const uint64_t size_; // the bytes of a mapped source, 0 for a stream

	std::mutex m_;
	std::condition_variable freed_;      // a slot is empty again
	std::condition_variable filled_;     // a block is read, or the last one is known
	std::condition_variable converted_;  // a block is converted, or the last one is known
	uint64_t claimed_ = 0;               // blocks a worker has taken
	uint64_t read_ = 0;                  // blocks the reader thread has read
	uint64_t end_ = UINT64_MAX;          // the number of blocks, once known
	uint64_t after_region_ = UINT64_MAX; // blocks from this one on lie after the region
	Status failed_ = Status::ok;         // the first failure
};

void Pipeline::Fail(Status s)
{
	if (failed_ == Status::ok)
		failed_ = s;
	freed_.notify_all();
	filled_.notify_all();
	converted_.notify_all();
}

// Fills a slot with the carried bytes and what follows them, up to at
// least a block, and keeps the bytes after its last LF for the next one.
// A line longer than a block grows the slot until it ends.
Status Pipeline::Cut(Slot &slot, Bytes &carry, bool *end)
{
	Bytes &in = slot.in;
	in.Clear();
	// A slot that once held a long line keeps its room, but is filled
	// only to a block again.
	size_t want = std::max(config_.block, carry.Size());
	if (!in.Reserve(want) || !in.Append(carry.Data(), carry.Size()))
		return Status::no_memory;
	size_t searched = 0; // no LF before this offset
	for (;;) {
		if (in.Size() == want) {
			const char *lf = mapmorph::FindLastLF(in.Data() + searched, in.Size() - searched);
			if (lf != nullptr) {
				slot.len = static_cast<size_t>(lf - in.Data()) + 1;
				break;
			}
			// No LF in the slot: it holds one line, which may grow to
			// max_line bytes, its LF included.
			searched = in.Size();
			want = std::min(2 * want, max_line);
			if (in.Size() >= max_line || !in.Reserve(want))
				return Status::no_memory;
		}
		long n = fin_.Read(in.Data() + in.Size(), want - in.Size());
		if (n < 0)
			return Status::read_error;
		if (n == 0) {
			*end = true;
			slot.len = in.Size();
			break;
		}
		in.Resize(in.Size() + static_cast<size_t>(n));
	}
	slot.text = in.Data();
	carry.Clear();
	return carry.Append(in.Data() + slot.len, in.Size() - slot.len) ? Status::ok : Status::no_memory;
}

void Pipeline::Reader(Bytes &carry)
{
	for (uint64_t k = 0;; k++) {
		Slot &slot = SlotOf(k);
		{
			std::unique_lock<std::mutex> lock(m_);
			freed_.wait(lock, [&] { return Stopped() || slot.state == Slot::empty; });
			if (Stopped())
				return;
		}
		bool end = false;
		Status st = Cut(slot, carry, &end);
		std::lock_guard<std::mutex> lock(m_);
		if (st != Status::ok) {
			Fail(st);
			return;
		}
		slot.seq = k;
		slot.state = Slot::filled;
		read_ = k + 1;
		if (end) {
			end_ = k + 1;
			filled_.notify_all();
			converted_.notify_all();
			return;
		}
		filled_.notify_one();
	}
}

// Maps block k of a mapped source: the lines that start in the bytes
// [k * block, (k + 1) * block), and the byte before them, which tells
// whether the first of those bytes starts a line. A block inside a line
// that began earlier holds no line.
Status Pipeline::MapBlock(Slot &slot, uint64_t k)
{
	uint64_t from = k == 0 ? 0 : k * config_.block - 1;
	uint64_t limit = std::min(size_, (k + 1) * config_.block);
	size_t range = static_cast<size_t>(limit - from);
	// A sixteenth more is mapped, where the last line most likely ends.
	size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - from, range + config_.block / 16));
	slot.text = nullptr;
	slot.len = 0;
	for (;;) {
		const char *p = fin_.Map(from, n);
		if (p == nullptr)
			return Status::no_memory;
		slot.map = p;
		slot.map_len = n;
		size_t start = 0;
		if (k > 0) {
			const void *lf = memchr(p, '\n', range);
			start = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p) + 1 : range;
			if (start == range)
				return Status::ok; // no line starts in the block
		}
		// The last line is the one that holds the block's last byte; it
		// ends at the first LF from there on, or at the end of the input.
		// It is held to the same length as a line read from a stream.
		const char *last = mapmorph::FindLastLF(p + start, range - 1 - start);
		size_t line = last != nullptr ? static_cast<size_t>(last - p) + 1 : start;
		const void *lf = memchr(p + range - 1, '\n', n - (range - 1));
		if (lf != nullptr || from + n == size_) {
			size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p) + 1 : n;
			if (end - line > max_line || (lf == nullptr && end - line == max_line))
				return Status::no_memory;
			slot.text = p + start;
			slot.len = end - start;
			return Status::ok;
		}
		if (n - line >= max_line)
			return Status::no_memory;
		Unmap(slot);
		n = static_cast<size_t>(std::min<uint64_t>(size_ - from, 2 * uint64_t{n}));
	}
}

void Pipeline::Unmap(Slot &slot)
{
	if (slot.map != nullptr)
		fin_.Unmap(slot.map, slot.map_len);
	slot.map = nullptr;
	slot.map_len = 0;
}

void Pipeline::Worker()
{
	bool mapped = size_ > 0;
	for (;;) {
		uint64_t k;
		{
			std::unique_lock<std::mutex> lock(m_);
			if (mapped) {
				// Take the next block once its slot is free.
				freed_.wait(lock, [&] {
					return Stopped() || claimed_ >= end_ || SlotOf(claimed_).state == Slot::empty;
				});
				if (Stopped() || claimed_ >= end_)
					return;
				SlotOf(claimed_).state = Slot::filling;
			} else {
				filled_.wait(lock, [&] { return Stopped() || claimed_ < read_ || claimed_ >= end_; });
				if (Stopped() || claimed_ >= end_)
					return;
			}
			k = claimed_++;
		}
		Slot &slot = SlotOf(k);
		Status st = Status::ok;
		if (mapped) {
			Unmap(slot); // the window of the block it held before
			st = MapBlock(slot, k);
		}
		bool region;
		{
			std::lock_guard<std::mutex> lock(m_);
			region = k < after_region_;
		}
		if (st == Status::ok) {
			slot.out.Clear();
			slot.result = ConvertBlock(slot.text, slot.len, region, slot.out);
			if (!slot.result.ok)
				st = Status::no_memory;
		}
		std::lock_guard<std::mutex> lock(m_);
		if (st != Status::ok) {
			Fail(st);
			return;
		}
		slot.seq = k;
		slot.state = Slot::converted;
		converted_.notify_one();
	}
}

// Writes the next block in input order: its output, or its input as it is
// when it lies after the region.
bool Pipeline::Write(Totals &t, Slot &slot)
{
	bool region = t.region;
	bool converted = Add(t, slot.result);
	if (region && !t.region) {
		std::lock_guard<std::mutex> lock(m_);
		after_region_ = slot.seq + 1;
	}
	const char *bytes = converted ? slot.out.Data() : slot.text;
	size_t len = converted ? slot.out.Size() : slot.len;
	return len == 0 || fout_.Write(bytes, len);
}

Result Pipeline::Run(Bytes &first)
{
	std::vector<std::thread> threads;
	try {
		threads.reserve(config_.workers + 1);
		if (size_ == 0)
			threads.emplace_back(&Pipeline::Reader, this, std::ref(first));
		for (unsigned i = 0; i < config_.workers; i++)
			threads.emplace_back(&Pipeline::Worker, this);
	} catch (const std::exception &) {
		// No thread or no memory for one: the threads already started
		// stop, and the failure is reported like any lack of memory.
		std::lock_guard<std::mutex> lock(m_);
		Fail(Status::no_memory);
	}

	Totals t;
	for (uint64_t k = 0;; k++) {
		Slot &slot = SlotOf(k);
		{
			std::unique_lock<std::mutex> lock(m_);
			converted_.wait(lock, [&] {
				return Stopped() || k >= end_ || (slot.state == Slot::converted && slot.seq == k);
			});
			if (Stopped() || k >= end_)
				break;
		}
		bool ok = Write(t, slot);
		std::lock_guard<std::mutex> lock(m_);
		if (!ok) {
			Fail(Status::write_error);
			break;
		}
		slot.state = Slot::empty;
		freed_.notify_all();
	}
	for (std::thread &thread : threads)
		thread.join();
	if (failed_ != Status::ok)
		return {failed_, 0, 0, 0};
	return {Status::ok, t.count, t.left, t.marker_line};
}

// Reads until `first` holds n bytes or the input ends.
Status ReadFirst(Source &fin, Bytes &first, size_t n, bool *end)
{
	if (!first.Reserve(n))
		return Status::no_memory;
	while (first.Size() < n) {
		long r = fin.Read(first.Data() + first.Size(), n - first.Size());
		if (r < 0)
			return Status::read_error;
		if (r == 0) {
			*end = true;
			break;
		}
		first.Resize(first.Size() + static_cast<size_t>(r));
	}
	return Status::ok;
}

} // namespace

PipelineConfig DefaultPipeline()
{
	unsigned cores = std::thread::hardware_concurrency();
	// One core is left to the writer. Blocks of 1 MiB with four workers
	// were the fastest on a 256 MiB map; below 2 MiB one thread is as
	// fast as the pipeline.
	unsigned workers = cores > 1 ? std::min(cores - 1, max_workers) : 0;
	return {size_t{1} << 20, workers, size_t{2} << 20};
}

Result ConvertPiped(Source &fin, Sink &fout, const PipelineConfig &config)
{
	// A small map is converted in this thread alone: starting threads
	// would cost more than they save.
	uint64_t size = fin.MapSize();
	if (config.workers == 0 || (size > 0 && size <= config.threshold))
		return Convert(fin, fout);
	Bytes first;
	if (size == 0) {
		// A stream tells its size only by ending.
		bool end = false;
		Status st = ReadFirst(fin, first, std::max<size_t>(config.threshold, 1), &end);
		if (st != Status::ok)
			return {st, 0, 0, 0};
		if (end) {
			Bytes out;
			BlockResult r = ConvertBlock(first.Data(), first.Size(), true, out);
			if (!r.ok)
				return {Status::no_memory, 0, 0, 0};
			Totals t;
			Add(t, r);
			if (out.Size() > 0 && !fout.Write(out.Data(), out.Size()))
				return {Status::write_error, 0, 0, 0};
			return {Status::ok, t.count, t.left, t.marker_line};
		}
	}
	Pipeline pipeline(fin, fout, config);
	return pipeline.Run(first);
}
