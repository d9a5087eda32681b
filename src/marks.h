// The marking of a block: the places in it that can matter and its line
// ends, as bits, at each level of the processor's instructions.
#ifndef MAPMORPH_MARKS_H
#define MAPMORPH_MARKS_H

#include <cstddef>
#include <cstdint>

namespace mapmorph {

// The places that can matter in a block, marked as bits, sixty-four bytes
// a chunk. `lf` marks the line ends; `places` marks every byte where a
// keyword or the entity marker may begin: a "+", an "l" with a "v" five
// bytes on (lightvalue), a "/" with a "y" eight bytes on (the marker). A
// place is only where to look: it is checked in full there.
struct Marks {
	uint64_t lf;
	uint64_t places;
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

// What Mark tells besides the marks.
struct Marked {
	uint64_t lines;        // LFs marked
	uint64_t place_chunks; // bit i set where m[i] holds a place
};

// Marks `chunks` chunks of 64 bytes from p on, where the block ends at e:
// m[i] holds the marks of the bytes [p + 64 i, p + 64 i + 64), bit j for
// the byte 64 i + j. No byte at or past e is read, and none is marked;
// a place is marked only where its second byte is before e. The level must
// be supported. Returns the number of LFs marked and, where chunks is at
// most 64, the chunks that hold a place.
Marked Mark(Level level, const char *p, const char *e, Marks *m, size_t chunks);

} // namespace mapmorph

#endif
