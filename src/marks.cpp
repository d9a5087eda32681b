// The marking of a block at each level: the plain one a byte, or eight,
// at a time, and one kernel written once over the vector types of
// simd.h, made for SSE2 and for AVX2. The level is asked of the
// processor once.
#include "marks.h"
#include "keywords.h"
#include "simd.h"

#include <algorithm>
#include <cstring>

#if defined(MAPMORPH_X86)
// The C library's answers about the processor; the header is written for
// C, and only GCC's C++ takes its _Bool.
#if defined(__GLIBC__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define MAPMORPH_GLIBC_FEATURES 1
#endif
#endif

namespace mapmorph {

namespace {

// A place is every byte where something may begin: a "+" (every keyword
// begins with one), a "lightvalue" or an entity marker. "lightvalue" and
// the marker are told by two of their bytes at once ("l" and the "v" five
// bytes on, "/" and the "y" eight bytes on), a pair that map text hardly
// ever holds otherwise; each place is then checked in full.
constexpr size_t light_rare = 5;
constexpr size_t marker_rare = 8;
static_assert(lightword[light_rare] == 'v' && entitymarker[marker_rare] == 'y');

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
		bool place = c == '+' || (c == lightword[0] && left > light_rare && p[i + light_rare] == 'v') ||
			     (c == entitymarker[0] && left > marker_rare && p[i + marker_rare] == 'y');
		m.lf |= static_cast<uint64_t>(c == '\n') << i;
		m.places |= static_cast<uint64_t>(place) << i;
	}
	return m;
}

// Bit i of the place chunks, set where chunk i holds a place; none past
// the sixty-fourth chunk.
uint64_t PlaceChunk(size_t i, uint64_t places)
{
	return i < 64 ? static_cast<uint64_t>(places != 0) << i : 0;
}

Marked MarkChunksPlain(const char *p, const char *e, Marks *m, size_t chunks, size_t first = 0)
{
	Marked r = {0, 0};
	for (size_t i = 0; i < chunks; i++, p += 64) {
		m[i] = p < e ? MarkPlain(p, e) : Marks{0, 0};
		r.lines += CountBits(m[i].lf);
		r.place_chunks |= PlaceChunk(first + i, m[i].places);
	}
	return r;
}

#if defined(MAPMORPH_X86)

// Adds the marking of the chunks from the i-th on, a byte at a time, to r.
Marked WithPlainTail(Marked r, const char *p, const char *e, Marks *m, size_t chunks, size_t i)
{
	Marked t = MarkChunksPlain(p, e, m + i, chunks - i, i);
	return {r.lines + t.lines, r.place_chunks | t.place_chunks};
}

// The vector loads of a chunk reach marker_rare bytes past it: a chunk
// closer than that to the block's end is marked a byte at a time.
constexpr size_t reach = 64 + marker_rare;

// The chunks from p on that the vector loads can mark, the rest of the
// block being at least `reach` bytes from each.
size_t VectorChunks(const char *p, const char *e)
{
	size_t left = p < e ? static_cast<size_t>(e - p) : 0;
	return left >= reach ? (left - reach) / 64 + 1 : 0;
}

// How far ahead of the chunk being marked its bytes are fetched: a window.
constexpr size_t ahead = 4096;

// Adds the places and the LFs of the V::width bytes at q to the chunk's
// marks, at bit k on.
template <class V> [[gnu::always_inline]] inline void MarkVector(const char *q, size_t k, Marks *m)
{
	V at = V::Load(q);
	V at5 = V::Load(q + light_rare);
	V at8 = V::Load(q + marker_rare);
	V hit = at == V::Splat('+');
	hit = hit | ((at == V::Splat(lightword[0])) & (at5 == V::Splat('v')));
	hit = hit | ((at == V::Splat(entitymarker[0])) & (at8 == V::Splat('y')));
	m->places |= hit.Bits() << k;
	m->lf |= (at == V::Splat('\n')).Bits() << k;
}

// The kernel: Mark at the level of V. Inlined into each level's function,
// whose instructions it then uses.
template <class V>
[[gnu::always_inline]] inline Marked MarkChunks(const char *p, const char *e, Marks *m, size_t chunks)
{
	Marked r = {0, 0};
	size_t wide = std::min(chunks, VectorChunks(p, e));
	for (size_t i = 0; i < wide; i++, p += 64) {
		// The next window's bytes are asked for now, so that they
		// arrive while this window's places are visited.
		__builtin_prefetch(p + ahead, 0, 3);
		Marks c = {0, 0};
		for (size_t k = 0; k < 64; k += V::width)
			MarkVector<V>(p + k, k, &c);
		m[i] = c;
		r.lines += V::Count(c.lf);
		r.place_chunks |= PlaceChunk(i, c.places);
	}
	return WithPlainTail(r, p, e, m, chunks, wide);
}

[[gnu::target("sse2")]] Marked MarkChunksSse2(const char *p, const char *e, Marks *m, size_t chunks)
{
	return MarkChunks<Sse2>(p, e, m, chunks);
}

[[gnu::target("avx2,popcnt")]] Marked MarkChunksAvx2(const char *p, const char *e, Marks *m, size_t chunks)
{
	return MarkChunks<Avx2>(p, e, m, chunks);
}
#endif

// The level the processor is asked for once, as the system knows it: it
// also tells whether the system saves the wide registers. The C library
// of Linux has asked the processor as the program started, and keeps the
// answers; asking again, as the compiler's own question does, costs a
// trap to the host for each question in a virtual machine, which on a map
// of a real level's size is a part of the run that shows. Other systems,
// and builds by clang, ask the processor.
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

} // namespace mapmorph
