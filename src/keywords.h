// The keywords: the tables of their text and flag bits, and the index that
// tells which keyword, if any, stands at a "+" of a line.
#ifndef MAPMORPH_KEYWORDS_H
#define MAPMORPH_KEYWORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mapmorph {

// The keyword tables: parallel arrays of keyword text and flag bit.
// Surface-flag keywords give the second number of a Q2 face.
inline constexpr std::string_view fkeyword[10] = {
	"+light", "+masked", "+sky", "+warp", "+non-lit", "+nofilter", "+conveyor", "+nodraw", "+hint", "+skip",
};
inline constexpr uint16_t fkey[10] = {
	1, 2, 4, 8, 16, 32, 64, 128, 256, 512,
};

// Contents keywords give the first number. Bits 7 to 15 have no keyword.
inline constexpr std::string_view ckeyword[21] = {
	"+solid",      "+window",      "+fence",     "+lava",       "+slime",       "+water",       "+mist",
	"+playerclip", "+monsterclip", "+current_0", "+current_90", "+current_180", "+current_270", "+current_up",
	"+current_dn", "+origin",      "+monster",   "+corpse",     "+detail",      "+translucent", "+ladder",
};
inline constexpr uint32_t ckey[21] = {
	0x1,      0x2,       0x4,       0x8,       0x10,      0x20,       0x40,
	0x10000,  0x20000,   0x40000,   0x80000,   0x100000,  0x200000,   0x400000,
	0x800000, 0x1000000, 0x2000000, 0x4000000, 0x8000000, 0x10000000, 0x20000000,
};

// The word that sets the light value (the third number) and surface flag 1.
constexpr std::string_view lightword = "lightvalue";
// A line holding this text ends the region of face lines to rewrite.
constexpr std::string_view entitymarker = "// entity";

// One table keyword and its bit, in the contents or the surface flags.
// `padded` and `mask` let a keyword be compared with sixteen bytes of a
// line in two steps, without a loop over its letters.
struct Keyword {
	std::string_view text;
	uint32_t cbits;  // contents bit, or 0
	uint32_t fbits;  // surface bit, or 0
	char padded[16]; // text, then NULs
	char mask[16];   // 0xff under text, then 0
};

namespace keyword_index {

constexpr Keyword MakeKeyword(std::string_view text, uint32_t cbits, uint32_t fbits)
{
	Keyword e = {text, cbits, fbits, {}, {}};
	for (size_t i = 0; i < text.size(); i++) {
		e.padded[i] = text[i];
		e.mask[i] = static_cast<char>(0xff);
	}
	return e;
}

// A "+" is looked up by the three bytes after it (every keyword has at
// least those) and by the low four bits of its tenth byte, which tell
// "+current_0" .. "+current_dn" apart. The numbers give each keyword
// beginning a bucket of its own; only keywords that begin alike share one.
// A pair of a bucket holds the keywords that can stand at such a "+": at
// most two, the longer first, so that "+monsterclip" is found before the
// "+monster" it begins with. A map line's stray "+" mostly lands in an
// empty pair.
constexpr size_t buckets = 64;
constexpr size_t subs = 16;
constexpr size_t sub_byte = 9; // the byte after "+current_"

constexpr size_t Bucket(const char *p)
{
	auto b = [p](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(p[i])); };
	return (b(1) + 11 * b(2) + 23 * b(3)) % buckets;
}

constexpr size_t Sub(char c)
{
	return static_cast<unsigned char>(c) % subs;
}

// The keywords that can stand at a "+": entry[first] and entry[second],
// 0 for none.
struct Pair {
	uint8_t first;
	uint8_t second;
};

struct Index {
	Keyword entry[32]; // entry[0] is no keyword
	Pair pair[buckets][subs];
};

// True when the keyword can stand at a "+" of that bucket and sub.
constexpr bool Fits(const Keyword &e, size_t h, size_t sub)
{
	return Bucket(e.text.data()) == h && (e.text.size() <= sub_byte || Sub(e.text[sub_byte]) == sub);
}

