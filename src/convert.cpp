// The conversion: finds the face lines of the region, rewrites their
// keywords into the three Q2 numbers and copies every other byte unchanged.
//
// The input is read once in large chunks. Only lines that hold a "+" or
// "lightvalue" can carry a keyword, so the region is searched for those two
// and for the entity marker across whole chunks; the lines in between go to
// the output in one piece, untouched.
#include "mapmorph.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// One table keyword, with the number of the Q2 face it adds its bit to.
struct Entry {
	std::string_view text;
	uint32_t value;
	bool contents; // true: contents flags; false: surface flags
	uint64_t head; // the first eight bytes of text (fewer when shorter)
	uint64_t mask; // the bits of head that text fills
};

// Eight bytes as one number, the first byte lowest. Compilers make this a
// single load.
constexpr uint64_t Load8(const char *p)
{
	uint64_t v = 0;
	for (size_t i = 0; i < 8; i++)
		v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
	return v;
}

constexpr Entry MakeEntry(std::string_view text, uint32_t value, bool contents)
{
	Entry e = {text, value, contents, 0, 0};
	for (size_t i = 0; i < 8 && i < text.size(); i++) {
		e.head |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
		e.mask |= uint64_t{0xff} << (8 * i);
	}
	return e;
}

// Both tables sorted by the byte after the "+", so that a "+" in a line is
// compared only with the keywords that can start there. Every keyword that
// matches at a "+" counts: "+monsterclip" holds "+monster".
struct KeywordIndex {
	Entry entry[31];
	uint8_t first[257]; // entries for byte c: entry[first[c]] .. entry[first[c + 1] - 1]
};

constexpr KeywordIndex MakeIndex()
{
	Entry all[31] = {};
	size_t n = 0;
	for (size_t k = 0; k < 21; k++)
		all[n++] = MakeEntry(ckeyword[k], ckey[k], true);
	for (size_t k = 0; k < 10; k++)
		all[n++] = MakeEntry(fkeyword[k], fkey[k], false);

	KeywordIndex ix = {};
	size_t count[256] = {};
	for (const Entry &e : all)
		count[static_cast<unsigned char>(e.text[1])]++;
	size_t start = 0;
	for (size_t c = 0; c < 256; c++) {
		ix.first[c] = static_cast<uint8_t>(start);
		start += count[c];
	}
	ix.first[256] = static_cast<uint8_t>(start);
	size_t next[256] = {};
	for (size_t c = 0; c < 256; c++)
		next[c] = ix.first[c];
	for (const Entry &e : all)
		ix.entry[next[static_cast<unsigned char>(e.text[1])]++] = e;
	return ix;
}

constexpr KeywordIndex keywords = MakeIndex();

// First occurrence of byte c in [p, e), or e.
const char *FindByte(const char *p, const char *e, char c)
{
	const void *q = memchr(p, c, static_cast<size_t>(e - p));
	return q != nullptr ? static_cast<const char *>(q) : e;
}

// A word searched for across whole chunks, found through its rarest byte:
// map text is mostly digits, blanks and texture names, where a "v" or a
// "y" seldom stands, so memchr for that byte skips far and each stop costs
// one comparison.
struct Word {
	std::string_view text;
	size_t rare; // offset of the byte to look for
};

constexpr Word light = {lightword, 5};		 // the "v"
constexpr Word marker = {entitymarker, 8};	 // the "y"
static_assert(lightword[5] == 'v' && entitymarker[8] == 'y');

// First occurrence of the word in [p, e), or e. The rare byte of each
// occurrence comes in the order of the occurrences, so the first match
// found is the first occurrence.
const char *Find(const char *p, const char *e, const Word &w)
{
	size_t len = w.text.size();
	if (static_cast<size_t>(e - p) < len)
		return e;
	const char *last = e - len + w.rare; // rare byte of the last place the word fits
	for (const char *r = p + w.rare; r <= last; r++) {
		r = FindByte(r, last + 1, w.text[w.rare]);
		if (r > last)
			break;
		if (memcmp(r - w.rare, w.text.data(), len) == 0)
			return r - w.rare;
	}
	return e;
}

