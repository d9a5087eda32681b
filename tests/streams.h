// In-memory sources and sinks for driving the converter without files,
// with read and write failures that can be placed at any byte, and a read
// that never ends until it is cancelled.
#ifndef MAPMORPH_STREAMS_H
#define MAPMORPH_STREAMS_H

#include "convert.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Hands out the text in reads of the given sizes, used in turn, so that
// buffer boundaries can fall anywhere. After `fail_at` bytes every read
// fails. After `stall_at` bytes a read waits until Cancel, as a pipe
// whose writer never writes nor closes; once cancelled, every read fails.
// A stall that nothing cancels gives up after a minute and fails, so that
// a test that misses the cancel fails instead of hanging.
class StringSource : public mapmorph::Source {
public:
	explicit StringSource(std::string_view text, std::vector<size_t> sizes = {},
			      size_t fail_at = std::string_view::npos, size_t stall_at = std::string_view::npos)
	    : text_(text), sizes_(std::move(sizes)), fail_at_(fail_at), stall_at_(stall_at)
	{
	}

	long Read(char *buf, size_t n) override
	{
		if (pause.count() > 0)
			std::this_thread::sleep_for(pause);
		largest_request = std::max(largest_request, n);
		reads++;
		if (pos_ >= stall_at_) {
			std::unique_lock<std::mutex> lock(m_);
			if (!cancel_.wait_for(lock, std::chrono::minutes(1), [this] { return cancelled_; }))
				return -1;
		}
		if (Cancelled() || pos_ >= fail_at_)
			return -1;
		size_t want = sizes_.empty() ? n : std::max<size_t>(1, sizes_[turn_++ % sizes_.size()]);
		size_t take = std::min({n, want, text_.size() - pos_, fail_at_ - pos_, stall_at_ - pos_});
		memcpy(buf, text_.data() + pos_, take);
		pos_ += take;
		return static_cast<long>(take);
	}

	void Cancel() override
	{
		std::lock_guard<std::mutex> lock(m_);
		cancelled_ = true;
		cancel_.notify_all();
	}

	bool Cancelled()
	{
		std::lock_guard<std::mutex> lock(m_);
		return cancelled_;
	}

	// The most bytes asked for at once: the size of the reader's buffer.
	size_t largest_request = 0;
	size_t reads = 0; // calls of Read
	// How long each read waits first: a slow pipe.
	std::chrono::microseconds pause{0};

protected:
	std::string_view text_;
	std::vector<size_t> sizes_;
	size_t fail_at_;
	size_t stall_at_;
	size_t pos_ = 0;
	size_t turn_ = 0;

private:
	std::mutex m_;
	std::condition_variable cancel_;
	bool cancelled_ = false;
};

// The text as a mapped file: each window is a copy of its own, exactly as
// long as asked for, so that AddressSanitizer sees a read past it. The
// window that would make `fail_at` windows fails. Read serves the same
// text, for the paths that read a file instead. It counts the bytes its
// windows hold, and the most they held at once.
class MappedSource : public StringSource {
public:
	explicit MappedSource(std::string_view text, size_t fail_at = std::string_view::npos)
	    : StringSource(text), map_fail_at_(fail_at)
	{
	}
	~MappedSource() override = default;

	uint64_t MapSize() const override { return text_.size(); }
	const char *Map(uint64_t offset, size_t n) override
	{
		if (maps_++ + 1 >= map_fail_at_)
			return nullptr;
		char *p = static_cast<char *>(malloc(n));
		if (p == nullptr)
			return nullptr;
		memcpy(p, text_.data() + offset, n);
		open++;
		size_t now = held += n;
		size_t most = most_held.load();
		while (now > most && !most_held.compare_exchange_weak(most, now)) {
		}
		return p;
	}
	void Unmap(const char *p, size_t n) override
	{
		free(const_cast<char *>(p));
		open--;
		held -= n;
	}

	std::atomic<long> open{0}; // windows not given back
	std::atomic<size_t> held{0};
	std::atomic<size_t> most_held{0};

private:
	std::atomic<size_t> maps_{0};
	size_t map_fail_at_;
};

// Collects what is written. After `fail_at` bytes the write that would
// pass that point fails, and so does every later one.
class StringSink : public mapmorph::Sink {
public:
	explicit StringSink(size_t fail_at = std::string::npos) : fail_at_(fail_at) {}

	bool Write(const char *buf, size_t n) override
	{
		if (pause.count() > 0)
			std::this_thread::sleep_for(pause);
		if (failed_ || text.size() + n > fail_at_) {
			failed_ = true;
			return false;
		}
		text.append(buf, n);
		return true;
	}

	std::string text;
	// How long each write waits first: a slow disk.
	std::chrono::microseconds pause{0};

private:
	size_t fail_at_;
	bool failed_ = false;
};

#endif
