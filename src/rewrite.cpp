// The line rewrite: the keyword tables, the scan for the places where a
// keyword or the entity marker may stand, and the rewrite of one face line
// into its three Q2 numbers. Pure: no I/O, no state between calls.
//
// Only lines that hold a "+" or "lightvalue" can carry a keyword. The block
// is marked a window at a time, as bits: its line ends and the places
// where a keyword or the entity marker may begin, thirty-two or sixteen
// bytes a step where the processor has the instructions (the level is
// asked of it once), else byte by byte. The walk then visits only the
// marked places; only the lines with such a place are looked at one by one.
//
// The notes of a line (Inspect) follow the plain definition of its words.
// The walk leaves a doubt on a line where it saw what is no keyword, or
// more than blanks between the words it read after the cut; a rewritten
// line whose kept bytes look like a plain face's (three ")", then the
// texture name and five words at most) is then beyond doubt, and only
// the other lines are inspected: a map of well-made lines costs the walk
// a look at the marks of its rewritten lines and no more.
#include "rewrite.h"
#include "suffix.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The C library's answers about the processor; the header is written for
// C, and only GCC's C++ takes its _Bool.
#if defined(__GLIBC__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define MAPMORPH_GLIBC_FEATURES 1
#endif
#endif

namespace mapmorph {

namespace {

// One table keyword and its bit, in the contents or the surface flags.
// `padded` and `mask` let a keyword be compared with sixteen bytes of a
// line in two steps, without a loop over its letters.
struct Entry {
	std::string_view text;
	uint32_t cbits;  // contents bit, or 0
	uint32_t fbits;  // surface bit, or 0
	char padded[16]; // text, then NULs
	char mask[16];   // 0xff under text, then 0
};

constexpr Entry MakeEntry(std::string_view text, uint32_t cbits, uint32_t fbits)
{
	Entry e = {text, cbits, fbits, {}, {}};
	for (size_t i = 0; i < text.size(); i++) {
		e.padded[i] = text[i];
		e.mask[i] = static_cast<char>(0xff);
	}
	return e;
}

// A "+" is looked up by the three bytes after it (every keyword has at
// least those) and by the low four bits of its tenth byte, which tell
// "+current_0" .. "+current_dn" apart. The numbers give each keyword
// beginning a bucket of its own; only keywords that begin alike share one.
// A slot of a bucket holds the keywords that can stand at such a "+": at
// most two, the longer first, so that "+monsterclip" is found before the
// "+monster" it begins with. A map line's stray "+" mostly lands in an
// empty slot.
constexpr size_t buckets = 64;
constexpr size_t subs = 16;
constexpr size_t sub_byte = 9; // the byte after "+current_"

constexpr size_t Bucket(const char *p)
{
	auto b = [p](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(p[i])); };
	return (b(1) + 11 * b(2) + 23 * b(3)) % buckets;
}

constexpr size_t Sub(char c)
{
	return static_cast<unsigned char>(c) % subs;
}

// The keywords that can stand at a "+": entry[first] and entry[second],
// 0 for none.
struct Slot {
	uint8_t first;
	uint8_t second;
};

struct KeywordIndex {
	Entry entry[32]; // entry[0] is no keyword
	Slot slot[buckets][subs];
};

// True when the keyword can stand at a "+" of that bucket and sub.
constexpr bool Fits(const Entry &e, size_t h, size_t sub)
{
	return Bucket(e.text.data()) == h && (e.text.size() <= sub_byte || Sub(e.text[sub_byte]) == sub);
}

constexpr KeywordIndex MakeIndex()
{
	KeywordIndex ix = {};
	size_t n = 1;
	for (size_t k = 0; k < 21; k++)
		ix.entry[n++] = MakeEntry(ckeyword[k], ckey[k], 0);
	for (size_t k = 0; k < 10; k++)
		ix.entry[n++] = MakeEntry(fkeyword[k], 0, fkey[k]);
	for (size_t h = 0; h < buckets; h++) {
		for (size_t sub = 0; sub < subs; sub++) {
			Slot &s = ix.slot[h][sub];
			for (size_t k = 1; k < n; k++) {
				if (!Fits(ix.entry[k], h, sub))
					continue;
				if (s.first == 0) {
					s.first = static_cast<uint8_t>(k);
				} else if (s.second == 0) {
					s.second = static_cast<uint8_t>(k);
				} else {
					s = {0xff, 0xff}; // a third: caught below
				}
			}
			if (s.second != 0 && s.second != 0xff &&
			    ix.entry[s.second].text.size() > ix.entry[s.first].text.size())
				s = {s.second, s.first};
		}
	}
	return ix;
}

constexpr KeywordIndex keywords = MakeIndex();
static_assert(sizeof keywords.entry[0].padded > 13, "the longest keyword has 13 bytes");

// True when every keyword has a slot, no slot holds more than two, and
// the two of a slot are of different lengths, the longer first.
constexpr bool SlotsAreTight()
{
	for (size_t h = 0; h < buckets; h++) {
		for (size_t sub = 0; sub < subs; sub++) {
			Slot s = keywords.slot[h][sub];
			if (s.first == 0xff)
				return false;
			if (s.second != 0 &&
			    keywords.entry[s.second].text.size() >= keywords.entry[s.first].text.size())
				return false;
		}
	}
	for (size_t k = 1; k < 32; k++) {
		const Entry &e = keywords.entry[k];
		size_t h = Bucket(e.text.data());
		size_t sub = e.text.size() > sub_byte ? Sub(e.text[sub_byte]) : 0;
		Slot s = keywords.slot[h][sub];
		if (s.first != k && s.second != k)
			return false;
	}
	return true;
}
static_assert(SlotsAreTight());

// The scan stops at every byte where something may begin: a "+" (every
// keyword begins with one), a "lightvalue", an entity marker and, inside
// a line being rewritten, the LF that ends it. "lightvalue" and the marker
// are told by two of their bytes at once ("l" and the "v" five bytes on,
// "/" and the "y" eight bytes on), a pair that map text hardly ever holds
// otherwise; each stop is then checked in full.
constexpr size_t light_rare = 5;
constexpr size_t marker_rare = 8;
static_assert(lightword[light_rare] == 'v' && entitymarker[marker_rare] == 'y');

// The marks of the bytes [p, min(p + 64, e)), one byte at a time.
// True when one of the eight bytes in w is c: a byte of w ^ c is zero
// just where w holds c, and only a zero byte borrows its high bit.
bool HoldsByte(uint64_t w, char c)
{
	constexpr uint64_t ones = 0x0101010101010101u;
	uint64_t x = w ^ (ones * static_cast<unsigned char>(c));
	return ((x - ones) & ~x & (ones << 7)) != 0;
}

// The marks of the bytes [p, min(p + 64, e)), eight bytes a step where
// none of them can begin anything, else one byte at a time.
Marks MarkPlain(const char *p, const char *e)
{
	Marks m = {0, 0};
	size_t n = std::min<size_t>(static_cast<size_t>(e - p), 64);
	for (size_t i = 0; i < n; i++) {
		if (i % 8 == 0 && n - i >= 8) {
			uint64_t w;
			memcpy(&w, p + i, 8);
			if (!HoldsByte(w, '+') && !HoldsByte(w, '\n') && !HoldsByte(w, lightword[0]) &&
			    !HoldsByte(w, entitymarker[0])) {
				i += 7;
				continue;
			}
		}
		size_t left = static_cast<size_t>(e - p) - i; // bytes from p + i on
		char c = p[i];
		bool stop = c == '+' || (c == lightword[0] && left > light_rare && p[i + light_rare] == 'v') ||
			    (c == entitymarker[0] && left > marker_rare && p[i + marker_rare] == 'y');
		m.lf |= static_cast<uint64_t>(c == '\n') << i;
		m.stops |= static_cast<uint64_t>(stop) << i;
	}
	return m;
}

// The bits set in v, for processors that may lack an instruction for it.
uint64_t CountBits(uint64_t v)
{
	v = v - ((v >> 1) & 0x5555555555555555u);
	v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
	v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fu;
	return (v * 0x0101010101010101u) >> 56;
}

// Bit i of the stop chunks, set where chunk i holds a stop; none past the
// sixty-fourth chunk.
uint64_t StopChunk(size_t i, uint64_t stops)
{
	return i < 64 ? static_cast<uint64_t>(stops != 0) << i : 0;
}

Marked MarkChunksPlain(const char *p, const char *e, Marks *m, size_t chunks, size_t first = 0)
{
	Marked r = {0, 0};
	for (size_t i = 0; i < chunks; i++, p += 64) {
		m[i] = p < e ? MarkPlain(p, e) : Marks{0, 0};
		r.lines += CountBits(m[i].lf);
		r.stop_chunks |= StopChunk(first + i, m[i].stops);
	}
	return r;
}

// Adds the marking of the chunks from the i-th on, a byte at a time, to r.
Marked WithPlainTail(Marked r, const char *p, const char *e, Marks *m, size_t chunks, size_t i)
{
	Marked t = MarkChunksPlain(p, e, m + i, chunks - i, i);
	return {r.lines + t.lines, r.stop_chunks | t.stop_chunks};
}

#if defined(__x86_64__) || defined(__i386__)
#define MAPMORPH_X86 1

// The vector loads of a chunk reach marker_rare bytes past it: a chunk
// closer than that to the block's end is marked a byte at a time.
constexpr size_t reach = 64 + marker_rare;

// The chunks from p on that the vector loads can mark, the rest of the
// block being at least `reach` bytes from each.
size_t Wide(const char *p, const char *e)
{
	size_t left = p < e ? static_cast<size_t>(e - p) : 0;
	return left >= reach ? (left - reach) / 64 + 1 : 0;
}

// How far ahead of the chunk being marked its bytes are fetched: a window.
constexpr size_t ahead = 4096;

__attribute__((target("sse2"))) uint64_t StopsSse2(const char *q, __m128i *lf)
{
	__m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
	__m128i at5 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + light_rare));
	__m128i at8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + marker_rare));
	__m128i hit = _mm_cmpeq_epi8(at, _mm_set1_epi8('+'));
	hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(at, _mm_set1_epi8(lightword[0])),
					      _mm_cmpeq_epi8(at5, _mm_set1_epi8('v'))));
	hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(at, _mm_set1_epi8(entitymarker[0])),
					      _mm_cmpeq_epi8(at8, _mm_set1_epi8('y'))));
	*lf = _mm_cmpeq_epi8(at, _mm_set1_epi8('\n'));
	return static_cast<uint32_t>(_mm_movemask_epi8(hit));
}

