// The conversion of a map, block by block. A block is whole lines: in the
// region its face lines with keywords are rewritten and the lines between
// them go to the output in one piece; after the region it is copied as it
// is, and only its face lines with keywords are counted.
#include "convert.h"
#include "leave_to_exit.h"
#include "suffix.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mapmorph {

namespace {

// The number of LFs in [p, e), sixty-four bytes a step where the
// processor has the instructions for it.
uint64_t CountLines(const char *p, const char *e)
{
	uint64_t n = 0;
#if defined(__SSE2__)
	const __m128i lf = _mm_set1_epi8('\n');
	auto hits = [lf](const char *q) {
		return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), lf);
	};
	while (static_cast<size_t>(e - p) >= 64) {
		// Up to 63 steps of four add their hits in byte lanes before
		// the lanes are summed, so that no lane passes 255.
		size_t steps = std::min<size_t>(static_cast<size_t>(e - p) / 64, 63);
		__m128i sum = _mm_setzero_si128();
		for (size_t i = 0; i < steps; i++, p += 64) {
			__m128i two = _mm_add_epi8(hits(p), hits(p + 16));
			__m128i four = _mm_add_epi8(two, _mm_add_epi8(hits(p + 32), hits(p + 48)));
			sum = _mm_sub_epi8(sum, four);
		}
		__m128i total = _mm_sad_epu8(sum, _mm_setzero_si128());
		n += static_cast<uint64_t>(_mm_cvtsi128_si32(total)) +
		     static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
	}
#endif
	for (; p < e; p++)
		n += *p == '\n' ? 1 : 0;
	return n;
}

// True when a face line, with keywords or not, starts in the whole lines
// [p, e). A map's first face line comes within a few lines of its top, so
// the walk is short where it matters.
bool HoldsFace(const char *p, const char *e)
{
	while (p < e) {
		while (p < e && (*p == ' ' || *p == '\t'))
			p++;
		if (p < e && *p == '(')
			return true;
		const void *lf = memchr(p, '\n', static_cast<size_t>(e - p));
		if (lf == nullptr)
			return false;
		p = static_cast<const char *>(lf) + 1;
	}
	return false;
}

// Face lines with keywords in the whole lines from lo to the walk's end;
// *first gets the start of the first of them, or stays as it is.
uint64_t CountFaces(Walk &s, const char *lo, const char **first)
{
	uint64_t n = 0;
	Face f;
	const char *b = s.End();
	const char *end = b;
	for (const char *line = NextFace(s, lo, &f, &end, nullptr); line < b;
	     line = NextFace(s, end, &f, &end, nullptr)) {
		if (n == 0)
			*first = line;
		n++;
	}
	return n;
}

// The LFs of the whole block, where the walk has marked them all.
uint64_t BlockLines(const Walk &s)
{
	uint64_t n = 0;
	return s.LinesBefore(s.End(), &n) ? n : CountLines(s.Begin(), s.End());
}

// The offset of p from the block's start, or no_marker for nullptr.
size_t OffsetOf(const char *text, const char *p)
{
	return p != nullptr ? static_cast<size_t>(p - text) : no_marker;
}

} // namespace

namespace {

// The block after the region: only its lines and its faces with keywords
// are counted.
BlockResult CountAfter(Walk &s, const char *text, BlockResult r)
{
	const char *first_left = nullptr;
	r.left = CountFaces(s, text, &first_left);
	r.lines = BlockLines(s);
	r.lfs = r.lines;
	r.first_left = OffsetOf(text, first_left);
	return r;
}

// What the block tells where the region ends at the marker: the lines
// before it and the faces with keywords after it.
void EndAtMarker(BlockResult &r, Walk &s, const char *text, const char *marker)
{
	const char *first_left = nullptr;
	if (!s.LinesBefore(marker, &r.lines))
		r.lines = CountLines(text, marker);
	r.marker = static_cast<size_t>(marker - text);
	r.left = CountFaces(s, marker, &first_left);
	r.first_left = OffsetOf(text, first_left);
	r.lfs = BlockLines(s);
	r.face = r.count > 0 || HoldsFace(text, marker);
}

// What the block tells where the region goes on past its end.
void EndAtBlockEnd(BlockResult &r, const Walk &s, const char *text, bool whole)
{
	r.lines = BlockLines(s);
	r.lfs = r.lines;
	r.face = !whole && (r.count > 0 || HoldsFace(text, s.End()));
}

// What the block tells where its walk ends: at the marker, where the
// region ends, or else at the block's end.
void EndWalk(BlockResult &r, Walk &s, const char *text, const char *marker, bool whole)
{
	if (marker != nullptr)
		EndAtMarker(r, s, text, marker);
	else
		EndAtBlockEnd(r, s, text, whole);
}

// Room in out for the block and a little growth up front, so that the
// appends rarely have to grow the buffer.
bool ReserveForBlock(Bytes &out, size_t n)
{
	return out.Reserve(out.Size() + n + n / 16 + 64);
}

} // namespace

