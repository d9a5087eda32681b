// The system's primitives on POSIX systems, Linux first (O_TMPFILE,
// /proc/self/fd, fallocate). Only the system's calls live here; what to do
// with them is decided in input.cpp and output.cpp.
#include "system.h"

#include "cpus.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

namespace mapmorph::sys {

namespace {

// Standard input was closed when the process started: "-" as the input
// is then no map, not the stand-in put there.
bool stdin_closed = false;

// The signals that end a process, by their default action, and come from
// outside the instructions it runs: a user, a timer, a limit, another
// process. Each can wait while a Hold lives. Not among them: SIGKILL and
// SIGSTOP, which nothing catches; SIGPIPE and SIGXFSZ, which Prepare makes
// write errors; SIGBUS, which Faulted takes; and the faults of an
// instruction (SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which strike at
// that instruction, where no mask holds them back (the kernel ends a
// process that blocks them), and which sanitizers, debuggers and seccomp
// sandboxes handle themselves. SIGIO and SIGPWR end a process on Linux;
// elsewhere they may be ignored by default.
sigset_t EndingSignals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig :
	     {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT})
		sigaddset(&set, sig);
#if defined(__linux__)
	sigaddset(&set, SIGIO);
	sigaddset(&set, SIGPWR);
#if defined(SIGSTKFLT)
	sigaddset(&set, SIGSTKFLT);
#endif
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		sigaddset(&set, sig);
#endif
	return set;
}

// Asked once: the real-time signals are known only at run time.
const sigset_t &Interrupts()
{
	static const sigset_t set = EndingSignals();
	return set;
}

void (*cleanup)() = nullptr;

// The gate every Hold passes, in every thread, so that the cleanup waits
// for each change to what it undoes that another thread has begun. A
// thread's mask holds the interrupts back from that thread alone; with
// outputs written from several threads, the handler runs in one of them
// while another may be writing a file in place or renaming a new one.
//
//   open      stopping false: a Hold counts itself in `holding` and goes
//             on; its thread takes no interrupt while it holds.
//   stopping  the handler has set stopping: it waits until `holding` is
//             0, and a Hold that comes later counts itself out again and
//             waits for the process to end, so no change begins.
//   undoing   holding 0 and stopping: every writer stands outside a Hold
//             and stays there, and the cleanup sees every output whole.
//
// A Hold counts itself in before it looks at stopping, and the handler
// sets stopping before it looks at holding (both sequentially
// consistent), so one of them sees the other. Only a thread's outermost
// Hold passes the gate: an inner one that waited would keep the handler
// waiting for its outer one.
std::atomic<bool> stopping{false};
std::atomic<unsigned> holding{0};
thread_local unsigned held = 0; // this thread's Holds that live

// A short sleep, safe in a signal handler.
void Pause()
{
	struct timespec t = {0, 100000}; // 0.1 ms
	nanosleep(&t, nullptr);
}

extern "C" void Interrupted(int sig)
{
	stopping = true;
	while (holding != 0)
		Pause();
	if (cleanup != nullptr)
		cleanup();
	// The handler was installed with SA_RESETHAND, so this is the default
	// action again: once the handler returns, the signal ends the process
	// and the shell sees it.
	raise(sig);
}

// The windows Map made, so that a fault can be placed in its file. Threads
// map and unmap at once, and the handler may run in any of them while
// another changes a slot: a slot's sequence number is odd while it
// changes, and the handler takes only what it read between two equal even
// ones. 64 slots: a run holds two windows a worker at most.
struct Window {
	std::atomic<bool> taken{false};
	std::atomic<unsigned> seq{0};
	std::atomic<uintptr_t> start{0}; // page-aligned
	std::atomic<uintptr_t> end{0};   // 0 while the slot holds no window
	std::atomic<int> fd{-1};
	std::atomic<uint64_t> offset{0}; // where in the file start is
};
Window windows[64];

// Faults in windows where the file still held the page.
std::atomic<uint64_t> read_errors{0};

uintptr_t page_size = 0;

