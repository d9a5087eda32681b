// In-memory sources and sinks for driving the converter without files,
// with read and write failures that can be placed at any byte.
#ifndef MAPMORPH_STREAMS_H
#define MAPMORPH_STREAMS_H

#include "convert.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Hands out the text in reads of the given sizes, used in turn, so that
// buffer boundaries can fall anywhere. After `fail_at` bytes every read
// fails.
class StringSource : public Source {
public:
	explicit StringSource(std::string_view text, std::vector<size_t> sizes = {},
			      size_t fail_at = std::string_view::npos)
	    : text_(text), sizes_(std::move(sizes)), fail_at_(fail_at)
	{
	}

	long Read(char *buf, size_t n) override
	{
		largest_request = std::max(largest_request, n);
		if (pos_ >= fail_at_)
			return -1;
		size_t want = sizes_.empty() ? n : std::max<size_t>(1, sizes_[turn_++ % sizes_.size()]);
		size_t take = std::min({n, want, text_.size() - pos_, fail_at_ - pos_});
		memcpy(buf, text_.data() + pos_, take);
		pos_ += take;
		return static_cast<long>(take);
	}

	// The most bytes asked for at once: the size of the reader's buffer.
	size_t largest_request = 0;

private:
	std::string_view text_;
	std::vector<size_t> sizes_;
	size_t fail_at_;
	size_t pos_ = 0;
	size_t turn_ = 0;
};

// Collects what is written. After `fail_at` bytes the write that would
// pass that point fails, and so does every later one.
class StringSink : public Sink {
public:
	explicit StringSink(size_t fail_at = std::string::npos) : fail_at_(fail_at) {}

	bool Write(const char *buf, size_t n) override
	{
		if (failed_ || text.size() + n > fail_at_) {
			failed_ = true;
			return false;
		}
		text.append(buf, n);
		return true;
	}

	std::string text;

private:
	size_t fail_at_;
	bool failed_ = false;
};

#endif
