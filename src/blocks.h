// The cut of a source into blocks of whole lines: windows onto a mapped
// file, or a stream cut at line ends. The rule for how long a line may
// grow is here, once, for every path, and so is the block size the others
// are measured in.
//
// Offers: base_block, max_line, TooLong, Block, Blocks. Promises: reports
// every failure of a read, a map or an allocation as a Status and never
// throws; knows no threads: a Blocks is used by one thread at a time.
#ifndef MAPMORPH_BLOCKS_H
#define MAPMORPH_BLOCKS_H

#include "bytes.h"
#include "stream.h"

#include <cstddef>
#include <cstdint>

namespace mapmorph {

// The block size the converter is built around. A block converted in one
// thread alone holds at least this many bytes, but for the last: enough
// that the system calls cost little, few enough that the buffers stay in
// the processor's cache. The other block sizes are its multiples or its
// half (DefaultPipeline), and the output writes a file in pieces of it,
// which blocks of its multiples fill with little left over to carry.
constexpr size_t base_block = size_t{128} << 10;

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
	size_t keep = 0;          // the bytes a block is meant to hold: what its buffers keep once a long line is done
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

} // namespace mapmorph

#endif
