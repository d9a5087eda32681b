// The byte buffer of the converter: Bytes, which grows as it is appended
// to and reports running out of memory instead of throwing, with the count
// of the memory all of them hold, which the tests bound memory by.
//
// Offers: Bytes, GiveBack. Promises: never throws; one Bytes is used by one
// thread at a time, while the counts are kept for every thread at once.
#ifndef MAPMORPH_BYTES_H
#define MAPMORPH_BYTES_H

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace mapmorph {

// A growable byte buffer that reports running out of memory instead of
// throwing.
class Bytes {
public:
	Bytes() = default;
	~Bytes();
	Bytes(const Bytes &) = delete;
	Bytes &operator=(const Bytes &) = delete;

	// Makes the capacity n bytes in all, or more; false when memory runs
	// out.
	bool Reserve(size_t n) { return n <= cap_ || Grow(n); }
	// Makes the capacity n bytes more than the size, or more; capacity
	// that has to grow at least doubles, so that appending a line at a
	// time copies the bytes held only now and then. False when memory
	// runs out.
	bool ReserveMore(size_t n) { return n <= cap_ - len_ || Grow(std::max(len_ + n, 2 * cap_)); }
	// Inline, as the conversion appends for every line it changes.
	bool Append(const char *p, size_t n)
	{
		if (!ReserveMore(n))
			return false;
		if (n > 0)
			memcpy(data_ + len_, p, n);
		len_ += n;
		return true;
	}
	// Gives back the capacity beyond n bytes, and the bytes held there.
	void Shrink(size_t n);
	void Swap(Bytes &other);
	char *Data() { return data_; }
	const char *Data() const { return data_; }
	size_t Size() const { return len_; }
	size_t Capacity() const { return cap_; }
	void Resize(size_t n) { len_ = n; } // n within what Reserve made capacity for
	void Clear() { len_ = 0; }

	// The capacity all Bytes hold between them, and the most they held
	// at once since ResetPeak: what the tests bound memory by.
	static size_t Held();
	static size_t Peak();
	static void ResetPeak();

private:
	bool Grow(size_t n); // a capacity of n bytes, more than there is

	char *data_ = nullptr;
	size_t len_ = 0;
	size_t cap_ = 0;
};

// Gives back what a long line grew b to, once it is done with: the
// capacity beyond `keep` bytes, when b holds more than twice that.
void GiveBack(Bytes &b, size_t keep);

} // namespace mapmorph

#endif