__attribute__((target("sse2"))) Marked MarkChunksSse2(const char *p, const char *e, Marks *m, size_t chunks)
{
	Marked r = {0, 0};
	size_t wide = std::min(chunks, Wide(p, e));
	for (size_t i = 0; i < wide; i++, p += 64) {
		_mm_prefetch(p + ahead, _MM_HINT_T0);
		uint64_t stops = 0;
		uint64_t lf = 0;
		for (size_t k = 0; k < 64; k += 16) {
			__m128i lfs;
			stops |= StopsSse2(p + k, &lfs) << k;
			lf |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(lfs))) << k;
		}
		m[i] = {lf, stops};
		r.lines += CountBits(lf);
		r.stop_chunks |= StopChunk(i, stops);
	}
	return WithPlainTail(r, p, e, m, chunks, wide);
}

__attribute__((target("avx2"))) uint64_t StopsAvx2(const char *q, __m256i *lf)
{
	__m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
	__m256i at5 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + light_rare));
	__m256i at8 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + marker_rare));
	__m256i hit = _mm256_cmpeq_epi8(at, _mm256_set1_epi8('+'));
	hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(at, _mm256_set1_epi8(lightword[0])),
						    _mm256_cmpeq_epi8(at5, _mm256_set1_epi8('v'))));
	hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(at, _mm256_set1_epi8(entitymarker[0])),
						    _mm256_cmpeq_epi8(at8, _mm256_set1_epi8('y'))));
	*lf = _mm256_cmpeq_epi8(at, _mm256_set1_epi8('\n'));
	return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

