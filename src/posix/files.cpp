// Files on POSIX: the standard descriptors, opening and identifying files,
// and reading, writing and flushing their bytes.
#include "posix/shared.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

namespace mapmorph {
namespace sys {

namespace {

// Standard input was closed when the process started: "-" as the input
// is then no map, not the stand-in put there.
bool stdin_closed = false;

Info FromStat(const struct stat &st)
{
	Info info;
	info.kind = S_ISREG(st.st_mode) ? Kind::regular : S_ISDIR(st.st_mode) ? Kind::directory : Kind::other;
	info.known = true;
	info.volume = static_cast<uint64_t>(st.st_dev);
	info.index = static_cast<uint64_t>(st.st_ino);
	info.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
	info.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
	info.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
	info.owner = st.st_uid;
	info.group = st.st_gid;
	info.mode = st.st_mode;
	return info;
}

// True for the answer of a file opened without blocking (O_NONBLOCK, as a
// parent may leave standard output) that has no room for now.
bool WouldBlock(int error)
{
#if EWOULDBLOCK != EAGAIN
	if (error == EWOULDBLOCK)
		return true;
#endif
	return error == EAGAIN;
}

// Waits until fd has room for a write, as a file opened to block would
// have waited in write itself. A pipe closed at the other end is ready
// too: the write then says so.
int WaitWritable(int fd)
{
	struct pollfd p = {fd, POLLOUT, 0};
	while (poll(&p, 1, -1) < 0) {
		if (errno != EINTR)
			return Error();
	}
	return 0;
}

// The number N of a path /dev/fd/N or /proc/self/fd/N, or -1.
int DescriptorNumber(const char *path)
{
	for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
		size_t n = strlen(prefix);
		if (strncmp(path, prefix, n) != 0 || path[n] == '\0')
			continue;
		long fd = 0;
		for (const char *p = path + n; *p != '\0'; p++) {
			if (*p < '0' || *p > '9' || fd > INT_MAX / 10)
				return -1;
			fd = fd * 10 + (*p - '0');
		}
		return static_cast<int>(fd);
	}
	if (strcmp(path, "/dev/stdout") == 0)
		return 1;
	if (strcmp(path, "/dev/stderr") == 0)
		return 2;
	return -1;
}

// After a write to fd failed: 0 once it may be tried again (it was
// interrupted, or there is room now on a file opened without blocking),
// or the error.
int WriteFailed(int fd)
{
	if (errno == EINTR)
		return 0;
	if (!WouldBlock(errno))
		return Error();
	return WaitWritable(fd);
}

} // namespace

int Error()
{
	return errno != 0 ? errno : EIO;
}

void Prepare()
{
	// A descriptor opened read-only makes writes to it fail, as writes
	// to a closed one do, and keeps the number from being handed out.
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		if (fd == 0)
			stdin_closed = true;
		if (open("/dev/null", O_RDONLY) < 0)
			break;
	}
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
}

int Identify(Handle h, Info *info)
{
	struct stat st;
	if (fstat(Fd(h), &st) != 0)
		return Error();
	*info = FromStat(st);
	return 0;
}

int IdentifyPath(const char *path, Info *info)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return Error();
	*info = FromStat(st);
	return 0;
}

