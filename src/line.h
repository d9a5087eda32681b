// The parts of a face line that the rewrite and the notices both read:
// its blanks, its third ")", and its texture name.
#ifndef MAPMORPH_LINE_H
#define MAPMORPH_LINE_H

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace mapmorph {

// True when the word stands at p; n bytes are left from p on.
inline bool WordAt(const char *p, size_t n, std::string_view word)
{
	return n >= word.size() && memcmp(p, word.data(), word.size()) == 0;
}

inline bool IsBlank(char c)
{
	return c == ' ' || c == '\t';
}

// True for the bytes that part words on a line: spaces, tabs and CRs.
inline bool IsGap(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// True when [p, e) holds only spaces, tabs and CRs.
inline bool OnlyBlanks(const char *p, const char *e)
{
	for (; p < e; p++)
		if (!IsGap(*p))
			return false;
	return true;
}

// A set of bytes, looked up in one step.
struct ByteSet {
	bool is[256];
	constexpr explicit ByteSet(std::string_view bytes) : is()
	{
		for (char c : bytes)
			is[static_cast<unsigned char>(c)] = true;
	}
	bool Holds(char c) const { return is[static_cast<unsigned char>(c)]; }
};

// The bytes that end a texture name.
inline constexpr ByteSet name_ends(" \t\r\n");

// The bytes that end a word after the cut: a blank, the line's end, or
// the "+" of a keyword glued to it.
inline constexpr ByteSet word_ends(" \t\r\n+");

// The third ")" of a line, from its start p on, or nullptr when the line,
// which ends at its LF or at e, holds fewer.
inline const char *ThirdParen(const char *p, const char *e)
{
	int n = 0;
#if defined(__SSE2__)
	const __m128i paren = _mm_set1_epi8(')');
	const __m128i lf = _mm_set1_epi8('\n');
	for (; e - p >= 16; p += 16) {
		__m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		auto parens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at, paren)));
		auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at, lf)));
		if (lfs != 0)
			parens &= (lfs & (0u - lfs)) - 1; // those before the line end
		for (; parens != 0; parens &= parens - 1)
			if (++n == 3)
				return p + __builtin_ctz(parens);
		if (lfs != 0)
			return nullptr;
	}
#endif
	for (; p < e && *p != '\n'; p++)
		if (*p == ')' && ++n == 3)
			return p;
	return nullptr;
}

// The bytes [begin, end) of a line's texture name.
struct Span {
	const char *begin;
	const char *end;
};

// The texture name of the line that starts at `line` and ends at its LF or
// at e: the first word after the line's third ")", after spaces and tabs,
// up to a space, tab, CR or LF. Empty when the line has fewer than three ")".
inline Span TextureName(const char *line, const char *e)
{
	const char *p = ThirdParen(line, e);
	if (p == nullptr)
		return {e, e};
	p++;
	while (p < e && IsBlank(*p))
		p++;
	const char *name = p;
	while (p < e && !name_ends.Holds(*p))
		p++;
	return {name, p};
}

} // namespace mapmorph

#endif