// Every processor with AVX2 counts bits in one instruction.
__attribute__((target("avx2,popcnt"))) Marked MarkChunksAvx2(const char *p, const char *e, Marks *m, size_t chunks)
{
	Marked r = {0, 0};
	size_t wide = std::min(chunks, Wide(p, e));
	for (size_t i = 0; i < wide; i++, p += 64) {
		// The next window's bytes are asked for now, so that they
		// arrive while this window's places are visited.
		_mm_prefetch(p + ahead, _MM_HINT_T0);
		__m256i lf0, lf1;
		uint64_t stops = StopsAvx2(p, &lf0) | StopsAvx2(p + 32, &lf1) << 32;
		uint64_t lf = static_cast<uint32_t>(_mm256_movemask_epi8(lf0)) |
			      static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(lf1))) << 32;
		m[i] = {lf, stops};
		r.lines += static_cast<uint64_t>(__builtin_popcountll(lf));
		r.stop_chunks |= StopChunk(i, stops);
	}
	return WithPlainTail(r, p, e, m, chunks, wide);
}
#endif

// The level the processor is asked for once, as the system knows it: it
// also tells whether the system saves the wide registers. The C library
// of Linux has asked the processor as the program started, and keeps the
// answers; asking again, as the compiler's own question does, costs a
// trap to the host for each question in a virtual machine, a fortieth of
// a run on a map of a real level's size. Other systems, and builds by
// clang, ask the processor.
Level AskProcessor()
{
#if defined(MAPMORPH_GLIBC_FEATURES)
	if (CPU_FEATURE_ACTIVE(AVX2))
		return Level::avx2;
	if (CPU_FEATURE_ACTIVE(SSE2))
		return Level::sse2;
#elif defined(MAPMORPH_X86)
	__builtin_cpu_init();
	if (__builtin_cpu_supports("avx2"))
		return Level::avx2;
	if (__builtin_cpu_supports("sse2"))
		return Level::sse2;
#endif
	return Level::plain;
}

} // namespace

bool Supported(Level level)
{
	// Each level's processors have every level below it.
	return static_cast<int>(level) <= static_cast<int>(BestLevel());
}

Level BestLevel()
{
	static const Level best = AskProcessor();
	return best;
}

Marked Mark(Level level, const char *p, const char *e, Marks *m, size_t chunks)
{
#if defined(MAPMORPH_X86)
	if (level == Level::avx2)
		return MarkChunksAvx2(p, e, m, chunks);
	if (level == Level::sse2)
		return MarkChunksSse2(p, e, m, chunks);
#endif
	(void)level;
	return MarkChunksPlain(p, e, m, chunks);
}

// Nothing is marked until the first look: a walk over one short line
// marks only what it looks at.
Stops::Stops(const char *begin, const char *end, Level level)
    : begin_(begin), end_(end), level_(level), base_(begin), top_(begin), m_()
{
}

