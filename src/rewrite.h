// The line rewrite: the keywords of one face line read into its three Q2
// numbers, and the walk of a block from one face line with a keyword to
// the next. Everything here is pure: no I/O, no state between calls but
// a walk's own, safe to call from any number of threads at once.
#ifndef MAPMORPH_REWRITE_H
#define MAPMORPH_REWRITE_H

#include "keywords.h"
#include "marks.h"
#include "notes.h"
#include "walk.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mapmorph {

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

// Looks for the keywords in one face line (its bytes up to and including its
// LF, if it has one) and computes its rewrite. A keyword inside the texture
// name, the first word after the line's third ")", is part of the name and
// does not count ("liquids/+water1"). Pure: no I/O, no state. It does not
// ask whether the line is a face line; the conversion does.
Face RewriteLine(std::string_view line, Level level = BestLevel());

// The next face line with a keyword in the whole lines [lo, b), where lo
// starts a line and b is w.End(): returns its start, with its rewrite in
// *f (all but `suffix`: PutSuffix writes it where it goes) and its end
// (after its LF, or b) in *end; returns b when there is none. A face line
// is one whose first byte other than spaces and tabs is "(". With
// `marker`, the walk ends at the first line that holds the entity marker:
// it returns b and sets *marker to the start of that line. With `notes`,
// every face line passed over or returned is inspected where its walk left
// a doubt, and its notes are added, their offsets from the walk's begin.
// Calls on one walk go forward: lo is at or after the last call's *end,
// or its *marker.
const char *NextFace(Walk &w, const char *lo, Face *f, const char **end, const char **marker, Notes *notes = nullptr);

} // namespace mapmorph

#endif
