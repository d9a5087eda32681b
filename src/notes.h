// The notices of a face line: what a Q2 compiler will not read as the
// mapper meant in the words after its texture name, and the notes a
// block keeps of them.
#ifndef MAPMORPH_NOTES_H
#define MAPMORPH_NOTES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mapmorph {

struct Face;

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

} // namespace mapmorph

#endif
