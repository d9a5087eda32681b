// The front end: the command line, the two files and every message.
//
//	mapmorph -q sin.map q2.map
//
// All messages go to standard output. Every failure prints one message and
// exits with status 255; the output file is created only once the request
// has been checked, and removed again when the conversion fails.
#include "pipeline.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <strings.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MAPMORPH_VERSION
#define MAPMORPH_VERSION "0.1"
#endif

namespace {

constexpr int failure = 255;

constexpr const char banner[] =
	"mapmorph v" MAPMORPH_VERSION ", converts maps SIN <-> Q2, 11/98 by the mapmorph authors\n";
constexpr const char syntax[] = "syntax:\n mapmorph -s q2.map sin.map\n mapmorph -q sin.map q2.map\n";

// What the mode switch asks for.
enum Target { unknown = 0, sin = 1, q2 = 2 };

Target ParseTarget(const char *mode)
{
	if (strcasecmp(mode, "-q") == 0)
		return q2;
	if (strcasecmp(mode, "-s") == 0)
		return sin;
	return unknown;
}

class FdSource : public Source {
public:
	// size: the bytes of a regular file, which is then read through
	// windows mapped into memory; 0 for anything else.
	FdSource(int fd, uint64_t size) : fd_(fd), size_(size), page_(static_cast<uint64_t>(sysconf(_SC_PAGESIZE))) {}
	long Read(char *buf, size_t n) override
	{
		for (;;) {
			ssize_t r = read(fd_, buf, n);
			if (r >= 0)
				return static_cast<long>(r);
			if (errno != EINTR)
				return -1;
		}
	}
	uint64_t MapSize() const override { return size_; }
	const char *Map(uint64_t offset, size_t n) override
	{
		// A window starts on a page; the bytes before `offset` in its
		// first page come along.
		size_t skip = static_cast<size_t>(offset % page_);
		void *p = mmap(nullptr, n + skip, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset - skip));
		return p == MAP_FAILED ? nullptr : static_cast<const char *>(p) + skip;
	}
	void Unmap(const char *p, size_t n) override
	{
		size_t skip = reinterpret_cast<uintptr_t>(p) % page_;
		munmap(const_cast<char *>(p - skip), n + skip);
	}

private:
	int fd_;
	uint64_t size_;
	uint64_t page_;
};

class FdSink : public Sink {
public:
	explicit FdSink(int fd) : fd_(fd) {}
	bool Write(const char *buf, size_t n) override
	{
		while (n > 0) {
			ssize_t w = write(fd_, buf, n);
			if (w < 0) {
				if (errno == EINTR)
					continue;
				return false;
			}
			buf += w;
			n -= static_cast<size_t>(w);
		}
		return true;
	}

private:
	int fd_;
};

// Closes the input when main returns; a read-only close has nothing to report.
class InputFile {
public:
	explicit InputFile(int fd) : fd_(fd) {}
	~InputFile() { close(fd_); }
	InputFile(const InputFile &) = delete;
	InputFile &operator=(const InputFile &) = delete;
	int Fd() const { return fd_; }

private:
	int fd_;
};

bool SameInode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when path names the file `in` describes, directly or through a link.
bool IsSameFile(const struct stat &in, const char *path)
{
	struct stat out;
	return stat(path, &out) == 0 && SameInode(in, out);
}

// The output file. After a failure a regular output file holds half a map,
// so it goes; where the path reaches it through a symbolic link, the link
// stays and the file is emptied. What the path names is taken at opening.
class OutputFile {
public:
	OutputFile(int fd, const char *path) : fd_(fd), path_(path)
	{
		struct stat st, link;
		regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
		named_ = regular_ && lstat(path, &link) == 0 && SameInode(link, st);
	}
	~OutputFile()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	OutputFile(const OutputFile &) = delete;
	OutputFile &operator=(const OutputFile &) = delete;
	int Fd() const { return fd_; }

	// Asks the file system for room for a map of about `size` bytes
	// before writing, which it then hands out in large pieces instead of
	// one write at a time. Only a hint: without it the writes work all
	// the same, and report a full disk themselves.
	void Reserve(off_t size)
	{
#if defined(FALLOC_FL_KEEP_SIZE)
		if (regular_ && size > 0 && fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, size) == 0)
			reserved_ = size;
#else
		(void)size;
#endif
	}

	// Gives back what was reserved and not written, then closes.
	bool Close()
	{
		int fd = fd_;
		fd_ = -1;
		bool ok = true;
		if (reserved_ > 0) {
			off_t end = lseek(fd, 0, SEEK_CUR);
			ok = end >= 0 && (end >= reserved_ || ftruncate(fd, end) == 0);
		}
		return close(fd) == 0 && ok;
	}

	void Discard()
	{
		if (!regular_)
			return;
		if (named_) {
			unlink(path_);
			return;
		}
		// Reached through a symbolic link: the link stays, the file it
		// points at is emptied, through the descriptor while it is open.
		int r = fd_ >= 0 ? ftruncate(fd_, 0) : truncate(path_, 0);
		(void)r; // the failure itself has been reported
	}

private:
	int fd_;
	const char *path_;
	bool regular_;
	bool named_;
	off_t reserved_ = 0;
};

int Refuse(const char *format, const char *arg)
{
	printf(format, arg);
	return failure;
}

} // namespace

int main(int argc, char **argv)
{
	// A closed pipe as output is a write error, not a silent death.
	signal(SIGPIPE, SIG_IGN);

	fputs(banner, stdout);
	if (argc < 4) {
		fputs(syntax, stdout);
		return failure;
	}
	const char *mode = argv[1];
	const char *inpath = argv[2];
	const char *outpath = argv[3];

	int infd = open(inpath, O_RDONLY | O_CLOEXEC);
	if (infd < 0)
		return Refuse("Couldn't open input-file %s.\n", inpath);
	InputFile input(infd);

	Target target = ParseTarget(mode);
	if (target == sin) {
		fputs("Converting to SinMaps isn't implemented yet. Sorry.\n", stdout);
		return failure;
	}
	if (target == unknown) {
		printf("Unknown switch %s.\n", mode);
		fputs(syntax, stdout);
		return failure;
	}
	struct stat in;
	bool known = fstat(input.Fd(), &in) == 0;
	if (known && IsSameFile(in, outpath))
		return Refuse("Output-file %s is the input-file.\n", outpath);

	int outfd = open(outpath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (outfd < 0)
		return Refuse("Couldn't write output-file %s.\n", outpath);
	OutputFile output(outfd, outpath);

	if (known && S_ISREG(in.st_mode))
		output.Reserve(in.st_size);

	FdSource fin(input.Fd(), known && S_ISREG(in.st_mode) ? static_cast<uint64_t>(in.st_size) : 0);
	FdSink fout(output.Fd());
	Result r = ConvertPiped(fin, fout, DefaultPipeline());
	if (r.status == Status::ok && !output.Close())
		r.status = Status::write_error;
	if (r.status != Status::ok) {
		output.Discard();
		if (r.status == Status::write_error)
			return Refuse("Couldn't write output-file %s.\n", outpath);
		if (r.status == Status::no_memory)
			return Refuse("Not enough memory to convert input-file %s.\n", inpath);
		return Refuse("Couldn't read input-file %s.\n", inpath);
	}
	if (r.left > 0)
		printf("Left %" PRIu64 " face lines with keywords as they were: the region ends at line %" PRIu64
		       ", which holds \"// entity\".\n",
		       r.left, r.marker_line);
	printf("Corrected %" PRIu64 " lines.\n", r.count);
	return 0;
}
