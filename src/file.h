// The file layer: the input, the output and the standard streams.
//
// An output that is a regular file, or does not exist yet, is written as a
// new file beside it and put in its place only once the whole map is
// written and closed; until then, and after any failure or signal, the old
// output is as it was. A FIFO, a device or standard output is written
// directly. Every failure keeps the system's error code, which Reason()
// turns into text.
#ifndef MAPMORPH_FILE_H
#define MAPMORPH_FILE_H

#include "convert.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

// The front end (main.cpp): runs the command line and returns the exit
// status. The program's entry point is the file layer's, main or wmain,
// which hands over the arguments in UTF-8.
int Run(int argc, char **argv);

namespace file {

// Makes sure descriptors 0, 1 and 2 are taken, so that no file opened later
// becomes standard output, and sets up the signals: a closed pipe or a file
// size limit becomes a write error, and an interrupt removes the unfinished
// output before the process ends. Called once, first.
void Prepare();

// The system's text for an error code kept by Input or Output, or
// returned by Print.
const char *Reason(int error);

// Writes a message, UTF-8 text made from format and ap as vfprintf does, to
// stream (stdout or stderr). On a console that shows another code page, the
// letters are written rather than the bytes, so that a name shows as it
// was typed. Returns 0, or an error code for Reason when the text could not
// be written; a failure inside the stream's buffer shows in ferror too.
int Print(FILE *stream, const char *format, va_list ap);

// True when path, as the output, names standard output: "-", or a name of
// the file descriptor 1 is open on, such as /dev/stdout.
bool IsStandardOutput(const char *path);

class Input : public mapmorph::Source {
public:
	Input() = default;
	~Input();
	Input(const Input &) = delete;
	Input &operator=(const Input &) = delete;

	// Opens path for reading; "-" is standard input.
	bool Open(const char *path);
	// A directory opens, but cannot be read as a map; Error() says so.
	bool IsDirectory() const { return directory_; }
	// The bytes of a regular file from where it was opened on (standard
	// input may have been read from already), 0 for anything else.
	uint64_t Size() const { return size_; }
	// True when a regular file has become shorter since it was opened:
	// what was read of it may be wrong, whatever failed first.
	bool Shrank() const;
	// True when path names this file, by any name or link. For
	// standard output, path is null.
	bool IsFile(const char *path) const;

	long Read(char *buf, size_t n) override;
	// A regular file is read through windows mapped into memory.
	uint64_t MapSize() const override { return size_; }
	const char *Map(uint64_t offset, size_t n) override;
	void Unmap(const char *p, size_t n) override;
	int Error() const { return error_; }

private:
	int fd_ = -1;
	bool directory_ = false;
	bool known_ = false; // dev_ and ino_ are set
	uint64_t start_ = 0; // where a regular file stood when opened
	uint64_t size_ = 0;
	uint64_t dev_ = 0, ino_ = 0;
	int error_ = 0;
};

// The output. Only one is open at a time: the signal handler knows it.
class Output : public mapmorph::Sink {
public:
	Output() = default;
	// Discards the output unless Commit succeeded.
	~Output();
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	// Opens the output named by path: symbolic links are followed to the
	// file they name, which is replaced or, for a dangling link, created.
	// `size` is what the map will roughly take.
	bool Open(const char *path, uint64_t size);
	// Writes to standard output as it is: no reopening, no truncation.
	bool OpenStandard();

	bool Write(const char *buf, size_t n) override;
	// Closes the output and puts it in place of the old one. From then on
	// the interrupting signals wait until the process ends.
	bool Commit();
	// Drops what was written: removes the new file, or empties the old one
	// when it was written in place. Standard output and devices keep what
	// they were sent.
	void Discard();
	int Error() const { return error_; }

private:
	enum Mode { closed, direct, replace, in_place };
	bool Fail();
	bool Place();
	bool Create(unsigned perm);
	bool InPlace(int fd, uint64_t size);
	void Reserve(uint64_t size);
	bool Trim();
	bool Link();

	Mode mode_ = closed;
	int fd_ = -1;
	[[maybe_unused]] int dir_ = -1;         // the output's directory (POSIX)
	std::string base_;                      // the output's name in it (POSIX)
	bool named_ = false;                    // the new file has a temporary name yet
	[[maybe_unused]] int64_t reserved_ = 0; // bytes asked of the file system up front (POSIX)
	int error_ = 0;
};

} // namespace file

#endif
