// The line rewrite: a line's keywords read from place to place of the
// walk, and the walk from one face line with a keyword to the next.
//
// Only lines that hold a "+" or "lightvalue" can carry a keyword. The walk
// visits only the places the marking found; only the lines with such a
// place are looked at one by one.
//
// The notes of a line (Inspect) follow the plain definition of its words.
// The walk leaves a doubt on a line where it saw what is no keyword, or
// more than blanks between the words it read after the cut; a rewritten
// line whose kept bytes look like a plain face's (three ")", then the
// texture name and five words at most) is then beyond doubt, and only
// the other lines are inspected: a map of well-made lines costs the walk
// a look at the marks of its rewritten lines and no more.
#include "rewrite.h"
#include "kept.h"
#include "line.h"
#include "suffix.h"

#include <algorithm>

namespace mapmorph {

namespace {

bool IsSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The light value: the decimal number at offset `from` of the line, after
// white space and an optional sign, wrapping around at 32 bits; 0 when
// there are no digits or the line ends first.
int32_t ReadNumber(std::string_view line, size_t from)
{
	size_t i = from;
	while (i < line.size() && IsSpace(line[i]))
		i++;
	bool negative = false;
	if (i < line.size() && (line[i] == '+' || line[i] == '-'))
		negative = line[i++] == '-';
	uint32_t value = 0;
	for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++)
		value = value * 10u + static_cast<uint32_t>(line[i] - '0');
	if (negative)
		value = 0u - value;
	return static_cast<int32_t>(value);
}

// True when the keyword at p is plainly not in its line's texture name: it
// follows blanks, and they follow something other than a ")", so it begins
// a word that is not the first after a ")". Most keywords stand so, after
// the last number of a face, and need no look at the line's start. lo is
// the start of a line at or before p.
bool PlainlyOutsideName(const char *lo, const char *p)
{
	const char *q = p;
	while (q > lo && IsBlank(q[-1]))
		q--;
	return q < p && (q == lo || q[-1] != ')');
}

// The end of the plain integer that follows "lightvalue" at p, which is
// followed by a blank, more blanks maybe, an optional sign and digits, up
// to a blank, the line's end or a keyword's "+"; nullptr when no such
// number stands there. The walk ends at e and at the line's LF.
const char *PlainNumber(const char *p, const char *e)
{
	if (p == e || !IsBlank(*p))
		return nullptr;
	while (p < e && IsBlank(*p))
		p++;
	if (p < e && (*p == '+' || *p == '-'))
		p++;
	const char *digits = p;
	while (p < e && *p >= '0' && *p <= '9')
		p++;
	if (p == digits || (p < e && !word_ends.Holds(*p)))
		return nullptr;
	return p;
}

// The scan of one line, from its first place on: what it has read so far.
// Keywords stand at the end of a face line, so the walk to the line end
// is short; it finds the line end and every keyword on the way in one go.
// A keyword inside the line's texture name ("liquids/+water1") is part of
// the name and does not count. Most places are no keyword, and most
// keywords plainly stand outside the name, so the line's start and its
// texture name are looked for only for a keyword that might be in it.
// Every step is inlined into Scan: the scan is the conversion's hot path.
struct LineScan {
	Walk &w;
	const char *lo;    // the start of a line at or before the line
	const char *from;  // the line's first place
	const char *limit; // the end of the walk
	Face &f;
	const char *start; // the line's start, when known or once looked for
	bool named;        // the texture name has been looked for
	Span name;         // the texture name, once looked for
	const char *cut;   // the earliest keyword that counts, or limit
	const char *light; // the first "lightvalue" that counts
	// The end of the last keyword, or of the light value's number: from
	// the cut on, only blanks may stand between them for the line to be
	// beyond doubt. A keyword's next byte is looked at as it is read, so
	// that a gap of one byte needs no second look.
	const char *read;
	bool doubt;