// Marks the window that starts at p, and keeps count of the LFs before it
// while the windows follow one another.
void Stops::Fill(const char *p)
{
	if (p == top_ && lines_ != lines_unknown)
		lines_ += window_lines_;
	else
		lines_ = lines_unknown;
	size_t chunks = std::min(window, (static_cast<size_t>(end_ - p) + 63) / 64);
	Marked r = Mark(level_, p, end_, m_, chunks);
	window_lines_ = r.lines;
	stop_chunks_ = r.stop_chunks;
	base_ = p;
	top_ = p + std::min(chunks * 64, static_cast<size_t>(end_ - p));
}

// The first place in [p, end) marked as a stop, or also as a line end.
template <Stops::What what> inline const char *Stops::Find(const char *p)
{
	while (p < end_) {
		if (p < base_ || p >= top_)
			Fill(p);
		size_t off = static_cast<size_t>(p - base_);
		size_t c = off / 64;
		uint64_t bits = (what == stops ? m_[c].stops : m_[c].stops | m_[c].lf) >> (off % 64);
		if (bits != 0)
			return p + __builtin_ctzll(bits);
		if (what == stops) {
			uint64_t later = (stop_chunks_ >> c) >> 1; // the chunks after c with a stop
			if (later != 0) {
				c += 1 + static_cast<size_t>(__builtin_ctzll(later));
				return base_ + 64 * c + __builtin_ctzll(m_[c].stops);
			}
		} else {
			size_t chunks = (static_cast<size_t>(top_ - base_) + 63) / 64;
			for (c++; c < chunks; c++) {
				bits = m_[c].stops | m_[c].lf;
				if (bits != 0)
					return base_ + 64 * c + __builtin_ctzll(bits);
			}
		}
		p = top_;
	}
	return end_;
}

inline const char *Stops::Next(const char *p)
{
	return Find<stops>(p);
}

inline const char *Stops::NextInLine(const char *p)
{
	return Find<stops_and_lfs>(p);
}

bool Stops::LinesBefore(const char *p, uint64_t *lines) const
{
	if (lines_ == lines_unknown || p < base_ || p > top_)
		return false;
	uint64_t n = lines_;
	size_t off = static_cast<size_t>(p - base_);
	for (size_t c = 0; c < off / 64; c++)
		n += CountBits(m_[c].lf);
	if (off % 64 != 0)
		n += CountBits(m_[off / 64].lf & ((uint64_t{1} << (off % 64)) - 1));
	*lines = n;
	return true;
}

const char *Stops::LineStart(const char *lo, const char *p) const
{
	const char *from = lo;
	if (p > base_ && p <= top_) {
		// Back through the window's marks, then before it.
		size_t off = static_cast<size_t>(p - base_);
		size_t c = (off - 1) / 64;
		size_t below = off - 64 * c; // bits of chunk c before p: 1 to 64
		uint64_t bits = below == 64 ? m_[c].lf : m_[c].lf & ((uint64_t{1} << below) - 1);
		for (;;) {
			if (bits != 0) {
				const char *q = base_ + 64 * c + 63 - __builtin_clzll(bits);
				return q >= lo ? q + 1 : lo;
			}
			if (c == 0 || base_ + 64 * c <= lo)
				break;
			bits = m_[--c].lf;
		}
		if (base_ <= lo)
			return lo;
		p = base_;
	}
	const char *q = FindLastLF(from, static_cast<size_t>(p - from));
	return q != nullptr ? q + 1 : lo;
}

namespace {

// True when the word stands at p; n bytes are left from p on.
bool WordAt(const char *p, size_t n, std::string_view word)
{
	return n >= word.size() && memcmp(p, word.data(), word.size()) == 0;
}

// True when the keyword stands at p; n bytes are left from p on.
bool MatchAt(const char *p, size_t n, const Entry &e)
{
	if (n >= 16) {
		uint64_t line[2], text[2], mask[2];
		memcpy(line, p, 16);
		memcpy(text, e.padded, 16);
		memcpy(mask, e.mask, 16);
		return (((line[0] ^ text[0]) & mask[0]) | ((line[1] ^ text[1]) & mask[1])) == 0;
	}
	if (e.text.size() > n)
		return false;
	return memcmp(p, e.text.data(), e.text.size()) == 0;
}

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

// The keyword that stands at the "+" at p, or nullptr; n bytes of the line
// are left from p on. Where keywords begin alike, the longest one that
// stands there is the one meant: "+monsterclip" is a clip, not also a
// "+monster".
inline __attribute__((always_inline)) const Entry *KeywordAt(const char *p, size_t n)
{
	if (n < 4)
		return nullptr; // the shortest keyword has four bytes
	size_t sub = n > sub_byte ? Sub(p[sub_byte]) : 0;
	Slot s = keywords.slot[Bucket(p)][sub];
	if (s.first != 0 && MatchAt(p, n, keywords.entry[s.first]))
		return &keywords.entry[s.first];
	if (s.second != 0 && MatchAt(p, n, keywords.entry[s.second]))
		return &keywords.entry[s.second];
	return nullptr;
}

bool IsBlank(char c)
{
	return c == ' ' || c == '\t';
}

// The third ")" of a line, from its start p on, or nullptr when the line,
// which ends at its LF or at e, holds fewer.
const char *ThirdParen(const char *p, const char *e)
{
	int n = 0;
#if defined(__SSE2__)
	const __m128i paren = _mm_set1_epi8(')');
	const __m128i lf = _mm_set1_epi8('\n');
	for (; e - p >= 16; p += 16) {
		__m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		auto parens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at, paren)));
		auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at, lf)));
		if (lfs != 0)
			parens &= (lfs & (0u - lfs)) - 1; // those before the line end
		for (; parens != 0; parens &= parens - 1)
			if (++n == 3)
				return p + __builtin_ctz(parens);
		if (lfs != 0)
			return nullptr;
	}