// Writes a slot's window between two steps of its sequence number.
void SetWindow(Window &w, uintptr_t start, uintptr_t end, int fd, uint64_t offset)
{
	w.seq.fetch_add(1, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_release);
	w.start.store(start, std::memory_order_relaxed);
	w.end.store(end, std::memory_order_relaxed);
	w.fd.store(fd, std::memory_order_relaxed);
	w.offset.store(offset, std::memory_order_relaxed);
	w.seq.fetch_add(1, std::memory_order_release);
}

// Takes a free slot for a window; false when none is left.
bool Remember(uintptr_t start, size_t len, int fd, uint64_t offset)
{
	for (Window &w : windows) {
		bool taken = false;
		if (w.taken.compare_exchange_strong(taken, true, std::memory_order_acquire)) {
			SetWindow(w, start, start + len, fd, offset);
			return true;
		}
	}
	return false;
}

// Frees the slot of the window at start, before it is unmapped: only the
// thread that unmaps a window changes its slot.
void Forget(uintptr_t start)
{
	for (Window &w : windows) {
		if (w.taken.load(std::memory_order_acquire) && w.end.load(std::memory_order_relaxed) != 0 &&
		    w.start.load(std::memory_order_relaxed) == start) {
			SetWindow(w, 0, 0, -1, 0);
			w.taken.store(false, std::memory_order_release);
			return;
		}
	}
}

// The file and offset of the byte at `at`, when a window holds it. Safe in
// a signal handler.
bool WindowAt(uintptr_t at, int *fd, uint64_t *offset)
{
	for (const Window &w : windows) {
		unsigned seq = w.seq.load(std::memory_order_acquire);
		uintptr_t start = w.start.load(std::memory_order_relaxed);
		uintptr_t end = w.end.load(std::memory_order_relaxed);
		int file = w.fd.load(std::memory_order_relaxed);
		uint64_t from = w.offset.load(std::memory_order_relaxed);
		std::atomic_thread_fence(std::memory_order_acquire);
		if (seq % 2 != 0 || w.seq.load(std::memory_order_relaxed) != seq || at < start || at >= end)
			continue;
		*fd = file;
		*offset = from + (at - start);
		return true;
	}
	return false;
}

// A page of a window that the kernel cannot give faults: the file shrank
// and the page is past its end, or the disk failed to read it. Either way
// an anonymous page of zeros takes its place, so that the conversion runs
// to its end; a page the file still holds counts as a read error, and the
// check after the last read finds a file that shrank. A fault anywhere
// else ends the process, as it would have without this handler.
extern "C" void Faulted(int sig, siginfo_t *info, void *context)
{
	(void)context;
	int saved = errno;
	int fd = -1;
	uint64_t offset = 0;
	uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr) & ~(page_size - 1);
	if (sig == SIGBUS && info->si_code == BUS_ADRERR && WindowAt(at, &fd, &offset)) {
		struct stat st;
		if (fstat(fd, &st) != 0 || offset < static_cast<uint64_t>(st.st_size))
			read_errors.fetch_add(1, std::memory_order_relaxed);
		void *p = reinterpret_cast<void *>(at); // NOLINT(performance-no-int-to-ptr)
		// The page goes with the window it lies in. cppcheck takes the
		// -1 for a descriptor.
		// cppcheck-suppress [invalidFunctionArg, leakReturnValNotUsed]
		if (mmap(p, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
			errno = saved;
			return;
		}
	}
	if (cleanup != nullptr)
		cleanup();
	signal(sig, SIG_DFL);
	raise(sig);
}

// Set up once, before the first window is mapped.
bool CatchFaults()
{
	page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	struct sigaction act = {};
	act.sa_sigaction = Faulted;
	act.sa_flags = SA_SIGINFO;
	sigemptyset(&act.sa_mask);
	return sigaction(SIGBUS, &act, nullptr) == 0;
}

int Error()
{
	return errno != 0 ? errno : EIO;
}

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

