// Mapped windows of files on POSIX, and the handler of the faults in them:
// a page that the file or the disk cannot give reads as zeros.
#include "posix/shared.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mapmorph {
namespace sys {

namespace {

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
	CleanUp();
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

} // namespace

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

} // namespace sys
} // namespace mapmorph