#endif
	for (; p < e && *p != '\n'; p++)
		if (*p == ')' && ++n == 3)
			return p;
	return nullptr;
}

// A set of bytes, looked up in one step.
struct ByteSet {
	bool is[256];
	constexpr explicit ByteSet(std::string_view bytes) : is()
	{
		for (char c : bytes)
			is[static_cast<unsigned char>(c)] = true;
	}
	bool Holds(char c) const { return is[static_cast<unsigned char>(c)]; }
};

// The bytes that end a texture name.
constexpr ByteSet name_ends(" \t\r\n");

// The bytes [begin, end) of a line's texture name.
struct Span {
	const char *begin;
	const char *end;
};

// The texture name of the line that starts at `line` and ends at its LF or
// at e: the first word after the line's third ")", after spaces and tabs,
// up to a space, tab, CR or LF. Empty when the line has fewer than three ")".
Span TextureName(const char *line, const char *e)
{
	const char *p = ThirdParen(line, e);
	if (p == nullptr)
		return {e, e};
	p++;
	while (p < e && IsBlank(*p))
		p++;
	const char *name = p;
	while (p < e && !name_ends.Holds(*p))
		p++;
	return {name, p};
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

// The bytes that end a word after the cut: a blank, the line's end, or
// the "+" of a keyword glued to it.
constexpr ByteSet word_ends(" \t\r\n+");

// True when the bytes that part words on a line: spaces, tabs and CRs.
bool IsGap(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// True when [p, e) holds only spaces, tabs and CRs.
bool OnlyBlanks(const char *p, const char *e)
{
	for (; p < e; p++)
		if (!IsGap(*p))
			return false;
	return true;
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

// The keywords of the line whose first stop is `from`, into f, where lo is
// the start of a line at or before it. The line ends after its LF or at the
// end of the walk; *end gets that point. *line is the line's start when the caller knows it,
// else nullptr; when the line changes, *line gets its start, from which
// the cut counts; Finish completes it, and PutSuffix writes its numbers. With
// `marker`, the walk gives up at an entity marker in the line and sets
// *marker to it.
//
// Keywords stand at the end of a face line, so the walk to the line end
// is short; it finds the line end and every keyword on the way in one go.
// A keyword inside the line's texture name ("liquids/+water1") is part of
// the name and does not count. Most stops are no keyword, and most
// keywords plainly stand outside the name, so the line's start and its
// texture name are looked for only for a keyword that might be in it.
void Scan(Stops &s, const char *lo, const char *from, const char **line, const char **end, const char **marker, Face &f)
{
	const char *limit = s.End();
	f.changed = false;
	f.glued = false;
	f.cut = 0;
	f.suffix_len = 0;
	f.cvar = 0;
	f.fvar = 0;
	f.lightval = 0;
	const char *start = *line; // the line's start, when known or once looked for
	bool named = false;        // the texture name has been looked for
	Span name = {nullptr, nullptr};
	auto outside_name = [&](const char *p) {
		if (PlainlyOutsideName(lo, p))
			return true;
		if (!named) {
			if (start == nullptr)
				start = s.LineStart(lo, from);
			name = TextureName(start, limit);
			named = true;
		}
		return p < name.begin || p >= name.end;
	};
	const char *cut = limit;
	const char *light = nullptr; // the first "lightvalue" that counts
	// The end of the last keyword, or of the light value's number: from
	// the cut on, only blanks may stand between them for the line to be
	// beyond doubt. A keyword's next byte is looked at as it is read, so
	// that a gap of one byte needs no second look.
	const char *read = limit;
	bool doubt = false;
	const char *p = from;
	for (; p < limit && *p != '\n'; p = s.NextInLine(p + 1)) {
		size_t n = static_cast<size_t>(limit - p);
		if (*p == '+') {
			const Entry *k = KeywordAt(p, n);
			if (k == nullptr) {
				// A "+" inside a word begins no word: only one glued
				// to what was read is a part to drop.
				if (p > lo && !IsGap(p[-1]))
					doubt |= p == read;
				else
					doubt |= outside_name(p);
			} else if (outside_name(p)) {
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
		} else if (*p == lightword[0]) {
			if (WordAt(p, n, lightword) && outside_name(p)) {
				// A second "lightvalue" is not read, nor is its number.
				doubt |= light != nullptr || (p - read > 1 && !OnlyBlanks(read, p));
				if (light == nullptr) {
					light = p;
					const char *number_end = PlainNumber(p + lightword.size(), limit);
					doubt |= number_end == nullptr;
					read = number_end != nullptr ? number_end : limit;
				}
			}
		} else if (marker != nullptr && WordAt(p, n, entitymarker)) {
			*marker = p;
			return;
		}
	}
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
			start = s.LineStart(lo, from);
		f.cut = static_cast<size_t>(cut - start);
		*line = start;
	}
}

// Completes the rewrite of a changed line that starts at `line`: a keyword
// glued to what stands before it ("1 1+sky") gets a blank first, so that
// the numbers stay apart from the last number kept.
void Finish(Face &f, const char *line)
{
	f.glued = f.cut > 0 && !IsBlank(line[f.cut - 1]);
}

// A face line is one whose first byte other than blanks is "(": a brush
// face starts with its first point. Only face lines are rewritten; the
// key/value lines of an entity keep their text whatever it holds. The
// line holds a keyword at p, so the walk stops there at the latest.
bool IsFaceLine(const char *line)
{
	while (IsBlank(*line))
		line++;
	return *line == '(';
}

} // namespace

Face RewriteLine(std::string_view line, Level level)
{
	const char *begin = line.data();
	const char *end = begin + line.size();
	Stops s(begin, end, level);
	const char *from = s.Next(begin);
	const char *start = begin; // the view is one line
	const char *stop = end;
	Face f;
	Scan(s, begin, from, &start, &stop, nullptr, f);
	if (f.changed) {
		Finish(f, begin);
		f.suffix_len = PutSuffix(f, f.suffix);
	}
	return f;
}

namespace {

// True when the bytes kept before the cut of a rewritten line, which
// starts at `line`, are those of a plain face line: three ")", and after
// the last the texture name and at most five words, apart by spaces.
// Then no word stands beyond the texture's numbers. A byte at a time.
bool PlainKeptByBytes(const char *line, const char *cut)
{
	const char *paren = ThirdParen(line, cut);
	if (paren == nullptr)
		return false;
	size_t words = 0;
	for (const char *p = paren + 1; p < cut; p++) {
		if (*p == ')' || *p == '\r')
			return false;
		if (!IsBlank(*p) && (IsBlank(p[-1]) || p == paren + 1))
			words++;
	}
	return words <= 6;
}

// The marks PlainKept looks at, bit i for byte i: the ")" of the 64 bytes
// from the line's start on, and of the 64 bytes before the cut its ")",
// its spaces, and its bytes below "!" (tabs, CRs, other controls, and the
// bytes of UTF-8 names, which are negative as signed bytes).
struct KeptMarks {
	uint64_t head;
	uint64_t paren;
	uint64_t space;
	uint64_t low;
};

KeptMarks KeptMarksPlain(const char *line, const char *window)
{
	KeptMarks m = {0, 0, 0, 0};
	for (size_t i = 0; i < 64; i++) {
		auto c = static_cast<signed char>(window[i]);
		m.head |= static_cast<uint64_t>(line[i] == ')') << i;
		m.paren |= static_cast<uint64_t>(c == ')') << i;
		m.space |= static_cast<uint64_t>(c == ' ') << i;
		m.low |= static_cast<uint64_t>(c < '!') << i;
	}
	return m;
}

#if defined(MAPMORPH_X86)
// The byte marks of a vector's compare, as the low bits of a word.
__attribute__((target("sse2"))) inline uint64_t Bits(__m128i v)
{
	return static_cast<uint32_t>(_mm_movemask_epi8(v));
}

__attribute__((target("avx2"))) inline uint64_t Bits(__m256i v)
{
	return static_cast<uint32_t>(_mm256_movemask_epi8(v));
}

__attribute__((target("sse2"))) inline KeptMarks KeptMarksSse2(const char *line, const char *window)
{
	KeptMarks m = {0, 0, 0, 0};
	const __m128i paren = _mm_set1_epi8(')');
	for (size_t k = 0; k < 64; k += 16) {
		__m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + k));
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(window + k));
		m.head |= Bits(_mm_cmpeq_epi8(h, paren)) << k;
		m.paren |= Bits(_mm_cmpeq_epi8(v, paren)) << k;
		m.space |= Bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))) << k;
		m.low |= Bits(_mm_cmpgt_epi8(_mm_set1_epi8('!'), v)) << k;
	}
	return m;
}

