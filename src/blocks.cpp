// The blocks of a map, from a stream or from windows onto a mapped file.
//
// A stream is read into a block until the block holds `block` bytes, then
// cut after its last LF; the bytes after that LF are carried over to the
// next block. A block without an LF holds part of one line: it grows until
// the line ends, and ends with it.
//
// A mapped file is cut at fixed offsets instead, so that any block can be
// found without the ones before it: block k holds the lines that start in
// its bytes, whole, however far past the block the last one ends.
#include "blocks.h"
#include "rewrite.h"

#include <algorithm>
#include <cstring>

namespace mapmorph {

void Block::Release()
{
	if (window != nullptr)
		mapped->Unmap(window, window_len);
	mapped = nullptr;
	window = nullptr;
	window_len = 0;
}

Blocks::Blocks(Source &fin, Kind kind, size_t block)
    : fin_(fin), kind_(kind), block_(block), size_(kind == windows ? fin.MapSize() : 0), count_(UINT64_MAX)
{
	if (kind == windows)
		count_ = (size_ + block - 1) / block;
}

// Reads until `in` holds `want` bytes or the input ends, asking each time
// for all that is still wanted: a pipe gives what it holds.
Status Blocks::Fill(Bytes &in, size_t want)
{
	while (!ended_ && in.Size() < want) {
		long n = fin_.Read(in.Data() + in.Size(), want - in.Size());
		if (n < 0)
			return Status::read_error;
		if (n == 0)
			ended_ = true;
		else
			in.Resize(in.Size() + static_cast<size_t>(n));
	}
	return Status::ok;
}

Status Blocks::ReadAhead(size_t n)
{
	if (!carry_.Reserve(n))
		return Status::no_memory;
	return Fill(carry_, n);
}

// A block that holds part of one line, longer than a block: reads on, a
// block at a time, with capacity that doubles as it fills, until the line's
// LF or the end of the input; the block is that line, *len its length.
// Reading no more than a block past the line keeps what follows it, and
// so the next block, small.
Status Blocks::LongLine(Bytes &in, size_t *len)
{
	for (;;) {
		size_t searched = in.Size(); // the line, without its LF so far
		if (TooLong(searched))
			return Status::no_memory;
		if (searched == in.Capacity() && !in.Reserve(std::min(2 * searched, max_line)))
			return Status::no_memory;
		Status st = Fill(in, std::min(in.Capacity(), searched + block_));
		if (st != Status::ok)
			return st;
		const void *lf = memchr(in.Data() + searched, '\n', in.Size() - searched);
		if (lf != nullptr || ended_) {
			*len = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - in.Data()) + 1
					     : in.Size();
			return Status::ok;
		}
	}
}

// Fills a block with the carried bytes and what follows them, up to a
// block, and keeps the bytes after its last LF for the next one. At the
// end of the input the block is all that is left.
Status Blocks::Cut(Block &b)
{
	Bytes &in = b.in;
	in.Clear();
	size_t want = std::max(block_, carry_.Size());
	if (carry_.Size() >= block_ || ended_) {
		in.Swap(carry_); // what was read ahead, without a copy
	} else if (!in.Reserve(want) || !in.Append(carry_.Data(), carry_.Size())) {
		return Status::no_memory;
	}
	carry_.Clear();
	Status st = Fill(in, want);
	size_t len = in.Size();
	bool long_line = false;
	if (st == Status::ok && !ended_) {
		const char *lf = FindLastLF(in.Data(), in.Size());
		if (lf != nullptr)
			len = static_cast<size_t>(lf - in.Data()) + 1;
		else
			st = LongLine(in, &len);
		long_line = lf == nullptr;
	}
	if (st != Status::ok)
		return st;
	if (!carry_.Append(in.Data() + len, in.Size() - len))
		return Status::no_memory;
	// A long line's block keeps no more capacity than the line.
	if (long_line)
		in.Shrink(len);
	in.Resize(len);
	b.text = in.Data();
	b.len = len;
	return Status::ok;
}

namespace {

// The offset of the first LF at or after `from` in the n bytes at p, or n
// when they hold none there.
size_t LFFrom(const char *p, size_t from, size_t n)
{
	const void *lf = memchr(p + from, '\n', n - from);
	return lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - p) : n;
}

} // namespace

// Maps block k: the lines that start in the bytes [k * block, (k + 1) *
// block), and the byte before them, which tells whether the first of
// those bytes starts a line. A block inside a line that began earlier
// holds no line.
Status Blocks::Map(uint64_t k, Block &b)
{
	uint64_t from = k == 0 ? 0 : k * block_ - 1;
	uint64_t limit = std::min(size_, (k + 1) * block_);
	size_t range = static_cast<size_t>(limit - from);
	// A sixteenth more is mapped, where the last line most likely ends.
	size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - from, range + block_ / 16));
	for (;;) {
		const char *p = fin_.Map(from, n);
		if (p == nullptr)
			return Status::no_memory;
		b.mapped = &fin_;
		b.window = p;
		b.window_len = n;
		size_t start = 0;
		if (k > 0) {
			start = LFFrom(p, 0, range) + 1;
			if (start >= range)
				return Status::ok; // no line starts in the block
		}
		// The last line is the one that holds the block's last byte; it
		// ends at the first LF from there on, or at the end of the input.
		const char *last = FindLastLF(p + start, range - 1 - start);
		size_t line = last != nullptr ? static_cast<size_t>(last - p) + 1 : start;
		size_t lf = LFFrom(p, range - 1, n);
		if (TooLong(lf - line))
			return Status::no_memory;
		if (lf < n || from + n == size_) {
			b.text = p + start;
			b.len = std::min(lf + 1, n) - start;
			return Status::ok;
		}
		b.Release();
		n = static_cast<size_t>(std::min<uint64_t>(size_ - from, 2 * uint64_t{n}));
	}
}

Status Blocks::Take(uint64_t k, Block &b, bool *last)
{
	b.Release();
	b.text = nullptr;
	b.len = 0;
	b.keep = block_;
	Status st = kind_ == windows ? Map(k, b) : Cut(b);
	if (kind_ == stream && st == Status::ok && ended_ && carry_.Size() == 0)
		count_ = k + 1; // the block holds all that was left
	*last = k + 1 == count_;
	return st;
}

} // namespace mapmorph
