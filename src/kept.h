// Whether the bytes a rewritten line keeps before its cut are those of a
// plain face line, with no word beyond the texture's numbers: then the
// line needs no notices looked for.
#ifndef MAPMORPH_KEPT_H
#define MAPMORPH_KEPT_H

#include "marks.h"

namespace mapmorph {

namespace kept {
// PlainKept a byte at a time, and with the marks of 64 bytes made at each
// level, where the line and the bytes before the cut have 64 bytes each.
bool ByBytes(const char *line, const char *cut);
bool AtPlain(const char *line, const char *cut);
bool AtSse2(const char *line, const char *cut);
bool AtAvx2(const char *line, const char *cut);
} // namespace kept

// True when the bytes [line, cut) of a rewritten line are those of a
// plain face line: three ")", and after the last the texture name and at
// most five words, apart by spaces. Looked at with the instructions of
// the level, where the line's first 64 bytes lie before e, the block's
// end; the answer is the same at every level. Inline: the walk asks it of
// every rewritten line.
inline bool PlainKept(Level level, const char *line, const char *cut, const char *e)
{
	if (cut - line < 64 || e - line < 64)
		return kept::ByBytes(line, cut);
	if (level == Level::avx2)
		return kept::AtAvx2(line, cut);
	if (level == Level::sse2)
		return kept::AtSse2(line, cut);
	return kept::AtPlain(line, cut);
}

} // namespace mapmorph

#endif
