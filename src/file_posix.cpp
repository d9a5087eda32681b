// The file layer on POSIX systems (Linux first: O_TMPFILE, fallocate).
#include "file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file {

namespace {

// Standard input was closed when the process started: "-" as the input
// is then no map, not the empty stand-in put there.
bool stdin_closed = false;

// The signals that stop a run before it is done. SIGBUS comes when a
// mapped input shrinks under the conversion: the run ends as if
// interrupted, and the old output stays.
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGBUS};

// What the signal handler has to undo. It may only make system calls that
// are safe in a handler, so everything it needs is set up here beforehand:
// the directory and name of a new file that has a name, or the descriptor
// of an output that is written in place.
enum Pending : sig_atomic_t { nothing, remove_name, empty_file };
volatile sig_atomic_t pending = nothing;
int pending_dir = -1;
int pending_fd = -1;
// The longest file name the system takes, and its NUL.
constexpr size_t name_max = 255;
char pending_name[name_max + 1];

extern "C" void Interrupted(int sig)
{
	if (pending == remove_name)
		unlinkat(pending_dir, pending_name, 0);
	else if (pending == empty_file)
		(void)ftruncate(pending_fd, 0);
	// The handler was installed with SA_RESETHAND, so this is the default
	// action again: once the handler returns, the signal ends the process
	// and the shell sees it.
	raise(sig);
}

// Holds the interrupting signals back while it lives, so that what the
// handler would undo and what it is told about change together; or, kept,
// until the process ends.
class Hold {
public:
	Hold()
	{
		sigset_t set;
		sigemptyset(&set);
		for (int sig : interrupts)
			sigaddset(&set, sig);
		pthread_sigmask(SIG_BLOCK, &set, &saved_);
	}
	~Hold()
	{
		if (!kept_)
			pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
	}
	Hold(const Hold &) = delete;
	Hold &operator=(const Hold &) = delete;
	void Keep() { kept_ = true; }

private:
	sigset_t saved_;
	bool kept_ = false;
};

bool SameInode(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Follows the symbolic links at the end of path to the name of the file
// they lead to, which need not exist. A link that points at a relative
// name is read from the link's own directory.
bool Resolve(const char *path, std::string &name, int &error)
{
	name = path;
	for (int hops = 0; hops < 40; hops++) {
		struct stat st;
		if (lstat(name.c_str(), &st) != 0) {
			if (errno == ENOENT)
				return true;
			error = errno;
			return false;
		}
		if (!S_ISLNK(st.st_mode))
			return true;
		char target[PATH_MAX];
		ssize_t n = readlink(name.c_str(), target, sizeof target);
		if (n <= 0 || static_cast<size_t>(n) == sizeof target) {
			error = n < 0 ? errno : n == 0 ? ENOENT : ENAMETOOLONG;
			return false;
		}
		std::string next(target, static_cast<size_t>(n));
		size_t slash = name.rfind('/');
		if (next[0] != '/' && slash != std::string::npos)
			next.insert(0, name, 0, slash + 1);
		name = next;
	}
	error = ELOOP;
	return false;
}

// Six letters and digits, different on every call and in every process.
void RandomLetters(char *out)
{
	static uint64_t state = 0;
	if (state == 0) {
		struct timespec now;
		clock_gettime(CLOCK_REALTIME, &now);
		state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
			(static_cast<uint64_t>(getpid()) << 20) ^ reinterpret_cast<uintptr_t>(&now) ^ 1;
	}
	static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	for (int i = 0; i < 6; i++) {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		out[i] = letters[state % (sizeof letters - 1)];
	}
}

// Puts a temporary name for the output `base` into pending_name: the
// output's name, a dot and six random letters, the name cut short where
// the whole would be too long for the system.
void TempName(const std::string &base)
{
	size_t keep = std::min(base.size(), name_max - 7);
	memcpy(pending_name, base.data(), keep);
	pending_name[keep] = '.';
	RandomLetters(pending_name + keep + 1);
	pending_name[keep + 7] = '\0';
}

// Makes a new file with a temporary name in dir and tells the handler
// about it. Returns its descriptor, or -1 with errno set.
int CreateNamed(int dir, const std::string &base, unsigned perm)
{
	for (int tries = 0; tries < 100; tries++) {
		Hold hold;
		TempName(base);
		int fd = openat(dir, pending_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(perm));
		if (fd >= 0) {
			pending_dir = dir;
			pending = remove_name;
			return fd;
		}
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

#if defined(O_TMPFILE)
// The name through which a file without a name of its own can be linked
// into a directory by a process without special privileges.
std::string ProcName(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
}

// Makes a new file without a name in dir, which vanishes by itself if the
// process dies before it is linked in. Returns -1 where the system or the
// file system has no such files.
int CreateUnnamed(int dir, unsigned perm)
{
	int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(perm));
	if (fd < 0)
		return -1;
	struct stat st;
	if (stat(ProcName(fd).c_str(), &st) != 0) {
		close(fd);
		errno = EOPNOTSUPP;
		return -1;
	}
	return fd;
}

bool NoUnnamedFiles(int error)
{
	return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}
#endif

// The new file takes the old one's owner, where the process may set it,
// and its permission bits. The owner first: changing it clears the set-id
// bits.
bool KeepOwnerAndMode(int fd, const struct stat &old)
{
	if (fchown(fd, old.st_uid, old.st_gid) != 0)
		(void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
	return fchmod(fd, old.st_mode & 07777) == 0;
}

// In a directory with the sticky bit (/tmp), only the owner of a file or
// of the directory may rename another file over it.
bool MayReplace(int dir, const struct stat &file)
{
	struct stat st;
	uid_t me = geteuid();
	return fstat(dir, &st) != 0 || (st.st_mode & S_ISVTX) == 0 || me == 0 || file.st_uid == me || st.st_uid == me;
}

} // namespace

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
	struct sigaction act = {};
	act.sa_handler = Interrupted;
	act.sa_flags = static_cast<int>(SA_RESETHAND);
	sigemptyset(&act.sa_mask);
	for (int sig : interrupts)
		sigaddset(&act.sa_mask, sig);
	for (int sig : interrupts) {
		// A signal ignored by whoever started us (nohup, a background
		// job) stays ignored.
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
			sigaction(sig, &act, nullptr);
	}
}

const char *Reason(int error)
{
	return strerror(error);
}

int Print(FILE *stream, const char *format, va_list ap)
{
	return vfprintf(stream, format, ap) < 0 ? errno : 0;
}

bool IsStandardOutput(const char *path)
{
	struct stat a, b;
	return strcmp(path, "-") == 0 || (stat(path, &a) == 0 && fstat(1, &b) == 0 && SameInode(a, b));
}

Input::~Input()
{
	if (fd_ > 0)
		close(fd_);
}

bool Input::Open(const char *path)
{
	bool standard = strcmp(path, "-") == 0;
	if (standard && stdin_closed) {
		error_ = EBADF;
		return false;
	}
	fd_ = standard ? 0 : open(path, O_RDONLY | O_CLOEXEC);
	struct stat st;
	if (fd_ < 0 || fstat(fd_, &st) != 0) {
		error_ = errno;
		return false;
	}
	known_ = true;
	dev_ = static_cast<uint64_t>(st.st_dev);
	ino_ = static_cast<uint64_t>(st.st_ino);
	directory_ = S_ISDIR(st.st_mode);
	if (directory_)
		error_ = EISDIR;
	// A regular file is the map from where it stands: standard input may
	// have been read from already.
	off_t at = S_ISREG(st.st_mode) ? lseek(fd_, 0, SEEK_CUR) : -1;
	if (at >= 0 && st.st_size > at) {
		start_ = static_cast<uint64_t>(at);
		size_ = static_cast<uint64_t>(st.st_size - at);
	}
	return true;
}

bool Input::Shrank() const
{
	struct stat st;
	return size_ > 0 && fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) < start_ + size_;
}