__attribute__((target("avx2"))) inline KeptMarks KeptMarksAvx2(const char *line, const char *window)
{
	KeptMarks m = {0, 0, 0, 0};
	const __m256i paren = _mm256_set1_epi8(')');
	for (size_t k = 0; k < 64; k += 32) {
		__m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(line + k));
		__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(window + k));
		m.head |= Bits(_mm256_cmpeq_epi8(h, paren)) << k;
		m.paren |= Bits(_mm256_cmpeq_epi8(v, paren)) << k;
		m.space |= Bits(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' '))) << k;
		m.low |= Bits(_mm256_cmpgt_epi8(_mm256_set1_epi8('!'), v)) << k;
	}
	return m;
}
#endif

// True when at most `n` bits of v are set, without a loop on the bits, so
// that no branch depends on how many a line holds: with the processor's
// own count where the level has it, else n times the lowest set bit
// cleared.
template <bool counts> inline __attribute__((always_inline)) bool AtMost(uint64_t v, int n)
{
	if constexpr (counts)
		return __builtin_popcountll(v) <= n;
	for (int i = 0; i < n; i++)
		v &= v - 1;
	return v == 0;
}

// PlainKeptByBytes, from the marks of the 64 bytes before the cut and of
// the line's first 64: the last ")" before the cut, the words after it,
// and the ")" before it, which must be two. Inlined into each level's
// caller, whose instructions it then uses.
template <bool counts>
inline __attribute__((always_inline)) bool PlainKeptFrom(const KeptMarks &m, const char *line, const char *cut)
{
	const char *window = cut - 64;
	if (m.paren == 0)
		return PlainKeptByBytes(line, cut);
	int last = 63 - __builtin_clzll(m.paren);
	uint64_t after = last == 63 ? 0 : ~uint64_t{0} << (last + 1);
	if ((m.low & ~m.space & after) != 0)
		return PlainKeptByBytes(line, cut);
	uint64_t word = ~m.space & after;
	if (!AtMost<counts>(word & ~(word << 1), 6))
		return false;
	auto before = static_cast<size_t>(window + last - line); // the bytes before that ")"
	if (before > 64)
		return PlainKeptByBytes(line, cut);
	uint64_t head = before == 64 ? m.head : m.head & ((uint64_t{1} << before) - 1);
	return AtMost<counts>(head, 2) && !AtMost<counts>(head, 1);
}

