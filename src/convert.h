// The conversion of a map: the block of whole lines as a pure function,
// and the one-thread loop that streams a Source through it into a Sink.
//
// The converter knows nothing about files, messages or exit statuses: it
// reads bytes from a Source, writes bytes to a Sink and returns what
// happened. The front end owns the files and talks to the user.
#ifndef MAPMORPH_CONVERT_H
#define MAPMORPH_CONVERT_H

#include "rewrite.h"

#include <cstddef>
#include <cstdint>

// Where the converter reads the map from.
class Source {
public:
	virtual ~Source() = default;
	// Reads up to n bytes into buf. Returns the number of bytes read,
	// 0 at the end of the input, or -1 on a read error.
	virtual long Read(char *buf, size_t n) = 0;

	// A source that can be mapped into memory (a regular file) is read
	// by several threads at once, each through its own window. Returns
	// the bytes that can be mapped, 0 when the source cannot be.
	virtual uint64_t MapSize() const { return 0; }
	// Maps the bytes [offset, offset + n) for reading, n > 0, and returns
	// where the byte at `offset` is, or nullptr when that fails. Called
	// from several threads at once.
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
	// May be called from any thread, once or more; makes a Read blocked
	// in another thread, and every later Read, return -1 soon.
	virtual void Cancel() {}
};

// Where the converter writes the converted map to.
class Sink {
public:
	virtual ~Sink() = default;
	// Writes all n bytes of buf. Returns false on a write error.
	virtual bool Write(const char *buf, size_t n) = 0;
};

enum class Status { ok, read_error, write_error, no_memory };

// What a conversion did; the counts are meaningful when status is ok.
struct Result {
	Status status;
	uint64_t count;       // rewritten lines
	uint64_t left;        // face lines with keywords after the region, left as they were
	uint64_t marker_line; // the line, counted from 1, that ended the region; 0 when none did
};

// The longest line the converter holds, its LF included, far above any
// real map line; a last line without an LF must be shorter. A longer one
// (/dev/zero as the input) is reported as no memory, on every path, rather
// than grown until the system gives out.
constexpr size_t max_line = size_t{1} << 30;

// Copies the map from fin to fout, rewriting the face lines with keywords
// that come before the first line holding "// entity" (every line when none
// does). A face line is one whose first byte other than blanks is "(". The
// output is handed to fout in full before Convert returns ok. One thread,
// memory of a few buffers and the longest line.
Result Convert(Source &fin, Sink &fout);

// A growable byte buffer that reports running out of memory instead of
// throwing.
class Bytes {
public:
	Bytes() = default;
	~Bytes();
	Bytes(const Bytes &) = delete;
	Bytes &operator=(const Bytes &) = delete;

	// Makes room for n bytes in all; false when memory runs out.
	bool Reserve(size_t n);
	bool Append(const char *p, size_t n);
	char *Data() { return data_; }
	const char *Data() const { return data_; }
	size_t Size() const { return len_; }
	void Resize(size_t n) { len_ = n; } // n within what Reserve made room for
	void Clear() { len_ = 0; }

private:
	char *data_ = nullptr;
	size_t len_ = 0;
	size_t cap_ = 0;
};

// What ConvertBlock found in a block.
struct BlockResult {
	bool ok;        // false: memory for the output ran out
	uint64_t count; // face lines with keywords before the first marker line
	uint64_t lines; // LFs before the first marker line, all of them when there is none
	size_t marker;  // offset of the start of the first marker line, or no_marker
	uint64_t left;  // face lines with keywords from the first marker line on
};
constexpr size_t no_marker = ~size_t{0};

// Converts a block of whole lines: the first n bytes at text, which end
// after an LF or at the end of the input. Pure: no I/O, no state, safe to
// call from several threads at once on different blocks.
//
// In the region, it appends the converted block to out: face lines with
// keywords rewritten up to the first marker line, every byte from that
// line on copied as it is. After the region (`region` false) the block is
// its own output: nothing is appended and only `left` is counted, in
// `left`. count + left is the same either way.
BlockResult ConvertBlock(const char *text, size_t n, bool region, Bytes &out);

// The totals of a conversion, taken block by block in input order. The
// region rule is sequential: the first block with a marker ends it.
struct Totals {
	bool region = true;
	uint64_t count = 0;
	uint64_t lines = 0; // lines before the region's end, while it lasts
	uint64_t left = 0;
	uint64_t marker_line = 0;
};

// Adds the next block's result. Returns true when the block's output is
// what ConvertBlock appended, false when it is the block's input as it is
// (the block lies after the region).
bool Add(Totals &t, const BlockResult &r);

#endif