BlockResult ConvertBlock(const char *text, size_t n, Scope scope, Bytes &out, Notes &notes, Level level)
{
	BlockResult r = {true, 0, 0, no_marker, 0, false, scope, 0, no_marker, no_marker};
	notes.Clear();
	const char *b = text + n;
	Walk s(text, b, level);
	if (scope == Scope::after)
		return CountAfter(s, text, r);
	if (!ReserveForBlock(out, n)) {
		r.ok = false;
		return r;
	}
	bool whole = scope == Scope::whole_map;
	const char *run = text; // start of the bytes not yet appended
	const char *lo = text;  // start of the lines not yet looked at
	for (;;) {
		Face f;
		const char *end = b;
		const char *marker = nullptr;
		const char *line = NextFace(s, lo, &f, &end, whole ? nullptr : &marker, &notes);
		if (marker != nullptr || line == b) {
			EndWalk(r, s, text, marker, whole);
			break;
		}
		// The suffix is written in place, after the bytes kept.
		size_t keep = static_cast<size_t>(line - run) + f.cut;
		if (!out.ReserveMore(keep + suffix_room) || !out.Append(run, keep)) {
			r.ok = false;
			return r;
		}
		out.Resize(out.Size() + PutSuffix(f, out.Data() + out.Size()));
		run = lo = end;
		if (r.count++ == 0)
			r.first = static_cast<size_t>(line - text);
	}
	r.ok = out.Append(run, static_cast<size_t>(b - run));
	return r;
}

namespace {

// A note that a block kept, with its kind.
struct Kept {
	size_t kind;
	const Note *note;
};

// The notes a block kept, of every kind, in the order of their words in
// the block.
std::vector<Kept> InOrder(const Notes &notes)
{
	std::vector<Kept> order;
	for (size_t k = 0; k < note_kinds; k++)
		for (size_t i = 0; i < std::min<uint64_t>(notes.count[k], Notes::keep); i++)
			order.push_back({k, &notes.first[k][i]});
	std::stable_sort(order.begin(), order.end(),
			 [](const Kept &x, const Kept &y) { return x.note->word < y.note->word; });
	return order;
}

// The note of the given kind, in the block at text, as the notice of the
// line counted `line` from 1: its words, up to Notice::longest bytes of
// them, copied out.
Notice NoticeOf(size_t kind, const Note &note, const char *text, uint64_t line)
{
	size_t len = std::min(note.len, Notice::longest);
	// Cut at the start of a character, not inside one.
	while (len < note.len && len > 0 && (static_cast<unsigned char>(text[note.word + len]) & 0xc0) == 0x80)
		len--;
	return {static_cast<NoteKind>(kind),
		line,
		std::string(text + note.word, len),
		len < note.len,
		note.keyword,
		note.value};
}

// The notes of a block as notices, their lines counted from `lines`, the
// LFs before the block, into t's notices: the first `shown` of each kind
// told, the rest counted.
void AddNotes(Notices &t, const Block &b, const Notes &notes, uint64_t lines)
{
	std::vector<Kept> order = InOrder(notes);
	if (order.empty())
		return;
	size_t counted = 0; // the LFs before `counted` are in `lines`
	uint64_t told[note_kinds] = {};
	for (const Notice &n : t.told)
		told[static_cast<size_t>(n.kind)]++;
	for (const Kept &kept : order) {
		const Note *note = kept.note;
		size_t k = kept.kind;
		if (note->line > counted) {
			lines += CountLines(b.text + counted, b.text + note->line);
			counted = note->line;
		}
		if (told[k] < Notices::shown) {
			t.told.push_back(NoticeOf(k, *note, b.text, lines + 1));
			told[k]++;
		} else if (t.more[k]++ == 0) {
			t.more_line[k] = lines + 1;
		}
	}
	// Those the block counted but did not keep.
	for (size_t k = 0; k < note_kinds; k++)
		if (notes.count[k] > Notes::keep)
			t.more[k] += notes.count[k] - Notes::keep;
}

// True when r's block ends a region that holds no face line: the whole map
// is then to be converted.
bool EndsEmptyRegion(const Totals &t, const BlockResult &r)
{
	return t.region && !t.whole && r.scope == Scope::region && r.marker != no_marker && !t.face && !r.face;
}

} // namespace