bool PlainKeptPlain(const char *line, const char *cut)
{
	return PlainKeptFrom<false>(KeptMarksPlain(line, cut - 64), line, cut);
}

#if defined(MAPMORPH_X86)
__attribute__((target("sse2"))) bool PlainKeptSse2(const char *line, const char *cut)
{
	return PlainKeptFrom<false>(KeptMarksSse2(line, cut - 64), line, cut);
}

__attribute__((target("avx2,popcnt"))) bool PlainKeptAvx2(const char *line, const char *cut)
{
	return PlainKeptFrom<true>(KeptMarksAvx2(line, cut - 64), line, cut);
}
#endif

// PlainKeptByBytes at the level of the walk, where the line's first 64
// bytes lie before e, the block's end.
bool PlainKept(Level level, const char *line, const char *cut, const char *e)
{
	if (cut - line < 64 || e - line < 64)
		return PlainKeptByBytes(line, cut);
#if defined(MAPMORPH_X86)
	if (level == Level::avx2)
		return PlainKeptAvx2(line, cut);
	if (level == Level::sse2)
		return PlainKeptSse2(line, cut);
#endif
	(void)level;
	return PlainKeptPlain(line, cut);
}

} // namespace

// Every stop is scanned to its line end; only changed lines are asked
// whether they are face lines, and lines that leave a doubt.
const char *NextFace(Stops &s, const char *lo, Face *f, const char **end, const char **marker, Notes *notes)
{
	const char *b = s.End();
	for (const char *p = s.Next(lo); p < b; p = s.Next(lo)) {
		const char *at = nullptr;
		const char *line = nullptr;
		*end = b;
		Scan(s, lo, p, &line, end, marker != nullptr ? &at : nullptr, *f);
		if (at != nullptr) {
			*marker = s.LineStart(lo, at);
			return b;
		}
		if (f->changed && IsFaceLine(line)) {
			Finish(*f, line);
			if (notes != nullptr && (f->doubt || !PlainKept(s.ScanLevel(), line, line + f->cut, b)))
				Inspect(std::string_view(line, static_cast<size_t>(*end - line)),
					static_cast<size_t>(line - s.Begin()), *f, *notes);
			return line;
		}
		if (notes != nullptr && f->doubt) {
			if (line == nullptr)
				line = s.LineStart(lo, p);
			if (IsFaceLine(line))
				Inspect(std::string_view(line, static_cast<size_t>(*end - line)),
					static_cast<size_t>(line - s.Begin()), *f, *notes);
		}
		lo = *end;
	}
	return b;
}

