// Where the blocks of a map come from: the Source it is read from, and the
// cut of that source into blocks of whole lines, either windows onto a
// mapped file or a stream cut at line ends. The rule for how long a line
// may grow is here, once, for every path.
//
// Offers: Source, Status, Bytes, Block, Blocks and LeaveToExit. Promises:
// reports every failure of a read, a map or an allocation as a Status and
// never throws; knows no threads: a Blocks is used by one thread at a time.
#ifndef MAPMORPH_BLOCKS_H
#define MAPMORPH_BLOCKS_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mapmorph {

// Where the converter reads the map from.
//
// A conversion that reads through Read reads until Read returns 0, so that
// a shared input such as standard input is left at its end. One that maps
// the source may read it through Map alone: its read position then stays
// where it was, and a caller that must leave it at the end of what was
// converted puts it there.
class Source {
public:
	virtual ~Source() = default;
	// Reads up to n bytes into buf. Returns the number of bytes read,
	// 0 at the end of the input, or -1 on a read error. Called by one
	// thread at a time, though not always the same one.
	virtual long Read(char *buf, size_t n) = 0;

	// A source that can be mapped into memory (a regular file) is read
	// through windows onto it, so that nothing copies it. Returns the
	// bytes that can be mapped, 0 when the source cannot be.
	virtual uint64_t MapSize() const { return 0; }
	// Maps the bytes [offset, offset + n) for reading, n > 0, and returns
	// where the byte at `offset` is, or nullptr when that fails. Map and
	// Unmap are called by one thread at a time, not always the same one.
	virtual const char *Map(uint64_t offset, size_t n)
	{
		(void)offset;
		(void)n;
		return nullptr;
	}
	// Gives back a window that Map returned for the same n.
	virtual void Unmap(const char *p, size_t n)
	{
		(void)p;
		(void)n;
	}

	// Ends the reading after a failure elsewhere. May be called from any
	// thread, once or more; makes a Read blocked in another thread, and
	// every later Read, return -1 soon.
	virtual void Cancel() {}
};

enum class Status { ok, read_error, write_error, no_memory };

// The longest line the converter holds, its LF included, far above any
// real map line; a last line without an LF must be shorter. A longer one
// (/dev/zero as the input) is reported as no memory, on every path, rather
// than grown until the system gives out.
constexpr size_t max_line = size_t{1} << 30;

// True when a line that has run n bytes without an LF is too long to hold.
constexpr bool TooLong(size_t n)
{
	return n >= max_line;
}

// A growable byte buffer that reports running out of memory instead of
// throwing.
class Bytes {
public:
	Bytes() = default;
	~Bytes();
	Bytes(const Bytes &) = delete;
	Bytes &operator=(const Bytes &) = delete;

	// Makes room for n bytes in all; false when memory runs out.
	bool Reserve(size_t n) { return n <= cap_ || Grow(n); }
	// Makes room for n more bytes; room that has to grow at least
	// doubles, so that appending a line at a time copies the bytes
	// held only now and then. False when memory runs out.
	bool MakeRoom(size_t n) { return n <= cap_ - len_ || Grow(std::max(len_ + n, 2 * cap_)); }
	// Inline, as the conversion appends for every line it changes.
	bool Append(const char *p, size_t n)
	{
		if (!MakeRoom(n))
			return false;
		if (n > 0)
			memcpy(data_ + len_, p, n);
		len_ += n;
		return true;
	}
	// Gives back the room beyond n bytes, and the bytes held there.
	void Shrink(size_t n);
	void Swap(Bytes &other);
	char *Data() { return data_; }
	const char *Data() const { return data_; }
	size_t Size() const { return len_; }
	size_t Capacity() const { return cap_; }
	void Resize(size_t n) { len_ = n; } // n within what Reserve made room for
	void Clear() { len_ = 0; }

	// The room all Bytes hold between them, and the most they held at
	// once since ResetPeak: what the tests bound memory by.
	static size_t Held();
	static size_t Peak();
	static void ResetPeak();

private:
	bool Grow(size_t n); // room for n bytes, more than there is

	char *data_ = nullptr;
	size_t len_ = 0;
	size_t cap_ = 0;
};

// Gives back what a long line grew b to, once it is done with: the room
// beyond a block, when b holds more than twice that.
void GiveBack(Bytes &b, size_t block);

// A block of whole lines, taken from Blocks, and what holds its bytes.
struct Block {
	Block() = default;
	~Block() { Release(); }
	Block(const Block &) = delete;
	Block &operator=(const Block &) = delete;

	// Gives back the window, if the block is one.
	void Release();

	const char *text = nullptr; // the block's lines
	size_t len = 0;
	size_t room = 0;          // the bytes a block is meant to hold, and what it keeps of a long line's room
	Bytes in;                 // the bytes read from a stream
	Source *mapped = nullptr; // or the source of the window that holds them
	const char *window = nullptr;
	size_t window_len = 0;
};

// The blocks of a source. A block holds at least `block` bytes but for the
// last, and ends after an LF or at the end of the input; a line longer
// than a block makes the block as long as the line, and from a stream the
// block is that line alone.
class Blocks {
public:
	enum Kind {
		// Read through Source::Read and cut after the last LF of
		// every `block` bytes; the bytes after it begin the next
		// block.
		stream,
		// Mapped through Source::Map: block k holds the lines that
		// start in the bytes [k * block, (k + 1) * block).
		windows,
	};

	Blocks(Source &fin, Kind kind, size_t block);
	Blocks(const Blocks &) = delete;
	Blocks &operator=(const Blocks &) = delete;

	// Reads a stream until it holds n bytes ahead or it ends.
	Status ReadAhead(size_t n);
	bool IsStream() const { return kind_ == stream; }
	// True once a stream's end has been read.
	bool Ended() const { return ended_; }
	// Puts block k into b, after giving back the window b held, and sets
	// *last when it is the last block. Blocks are taken in order, from
	// the first.
	Status Take(uint64_t k, Block &b, bool *last);
	// Ends the reading after a failure elsewhere: Source::Cancel. Any
	// thread may call it, while another takes a block.
	void Cancel() { fin_.Cancel(); }

private:
	Status Fill(Bytes &in, size_t want);
	Status Cut(Block &b);
	Status LongLine(Bytes &in, size_t *len);
	Status Map(uint64_t k, Block &b);

	Source &fin_;
	const Kind kind_;
	const size_t block_;
	const uint64_t size_; // the bytes of a mapped source
	uint64_t count_;      // the number of blocks: known up front for windows, at its end for a stream
	Bytes carry_;         // a stream's bytes read after the last block taken
	bool ended_ = false;  // a stream's Read has returned 0
};

// Keeps `object` undestroyed to the end of the process, with the memory
// it holds: the system takes it all back as the process exits, faster
// than it is given back piece by piece. Windows onto the input are given
// back before: the exit frees a file's mappings only after the process
// has been seen to end, and until then the file's file system cannot be
// unmounted. Only the first
// object of a type is kept so; a later one is destroyed here. The object
// stays reachable, so that a leak checker does not report it.
template <typename T> void LeaveToExit(std::unique_ptr<T> object)
{
	static std::atomic<T *> left{nullptr};
	T *none = nullptr;
	if (object != nullptr && left.compare_exchange_strong(none, object.get()))
		(void)object.release();
}

} // namespace mapmorph

#endif