bool ThroughOverlay(Handle h)
{
#if defined(__linux__)
	struct statfs fs;
	return fstatfs(Fd(h), &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
#else
	(void)h;
	return false;
#endif
}

bool ThroughOverlayPath(const char *path)
{
#if defined(__linux__)
	struct statfs fs;
	return statfs(path, &fs) == 0 && fs.f_type == OVERLAYFS_SUPER_MAGIC;
#else
	(void)path;
	return false;
#endif
}

Handle StandardInput()
{
	return stdin_closed ? no_handle : 0;
}

Handle StandardOutput()
{
	return 1;
}

int NamedDescriptor(const char *path, Handle *h)
{
	*h = no_handle;
	int fd = DescriptorNumber(path);
	if (fd < 0)
		return 0;
	if (fcntl(fd, F_GETFD) < 0)
		return Error();
	*h = fd;
	return 0;
}

int OpenRead(const char *path, Handle *h)
{
	// Without O_NONBLOCK, opening a FIFO waits for a writer; reading it
	// waits all the same (see Reader).
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return Error();
	*h = fd;
	return 0;
}

int Offset(Handle h, uint64_t *at)
{
	off_t n = lseek(Fd(h), 0, SEEK_CUR);
	if (n < 0)
		return Error();
	*at = static_cast<uint64_t>(n);
	return 0;
}

int Seek(Handle h, uint64_t at)
{
	return lseek(Fd(h), static_cast<off_t>(at), SEEK_SET) < 0 ? Error() : 0;
}

long Read(Handle h, char *buf, size_t n, int *error)
{
	for (;;) {
		ssize_t r = read(Fd(h), buf, n);
		if (r >= 0)
			return static_cast<long>(r);
		if (errno != EINTR) {
			*error = Error();
			return -1;
		}
	}
}

int OpenWrite(const char *path, Handle *h)
{
	int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return Error();
	*h = fd;
	return 0;
}

int TakeOwnerAndMode(Handle h, const Info &from)
{
	// The owner first: changing it clears the set-id bits.
	if (fchown(Fd(h), from.owner, from.group) != 0) {
		// Then the group alone, where that is allowed; the result is
		// kept only because the C library insists that it be used.
		int grouped = fchown(Fd(h), static_cast<uid_t>(-1), from.group);
		(void)grouped;
	}
	return fchmod(Fd(h), from.mode & 07777) == 0 ? 0 : Error();
}

int Write(Handle h, const char *buf, size_t n)
{
	while (n > 0) {
		ssize_t w = write(Fd(h), buf, n);
		if (w < 0) {
			int error = WriteFailed(Fd(h));
			if (error != 0)
				return error;
			continue;
		}
		buf += w;
		n -= static_cast<size_t>(w);
	}
	return 0;
}

int WriteBoth(Handle h, const char *a, size_t an, const char *b, size_t bn)
{
	struct iovec parts[2] = {{const_cast<char *>(a), an}, {const_cast<char *>(b), bn}};
	while (an > 0) {
		ssize_t w = writev(Fd(h), parts, 2);
		if (w < 0) {
			int error = WriteFailed(Fd(h));
			if (error != 0)
				return error;
			continue;
		}
		// What is left of the first part, and then all of the second,
		// is written as any write is.
		size_t done = static_cast<size_t>(w);
		if (done >= an)
			return Write(h, b + (done - an), bn - (done - an));
		a += done;
		an -= done;
		parts[0] = {const_cast<char *>(a), an};
	}
	return Write(h, b, bn);
}

int Truncate(Handle h, uint64_t size)
{
	return ftruncate(Fd(h), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int Close(Handle h)
{
	return close(Fd(h)) == 0 ? 0 : Error();
}

int TryClose(Handle h)
{
	// Every close of a descriptor flushes the file it shares, and
	// reports what the flush found.
	int copy = fcntl(Fd(h), F_DUPFD_CLOEXEC, 0);
	if (copy < 0)
		return Error();
	return close(copy) == 0 ? 0 : Error();
}

int Sync(Handle h)
{
	for (;;) {
		if (fdatasync(Fd(h)) == 0)
			return 0;
		if (errno != EINTR)
			return Error();
	}
}

uint64_t Reserve(Handle h, uint64_t size)
{
#if defined(FALLOC_FL_KEEP_SIZE)
	auto room = static_cast<off_t>(size);
	if (room > 0 && fallocate(Fd(h), FALLOC_FL_KEEP_SIZE, 0, room) == 0)
		return size;
#else
	(void)h;
	(void)size;
#endif
	return 0;
}

bool ReservingHelps(Handle h)
{
#if defined(__linux__)
	// Files in memory gain nothing from room reserved up front, and
	// reserving it costs about as much as writing them.
	struct statfs fs;
	return fstatfs(Fd(h), &fs) != 0 || fs.f_type != TMPFS_MAGIC;
#else
	(void)h;
	return true;
#endif
}

} // namespace sys
} // namespace mapmorph
