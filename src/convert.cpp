// The conversion of a map, block by block. A block is whole lines: in the
// region its face lines with keywords are rewritten and the lines between
// them go to the output in one piece; after the region it is copied as it
// is, and only its face lines with keywords are counted.
#include "convert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

Bytes::~Bytes()
{
	free(data_);
}

bool Bytes::Reserve(size_t n)
{
	if (n <= cap_)
		return true;
	char *bigger = static_cast<char *>(realloc(data_, n));
	if (bigger == nullptr)
		return false;
	data_ = bigger;
	cap_ = n;
	return true;
}

bool Bytes::Append(const char *p, size_t n)
{
	if (n > cap_ - len_ && !Reserve(std::max(len_ + n, 2 * cap_)))
		return false;
	if (n > 0)
		memcpy(data_ + len_, p, n);
	len_ += n;
	return true;
}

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

// Face lines with keywords in the whole lines [lo, b).
uint64_t CountFaces(const char *lo, const char *b)
{
	uint64_t n = 0;
	mapmorph::Face f;
	const char *end = b;
	for (const char *line = mapmorph::NextFace(lo, b, &f, &end, nullptr); line < b;
	     line = mapmorph::NextFace(end, b, &f, &end, nullptr))
		n++;
	return n;
}

} // namespace

BlockResult ConvertBlock(const char *text, size_t n, bool region, Bytes &out)
{
	BlockResult r = {true, 0, 0, no_marker, 0};
	const char *b = text + n;
	if (!region) {
		r.left = CountFaces(text, b);
		return r;
	}
	// Room for the block and a little growth up front, so that the
	// appends rarely have to grow the buffer.
	if (!out.Reserve(out.Size() + n + n / 16 + 64)) {
		r.ok = false;
		return r;
	}
	const char *run = text; // start of the bytes not yet appended
	const char *lo = text;  // start of the lines not yet looked at
	for (;;) {
		mapmorph::Face f;
		const char *end = b;
		const char *marker = nullptr;
		const char *line = mapmorph::NextFace(lo, b, &f, &end, &marker);
		if (marker != nullptr) {
			r.lines = CountLines(text, marker);
			r.marker = static_cast<size_t>(marker - text);
			r.left = CountFaces(marker, b);
			break;
		}
		if (line == b) {
			r.lines = CountLines(text, b);
			break;
		}
		if (!out.Append(run, static_cast<size_t>(line - run) + f.cut) || !out.Append(f.suffix, f.suffix_len)) {
			r.ok = false;
			return r;
		}
		run = end;
		lo = end;
		r.count++;
	}
	r.ok = out.Append(run, static_cast<size_t>(b - run));
	return r;
}

bool Add(Totals &t, const BlockResult &r)
{
	if (!t.region) {
		t.left += r.count + r.left;
		return false;
	}
	t.count += r.count;
	if (r.marker == no_marker) {
		t.lines += r.lines;
		return true;
	}
	t.region = false;
	t.marker_line = t.lines + r.lines + 1;
	t.left += r.left;
	return true;
}

namespace {

// Reads of 128 KiB: large enough that system calls cost little, small
// enough that the buffers stay in the processor's cache.
constexpr size_t chunk = size_t{128} << 10;

// The input buffer: holds what has been read and not yet converted, which
// is never more than one chunk and the current line.
class Input {
public:
	explicit Input(Source &source) : source_(source), buf_(static_cast<char *>(malloc(chunk))), cap_(chunk) {}
	~Input() { free(buf_); }
	Input(const Input &) = delete;
	Input &operator=(const Input &) = delete;

	bool Ok() const { return buf_ != nullptr; }

	// Moves the unconverted bytes to the front, grows the buffer when they
	// fill it (a line longer than the buffer) and reads once more.
	// Returns the bytes read, 0 at the end of the input, -1 on a read
	// error, -2 when memory for a longer line runs out or the line is
	// longer than max_line.
	long Fill()
	{
		if (pos_ > 0) {
			memmove(buf_, buf_ + pos_, len_ - pos_);
			len_ -= pos_;
			pos_ = 0;
		}
		if (len_ == cap_) {
			if (cap_ >= max_line)
				return -2;
			char *bigger = static_cast<char *>(realloc(buf_, cap_ * 2));
			if (bigger == nullptr)
				return -2;
			buf_ = bigger;
			cap_ *= 2;
		}
		long n = source_.Read(buf_ + len_, cap_ - len_);
		if (n > 0)
			len_ += static_cast<size_t>(n);
		return n;
	}

	const char *Begin() const { return buf_ + pos_; }
	const char *End() const { return buf_ + len_; }
	void Consume(const char *upto) { pos_ = static_cast<size_t>(upto - buf_); }

private:
	Source &source_;
	char *buf_;
	size_t cap_;
	size_t len_ = 0; // bytes held
	size_t pos_ = 0; // bytes of them already converted
};

} // namespace

Result Convert(Source &fin, Sink &fout)
{
	Input in(fin);
	Bytes out;
	if (!in.Ok() || !out.Reserve(chunk + chunk / 16 + 64))
		return {Status::no_memory, 0, 0, 0};

	Totals t;
	for (;;) {
		size_t held = static_cast<size_t>(in.End() - in.Begin());
		long n = in.Fill();
		if (n == -1)
			return {Status::read_error, 0, 0, 0};
		if (n == -2)
			return {Status::no_memory, 0, 0, 0};
		// Whole lines only: up to the last LF, which can only be in the
		// bytes just read; at the end of the input, all.
		const char *a = in.Begin();
		const char *e = in.End();
		const char *b = e;
		if (n > 0) {
			const char *lf = mapmorph::FindLastLF(a + held, static_cast<size_t>(e - a) - held);
			b = lf != nullptr ? lf + 1 : a;
		}
		size_t len = static_cast<size_t>(b - a);
		out.Clear();
		BlockResult r = ConvertBlock(a, len, t.region, out);
		if (!r.ok)
			return {Status::no_memory, 0, 0, 0};
		const char *bytes = a;
		if (Add(t, r)) {
			bytes = out.Data();
			len = out.Size();
		}
		if (len > 0 && !fout.Write(bytes, len))
			return {Status::write_error, 0, 0, 0};
		in.Consume(b);
		if (n == 0)
			break;
	}
	return {Status::ok, t.count, t.left, t.marker_line};
}