bool Input::IsFile(const char *path) const
{
	struct stat st;
	int r = path != nullptr ? stat(path, &st) : fstat(1, &st);
	return known_ && r == 0 && static_cast<uint64_t>(st.st_dev) == dev_ && static_cast<uint64_t>(st.st_ino) == ino_;
}

const char *Input::Map(uint64_t offset, size_t n)
{
	// A window starts on a page; the bytes before `offset` in its first
	// page come along.
	static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	offset += start_;
	size_t skip = static_cast<size_t>(offset % page);
	void *p = mmap(nullptr, n + skip, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset - skip));
	return p == MAP_FAILED ? nullptr : static_cast<const char *>(p) + skip;
}

void Input::Unmap(const char *p, size_t n)
{
	static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	size_t skip = reinterpret_cast<uintptr_t>(p) % page;
	munmap(const_cast<char *>(p - skip), n + skip);
}

long Input::Read(char *buf, size_t n)
{
	for (;;) {
		ssize_t r = read(fd_, buf, n);
		if (r >= 0)
			return static_cast<long>(r);
		if (errno != EINTR) {
			error_ = errno;
			return -1;
		}
	}
}

Output::~Output()
{
	Discard();
	if (dir_ >= 0)
		close(dir_);
}

bool Output::Fail()
{
	error_ = errno;
	return false;
}

bool Output::OpenStandard()
{
	fd_ = 1;
	mode_ = direct;
	return true;
}

