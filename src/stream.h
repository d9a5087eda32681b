// The stream interfaces of the converter: the Source a map is read from,
// the Sink it is written to, and the Status a conversion ends with.
//
// Offers: Source, Sink, Status. Promises: interfaces only, with no state
// and no threads of their own; each method says from which threads it is
// called.
#ifndef MAPMORPH_STREAM_H
#define MAPMORPH_STREAM_H

#include <cstddef>
#include <cstdint>

namespace mapmorph {

// Where the converter reads the map from.
//
// A conversion that reads through Read reads until Read returns 0, so that
// a shared input such as standard input is left at its end. One that maps
// the source may read it through Map alone: its read position then stays
// where it was, and a caller that must leave it at the end of what was
// converted puts it there.
class Source {
public:
	virtual ~Source() = default;
	// Reads up to n bytes into buf. Returns the number of bytes read,
	// 0 at the end of the input, or -1 on a read error. Called by one
	// thread at a time, though not always the same one.
	virtual long Read(char *buf, size_t n) = 0;

	// A source that can be mapped into memory (a regular file) is read
	// through windows onto it, so that nothing copies it. Returns the
	// bytes that can be mapped, 0 when the source cannot be.
	virtual uint64_t MapSize() const { return 0; }
	// Maps the bytes [offset, offset + n) for reading, n > 0, and returns
	// where the byte at `offset` is, or nullptr when that fails. Map and
	// Unmap are called by one thread at a time, not always the same one.
	virtual const char *Map(uint64_t offset, size_t n)
	{
		(void)offset;
		(void)n;
		return nullptr;
	}
	// Gives back a window that Map returned for the same n.
	virtual void Unmap(const char *p, size_t n)
	{
		(void)p;
		(void)n;
	}

	// Ends the reading after a failure elsewhere. May be called from any
	// thread, once or more; makes a Read blocked in another thread, and
	// every later Read, return -1 soon.
	virtual void Cancel() {}
};

// Where the converter writes the converted map to.
class Sink {
public:
	virtual ~Sink() = default;
	// Writes all n bytes of buf. Returns false on a write error.
	virtual bool Write(const char *buf, size_t n) = 0;
};

// How a conversion, or a step of one, ended.
enum class Status { ok, read_error, write_error, no_memory };

} // namespace mapmorph

#endif
