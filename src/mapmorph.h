// mapmorph: converts SiN map source files to the Quake II map format.
//
// The converter (convert.cpp) knows nothing about files, messages or exit
// statuses: it reads bytes from a Source, writes bytes to a Sink and returns
// what happened. The front end (main.cpp) owns the files and talks to the
// user.
#ifndef MAPMORPH_H
#define MAPMORPH_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Where the converter reads the map from.
class Source {
public:
	virtual ~Source() = default;
	// Reads up to n bytes into buf. Returns the number of bytes read,
	// 0 at the end of the input, or -1 on a read error.
	virtual long Read(char *buf, size_t n) = 0;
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

// Copies the map from fin to fout, rewriting the face lines with keywords
// that come before the first line holding "// entity" (every line when none
// does). A face line is one whose first byte other than blanks is "(". The
// output is handed to fout in full before Convert returns ok.
Result Convert(Source &fin, Sink &fout);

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
// LF, if it has one) and computes its rewrite. Pure: no I/O, no state. It
// does not ask whether the line is a face line; the conversion does.
Face RewriteLine(std::string_view line);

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

#endif
