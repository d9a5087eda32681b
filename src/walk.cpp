// The walk over a block's marks: the marking of its windows as it goes,
// and what the marks tell of the lines behind it.
#include "walk.h"
#include "simd.h"

#include <algorithm>

namespace mapmorph {

// Nothing is marked until the first look: a walk over one short line
// marks only what it looks at.
Walk::Walk(const char *begin, const char *end, Level level)
    : begin_(begin), end_(end), level_(level), base_(begin), top_(begin), m_()
{
}

// Marks the window that starts at p, and keeps count of the LFs before it
// while the windows follow one another.
void Walk::Fill(const char *p)
{
	if (p == top_ && lines_ != lines_unknown)
		lines_ += window_lines_;
	else
		lines_ = lines_unknown;
	size_t chunks = std::min(window, (static_cast<size_t>(end_ - p) + 63) / 64);
	Marked r = Mark(level_, p, end_, m_, chunks);
	window_lines_ = r.lines;
	place_chunks_ = r.place_chunks;
	base_ = p;
	top_ = p + std::min(chunks * 64, static_cast<size_t>(end_ - p));
}

bool Walk::LinesBefore(const char *p, uint64_t *lines) const
{
	if (lines_ == lines_unknown || p < base_ || p > top_)
		return false;
	uint64_t n = lines_;
	size_t off = static_cast<size_t>(p - base_);
	for (size_t c = 0; c < off / 64; c++)
		n += CountBits(m_[c].lf);
	if (off % 64 != 0)
		n += CountBits(m_[off / 64].lf & ((uint64_t{1} << (off % 64)) - 1));
	*lines = n;
	return true;
}

const char *Walk::LineStart(const char *lo, const char *p) const
{
	const char *from = lo;
	if (p > base_ && p <= top_) {
		// Back through the window's marks, then before it.
		size_t off = static_cast<size_t>(p - base_);
		size_t c = (off - 1) / 64;
		size_t below = off - 64 * c; // bits of chunk c before p: 1 to 64
		uint64_t bits = below == 64 ? m_[c].lf : m_[c].lf & ((uint64_t{1} << below) - 1);
		for (;;) {
			if (bits != 0) {
				const char *q = base_ + 64 * c + 63 - __builtin_clzll(bits);
				return q >= lo ? q + 1 : lo;
			}
			if (c == 0 || base_ + 64 * c <= lo)
				break;
			bits = m_[--c].lf;
		}
		if (base_ <= lo)
			return lo;
		p = base_;
	}
	const char *q = FindLastLF(from, static_cast<size_t>(p - from));
	return q != nullptr ? q + 1 : lo;
}

} // namespace mapmorph