int Fd(Handle h)
{
	return static_cast<int>(h);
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

// The name through which the kernel shows what a descriptor is open on.
std::string ProcName(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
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

// Opens the directory `dir` to work in it by name.
int OpenDirectory(const std::string &dir, Handle *h)
{
#if defined(O_PATH)
	int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
	int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
	if (fd < 0)
		return Error();
	*h = fd;
	return 0;
}

// Splits path into its directory and the last name in it.
int Split(const std::string &path, Place *place)
{
	size_t slash = path.rfind('/');
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	if (base.empty() || base == "." || base == "..") {
		// A name that can only be a directory: it is one, or the
		// reason why not.
		Handle h = no_handle;
		int error = path.empty() ? ENOENT : OpenDirectory(path, &h);
		if (error == 0)
			close(Fd(h));
		return error == 0 ? EISDIR : error;
	}
	int error = OpenDirectory(dir, &place->dir);
	if (error == 0)
		place->name = base;
	return error;
}

// Whether the file at place lies on its directory's mount: 1 when it
// does, 0 when it is a mount of its own (a file bind-mounted over the
// name), -1 when the kernel does not tell mounts apart.
int OnItsDirectorysMount(const Place &place)
{
#if defined(STATX_MNT_ID)
	struct statx dir, file;
	if (statx(Fd(place.dir), "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) != 0 ||
	    statx(Fd(place.dir), place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0 ||
	    (dir.stx_mask & file.stx_mask & STATX_MNT_ID) == 0)
		return -1;
	return dir.stx_mnt_id == file.stx_mnt_id ? 1 : 0;
#else
	(void)place;
	return -1;
#endif
}

// Where `name` stands, when it names the open file h itself.
int NameOf(Handle h, const std::string &name, Place *place)
{
	Place found;
	int error = Split(name, &found);
	if (error != 0)
		return error;
	struct stat named, open;
	if (fstatat(Fd(found.dir), found.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || fstat(Fd(h), &open) != 0 ||
	    named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
		Release(found);
		return ENOENT;
	}
	Release(*place);
	*place = found;
	return 0;
}

// What the system says when nothing narrower is known, at least 1.
unsigned MachineCpus()
{
	unsigned n = std::thread::hardware_concurrency();
	return n > 0 ? n : 1;
}
#if defined(__linux__)
// The processors in this process's affinity mask, 0 when it cannot be had.
// The mask is asked for in sets of growing size, until one holds every
// processor the kernel knows of.
unsigned AffinityCpus()
{
	for (int n = 1024; n <= (1 << 20); n *= 2) {
		cpu_set_t *set = CPU_ALLOC(n);
		if (set == nullptr)
			return 0;
		size_t size = CPU_ALLOC_SIZE(n);
		int count = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
		bool small = count < 0 && errno == EINVAL;
		CPU_FREE(set);
		if (!small)
			return count > 0 ? static_cast<unsigned>(count) : 0;
	}
	return 0;
}
// A short file of the system's, whole; empty when it cannot be read.
std::string ReadText(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	std::string text;
	char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			text.clear();
		if (n <= 0 || text.size() > (size_t{64} << 10))
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	if (close(fd) != 0)
		text.clear();
	return text;
}
// This process's cgroup (v2), the path after "0::" in /proc/self/cgroup;
// empty when it has none.
std::string OwnCgroup()
{
	std::string text = ReadText("/proc/self/cgroup");
	std::string_view s = text;
	while (!s.empty()) {
		size_t lf = s.find('\n');
		std::string_view line = s.substr(0, lf);
		s.remove_prefix(lf == std::string_view::npos ? s.size() : lf + 1);
		if (line.substr(0, 3) == "0::")
			return std::string(line.substr(3));
	}
	return {};
}
// The fewest processors the cpu.max of this process's cgroup, and of
// every cgroup above it, allows; 0 when none sets a limit.
unsigned CgroupCpus()
{
	std::string group = OwnCgroup();
	unsigned fewest = 0;
	while (!group.empty() && group[0] == '/') {
		unsigned cpus = QuotaCpus(ReadText("/sys/fs/cgroup" + group + "/cpu.max"));
		if (cpus != 0 && (fewest == 0 || cpus < fewest))
			fewest = cpus;
		if (group == "/")
			break;
		size_t slash = group.find_last_of('/');
		group.resize(slash == 0 ? 1 : slash);
	}
	return fewest;
}
#endif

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
}

const char *Reason(int error)
{
	if (error == changed_error)
		return "The file changed while it was read";
	return strerror(error);
}

int Print(FILE *stream, const char *format, va_list ap)
{
	// Made here and written by Write, not by stdio: where the stream was
	// opened without blocking and has no room for now, stdio drops the
	// message, and Write waits for room.
	char small[4096];
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(small, sizeof small, format, ap);
	char *text = small;
	if (n >= 0 && static_cast<size_t>(n) >= sizeof small) {
		text = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
		if (text != nullptr)
			vsnprintf(text, static_cast<size_t>(n) + 1, format, again);
	}
	va_end(again);
	int error = n < 0 ? Error() : text == nullptr ? ENOMEM : 0;
	// Whatever stdio holds for the stream goes first.
	if (error == 0 && fflush(stream) != 0)
		error = Error();
	if (error == 0)
		error = Write(fileno(stream), text, static_cast<size_t>(n));
	if (text != small)
		free(text);
	return error;
}

// Names are bytes: a name in other letters is another file.
std::string NameKey(const char *path)
{
	return path;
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

int Tell(Handle h, uint64_t *at)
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

int Map(Handle h, uint64_t offset, size_t n, const char **p)
{
	// A window starts on a page; the bytes before `offset` in its first
	// page come along.
	static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
	static const bool caught = CatchFaults();
	(void)caught;
	size_t skip = static_cast<size_t>(offset % page);
	void *base = mmap(nullptr, n + skip, PROT_READ, MAP_SHARED, Fd(h), static_cast<off_t>(offset - skip));
	if (base == MAP_FAILED)
		return Error();
	if (!Remember(reinterpret_cast<uintptr_t>(base), n + skip, Fd(h), offset - skip)) {
		munmap(base, n + skip);
		return ENOMEM;
	}
	*p = static_cast<const char *>(base) + skip;
	return 0;
}

void Unmap(const char *p, size_t n)
{
	static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	size_t skip = reinterpret_cast<uintptr_t>(p) % page;
	Forget(reinterpret_cast<uintptr_t>(p - skip));
	munmap(const_cast<char *>(p - skip), n + skip);
}

uint64_t MapReadErrors()
{
	return read_errors.load();
}

void GrowPipe(Handle h)
{
#if defined(F_SETPIPE_SZ)
	// 1 MiB, the most an unprivileged process gets by default.
	(void)fcntl(Fd(h), F_SETPIPE_SZ, 1 << 20);
#else
	(void)h;
#endif
}

// A read waits in poll() for the file and for a pipe of its own, which
// Stop writes to; a file opened without blocking (a FIFO) is waited for
// the same way.
struct Reader::State {
	int wake[2] = {-1, -1};
	std::atomic<bool> stopped{false};
};

Reader::Reader() : state_(new State) {}

void Reader::Prepare(Handle h)
{
	(void)h;
	if (state_->wake[0] < 0 && pipe2(state_->wake, O_CLOEXEC) != 0)
		state_->wake[0] = state_->wake[1] = -1;
}

Reader::~Reader()
{
	for (int fd : state_->wake)
		if (fd >= 0)
			close(fd);
	delete state_;
}

long Reader::Read(Handle h, char *buf, size_t n, int *error)
{
	for (;;) {
		if (state_->stopped) {
			*error = ECANCELED;
			return -1;
		}
		struct pollfd fds[2] = {{Fd(h), POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
		int ready = poll(fds, state_->wake[0] >= 0 ? 2 : 1, -1);
		if (ready < 0 && errno != EINTR) {
			*error = Error();
			return -1;
		}
		if (ready <= 0 || (fds[1].revents & POLLIN) != 0)
			continue;
		ssize_t r = read(Fd(h), buf, n);
		if (r >= 0)
			return static_cast<long>(r);
		if (errno != EINTR && errno != EAGAIN) {
			*error = Error();
			return -1;
		}
	}
}

void Reader::Stop()
{
	state_->stopped = true;
	if (state_->wake[1] >= 0) {
		// Should the write fail, the reader is only not woken early. The
		// fortified C library marks write's result as one to use, which a
		// cast to void does not satisfy.
		ssize_t woken = write(state_->wake[1], "", 1);
		(void)woken;
	}
}

void Release(Place &place)
{
	if (place.dir != no_handle)
		close(Fd(place.dir));
	place.dir = no_handle;
}

int OpenWrite(const char *path, Handle *h)
{
	int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return Error();
	*h = fd;
	return 0;
}

int Locate(Handle h, const char *path, Place *place)
{
	// A name counts only where it leads back to this very file. The
	// kernel's own name for it comes first: a path for a file that has
	// one, other text ("pipe:[12]", "/x (deleted)") for what has not.
	// Without /proc, or past PATH_MAX, the path given serves where it
	// is no link, and for a link the name it holds.
	char text[PATH_MAX];
	ssize_t n = readlink(ProcName(Fd(h)).c_str(), text, sizeof text);
	if (n > 0 && static_cast<size_t>(n) < sizeof text && text[0] == '/' &&
	    NameOf(h, std::string(text, static_cast<size_t>(n)), place) == 0)
		return 0;
	struct stat st;
	if (lstat(path, &st) != 0)
		return Error();
	if (!S_ISLNK(st.st_mode))
		return NameOf(h, path, place);
	n = readlink(path, text, sizeof text);
	if (n <= 0 || static_cast<size_t>(n) == sizeof text)
		return n < 0 ? Error() : ENOENT;
	std::string name(text, static_cast<size_t>(n));
	const char *slash = strrchr(path, '/');
	if (name[0] != '/' && slash != nullptr)
		name.insert(0, path, static_cast<size_t>(slash - path) + 1);
	return NameOf(h, name, place);
}

int LocateNew(const char *path, Place *place, Handle *h)
{
	*h = no_handle;
	struct stat st;
	if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
		// A link to no file: the kernel creates the file it names, where
		// its rules let it, and tells where that is.
		int fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
		if (fd < 0)
			return Error();
		int error = Locate(fd, path, place);
		if (error != 0) {
			close(fd);
			return error;
		}
		*h = fd;
		return 0;
	}
	Release(*place);
	return Split(path, place);
}

bool MayRenameOver(const Place &place, const Info &old)
{
	// Nothing is renamed over a file mounted over a name (a bind mount),
	// which the kernel tells by a mount other than its directory's. The
	// device numbers tell only where the mounts cannot be told: on an
	// overlay a file shows the device of the layer it lies on, and a
	// rename over it works all the same. In a directory with the sticky
	// bit (/tmp), only the owner of a file or of the directory may
	// rename another file over it.
	struct stat st;
	if (fstat(Fd(place.dir), &st) != 0)
		return true;
	int same_mount = OnItsDirectorysMount(place);
	if (same_mount == 0 || (same_mount < 0 && static_cast<uint64_t>(st.st_dev) != old.volume))
		return false;
	uid_t me = geteuid();
	return (st.st_mode & S_ISVTX) == 0 || me == 0 || old.owner == me || st.st_uid == me;
}

#if defined(O_TMPFILE)
namespace {

// True when the kernel links a file by its descriptor alone (linkat with
// AT_EMPTY_PATH): since Linux 6.10 for the process that opened it, before
// that only with CAP_DAC_READ_SEARCH, and it then answers ENOENT. Asked
// with the name ".", which always exists, so that nothing is made: a
// kernel that would link answers EEXIST.
bool LinksByDescriptor(int fd, const Place &place)
{
	return linkat(fd, "", Fd(place.dir), ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
}

} // namespace
#endif

int CreateTemp(const Place &place, const Name &temp, uint32_t mode, Handle *h, bool *vanishes)
{
#if defined(O_TMPFILE)
	// A file without a name, which vanishes if the process dies before
	// Keep links it in, where the file system has such files and the
	// kernel or /proc lets them be linked. The kernel is asked first:
	// a process's first look into /proc costs more than the rest of
	// making the file.
	int fd = openat(Fd(place.dir), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
	if (fd >= 0) {
		struct stat st;
		if (LinksByDescriptor(fd, place) || stat(ProcName(fd).c_str(), &st) == 0) {
			*h = fd;
			*vanishes = true;
			return 0;
		}
		close(fd);
	} else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
		return Error();
	}
#endif
	int fd2 =
		openat(Fd(place.dir), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
	if (fd2 < 0)
		return Error();
	*h = fd2;
	*vanishes = false;
	return 0;
}

int Keep(Handle h, const Place &place, const Name &temp)
{
	// A name, not the output's own: a link cannot replace a file, a
	// rename can. By the descriptor where the kernel allows it; a kernel
	// that does not answers ENOENT, and /proc, which CreateTemp found
	// there, links it instead. Any other answer is the reason (EEXIST
	// for a taken name, ENOSPC), even where no /proc is mounted.
#if defined(O_TMPFILE)
	if (linkat(Fd(h), "", Fd(place.dir), temp.c_str(), AT_EMPTY_PATH) == 0)
		return 0;
	if (errno != ENOENT)
		return Error();
#endif
	if (linkat(AT_FDCWD, ProcName(Fd(h)).c_str(), Fd(place.dir), temp.c_str(), AT_SYMLINK_FOLLOW) != 0)
		return Error();
	return 0;
}

int KeepAtName(Handle h, const Place &place)
{
	// A link never replaces a file: a name that is taken answers EEXIST.
	return Keep(h, place, place.name);
}

int RenameOver(const Place &place, const Name &temp)
{
	return renameat(Fd(place.dir), temp.c_str(), Fd(place.dir), place.name.c_str()) == 0 ? 0 : Error();
}

int Remove(const Place &place, const Name &name)
{
	return unlinkat(Fd(place.dir), name.c_str(), 0) == 0 ? 0 : errno;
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

namespace {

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

void OnInterrupt(void (*routine)())
{
	cleanup = routine;
	struct sigaction act = {};
	act.sa_handler = Interrupted;
	act.sa_flags = static_cast<int>(SA_RESETHAND);
	act.sa_mask = Interrupts();
	for (int sig = 1; sig < NSIG; sig++) {
		// Only a signal left to its default action, which would end
		// the process: one ignored by whoever started us (nohup, a
		// background job) stays ignored, and one that something in
		// this process handles already (a profiler's SIGPROF) stays
		// its. The handler is set and the old action read in one call,
		// and the old one put back where it was not the default: the
		// cleanup is registered while the interrupts are held back, so
		// a signal that comes in between waits, and is then dropped
		// where it is ignored.
		struct sigaction old;
		if (sigismember(&act.sa_mask, sig) == 1 && sigaction(sig, &act, &old) == 0 && old.sa_handler != SIG_DFL)
			sigaction(sig, &old, nullptr);
	}
}

unsigned UsableCpus()
{
#if defined(__linux__)
	unsigned cpus = AffinityCpus();
	if (cpus == 0)
		cpus = MachineCpus();
	unsigned quota = CgroupCpus();
	return quota != 0 && quota < cpus ? quota : cpus;
#else
	return MachineCpus();
#endif
}

Hold::Hold()
{
	pthread_sigmask(SIG_BLOCK, &Interrupts(), &saved_);
	if (held++ > 0)
		return;
	for (;;) {
		holding++;
		if (!stopping)
			return;
		holding--;
		Pause(); // until the process ends by the interrupt
	}
}

Hold::~Hold()
{
	if (--held == 0)
		holding--;
	pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void HoldingInterrupts(const std::function<void()> &start)
{
	Hold hold;
	start();
}

} // namespace mapmorph::sys
