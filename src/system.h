// The system's primitives, and nothing else: each call does one thing the
// system offers and reports its error code; none of them decides how a map
// is read or written. The rules live above (input.h, output.h), written
// once for every system; the files of posix/ and windows/ hold only what
// differs between the systems, each file one topic (files, names,
// messages, mapping, pipes, processors, limits, signals), and startup.h the
// program's start.
//
// Error codes are errno values, so that reasons read alike on every
// system; a Windows error without an errno twin is kept above them.
#ifndef MAPMORPH_SYSTEM_H
#define MAPMORPH_SYSTEM_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace mapmorph {
namespace sys {

// An open file: a descriptor, or a Windows handle.
using Handle = intptr_t;
constexpr Handle no_handle = -1;

// A name as the system holds it: bytes on POSIX, UTF-16 on Windows.
// The bytes that end a directory's part of a path; those of them that a
// path may end in after its last name; the one put between a directory
// and a name.
#if defined(_WIN32)
using Name = std::wstring;
constexpr char separators[] = "\\/:";
constexpr char trailing_separators[] = "\\/"; // "C:" is a drive, not a name
constexpr char separator = '\\';
#else
using Name = std::string;
constexpr char separators[] = "/";
constexpr char trailing_separators[] = "/";
constexpr char separator = '/';
#endif

// The error code of an input that changed while it was read: no system
// reports that, so it has a code of its own, above every other.
constexpr int changed_error = 1 << 30;

// The start: posix/files.cpp, windows/files.cpp.

// Makes sure standard input, output and error are taken, so that no file
// opened later becomes one of them, and that nothing the tool writes or
// reads through them is translated. A closed pipe and a file size limit
// become write errors instead of signals. Called once, first.
void Prepare();

// Messages: messages.cpp.

// The text for an error code.
const char *Reason(int error);

// Writes a message, UTF-8 made from format and ap as vfprintf does, to
// stream (stdout or stderr); on a console, as letters rather than bytes.
// Returns 0, or an error code.
int Print(FILE *stream, const char *format, va_list ap);

// Files: files.cpp.

enum class Kind { regular, directory, other };

// What the system says about an open file.
struct Info {
	Kind kind = Kind::other;
	bool known = false; // volume and index identify the file
	uint64_t volume = 0, index = 0;
	uint64_t size = 0;    // a regular file's
	int64_t modified = 0; // when its data last changed, in the system's own unit
	// When its data or its status last changed, in the same unit: unlike
	// `modified`, no program can set it back (touch -d, cp -p, rsync).
	int64_t changed = 0;
	uint32_t owner = 0; // POSIX only
	uint32_t group = 0;
	uint32_t mode = 0;
};

// True when both name one file.
inline bool Same(const Info &a, const Info &b)
{
	return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

int Identify(Handle h, Info *info);
// Follows links; 0 when path names a file.
int IdentifyPath(const char *path, Info *info);

// True when the open file h, or the file path names, is seen through an
// overlay (Linux's overlayfs): such a file shows the inode number of the
// file in the layer beneath, and a device of the overlay's own, so that
// the same file has another device by its path in that layer.
bool ThroughOverlay(Handle h);
bool ThroughOverlayPath(const char *path);

Handle StandardInput();
Handle StandardOutput();

// A path that names a descriptor of this process (/dev/fd/N,
// /proc/self/fd/N, /dev/stderr): *h gets it, or no_handle for any other
// path; EBADF when it is not open. The descriptor stays the process's;
// the caller writes to it and never closes it.
int NamedDescriptor(const char *path, Handle *h);

// Opens path for reading. A FIFO opens at once, whether or not anyone
// writes to it yet: reading it then waits for a writer.
int OpenRead(const char *path, Handle *h);
// The offset a file stands at, and moving it.
int Offset(Handle h, uint64_t *at);
int Seek(Handle h, uint64_t at);
// Reads up to n bytes; returns them, 0 at the end, -1 with *error set.
long Read(Handle h, char *buf, size_t n, int *error);
// Opens an existing file for writing; the system follows links, with all
// its protections. ENOENT when there is no file.
int OpenWrite(const char *path, Handle *h);
// Gives h the owner, where the process may set it, and mode of `from`.
int TakeOwnerAndMode(Handle h, const Info &from);

// Writes all n bytes.
int Write(Handle h, const char *buf, size_t n);
// Writes the an bytes at a, then the bn bytes at b: in one write where
// the system can, so that the file sees one write of both.
int WriteBoth(Handle h, const char *a, size_t an, const char *b, size_t bn);
// Cuts the file to its first `size` bytes. Safe in a signal handler.
int Truncate(Handle h, uint64_t size);
int Close(Handle h);
// What closing h would report, asked with h left open: where the system
// tells of a failed write only at a close (NFS, FUSE), it tells it now.
// EMFILE or ENFILE where no descriptor is left to ask with.
int TryClose(Handle h);
// Waits until the file's bytes, and what it takes to read them back, are
// on the disk, so that they survive a power cut.
int Sync(Handle h);
// Asks the file system for room for size bytes up front; a hint. Returns
// the bytes reserved.
uint64_t Reserve(Handle h, uint64_t size);
// True where reserving room up front makes writing faster: not in memory
// (tmpfs), where it only costs.
bool ReservingHelps(Handle h);

// Names: names.cpp.

// The name under which the system keeps the file a path names, or would
// keep it once made: two paths with one key are one name to it, and what
// is written to the one is written to the other. On POSIX the bytes of
// the path. On Windows, in UTF-8, the path made full as Windows makes it
// (the current folder before a relative path, "." and ".." taken out, the
// dots and spaces that end a name dropped) and in capitals, in which NTFS
// compares names (its table of capitals follows Unicode's simple upper
// case, beyond ASCII too).
std::string NameKey(const char *path);

// Where a file stands: its directory and its name in it. On Windows `dir`
// is unused and `name` is the whole path.
struct Place {
	Handle dir = no_handle;
	Name name;
};
void Release(Place &place);

// Where the open file h (opened as path) stands, found through h itself:
// the text of a link never becomes a name. An error when the file has no
// name that is still its own.
int Locate(Handle h, const char *path, Place *place);
// Where a new file named path would stand. Where path is a link that
// names no file, the system creates that file through the link, as a
// redirection would; *h then holds it, new and empty.
int LocateNew(const char *path, Place *place, Handle *h);
// True when the system lets this process rename another file over the
// file `old` at place (a directory like /tmp lets only owners do that).
bool MayRenameOver(const Place &place, const Info &old);

// Creates a new file beside `place`, to be named `temp` (a name in the
// same directory; EEXIST when it is taken). Where the system can, the file
// vanishes by itself if the process ends before Persist (*vanishes): a file
// without a name, or one marked for deletion. Otherwise it has the name
// `temp` from the start.
int CreateTemp(const Place &place, const Name &temp, uint32_t mode, Handle *h, bool *vanishes);
// Makes a new file that would vanish survive its close, under `temp`
// (EEXIST when that is taken); it must then be removed by that name.
int Persist(Handle h, const Place &place, const Name &temp);
// Makes a new file that would vanish survive its close under place's own
// name, where no file has that name yet: EEXIST where one does. Where the
// system keeps such a file only under the name it was made with, as
// Windows does, EOPNOTSUPP: Persist and RenameOver then put it in place.
int PersistAtName(Handle h, const Place &place);
// Renames the temporary name over place's name.
int RenameOver(const Place &place, const Name &temp);
// Removes the file `name` in place's directory (on Windows, the path
// `name`). Safe in a signal handler.
int Remove(const Place &place, const Name &name);

// Mapping: mapping.cpp.

// Maps [offset, offset + n) of a file for reading; *p gets where the
// byte at offset is. On POSIX, a page of the window that cannot be had
// reads as zeros rather than ending the process: one past the end of a
// file that shrank, or one the disk could not give, which MapReadErrors
// counts.
int Map(Handle h, uint64_t offset, size_t n, const char **p);
void Unmap(const char *p, size_t n);
// How many pages of mapped windows the disk could not give so far, in the
// whole process: faults where the file still held the page.
uint64_t MapReadErrors();

// Pipes: pipes.cpp.

// Makes h, where it is a pipe, as large as the system lets it be, for
// fewer reads and writes. A hint: nothing fails without it.
void GrowPipe(Handle h);

// Reading a stream that another thread can call off: Read returns -1 soon
// after Stop, on every system and for every kind of file.
class Reader {
public:
	Reader();
	~Reader();
	Reader(const Reader &) = delete;
	Reader &operator=(const Reader &) = delete;
	// Sets up what Stop needs for reading h; called before any thread
	// reads.
	void Prepare(Handle h);
	long Read(Handle h, char *buf, size_t n, int *error);
	void Stop();

private:
	struct State;
	State *state_;
};

// Processors: processors.cpp.

// The processors this process may run on, at least 1: its affinity mask
// and, on Linux, the processor time its cgroup may take (cpu.max),
// whichever is fewer.
unsigned UsableCpus();

// What the process may hold: limits.cpp.

// The descriptors this process may still open, 0 where the system sets no
// limit that counts.
uint64_t DescriptorsLeft();

// Makes room in the process's table of descriptors for `n` more, while
// one thread runs: a table that grows while several threads share it waits
// for every processor to pass a quiet state (Linux), which stalls every
// open of every thread for milliseconds.
void ReserveDescriptors(uint64_t n);

// Lets the C library keep freed buffers of up to a few MiB in each
// thread's heap, for threads that convert one map after another.
void KeepBuffersInThreads();

// Interrupts: signals.cpp.

// The interrupts: what would end the process from outside it and can be
// caught. Ctrl-C, a closed terminal or console and, on POSIX, every other
// signal whose default action ends the process, SIGTERM, SIGUSR1, a timer,
// a CPU-time limit, abort() and the real-time signals among them; not
// SIGKILL, which nothing catches, nor the fault of an instruction. A
// signal that is ignored, or handled by something else, when this is
// called stays so. `routine` runs in the handler and may only make the
// calls marked safe above; then the process ends as the interrupt would
// have ended it, by the same signal. Called while the interrupts are held
// back (Hold).
void OnInterrupt(void (*routine)());
// Holds every interrupt back while it lives, so that what the cleanup
// undoes and what it is told change together.
class Hold {
public:
	Hold();
	~Hold();
	Hold(const Hold &) = delete;
	Hold &operator=(const Hold &) = delete;

private:
#if !defined(_WIN32)
	[[maybe_unused]] sigset_t saved_{}; // unused by the test's fake system
#endif
};

// Runs `start` with the interrupts held back in this thread. On POSIX the
// threads it starts begin with them held back and keep them so: a signal
// sent to the process, or to any of its threads by kill(2), is then taken
// by the one thread that did not, the one that writes the output. On
// Windows an interrupt comes in a thread of its own and waits for every
// Hold, which a write in place takes.
void HoldingInterrupts(const std::function<void()> &start);

} // namespace sys
} // namespace mapmorph

#endif