	[[gnu::always_inline]] inline bool OutsideName(const char *p);
	[[gnu::always_inline]] inline void Plus(const char *p, size_t n);
	[[gnu::always_inline]] inline void LightWord(const char *p, size_t n);
	[[gnu::always_inline]] inline void Close(const char *p, const char **line, const char **end);
};

// True when the keyword at p is not in the line's texture name.
bool LineScan::OutsideName(const char *p)
{
	if (PlainlyOutsideName(lo, p))
		return true;
	if (!named) {
		if (start == nullptr)
			start = w.LineStart(lo, from);
		name = TextureName(start, limit);
		named = true;
	}
	return p < name.begin || p >= name.end;
}

// The "+" at p, with n bytes left from it on.
void LineScan::Plus(const char *p, size_t n)
{
	const Keyword *k = KeywordAt(p, n);
	if (k == nullptr) {
		// A "+" inside a word begins no word: only one glued to what
		// was read is a part to drop.
		if (p > lo && !IsGap(p[-1]))
			doubt |= p == read;
		else
			doubt |= OutsideName(p);
		return;
	}
	if (!OutsideName(p))
		return;
	f.changed = true;
	f.cvar |= k->cbits;
	f.fvar |= k->fbits;
	cut = std::min(cut, p);
	const char *after = p + k->text.size();
	bool apart = p - read <= 1 || OnlyBlanks(read, p);
	bool ends = after == limit || word_ends.Holds(*after);
	doubt = doubt || !apart || !ends;
	read = after;
}

// The "l" at p, with n bytes left from it on.
void LineScan::LightWord(const char *p, size_t n)
{
	if (!WordAt(p, n, lightword) || !OutsideName(p))
		return;
	// A second "lightvalue" is not read, nor is its number.
	doubt |= light != nullptr || (p - read > 1 && !OnlyBlanks(read, p));
	if (light == nullptr) {
		light = p;
		const char *number_end = PlainNumber(p + lightword.size(), limit);
		doubt |= number_end == nullptr;
		read = number_end != nullptr ? number_end : limit;
	}
}

// Completes f where the walk stopped at p, the line's LF or the limit.
void LineScan::Close(const char *p, const char **line, const char **end)
{
	f.doubt = doubt || (p - read > 1 && !OnlyBlanks(read, p));
	if (p < limit)
		p++; // the LF
	*end = p;
	if (light != nullptr) {
		// "lightvalue" sets surface flag 1. Its number starts one byte
		// after the word, whatever that byte is.
		f.changed = true;
		cut = std::min(cut, light);
		f.fvar |= 1;
		f.lightval = ReadNumber(std::string_view(light, static_cast<size_t>(p - light)), lightword.size() + 1);
	}
	if (f.changed) {
		if (start == nullptr)
			start = w.LineStart(lo, from);
		f.cut = static_cast<size_t>(cut - start);
		*line = start;
	}
}

[[gnu::always_inline]] inline void ClearFace(Face &f)
{
	f.changed = false;
	f.glued = false;
	f.cut = 0;
	f.suffix_len = 0;
	f.cvar = 0;
	f.fvar = 0;
	f.lightval = 0;
}

// The keywords of the line whose first place is `from`, into f, where lo is
// the start of a line at or before it. The line ends after its LF or at the
// end of the walk; *end gets that point. *line is the line's start when
// the caller knows it, else nullptr; when the line changes, *line gets its
// start, from which the cut counts; SetGlued completes it, and PutSuffix
// writes its numbers. With `marker`, the walk gives up at an entity
// marker in the line and sets *marker to it.
void Scan(Walk &w, const char *lo, const char *from, const char **line, const char **end, const char **marker, Face &f)
{
	const char *limit = w.End();
	ClearFace(f);
	LineScan l = {w, lo, from, limit, f, *line, false, {nullptr, nullptr}, limit, nullptr, limit, false};
	const char *p = from;
	for (; p < limit && *p != '\n'; p = w.NextPlaceOrLF(p + 1)) {
		size_t n = static_cast<size_t>(limit - p);
		if (*p == '+') {
			l.Plus(p, n);
		} else if (*p == lightword[0]) {
			l.LightWord(p, n);
		} else if (marker != nullptr && WordAt(p, n, entitymarker)) {
			*marker = p;
			return;
		}
	}
	l.Close(p, line, end);
}

// Completes the rewrite of a changed line that starts at `line`: a keyword
// glued to what stands before it ("1 1+sky") gets a blank first, so that
// the numbers stay apart from the last number kept.
void SetGlued(Face &f, const char *line)
{
	f.glued = f.cut > 0 && !IsBlank(line[f.cut - 1]);
}

// A face line is one whose first byte other than blanks is "(": a brush
// face starts with its first point. Only face lines are rewritten; the
// key/value lines of an entity keep their text whatever it holds. The
// line holds a keyword, so the walk stops there at the latest.
bool IsFaceLine(const char *line)
{
	while (IsBlank(*line))
		line++;
	return *line == '(';
}

// Inspects the line [line, end) of the walk's block.
void InspectLine(const Walk &w, const char *line, const char *end, const Face &f, Notes &notes)
{
	Inspect(std::string_view(line, static_cast<size_t>(end - line)), static_cast<size_t>(line - w.Begin()), f,
		notes);
}

} // namespace

Face RewriteLine(std::string_view line, Level level)
{
	const char *begin = line.data();
	const char *end = begin + line.size();
	Walk w(begin, end, level);
	const char *from = w.NextPlace(begin);
	const char *start = begin; // the view is one line
	const char *stop = end;
	Face f;
	Scan(w, begin, from, &start, &stop, nullptr, f);
	if (f.changed) {
		SetGlued(f, begin);
		f.suffix_len = PutSuffix(f, f.suffix);
	}
	return f;
}

// Every place is scanned to its line end; only changed lines are asked
// whether they are face lines, and lines that leave a doubt.
const char *NextFace(Walk &w, const char *lo, Face *f, const char **end, const char **marker, Notes *notes)
{
	const char *b = w.End();
	for (const char *p = w.NextPlace(lo); p < b; p = w.NextPlace(lo)) {
		const char *at = nullptr;
		const char *line = nullptr;
		*end = b;
		Scan(w, lo, p, &line, end, marker != nullptr ? &at : nullptr, *f);
		if (at != nullptr) {
			*marker = w.LineStart(lo, at);
			return b;
		}
		if (f->changed && IsFaceLine(line)) {
			SetGlued(*f, line);
			if (notes != nullptr && (f->doubt || !PlainKept(w.ScanLevel(), line, line + f->cut, b)))
				InspectLine(w, line, *end, *f, *notes);
			return line;
		}
		if (notes != nullptr && f->doubt) {
			if (line == nullptr)
				line = w.LineStart(lo, p);
			if (IsFaceLine(line))
				InspectLine(w, line, *end, *f, *notes);
		}
		lo = *end;
	}
	return b;
}

} // namespace mapmorph
