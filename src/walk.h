// The walk over a block's marks: from place to place, and to the line
// ends, a window of the block marked at a time.
#ifndef MAPMORPH_WALK_H
#define MAPMORPH_WALK_H

#include "marks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mapmorph {

// The last LF in [p, p + n), or nullptr.
inline const char *FindLastLF(const char *p, size_t n)
{
#if defined(__GLIBC__)
	return static_cast<const char *>(memrchr(p, '\n', n));
#else
	size_t i = std::string_view(p, n).rfind('\n');
	return i == std::string_view::npos ? nullptr : p + i;
#endif
}

// A walk over the places that can matter in the whole lines [begin, end),
// forward, marking a window of the block (4 KiB) at a time at one level.
// One thread uses a walk at a time; walks over different blocks are
// apart.
class Walk {
public:
	Walk(const char *begin, const char *end, Level level = BestLevel());
	// The first place in [p, end), or end.
	const char *NextPlace(const char *p) { return Find<places>(p); }
	// The first place or LF in [p, end), or end.
	const char *NextPlaceOrLF(const char *p) { return Find<places_and_lfs>(p); }
	// The start of the line that holds p, where lo starts a line at or
	// before p: just after the last LF in [lo, p), or lo.
	const char *LineStart(const char *lo, const char *p) const;
	// Sets *lines to the LFs in [begin, p) and returns true when the marks
	// tell them: the walk has gone forward from begin to p's window, p in
	// it. False when it has not.
	bool LinesBefore(const char *p, uint64_t *lines) const;
	const char *Begin() const { return begin_; }
	Level ScanLevel() const { return level_; }
	const char *End() const { return end_; }

private:
	static constexpr size_t window = 64; // chunks a window marks
	enum What { places, places_and_lfs };
	template <What what> const char *Find(const char *p);
	void Fill(const char *p);

	const char *begin_;
	const char *end_;
	Level level_;
	const char *base_; // the window: [base_, top_), marked in m_
	const char *top_;
	// The LFs in [begin, base_), while the windows have followed one
	// another from the walk's start on; lines_unknown after a jump.
	uint64_t lines_ = 0;
	static constexpr uint64_t lines_unknown = ~uint64_t{0};
	Marks m_[window];
	// The window's chunks that hold a place, a bit each: the walk to the
	// next place, mostly some chunks on, takes one step instead of a loop.
	static_assert(window == 64, "a chunk a bit");
	uint64_t place_chunks_ = 0;
	// LFs in the window, counted when it was marked.
	uint64_t window_lines_ = 0;
};

// The first byte in [p, end_) marked as a place, or also as a line end.
template <Walk::What what> inline const char *Walk::Find(const char *p)
{
	while (p < end_) {
		if (p < base_ || p >= top_)
			Fill(p);
		size_t off = static_cast<size_t>(p - base_);
		size_t c = off / 64;
		uint64_t bits = (what == places ? m_[c].places : m_[c].places | m_[c].lf) >> (off % 64);
		if (bits != 0)
			return p + __builtin_ctzll(bits);
		if (what == places) {
			uint64_t later = (place_chunks_ >> c) >> 1; // the chunks after c with a place
			if (later != 0) {
				c += 1 + static_cast<size_t>(__builtin_ctzll(later));
				return base_ + 64 * c + __builtin_ctzll(m_[c].places);
			}
		} else {
			size_t chunks = (static_cast<size_t>(top_ - base_) + 63) / 64;
			for (c++; c < chunks; c++) {
				bits = m_[c].places | m_[c].lf;
				if (bits != 0)
					return base_ + 64 * c + __builtin_ctzll(bits);
			}
		}
		p = top_;
	}
	return end_;
}

} // namespace mapmorph

#endif
