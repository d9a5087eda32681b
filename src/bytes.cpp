// The byte buffer: its growth, its giving back, and the count of the
// capacity all buffers hold, kept for every thread at once.
#include "bytes.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace mapmorph {

namespace {

std::atomic<size_t> held{0};
std::atomic<size_t> peak{0};

// Keeps the count of the capacity held as one buffer goes from `before`
// bytes of capacity to `after`.
void Track(size_t before, size_t after)
{
	if (after < before) {
		held -= before - after;
		return;
	}
	size_t now = held += after - before;
	size_t most = peak.load();
	while (now > most && !peak.compare_exchange_weak(most, now)) {
	}
}

} // namespace

Bytes::~Bytes()
{
	Track(cap_, 0);
	free(data_);
}

bool Bytes::Grow(size_t n)
{
	char *bigger = static_cast<char *>(realloc(data_, n));
	if (bigger == nullptr)
		return false;
	Track(cap_, n);
	data_ = bigger;
	cap_ = n;
	return true;
}

void Bytes::Shrink(size_t n)
{
	if (n >= cap_)
		return;
	if (n == 0) {
		free(data_);
		data_ = nullptr;
	} else {
		// Giving memory back cannot fail for want of it; if the
		// system says otherwise, the capacity stays.
		char *smaller = static_cast<char *>(realloc(data_, n));
		if (smaller == nullptr)
			return;
		data_ = smaller;
	}
	Track(cap_, n);
	cap_ = n;
	len_ = std::min(len_, n);
}

void Bytes::Swap(Bytes &other)
{
	std::swap(data_, other.data_);
	std::swap(len_, other.len_);
	std::swap(cap_, other.cap_);
}

size_t Bytes::Held()
{
	return held.load();
}

size_t Bytes::Peak()
{
	return peak.load();
}

void Bytes::ResetPeak()
{
	peak.store(held.load());
}

void GiveBack(Bytes &b, size_t keep)
{
	if (b.Capacity() > 2 * keep)
		b.Shrink(keep);
}

} // namespace mapmorph
