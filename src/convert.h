// The conversion of a map: the block of whole lines as a pure function,
// the totals taken block by block in input order (the region rule), the
// one function that settles a block and hands it to the sink, and the
// one-thread loop that streams a Source through them into a Sink.
//
// Offers: Notice, Notices, Result, Failure, Options, Convert,
// FirstRewrittenLine, ConvertBlocks, Scope, BlockResult, ConvertBlock,
// Totals, ScopeOf, Add, Settle, ResultOf.
// Promises: ConvertBlock is pure and safe to call from several threads at
// once; the rest runs in one thread. Every failure is reported in the
// Result. The converter knows nothing about files, messages or exit
// statuses: the front end owns the files and talks to the user.
#ifndef MAPMORPH_CONVERT_H
#define MAPMORPH_CONVERT_H

#include "blocks.h"
#include "bytes.h"
#include "rewrite.h"
#include "stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mapmorph {

// What a compiler will not read as meant on a line of the map: a note of
// a block (rewrite.h), with its line counted and its words copied out.
struct Notice {
	static constexpr size_t longest = 64; // bytes of the words kept
	NoteKind kind;
	uint64_t line;            // counted from 1
	std::string words;        // the word, or the words, as they stand: the first `longest` bytes
	bool shortened;           // words is only the start of them
	std::string_view keyword; // read_as: the keyword read
	int32_t value;            // light: the value read
};

// The notices of a map: the first `shown` of each kind, in the order of
// the map, and of each kind the number of those beyond them and the line
// of the first.
struct Notices {
	static constexpr size_t shown = 10;
	static_assert(shown < Notes::keep, "a block keeps the first one not shown");
	std::vector<Notice> told;
	uint64_t more[note_kinds] = {};
	uint64_t more_line[note_kinds] = {};
	bool Empty() const { return told.empty(); }
};

// What a conversion did; the counts are meaningful when status is ok.
struct Result {
	Status status;
	uint64_t count;       // rewritten lines
	uint64_t left;        // face lines with keywords after the region, left as they were
	uint64_t marker_line; // the line, counted from 1, that ended the region; 0 when none did
	// The region ended before any face line, as in a map saved by
	// today's editors: the whole map was converted, as with whole_map.
	bool empty_region = false;
	uint64_t left_line = 0; // the first face line left with keywords, when left > 0
	Notices notices;
};

// The result of a conversion that failed with `status`.
inline Result Failure(Status status)
{
	Result r = {};
	r.status = status;
	return r;
}

// What a conversion is asked to do beyond the default.
struct Options {
	// Every face line of the map is converted, as if no line held the
	// entity marker.
	bool whole_map = false;
	// The process ends after this map: the memory and the windows the
	// conversion holds at its end are left for the system to take back
	// at exit (LeaveToExit), the first time this is asked.
	bool ends_process = false;
};

// Copies the map from fin to fout, rewriting the face lines with keywords
// that come before the first line holding "// entity" (every line when none
// does, or with options.whole_map). A face line is one whose first byte
// other than blanks is "(". When no face line comes before that line, the
// region holds nothing to convert, and every face line of the map is
// converted, as with options.whole_map. The output is handed to fout in
// full before Convert returns ok. One thread, memory of a few buffers and
// the longest line; fin is read through Read to its end, in blocks of
// `block` bytes or more, whole lines each.
Result Convert(Source &fin, Sink &fout, const Options &options = {}, size_t block = base_block);

// The line, counted from 1, of the first line that converting the map
// whose first n bytes are at text would rewrite, or 0 when it would
// rewrite none of them: a nonzero line tells a SiN map that still needs
// converting from a Q2 map, which no line of is rewritten. The region rule
// holds as for the whole map; when the bytes end inside a line, that line
// is left out. Pure.
uint64_t FirstRewrittenLine(const char *text, size_t n, const Options &options);

// Converts blocks of either kind one after the other in this thread, as
// Convert does: the one-thread loop, which the pipeline also runs on its
// blocks where it starts no thread.
Result ConvertBlocks(Blocks &blocks, Sink &fout, const Options &options);

// How much of a block is converted: what its converter knows of the region.
enum class Scope {
	region,    // the region may end in it: up to the first marker line
	after,     // it lies after the region: nothing, its lines are only counted
	whole_map, // no line ends the region: every face line
};

// What ConvertBlock found in a block.
struct BlockResult {
	bool ok;           // false: memory for the output ran out
	uint64_t count;    // face lines with keywords before the first marker line
	uint64_t lines;    // LFs before the first marker line, all of them when there is none
	size_t marker;     // offset of the start of the first marker line, or no_marker
	uint64_t left;     // face lines with keywords from the first marker line on
	bool face;         // in the region: a face line, with keywords or not, comes before the first marker line
	Scope scope;       // what the block was converted as
	uint64_t lfs;      // LFs in the block
	size_t first;      // offset of the first face line counted in `count`, or no_marker
	size_t first_left; // offset of the first face line counted in `left`, or no_marker
};
constexpr size_t no_marker = ~size_t{0};

// Converts a block of whole lines: the first n bytes at text, which end
// after an LF or at the end of the input. Pure: no I/O, no state, safe to
// call from several threads at once on different blocks.
//
// In the region, it appends the converted block to out: face lines with
// keywords rewritten up to the first marker line, every byte from that
// line on copied as it is. After the region the block is its own output:
// nothing is appended and only `left` is counted, in `left`. count + left
// is the same either way. For the whole map no marker is looked for. The
// notes of the face lines it converts are put in `notes`, which it clears
// first. The block is scanned at `level`, which changes nothing but the
// speed.
BlockResult ConvertBlock(const char *text, size_t n, Scope scope, Bytes &out, Notes &notes, Level level = BestLevel());

// The totals of a conversion, taken block by block in input order. The
// region rule is sequential: the first block with a marker ends it, and
// the whole map is converted when no face line came before the marker.
struct Totals {
	bool region = true;
	bool face = false;  // a face line stands in the region so far
	bool whole = false; // the region ended before any face line: every face line is converted
	uint64_t count = 0;
	uint64_t lines = 0; // LFs of the blocks settled so far
	uint64_t left = 0;
	uint64_t marker_line = 0;
	uint64_t left_line = 0;
	Notices notices;
};

// The scope of the next block to convert: while the region lasts, after
// it, or for the whole map.
inline Scope ScopeOf(bool region, bool whole, const Options &options)
{
	if (options.whole_map || whole)
		return Scope::whole_map;
	return region ? Scope::region : Scope::after;
}

// Adds the next block's result, and its notes, to the totals; b is the
// block. Returns true when the block's output is what ConvertBlock
// appended, false when it is the block's input as it is (the block lies
// after the region).
bool Add(Totals &t, const BlockResult &r, const Block &b, const Notes &notes);

// Settles the next block in input order: adds its result to the totals
// and writes its output, or its input as it is when it lies after the
// region, to fout. A block converted for less than the whole map once the
// whole map is to be converted (the region ended in it, or before it,
// with no face line) is converted again here, as the whole map. Then
// gives back what a long line grew b and out to. Returns ok, write_error
// or no_memory.
Status Settle(Totals &t, BlockResult r, Block &b, Bytes &out, Notes &notes, Sink &fout);

// The result of a conversion whose every block is settled, taken from the
// totals: their notices are moved into it.
Result ResultOf(Totals &t);

} // namespace mapmorph

#endif
