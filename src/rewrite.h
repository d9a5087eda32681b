// The line rewrite: the keyword tables and the rewrite of one face line.
// Everything here is pure: no I/O, no state between calls, safe to call
// from any number of threads at once.
#ifndef MAPMORPH_REWRITE_H
#define MAPMORPH_REWRITE_H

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

// The rewrite of one face line. A rewritten line is the first `cut` bytes of
// the input line followed by `suffix` ("contents flags value\r\n").
struct Face {
	bool changed;    // false: the line holds no keyword and stays as it is
	size_t cut;      // offset of the earliest keyword in the line
	char suffix[40]; // "cvar fvar lightval\r\n", a blank first when glued; not NUL-terminated
	size_t suffix_len;
	uint32_t cvar;    // contents flags
	uint32_t fvar;    // surface flags
	int32_t lightval; // the number after "lightvalue"
};

// Looks for the keywords in one face line (its bytes up to and including its
// LF, if it has one) and computes its rewrite. A keyword inside the texture
// name, the first word after the line's third ")", is part of the name and
// does not count ("liquids/+water1"). Pure: no I/O, no state. It does not
// ask whether the line is a face line; the conversion does.
Face RewriteLine(std::string_view line);

// The next face line with a keyword in the whole lines [lo, b), where lo
// starts a line: returns its start, with its rewrite in *f and its end
// (after its LF, or b) in *end; returns b when there is none. A face line
// is one whose first byte other than spaces and tabs is "(". With `marker`,
// the walk ends at the first line that holds the entity marker: it returns
// b and sets *marker to the start of that line.
const char *NextFace(const char *lo, const char *b, Face *f, const char **end, const char **marker);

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

} // namespace mapmorph

#endif
