// The line rewrite: the keyword tables, the block scan that marks the
// places that can matter, the rewrite of one face line, and the notes of
// the words on it that a compiler will not read as meant. Everything
// here is pure: no I/O, no state between calls but a walk's own (Stops),
// safe to call from any number of threads at once.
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
// the input line followed by its suffix ("contents flags value\r\n"), which
// PutSuffix (suffix.h) writes; RewriteLine also keeps it in `suffix`.
struct Face {
	bool changed;    // false: the line holds no keyword and stays as it is
	bool glued;      // the keyword at the cut is glued to what stands before it: a blank goes first
	size_t cut;      // offset of the earliest keyword in the line
	char suffix[40]; // RewriteLine's suffix; not NUL-terminated
	size_t suffix_len;
	uint32_t cvar;    // contents flags
	uint32_t fvar;    // surface flags
	int32_t lightval; // the number after "lightvalue"
	// A word of the line may not be read as meant (see Inspect): the
	// walk saw something other than keywords and blanks after the cut,
	// or a "+" that is no keyword outside the texture name. False only
	// where Inspect would find nothing after the texture's numbers.
	bool doubt;
};

// What a Q2 compiler will not read as the mapper meant, in the words after
// the texture name of a face line that is converted. A word is what stands
// between blanks (spaces, tabs, CRs); after the cut, a "+" inside a word
// begins a part of its own, as keywords may be glued ("+water+warp").
enum class NoteKind : uint8_t {
	no_keyword, // a word that begins with "+" but is no keyword (nor a signed number), left in the line
	kept_word,  // words kept before the numbers beyond the texture's own
	read_as,    // a "+" part that only begins with a keyword, read as that keyword
	dropped,    // a part dropped after the cut: no keyword, "lightvalue" or its number
	light,      // the number after "lightvalue" is no plain integer, or is missing
};
constexpr size_t note_kinds = 5;

// One note: where it stands in the block, and what it is about.
struct Note {
	size_t line; // the start of its line
	size_t word; // the word, or the words, it is about
	size_t len;
	std::string_view keyword; // read_as: the keyword read
	int32_t value;            // light: the value read
};

// The notes of a block: how many of each kind, and the first `keep` of
// each, in the order of the block.
struct Notes {
	static constexpr size_t keep = 11; // ten to tell, and where the rest begin
	uint64_t count[note_kinds] = {};
	Note first[note_kinds][keep];

	void Clear()
	{
		for (uint64_t &n : count)
			n = 0;
	}
	void Add(NoteKind kind, const Note &note)
	{
		auto k = static_cast<size_t>(kind);
		if (count[k] < keep)
			first[k][count[k]] = note;
		count[k]++;
	}
};

// The block scan: the places that can matter in a block, marked as bits,
// sixty-four bytes a chunk. `lf` marks the line ends; `stops` marks every
// byte where a keyword or the entity marker may begin: a "+", an "l" with a
// "v" five bytes on (lightvalue), a "/" with a "y" eight bytes on (the
// marker). A stop is only a place to look: it is checked in full there.
struct Marks {
	uint64_t lf;
	uint64_t stops;
};

// The ways of marking a chunk: one byte at a time, or sixteen or
// thirty-two at a time where the processor has the instructions. All give
// the same marks. A level's processors have every level before it.
enum class Level { plain, sse2, avx2 };

// True when this build and this processor can mark at that level.
bool Supported(Level level);

// The fastest level this processor has, chosen once, the first time it is
// asked.
Level BestLevel();

// Marks `chunks` chunks of 64 bytes from p on, where the block ends at e:
// m[i] holds the marks of the bytes [p + 64 i, p + 64 i + 64), bit j for
// the byte 64 i + j. No byte at or past e is read, and none is marked;
// a stop is marked only where its second byte is before e. The level must
// be supported. Returns the number of LFs marked and, where chunks is at
// most 64, the chunks that hold a stop.
struct Marked {
	uint64_t lines;       // LFs marked
	uint64_t stop_chunks; // bit i set where m[i] holds a stop
};
Marked Mark(Level level, const char *p, const char *e, Marks *m, size_t chunks);

// A walk over the places that can matter in the whole lines [begin, end),
// forward, marking a window of the block (4 KiB) at a time at one level.
// One thread uses a walk at a time; walks over different blocks are
// apart.
class Stops {
public:
	Stops(const char *begin, const char *end, Level level = BestLevel());
	// The first stop in [p, end), or end.
	const char *Next(const char *p);
	// The first stop or LF in [p, end), or end.
	const char *NextInLine(const char *p);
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
	enum What { stops, stops_and_lfs };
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
	// The window's chunks that hold a stop, a bit each: the walk to the
	// next stop, mostly some chunks on, takes one step instead of a loop.
	static_assert(window == 64, "a chunk a bit");
	uint64_t stop_chunks_ = 0;
	// LFs in the window, counted when it was marked.
	uint64_t window_lines_ = 0;
};

// Looks for the keywords in one face line (its bytes up to and including its
// LF, if it has one) and computes its rewrite. A keyword inside the texture
// name, the first word after the line's third ")", is part of the name and
// does not count ("liquids/+water1"). Pure: no I/O, no state. It does not
// ask whether the line is a face line; the conversion does.
Face RewriteLine(std::string_view line, Level level = BestLevel());

// Adds to notes what a compiler will not read as meant in the face line
// `line` (up to and including its LF, if it has one), which stands at
// offset `at` of its block and was rewritten as f tells (f.changed,
// f.cut): in the words kept before the cut, a "+" word that is no keyword
// and, on a rewritten line, words beyond the texture's numbers (five, or
// two bracketed vectors and three); after the cut, "+" parts that only
// begin with a keyword, parts that are dropped, and a "lightvalue" whose
// number is no plain integer. A line without a texture name has no words.
// Pure.
void Inspect(std::string_view line, size_t at, const Face &f, Notes &notes);

// The next face line with a keyword in the whole lines [lo, b), where lo
// starts a line and b is s.End(): returns its start, with its rewrite in
// *f (all but `suffix`: PutSuffix writes it where it goes) and its end
// (after its LF, or b) in *end; returns b when there is none. A face line
// is one whose first byte other than spaces and tabs is "(". With
// `marker`, the walk ends at the first line that holds the entity marker:
// it returns b and sets *marker to the start of that line. With `notes`,
// every face line passed over or returned is inspected where its walk left
// a doubt, and its notes are added, their offsets from the walk's begin.
// Calls on one walk go forward: lo is at or after the last call's *end,
// or its *marker.
const char *NextFace(Stops &s, const char *lo, Face *f, const char **end, const char **marker, Notes *notes = nullptr);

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