// True when the keyword stands at p; n bytes are left from p on. Where
// eight bytes are left its first eight are compared at once.
bool MatchAt(const char *p, size_t n, const Entry &e)
{
	size_t len = e.text.size();
	if (len > n)
		return false;
	size_t i = 0;
	if (n >= 8) {
		if ((Load8(p) & e.mask) != e.head)
			return false;
		i = 8;
	}
	for (; i < len; i++)
		if (p[i] != e.text[i])
			return false;
	return true;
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

// Writes v in decimal at p and returns the end of the digits.
char *PutUnsigned(char *p, uint32_t v)
{
	char digits[10];
	size_t n = 0;
	do {
		digits[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v != 0);
	while (n > 0)
		*p++ = digits[--n];
	return p;
}

char *PutSigned(char *p, int32_t v)
{
	uint32_t magnitude = static_cast<uint32_t>(v);
	if (v < 0) {
		*p++ = '-';
		magnitude = 0u - magnitude;
	}
	return PutUnsigned(p, magnitude);
}

} // namespace

Face RewriteLine(std::string_view line)
{
	Face f = {};
	f.cut = line.size();
	const char *begin = line.data();
	const char *end = begin + line.size();

	// "lightvalue" sets surface flag 1. Its number starts one byte after
	// the word, whatever that byte is.
	const char *at = Find(begin, end, light);
	if (at != end) {
		size_t p = static_cast<size_t>(at - begin);
		f.changed = true;
		f.cut = p;
		f.fvar = 1;
		f.lightval = ReadNumber(line, p + lightword.size() + 1);
	}

	for (const char *p = FindByte(begin, end, '+'); p != end; p = FindByte(p + 1, end, '+')) {
		size_t left = static_cast<size_t>(end - p);
		if (left < 2)
			break;
		unsigned char c = static_cast<unsigned char>(p[1]);
		for (size_t k = keywords.first[c]; k < keywords.first[c + 1]; k++) {
			const Entry &e = keywords.entry[k];
			if (!MatchAt(p, left, e))
				continue;
			f.changed = true;
			f.cut = std::min(f.cut, static_cast<size_t>(p - begin));
			if (e.contents)
				f.cvar |= e.value;
			else
				f.fvar |= e.value;
		}
	}
	if (!f.changed)
		return f;

	char *s = f.suffix;
	s = PutUnsigned(s, f.cvar);
	*s++ = ' ';
	s = PutUnsigned(s, f.fvar);
	*s++ = ' ';
	s = PutSigned(s, f.lightval);
	*s++ = '\r';
	*s++ = '\n';
	f.suffix_len = static_cast<size_t>(s - f.suffix);
	return f;
}

namespace {

// Reads and writes of 128 KiB: large enough that system calls cost
// little, small enough that the buffers stay in the processor's cache.
constexpr size_t chunk = size_t{128} << 10;

// Collects small pieces of output into large writes; large pieces pass
// straight through.
class Output {
public:
	explicit Output(Sink &sink) : sink_(sink), buf_(static_cast<char *>(malloc(chunk))) {}
	~Output() { free(buf_); }
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	bool Ok() const { return buf_ != nullptr; }

	bool Put(const char *p, size_t n)
	{
		if (n <= chunk - len_) {
			memcpy(buf_ + len_, p, n);
			len_ += n;
			return true;
		}
		if (!Flush())
			return false;
		if (n < chunk) {
			memcpy(buf_, p, n);
			len_ = n;
			return true;
		}
		return sink_.Write(p, n);
	}

	bool Flush()
	{
		size_t n = len_;
		len_ = 0;
		return n == 0 || sink_.Write(buf_, n);
	}

private:
	Sink &sink_;
	char *buf_;
	size_t len_ = 0;
};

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
	// error, -2 when memory for a longer line runs out.
	long Fill()
	{
		if (pos_ > 0) {
			memmove(buf_, buf_ + pos_, len_ - pos_);
			len_ -= pos_;
			pos_ = 0;
		}
		if (len_ == cap_) {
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

// Start of the line that holds p, searching back no further than `from`,
// which is the start of a line.
const char *LineStart(const char *from, const char *p)
{
	const void *lf = memrchr(from, '\n', static_cast<size_t>(p - from));
	return lf != nullptr ? static_cast<const char *>(lf) + 1 : from;
}

// Converts the whole lines [a, b) of the region. Lines without a "+" or
// "lightvalue" cannot hold a keyword and are never looked at one by one.
bool ConvertRegion(const char *a, const char *b, Output &out, uint64_t &count)
{
	const char *run = a; // start of the bytes not yet written
	const char *p = a;   // start of the next line to look at
	const char *lightat = Find(p, b, light);
	for (;;) {
		const char *plus = FindByte(p, b, '+');
		const char *hit = std::min(plus, lightat);
		if (hit == b)
			break;
		const char *start = LineStart(p, hit);
		const char *lf = FindByte(hit, b, '\n');
		const char *end = lf == b ? b : lf + 1;
		Face f = RewriteLine(std::string_view(start, static_cast<size_t>(end - start)));
		if (f.changed) {
			if (!out.Put(run, static_cast<size_t>(start - run) + f.cut) || !out.Put(f.suffix, f.suffix_len))
				return false;
			run = end;
			count++;
		}
		p = end;
		if (lightat < p)
			lightat = Find(p, b, light);
	}
	return out.Put(run, static_cast<size_t>(b - run));
}

// Converts the whole lines [a, b). When they hold the entity marker, the
// region ends at the start of its line and the rest is copied.
bool ConvertLines(const char *a, const char *b, Output &out, uint64_t &count, bool &region)
{
	const char *m = Find(a, b, marker);
	const char *stop = m == b ? b : LineStart(a, m);
	if (!ConvertRegion(a, stop, out, count))
		return false;
	if (m == b)
		return true;
	region = false;
	return out.Put(stop, static_cast<size_t>(b - stop));
}

} // namespace

Result Convert(Source &fin, Sink &fout)
{
	Input in(fin);
	Output out(fout);
	if (!in.Ok() || !out.Ok())
		return {Status::no_memory, 0};

	uint64_t count = 0;
	bool region = true;
	for (;;) {
		size_t held = static_cast<size_t>(in.End() - in.Begin());
		long n = in.Fill();
		if (n == -1)
			return {Status::read_error, 0};
		if (n == -2)
			return {Status::no_memory, 0};
		const char *a = in.Begin();
		const char *e = in.End();
		if (!region) {
			if (!out.Put(a, static_cast<size_t>(e - a)))
				return {Status::write_error, 0};
			in.Consume(e);
		} else {
			// Whole lines only: up to the last LF, which can only be
			// in the bytes just read; at the end of the input, all.
			const char *b = e;
			if (n > 0) {
				const void *lf = memrchr(a + held, '\n', static_cast<size_t>(e - a) - held);
				b = lf != nullptr ? static_cast<const char *>(lf) + 1 : a;
			}
			if (!ConvertLines(a, b, out, count, region))
				return {Status::write_error, 0};
			in.Consume(b);
		}
		if (n == 0)
			break;
	}
	if (!out.Flush())
		return {Status::write_error, 0};
	return {Status::ok, count};
}
