// Whether a rewritten line keeps the bytes of a plain face before its
// cut: byte by byte, or from the marks of the 64 bytes before the cut and
// of the line's first 64, made by one kernel written over the vector
// types of simd.h.
#include "kept.h"
#include "line.h"
#include "simd.h"

#include <cstdint>

namespace mapmorph {

namespace kept {

// PlainKept, a byte at a time.
bool ByBytes(const char *line, const char *cut)
{
	const char *paren = ThirdParen(line, cut);
	if (paren == nullptr)
		return false;
	size_t words = 0;
	for (const char *p = paren + 1; p < cut; p++) {
		if (*p == ')' || *p == '\r')
			return false;
		if (!IsBlank(*p) && (IsBlank(p[-1]) || p == paren + 1))
			words++;
	}
	return words <= 6;
}

namespace {

// The marks PlainKept looks at, bit i for byte i: the ")" of the 64 bytes
// from the line's start on, and of the 64 bytes before the cut its ")",
// its spaces, and its bytes below "!" (tabs, CRs, other controls, and the
// bytes of UTF-8 names, which are negative as signed bytes).
struct KeptMarks {
	uint64_t head;
	uint64_t paren;
	uint64_t space;
	uint64_t low;
};

KeptMarks MarkKeptPlain(const char *line, const char *window)
{
	KeptMarks m = {0, 0, 0, 0};
	for (size_t i = 0; i < 64; i++) {
		auto c = static_cast<signed char>(window[i]);
		m.head |= static_cast<uint64_t>(line[i] == ')') << i;
		m.paren |= static_cast<uint64_t>(c == ')') << i;
		m.space |= static_cast<uint64_t>(c == ' ') << i;
		m.low |= static_cast<uint64_t>(c < '!') << i;
	}
	return m;
}

// True when at most `n` bits of v are set, without a loop on the bits, so
// that no branch depends on how many a line holds: with the processor's
// own count where the level has it, else n times the lowest set bit
// cleared.
template <bool counts> [[gnu::always_inline]] inline bool AtMost(uint64_t v, int n)
{
	if constexpr (counts)
		return __builtin_popcountll(v) <= n;
	for (int i = 0; i < n; i++)
		v &= v - 1;
	return v == 0;
}

// ByBytes, from the marks of the 64 bytes before the cut and of
// the line's first 64: the last ")" before the cut, the words after it,
// and the ")" before it, which must be two. Inlined into each level's
// caller, whose instructions it then uses.
template <bool counts>
[[gnu::always_inline]] inline bool PlainKeptFrom(const KeptMarks &m, const char *line, const char *cut)
{
	const char *window = cut - 64;
	if (m.paren == 0)
		return ByBytes(line, cut);
	int last = 63 - __builtin_clzll(m.paren);
	uint64_t after = last == 63 ? 0 : ~uint64_t{0} << (last + 1);
	if ((m.low & ~m.space & after) != 0)
		return ByBytes(line, cut);
	uint64_t word = ~m.space & after;
	if (!AtMost<counts>(word & ~(word << 1), 6))
		return false;
	auto before = static_cast<size_t>(window + last - line); // the bytes before that ")"
	if (before > 64)
		return ByBytes(line, cut);
	uint64_t head = before == 64 ? m.head : m.head & ((uint64_t{1} << before) - 1);
	return AtMost<counts>(head, 2) && !AtMost<counts>(head, 1);
}

#if defined(MAPMORPH_X86)
// The kernel: the KeptMarks of the 64 bytes at `line` and at `window`,
// V::width bytes a step.
template <class V> [[gnu::always_inline]] inline KeptMarks MarkKept(const char *line, const char *window)
{
	KeptMarks m = {0, 0, 0, 0};
	const V paren = V::Splat(')');
	for (size_t k = 0; k < 64; k += V::width) {
		V h = V::Load(line + k);
		V v = V::Load(window + k);
		m.head |= (h == paren).Bits() << k;
		m.paren |= (v == paren).Bits() << k;
		m.space |= (v == V::Splat(' ')).Bits() << k;
		m.low |= (v < V::Splat('!')).Bits() << k;
	}
	return m;
}

// PlainKept at the level of V, inlined into the level's function.
template <class V> [[gnu::always_inline]] inline bool PlainKeptWith(const char *line, const char *cut)
{
	return PlainKeptFrom<V::counts>(MarkKept<V>(line, cut - 64), line, cut);
}

#endif

} // namespace

bool AtPlain(const char *line, const char *cut)
{
	return PlainKeptFrom<false>(MarkKeptPlain(line, cut - 64), line, cut);
}

#if defined(MAPMORPH_X86)
[[gnu::target("sse2")]] bool AtSse2(const char *line, const char *cut)
{
	return PlainKeptWith<Sse2>(line, cut);
}

[[gnu::target("avx2,popcnt")]] bool AtAvx2(const char *line, const char *cut)
{
	return PlainKeptWith<Avx2>(line, cut);
}
#else
// Never asked: no level but the plain one is supported.
bool AtSse2(const char *line, const char *cut)
{
	return AtPlain(line, cut);
}

bool AtAvx2(const char *line, const char *cut)
{
	return AtPlain(line, cut);
}
#endif

} // namespace kept

} // namespace mapmorph