bool Output::Open(const char *path, uint64_t size)
{
	std::string name;
	if (!Resolve(path, name, error_))
		return false;
	size_t slash = name.rfind('/');
	base_ = slash == std::string::npos ? name : name.substr(slash + 1);
	std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
	if (base_.empty() || base_ == "." || base_ == "..") {
		error_ = name.empty() ? ENOENT : EISDIR;
		return false;
	}

	// What is there: a file to replace, something to write to as it is,
	// or nothing yet. A file the user may not write is not replaced.
	int old = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (old < 0 && errno != ENOENT)
		return Fail();
	struct stat st;
	if (old >= 0) {
		if (fstat(old, &st) != 0) {
			Fail();
			close(old);
			return false;
		}
		if (!S_ISREG(st.st_mode)) {
			fd_ = old;
			mode_ = direct;
			return true;
		}
	}

#if defined(O_PATH)
	dir_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
	dir_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
	if (dir_ < 0) {
		Fail();
		if (old >= 0)
			close(old);
		return false;
	}
	if (old >= 0 && !MayReplace(dir_, st))
		return InPlace(old, size);
	// A new output gets the permissions any new file gets; a replaced one
	// starts private and takes the old one's owner and mode before
	// anything is written to it.
	if (!Create(old >= 0 ? 0600 : 0666)) {
		// No new file can be made beside it, but the file itself can be
		// written: write it in place, and empty it after a failure.
		if (old >= 0 && (error_ == EACCES || error_ == EPERM))
			return InPlace(old, size);
		if (old >= 0)
			close(old);
		return false;
	}
	mode_ = replace;
	if (old >= 0) {
		bool kept = KeepOwnerAndMode(fd_, st) || Fail();
		close(old); // opened only to see what is there; nothing written
		if (!kept) {
			Discard();
			return false;
		}
	}
	Reserve(size);
	return true;
}

bool Output::InPlace(int fd, uint64_t size)
{
	if (ftruncate(fd, 0) != 0) {
		Fail();
		close(fd);
		return false;
	}
	error_ = 0;
	fd_ = fd;
	mode_ = in_place;
	{
		Hold hold;
		pending_fd = fd;
		pending = empty_file;
	}
	Reserve(size);
	return true;
}

// Makes the new file in dir_, without a name where the system can.
bool Output::Create(unsigned perm)
{
#if defined(O_TMPFILE)
	fd_ = CreateUnnamed(dir_, perm);
	if (fd_ < 0 && !NoUnnamedFiles(errno))
		return Fail();
#endif
	if (fd_ < 0) {
		fd_ = CreateNamed(dir_, base_, perm);
		if (fd_ < 0)
			return Fail();
		named_ = true;
	}
	return true;
}

// Asks the file system for room for a map of about `size` bytes before
// writing, which it then hands out in large pieces instead of one write at
// a time. Only a hint: without it the writes work all the same, and report
// a full disk themselves.
void Output::Reserve(uint64_t size)
{
#if defined(FALLOC_FL_KEEP_SIZE)
	auto room = static_cast<off_t>(size);
	if (room > 0 && fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, room) == 0)
		reserved_ = room;
#else
	(void)size;
#endif
}

// Gives back what was reserved and not written.
bool Output::Trim()
{
	if (reserved_ == 0)
		return true;
	off_t end = lseek(fd_, 0, SEEK_CUR);
	if (end < 0 || (end < reserved_ && ftruncate(fd_, end) != 0))
		return Fail();
	return true;
}

bool Output::Write(const char *buf, size_t n)
{
	while (n > 0) {
		ssize_t w = write(fd_, buf, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return Fail();
		}
		buf += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

#if defined(O_TMPFILE)
// Gives the file without a name a temporary one, which the handler knows.
// A name, not the output's own: a link cannot replace a file, a rename can.
bool Output::Link()
{
	std::string proc = ProcName(fd_);
	for (int tries = 0; tries < 100; tries++) {
		TempName(base_);
		if (linkat(AT_FDCWD, proc.c_str(), dir_, pending_name, AT_SYMLINK_FOLLOW) == 0) {
			pending_dir = dir_;
			pending = remove_name;
			named_ = true;
			return true;
		}
		if (errno != EEXIST)
			break;
	}
	return Fail();
}
#endif

bool Output::Commit()
{
	// Once the map is in place the run has succeeded: an interrupt from
	// then on waits, and is dropped when the process ends, rather than
	// end it as if the old output were still there.
	Hold hold;
	bool placed = Place();
	if (placed)
		hold.Keep();
	return placed;
}

bool Output::Place()
{
	int fd = fd_;
	switch (mode_) {
	case closed:
		return true;
	case direct:
		fd_ = -1;
		mode_ = closed;
		// Standard output stays open: the shell's descriptor, not ours.
		return fd == 1 || close(fd) == 0 || Fail();
	case in_place:
		if (!Trim())
			return false; // Discard empties it
		// A failed close has released the descriptor all the same: what
		// the system took of the map stays.
		pending = nothing;
		fd_ = -1;
		mode_ = closed;
		return close(fd) == 0 || Fail();
	case replace:
		break;
	}
	if (!Trim())
		return false;
#if defined(O_TMPFILE)
	if (!named_ && !Link())
		return false;
#endif
	fd_ = -1;
	if (close(fd) != 0 || renameat(dir_, pending_name, dir_, base_.c_str()) != 0)
		return Fail();
	pending = nothing;
	mode_ = closed;
	return true;
}

void Output::Discard()
{
	Hold hold;
	if (mode_ == in_place && fd_ >= 0)
		(void)ftruncate(fd_, 0); // through the descriptor: the name may by now be another file's
	if (mode_ == replace && named_)
		unlinkat(dir_, pending_name, 0);
	if (fd_ > 1)
		close(fd_);
	fd_ = -1;
	pending = nothing;
	mode_ = closed;
}

} // namespace file