// The pair of the keywords among entry[1..n) that fit bucket h and sub,
// the longer first; {0xff, 0xff} when more than two fit.
constexpr Pair PairOf(const Index &ix, size_t n, size_t h, size_t sub)
{
	Pair s = {0, 0};
	for (size_t k = 1; k < n; k++) {
		if (!Fits(ix.entry[k], h, sub))
			continue;
		if (s.first == 0) {
			s.first = static_cast<uint8_t>(k);
		} else if (s.second == 0) {
			s.second = static_cast<uint8_t>(k);
		} else {
			return {0xff, 0xff}; // a third: caught below
		}
	}
	if (s.second != 0 && ix.entry[s.second].text.size() > ix.entry[s.first].text.size())
		s = {s.second, s.first};
	return s;
}

constexpr Index MakeIndex()
{
	Index ix = {};
	size_t n = 1;
	for (size_t k = 0; k < 21; k++)
		ix.entry[n++] = MakeKeyword(ckeyword[k], ckey[k], 0);
	for (size_t k = 0; k < 10; k++)
		ix.entry[n++] = MakeKeyword(fkeyword[k], 0, fkey[k]);
	for (size_t h = 0; h < buckets; h++)
		for (size_t sub = 0; sub < subs; sub++)
			ix.pair[h][sub] = PairOf(ix, n, h, sub);
	return ix;
}

inline constexpr Index keywords = MakeIndex();
static_assert(sizeof keywords.entry[0].padded > 13, "the longest keyword has 13 bytes");

// True when every keyword has a pair, no pair holds more than two, and
// the two of a pair are of different lengths, the longer first.
constexpr bool PairsAreTight()
{
	for (size_t h = 0; h < buckets; h++) {
		for (size_t sub = 0; sub < subs; sub++) {
			Pair s = keywords.pair[h][sub];
			if (s.first == 0xff)
				return false;
			if (s.second != 0 &&
			    keywords.entry[s.second].text.size() >= keywords.entry[s.first].text.size())
				return false;
		}
	}
	for (size_t k = 1; k < 32; k++) {
		const Keyword &e = keywords.entry[k];
		size_t sub = e.text.size() > sub_byte ? Sub(e.text[sub_byte]) : 0;
		Pair s = keywords.pair[Bucket(e.text.data())][sub];
		if (s.first != k && s.second != k)
			return false;
	}
	return true;
}
static_assert(PairsAreTight());

// True when the keyword stands at p; n bytes are left from p on.
inline bool MatchAt(const char *p, size_t n, const Keyword &e)
{
	if (n >= 16) {
		uint64_t line[2], text[2], mask[2];
		memcpy(line, p, 16);
		memcpy(text, e.padded, 16);
		memcpy(mask, e.mask, 16);
		return (((line[0] ^ text[0]) & mask[0]) | ((line[1] ^ text[1]) & mask[1])) == 0;
	}
	if (e.text.size() > n)
		return false;
	return memcmp(p, e.text.data(), e.text.size()) == 0;
}

} // namespace keyword_index

// The keyword that stands at the "+" at p, or nullptr; n bytes of the line
// are left from p on. Where keywords begin alike, the longest one that
// stands there is the one meant: "+monsterclip" is a clip, not also a
// "+monster".
[[gnu::always_inline]] inline const Keyword *KeywordAt(const char *p, size_t n)
{
	using namespace keyword_index;
	if (n < 4)
		return nullptr; // the shortest keyword has four bytes
	size_t sub = n > sub_byte ? Sub(p[sub_byte]) : 0;
	Pair s = keywords.pair[Bucket(p)][sub];
	if (s.first != 0 && MatchAt(p, n, keywords.entry[s.first]))
		return &keywords.entry[s.first];
	if (s.second != 0 && MatchAt(p, n, keywords.entry[s.second]))
		return &keywords.entry[s.second];
	return nullptr;
}

} // namespace mapmorph

#endif
