// The input: the map file, or standard input, the same on every system.
//
// A regular file is read from where it stands (standard input may have
// been read from already) and may be mapped into memory by several
// threads at once; anything else is read as a stream, which another
// thread can call off. The input knows which file it is, so that the
// output can be refused when it names the same one, and whether the file
// changed while it was read.
#ifndef MAPMORPH_INPUT_H
#define MAPMORPH_INPUT_H

#include "stream.h"
#include "system.h"

#include <cstdint>
#include <string>

namespace mapmorph::file {

// The first bytes of the file path names, up to n of them, where it is a
// regular file: a FIFO, a device or a directory is never read. Empty where
// there is no such file or it cannot be read.
std::string Peek(const char *path, size_t n);

class Input : public Source {
public:
	Input() = default;
	~Input() override;
	Input(const Input &) = delete;
	Input &operator=(const Input &) = delete;

	// Opens path for reading; "-" is standard input. A FIFO opens at
	// once: only reading it waits for a writer.
	bool Open(const char *path);
	// A directory opens, but cannot be read as a map; Error() says so.
	bool IsDirectory() const { return info_.kind == sys::Kind::directory; }
	// The bytes of a regular file from where it was opened on, 0 for
	// anything else.
	uint64_t Size() const { return size_; }
	// True when path names this file, by any name or link. For standard
	// output, path is null.
	bool IsFile(const char *path) const;
	// Called after the last read: checks that what was read is the whole
	// of one version of the file. Leaves the file at the end of what was
	// converted, and returns false when a regular file's size, time of
	// change or time of status change differs from when it was opened,
	// since what was read of it may then be neither version, or when the
	// disk could not give a page of a window onto it (Error() says so).
	// The time of status change is the one that tells a rewrite: a writer
	// can set the time of change back, as touch -d or cp -p do.
	bool CheckRead();

	long Read(char *buf, size_t n) override;
	// Size(), or 0 for a file that cannot be mapped but for want of
	// memory: that one is read as a stream. Asked of the system once.
	uint64_t MapSize() const override;
	const char *Map(uint64_t offset, size_t n) override;
	void Unmap(const char *p, size_t n) override;
	void Cancel() override { reader_.Stop(); }
	int Error() const { return error_; }

private:
	int OpenHandle(const char *path, bool standard);
	bool SameThroughOverlay(const sys::Info &other, const char *path) const;

	sys::Handle file_ = sys::no_handle;
	bool owned_ = false;
	sys::Info info_;
	uint64_t start_ = 0; // where a regular file stood when opened
	uint64_t size_ = 0;
	sys::Reader reader_;
	int error_ = 0;
	uint64_t read_errors_ = 0; // sys::MapReadErrors() when opened
	bool mapped_ = false;      // a window onto the file was asked for
	mutable bool probed_ = false;
	mutable bool mappable_ = false;
};

} // namespace mapmorph::file

#endif
