// The notices of a face line: its words after the texture name, read as
// a Q2 compiler reads them, and each that it will not read as meant.
// Only lines the walk left in doubt come here, so plain code is enough.
#include "notes.h"
#include "keywords.h"
#include "line.h"
#include "rewrite.h"

#include <algorithm>

namespace mapmorph {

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
	const Keyword *k = part[0] == '+' ? KeywordAt(part.data(), part.size()) : nullptr;
	if (k != nullptr && k->text.size() == part.size())
		return;
	if (k != nullptr) {
		note.keyword = k->text;
		notes.Add(NoteKind::read_as, note);
		return;
	}
	notes.Add(NoteKind::dropped, note);
}

// The "lightvalue" that counts in a line, for its notes.
struct Light {
	size_t at = std::string_view::npos; // its offset, or npos
	size_t end = 0;                     // the end of its number's word
	bool plain = true;                  // the number is a plain integer
};

// The light value of a line: only one after the texture name is among
// its words, and only a changed line reads its number.
Light LightOf(std::string_view line, Span name, bool changed)
{
	Light l;
	l.at = LightAt(line, name);
	if (l.at != std::string_view::npos && line.data() + l.at < name.end)
		l.at = std::string_view::npos;
	if (changed && l.at != std::string_view::npos)
		l.end = LightEnd(line, l.at, &l.plain);
	return l;
}

// The inspection of one line's words after its texture name, word by
// word: before the cut the words kept, after it the parts dropped.
class Inspection {
public:
	Inspection(std::string_view line, size_t at, const Face &f, Notes &notes, Span name)
	    : line_(line), at_(at), f_(f), notes_(notes), cut_(f.changed ? f.cut : line.size()),
	      light_(LightOf(line, name, f.changed)), kept_{at, 0, 0, {}, 0},
	      words_(line, static_cast<size_t>(name.end - line.data()))
	{
	}
	void Run();

private:
	void Kept(size_t b, size_t w);
	void AfterCut(size_t b, size_t w);
	bool AtLight(size_t b) const;
	size_t PartEnd(size_t b, size_t w) const;

	std::string_view line_;
	size_t at_;
	const Face &f_;
	Notes &notes_;
	size_t cut_;
	Light light_;
	TextureNumbers numbers_;
	Note kept_; // the words kept beyond the numbers
	Words words_;
};

void Inspection::Run()
{
	size_t b, w;
	while (words_.Next(&b, &w)) {
		if (b < cut_) {
			Kept(b, std::min(w, cut_));
			if (w <= cut_)
				continue;
			b = cut_;
		}
		AfterCut(b, w);
	}
	if (kept_.len > 0)
		notes_.Add(NoteKind::kept_word, kept_);
}

// The word, or its part before the cut, [b, w).
void Inspection::Kept(size_t b, size_t w)
{
	std::string_view piece = line_.substr(b, w - b);
	bool beyond = numbers_.Beyond(piece);
	if (piece[0] == '+' && !IsSignedNumber(piece)) {
		notes_.Add(NoteKind::no_keyword, {at_, at_ + b, piece.size(), {}, 0});
	} else if (f_.changed && beyond) {
		if (kept_.len == 0)
			kept_.word = at_ + b;
		kept_.len = at_ + w - kept_.word;
	}
}

// True when the light value that counts begins at b, with the "+" glued
// before it or without.
bool Inspection::AtLight(size_t b) const
{
	return light_.at != std::string_view::npos && (b == light_.at || (line_[b] == '+' && b + 1 == light_.at));
}

// The end of the part that begins at b of the word that ends at w: the
// next "+" of its word, looked for in the word alone, so that a long line
// costs its length once; or the light value that counts.
size_t Inspection::PartEnd(size_t b, size_t w) const
{
	size_t next = line_.substr(0, w).find('+', b + 1);
	size_t e = next == std::string_view::npos ? w : next;
	if (light_.at != std::string_view::npos && light_.at > b && light_.at < e)
		e = line_[light_.at - 1] == '+' ? light_.at - 1 : light_.at;
	return e;
}

// After the cut, the parts [b, w) of a word: parts that begin at a "+",
// the light value that counts taken whole, with the "+" glued before it.
void Inspection::AfterCut(size_t b, size_t w)
{
	while (b < w) {
		if (AtLight(b)) {
			if (!light_.plain)
				notes_.Add(NoteKind::light,
					   {at_, at_ + light_.at, light_.end - light_.at, {}, f_.lightval});
			if (light_.end > w) {
				// The number is the next word: go on after it.
				words_ = Words(line_, light_.end);
				w = light_.end;
			}
			b = std::max(b, light_.end);
			continue;
		}
		size_t e = PartEnd(b, w);
		if (e > b)
			InspectDropped(line_, at_, b, e, notes_);
		b = e;
	}
}

} // namespace

void Inspect(std::string_view line, size_t at, const Face &f, Notes &notes)
{
	const char *e = line.data() + line.size();
	Span name = TextureName(line.data(), e);
	if (name.begin == e)
		return;
	Inspection(line, at, f, notes, name).Run();
}

} // namespace mapmorph
