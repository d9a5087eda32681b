// The vectors of each SIMD level: for each instruction set a small type
// with the few operations the marking kernels use, so that a kernel is
// written once, as a template over the type, and made at each level by
// a function compiled for that level's instructions.
//
// The members carry their level's target and are inline, not always
// inline: a kernel is inlined into its level's function, and the members
// are inlined there, where the instructions are allowed. Forced into the
// kernel's template itself, which has no target, they would not compile.
#ifndef MAPMORPH_SIMD_H
#define MAPMORPH_SIMD_H

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define MAPMORPH_X86 1
#include <immintrin.h>
#endif

namespace mapmorph {

// The bits set in v, for processors that may lack an instruction for it.
inline uint64_t CountBits(uint64_t v)
{
	v = v - ((v >> 1) & 0x5555555555555555u);
	v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
	v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fu;
	return (v * 0x0101010101010101u) >> 56;
}

#if defined(MAPMORPH_X86)

// Sixteen bytes at a time. A compare gives 0xff in each byte where it
// holds, 0 elsewhere; Bits turns those into the low bits of a word.
struct Sse2 {
	static constexpr size_t width = 16;
	__m128i v;

	[[gnu::target("sse2")]] static Sse2 Load(const char *p)
	{
		return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))};
	}
	[[gnu::target("sse2")]] static Sse2 Splat(char c) { return {_mm_set1_epi8(c)}; }
	[[gnu::target("sse2")]] Sse2 operator==(Sse2 o) const { return {_mm_cmpeq_epi8(v, o.v)}; }
	// The bytes below o's, as signed bytes.
	[[gnu::target("sse2")]] Sse2 operator<(Sse2 o) const { return {_mm_cmpgt_epi8(o.v, v)}; }
	[[gnu::target("sse2")]] Sse2 operator&(Sse2 o) const { return {_mm_and_si128(v, o.v)}; }
	[[gnu::target("sse2")]] Sse2 operator|(Sse2 o) const { return {_mm_or_si128(v, o.v)}; }
	[[gnu::target("sse2")]] uint64_t Bits() const { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
	// Not every processor with SSE2 counts bits in one instruction.
	static uint64_t Count(uint64_t bits) { return CountBits(bits); }
	static constexpr bool counts = false;
};

// Thirty-two bytes at a time, as Sse2.
struct Avx2 {
	static constexpr size_t width = 32;
	__m256i v;

	[[gnu::target("avx2")]] static Avx2 Load(const char *p)
	{
		return {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))};
	}
	[[gnu::target("avx2")]] static Avx2 Splat(char c) { return {_mm256_set1_epi8(c)}; }
	[[gnu::target("avx2")]] Avx2 operator==(Avx2 o) const { return {_mm256_cmpeq_epi8(v, o.v)}; }
	[[gnu::target("avx2")]] Avx2 operator<(Avx2 o) const { return {_mm256_cmpgt_epi8(o.v, v)}; }
	[[gnu::target("avx2")]] Avx2 operator&(Avx2 o) const { return {_mm256_and_si256(v, o.v)}; }
	[[gnu::target("avx2")]] Avx2 operator|(Avx2 o) const { return {_mm256_or_si256(v, o.v)}; }
	[[gnu::target("avx2")]] uint64_t Bits() const { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
	// Every processor with AVX2 counts bits in one instruction.
	[[gnu::target("popcnt")]] static uint64_t Count(uint64_t bits)
	{
		return static_cast<uint64_t>(__builtin_popcountll(bits));
	}
	static constexpr bool counts = true;
};

#endif

} // namespace mapmorph

#endif