namespace {

// The words of a line, one after the other, from `from` on: a word is
// what stands between spaces, tabs and CRs, up to the line's LF.
class Words {
public:
	Words(std::string_view line, size_t from) : line_(line), p_(from) {}
	// The next word's span, or false at the line's end.
	bool Next(size_t *begin, size_t *end)
	{
		while (p_ < line_.size() && IsGap(line_[p_]))
			p_++;
		if (p_ >= line_.size() || line_[p_] == '\n')
			return false;
		*begin = p_;
		while (p_ < line_.size() && !IsGap(line_[p_]) && line_[p_] != '\n')
			p_++;
		*end = p_;
		return true;
	}

private:
	std::string_view line_;
	size_t p_;
};

// True when the word is a number with a sign, "+16" or "+0.5": a "+"
// that begins no keyword, and no word either.
bool IsSignedNumber(std::string_view w)
{
	return w.size() > 1 && w[0] == '+' && w.find_first_not_of("0123456789.", 1) == std::string_view::npos &&
	       w.find_first_of("0123456789") != std::string_view::npos;
}

// The texture's own numbers after its name: five, or two bracketed
// vectors and three when the first word opens a bracket. `first` is the
// first word after the name; the count is in words.
class TextureNumbers {
public:
	// Takes the next kept word; true when it is beyond the texture's numbers.
	bool Beyond(std::string_view w)
	{
		words_++;
		if (words_ == 1)
			bracketed_ = w[0] == '[';
		if (!bracketed_)
			return words_ > 5;
		if (closed_ < 2) {
			closed_ += w.back() == ']' ? 1 : 0;
			return false;
		}
		return ++after_ > 3;
	}

private:
	size_t words_ = 0;
	bool bracketed_ = false;
	size_t closed_ = 0; // the brackets closed so far
	size_t after_ = 0;  // the words after the second bracket
};

// The position of the "lightvalue" that counts in the line: the first one
// outside the texture name; npos when there is none.
size_t LightAt(std::string_view line, Span name)
{
	size_t q = line.find(lightword);
	while (q != std::string_view::npos && line.data() + q >= name.begin && line.data() + q < name.end)
		q = line.find(lightword, q + 1);
	return q;
}

// The end of the light value's word that follows "lightvalue" at
// `light`: blanks skipped, then up to a blank, the LF, or a "+" that is no
// sign. Sets *plain when the word is an integer, an optional sign and
// digits, with a blank before it.
size_t LightEnd(std::string_view line, size_t light, bool *plain)
{
	size_t q = light + lightword.size();
	bool blank = q < line.size() && IsBlank(line[q]);
	while (q < line.size() && IsBlank(line[q]))
		q++;
	size_t number = q;
	if (q < line.size() && (line[q] == '+' || line[q] == '-'))
		q++;
	size_t digits = q;
	while (q < line.size() && line[q] >= '0' && line[q] <= '9')
		q++;
	size_t end = q;
	while (end < line.size() && !IsGap(line[end]) && line[end] != '\n' && line[end] != '+')
		end++;
	*plain = blank && q > digits && end == q;
	return end > number ? end : light + lightword.size();
}

// The notes of the part [b, e) of a word after the cut: a "+" part that is
// a keyword passes, one that only begins with one is read as it, any
// other part is dropped, but "lightvalue".
void InspectDropped(std::string_view line, size_t at, size_t b, size_t e, Notes &notes)
{
	std::string_view part = line.substr(b, e - b);
	Note note = {at, at + b, e - b, {}, 0};
	if (part == lightword)
		return;
	const Entry *k = part[0] == '+' ? KeywordAt(part.data(), part.size()) : nullptr;
	if (k != nullptr && k->text.size() == part.size())
		return;
	if (k != nullptr) {
		note.keyword = k->text;
		notes.Add(NoteKind::read_as, note);
		return;
	}
	notes.Add(NoteKind::dropped, note);
}

} // namespace

void Inspect(std::string_view line, size_t at, const Face &f, Notes &notes)
{
	const char *e = line.data() + line.size();
	Span name = TextureName(line.data(), e);
	if (name.begin == e)
		return;
	size_t cut = f.changed ? f.cut : line.size();
	// Only a light value after the name is among its words.
	size_t light = LightAt(line, name);
	if (light != std::string_view::npos && line.data() + light < name.end)
		light = std::string_view::npos;
	size_t light_end = 0;
	bool light_plain = true;
	if (f.changed && light != std::string_view::npos)
		light_end = LightEnd(line, light, &light_plain);
	TextureNumbers numbers;
	Note kept = {at, 0, 0, {}, 0}; // the words kept beyond the numbers
	Words words(line, static_cast<size_t>(name.end - line.data()));
	size_t b, w;
	while (words.Next(&b, &w)) {
		if (b < cut) {
			std::string_view piece = line.substr(b, std::min(w, cut) - b);
			bool beyond = numbers.Beyond(piece);
			if (piece[0] == '+' && !IsSignedNumber(piece)) {
				notes.Add(NoteKind::no_keyword, {at, at + b, piece.size(), {}, 0});
			} else if (f.changed && beyond) {
				if (kept.len == 0)
					kept.word = at + b;
				kept.len = at + std::min(w, cut) - kept.word;
			}
			if (w <= cut)
				continue;
			b = cut;
		}
		// After the cut: parts that begin at a "+", the light value
		// that counts taken whole, with the "+" glued before it.
		while (b < w) {
			if (light != std::string_view::npos && (b == light || (line[b] == '+' && b + 1 == light))) {
				if (!light_plain) {
					Note note = {at, at + light, light_end - light, {}, f.lightval};
					notes.Add(NoteKind::light, note);
				}
				if (light_end > w) {
					// The number is the next word: go on after it.
					words = Words(line, light_end);
					w = light_end;
				}
				b = std::max(b, light_end);
				continue;
			}
			// The part ends at the next "+" of its word: looked for in
			// the word alone, so that a long line costs its length once.
			size_t next = line.substr(0, w).find('+', b + 1);
			size_t e2 = next == std::string_view::npos ? w : next;
			if (light != std::string_view::npos && light > b && light < e2)
				e2 = line[light - 1] == '+' ? light - 1 : light;
			if (e2 > b)
				InspectDropped(line, at, b, e2, notes);
			b = e2;
		}
	}
	if (kept.len > 0)
		notes.Add(NoteKind::kept_word, kept);
}

} // namespace mapmorph
