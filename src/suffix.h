// The text of a rewritten face's three numbers: what follows the cut. In a
// header of its own, so that the conversion's loop makes it in place: a
// call for every line costs a share of the conversion's time that shows.
#ifndef MAPMORPH_SUFFIX_H
#define MAPMORPH_SUFFIX_H

#include "rewrite.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mapmorph {

// The room a suffix may take where it is written; the longest is
// " 4294967295 4294967295 -2147483648\r\n", and the writing uses the rest.
constexpr size_t suffix_room = 40;
static_assert(sizeof(Face::suffix) >= suffix_room, "room for the suffix");

namespace numbers {

// Two-digit decimal texts "00" to "99" as numbers whose low byte is the
// first digit: the bytes in the order they are written.
inline constexpr struct Pairs {
	uint16_t text[100];
	constexpr Pairs() : text()
	{
		for (unsigned i = 0; i < 100; i++)
			text[i] = static_cast<uint16_t>(('0' + i / 10) | ('0' + i % 10) << 8);
	}
} pairs;

// The decimal texts of 0 to 999, each in the low bytes of a word, the
// first digit lowest, and its length in the high byte: a small number is
// written with one load and one store, the length byte past its digits,
// where the next byte of the suffix goes.
inline constexpr struct Small {
	uint32_t text[1000];
	constexpr Small() : text()
	{
		for (uint32_t i = 0; i < 1000; i++) {
			const uint32_t d[3] = {i / 100, i / 10 % 10, i % 10};
			uint32_t n = i >= 100 ? 3 : i >= 10 ? 2 : 1;
			uint32_t t = 0;
			for (uint32_t k = 0; k < n; k++)
				t |= ('0' + d[3 - n + k]) << (8 * k);
			text[i] = t | n << 24;
		}
	}
} small_numbers;

// Powers of ten, 10^0 to 10^9.
inline constexpr uint32_t tens[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// The number of decimal digits of v, without a loop: 1233 / 4096 is just
// over log10(2), which turns the bit length into the digit count or one
// less than it. v | 1 has the digits of v and at least one bit.
inline size_t Digits(uint32_t v)
{
	uint32_t bits = 32 - static_cast<uint32_t>(__builtin_clz(v | 1));
	uint32_t guess = (bits * 1233) >> 12;
	return guess + ((v | 1) >= tens[guess] ? 1 : 0);
}

// Writes the eight bytes of v at p, the lowest first.
inline void Store(char *p, uint64_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	v = __builtin_bswap64(v);
#endif
	memcpy(p, &v, 8);
}

// Writes v in decimal at p and returns the end of the digits; may write up
// to ten bytes from p on whatever the number's length. A number under 1000,
// as most of a face's are, is one word of the table. Larger ones are made
// two digits at a time into words, each word shifted past its leading zeros
// and written whole: a number under 10000 in one word, a longer one in two,
// the last eight digits in one and the first two in the other. No step
// depends on how many digits the number has, so the processor has no
// branch to guess but those on its size, which a map's flags seldom
// change.
inline char *PutUnsigned(char *p, uint32_t v)
{
	if (v < 1000) {
		uint32_t t = small_numbers.text[v];
		Store(p, t);
		return p + (t >> 24);
	}
	if (v < 10000) {
		size_t n = Digits(v);
		uint64_t four = uint64_t{pairs.text[v / 100]} | uint64_t{pairs.text[v % 100]} << 16;
		Store(p, four >> (8 * (4 - n)));
		return p + n;
	}
	uint32_t high = v / 100000000; // the first two of ten digits, 0 to 42
	uint32_t low = v % 100000000;
	uint32_t a = low / 10000;
	uint32_t b = low % 10000;
	uint64_t last8 = uint64_t{pairs.text[a / 100]} | uint64_t{pairs.text[a % 100]} << 16 |
			 uint64_t{pairs.text[b / 100]} << 32 | uint64_t{pairs.text[b % 100]} << 48;
	size_t n = Digits(v);
	size_t first = n > 8 ? n - 8 : 0; // digits of high that are written: 0 to 2
	Store(p, uint64_t{pairs.text[high]} >> (8 * (2 - first)));
	Store(p + first, last8 >> (8 * (8 - (n - first))));
	return p + n;
}

inline char *PutSigned(char *p, int32_t v)
{
	uint32_t magnitude = static_cast<uint32_t>(v);
	if (v < 0) {
		*p++ = '-';
		magnitude = 0u - magnitude;
	}
	return PutUnsigned(p, magnitude);
}

} // namespace numbers

// Writes the suffix of a changed face at `to`, which has suffix_room bytes
// of room, and returns its length: a blank when glued, then
// "cvar fvar lightval\r\n".
inline size_t PutSuffix(const Face &f, char *to)
{
	char *s = to;
	*s = ' ';
	s += f.glued ? 1 : 0;
	s = numbers::PutUnsigned(s, f.cvar);
	*s++ = ' ';
	s = numbers::PutUnsigned(s, f.fvar);
	*s++ = ' ';
	s = numbers::PutSigned(s, f.lightval);
	*s++ = '\r';
	*s++ = '\n';
	return static_cast<size_t>(s - to);
}

} // namespace mapmorph

#endif