bool Add(Totals &t, const BlockResult &r, const Block &b, const Notes &notes)
{
	uint64_t before = t.lines;
	t.lines += r.lfs;
	if (!t.region) {
		// A block converted before the region's end was known counts
		// its face lines with keywords as rewritten, the first of them
		// first.
		t.left += r.count + r.left;
		size_t first = r.count > 0 ? r.first : r.first_left;
		if (t.left_line == 0 && first != no_marker)
			t.left_line = before + CountLines(b.text, b.text + first) + 1;
		return false;
	}
	AddNotes(t.notices, b, notes, before);
	t.count += r.count;
	t.face = t.face || r.face;
	if (r.marker == no_marker)
		return true;
	t.region = false;
	t.marker_line = before + r.lines + 1;
	t.left += r.left;
	if (r.first_left != no_marker)
		t.left_line = before + CountLines(b.text, b.text + r.first_left) + 1;
	return true;
}

Status Settle(Totals &t, BlockResult r, Block &b, Bytes &out, Notes &notes, Sink &fout)
{
	if (EndsEmptyRegion(t, r)) {
		t.whole = true;
		t.marker_line = t.lines + r.lines + 1;
	}
	if (t.whole && r.scope != Scope::whole_map) {
		out.Clear();
		r = ConvertBlock(b.text, b.len, Scope::whole_map, out, notes);
		if (!r.ok)
			return Status::no_memory;
	}
	const char *bytes = b.text;
	size_t len = b.len;
	if (Add(t, r, b, notes)) {
		bytes = out.Data();
		len = out.Size();
	}
	bool ok = len == 0 || fout.Write(bytes, len);
	GiveBack(b.in, b.keep);
	GiveBack(out, b.keep);
	return ok ? Status::ok : Status::write_error;
}

Result ResultOf(Totals &t)
{
	Result r = {};
	r.status = Status::ok;
	r.count = t.count;
	r.left = t.left;
	r.marker_line = t.marker_line;
	r.empty_region = t.whole;
	r.left_line = t.left > 0 ? t.left_line : 0;
	r.notices = std::move(t.notices);
	return r;
}

namespace {

// What the loop in one thread converts in: a block and its output.
struct Buffers {
	Block b;
	Bytes out;
	Notes notes;
};

} // namespace

Result ConvertBlocks(Blocks &blocks, Sink &fout, const Options &options)
{
	std::unique_ptr<Buffers> buffers(new (std::nothrow) Buffers);
	if (buffers == nullptr)
		return Failure(Status::no_memory);
	Block &b = buffers->b;
	Bytes &out = buffers->out;
	Notes &notes = buffers->notes;
	Totals t;
	bool last = false;
	for (uint64_t k = 0; !last; k++) {
		Status st = blocks.Take(k, b, &last);
		if (st != Status::ok)
			return Failure(st);
		out.Clear();
		BlockResult r = ConvertBlock(b.text, b.len, ScopeOf(t.region, t.whole, options), out, notes);
		if (!r.ok)
			return Failure(Status::no_memory);
		st = Settle(t, r, b, out, notes, fout);
		if (st != Status::ok)
			return Failure(st);
	}
	if (options.ends_process) {
		// The buffers go with the process; a window onto the input
		// does not, or the input's file system would stay busy after
		// the process has ended.
		b.Release();
		LeaveToExit(std::move(buffers));
	}
	return ResultOf(t);
}

Result Convert(Source &fin, Sink &fout, const Options &options, size_t block)
{
	Blocks blocks(fin, Blocks::stream, block);
	return ConvertBlocks(blocks, fout, options);
}

uint64_t FirstRewrittenLine(const char *text, size_t n, const Options &options)
{
	size_t last = std::string_view(text, n).rfind('\n');
	size_t whole = last != std::string_view::npos ? last + 1 : 0;
	Bytes out;
	Notes notes;
	BlockResult r = ConvertBlock(text, whole, options.whole_map ? Scope::whole_map : Scope::region, out, notes);
	// A region that ends before any face line is the whole map.
	if (r.ok && r.count == 0 && !r.face && r.marker != no_marker) {
		out.Clear();
		r = ConvertBlock(text, whole, Scope::whole_map, out, notes);
	}
	if (!r.ok || r.count == 0)
		return 0;
	// The first byte of the output that differs from the bytes stands in
	// the first line rewritten: every line before it is copied as it is.
	size_t same = std::min(whole, out.Size());
	size_t at = static_cast<size_t>(std::mismatch(text, text + same, out.Data()).first - text);
	return CountLines(text, text + at) + 1;
}

} // namespace mapmorph
