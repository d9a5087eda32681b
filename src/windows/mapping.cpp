// Mapped views of files on Windows, and the handler of the faults in them:
// a view whose page the disk cannot give reads as zeros.
#include "windows/shared.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

namespace mapmorph {
namespace sys {

namespace {

// The views Map made, so that a page a view cannot have is placed in one.
// The handler runs in the faulting thread, as ordinary code, so a lock
// guards the list; the handler, Map and Unmap take it. The handler gives
// up a view's range before it puts zeros there, and Map holds the lock
// while it maps, so that a view mapped in another thread meanwhile, most
// often the reader's next window, cannot take that range.
struct View {
	uintptr_t start;
	size_t len;
	bool zeros; // the view gave way to memory of zeros after a fault
};
std::mutex views_lock;
std::vector<View> views;
// Views where the disk could not give a page.
std::atomic<uint64_t> read_errors{0};

// A page of a view that the disk cannot give raises EXCEPTION_IN_PAGE_ERROR
// (Wine raises an access violation on the read). Windows cannot put one
// page of a view in place of another, so the whole view gives way to
// memory of zeros at the same address and the conversion runs to its end;
// the error is counted, and the input's check after the last read reports
// it, as on POSIX. Between the view's unmapping and the zeros the range
// is free: Map cannot take it (views_lock), but Windows gives no way to
// hold it against other allocations short of placeholders, which not
// every system has (Wine 8 refuses them); should one take it, the fault
// goes on. A fault anywhere else goes on to end the process.
LONG CALLBACK PageFault(EXCEPTION_POINTERS *e)
{
	const EXCEPTION_RECORD *r = e->ExceptionRecord;
	bool read = r->NumberParameters >= 2 && r->ExceptionInformation[0] == 0;
	if ((r->ExceptionCode != EXCEPTION_IN_PAGE_ERROR && r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) || !read)
		return EXCEPTION_CONTINUE_SEARCH;
	uintptr_t at = r->ExceptionInformation[1];
	std::lock_guard<std::mutex> lock(views_lock);
	for (View &v : views) {
		if (at < v.start || at >= v.start + v.len)
			continue;
		if (v.zeros)
			return EXCEPTION_CONTINUE_EXECUTION;    // another thread put the zeros there meanwhile
		void *base = reinterpret_cast<void *>(v.start); // NOLINT(performance-no-int-to-ptr)
		if (UnmapViewOfFile(base) == 0 ||
		    VirtualAlloc(base, v.len, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) != base)
			return EXCEPTION_CONTINUE_SEARCH;
		v.zeros = true;
		read_errors.fetch_add(1, std::memory_order_relaxed);
		return EXCEPTION_CONTINUE_EXECUTION;
	}
	return EXCEPTION_CONTINUE_SEARCH;
}

// The allocation granularity of the system, on whose multiples views
// start; asked once.
uintptr_t Granularity()
{
	static const uintptr_t granularity = [] {
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		return static_cast<uintptr_t>(info.dwAllocationGranularity);
	}();
	return granularity;
}

// Maps len bytes of the mapping from the offset `from` into *view, and
// adds the view to the list, all under the lock (see views_lock).
int MapView(HANDLE mapping, uint64_t from, size_t len, void **view)
{
	try {
		std::lock_guard<std::mutex> lock(views_lock);
		*view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(from >> 32), static_cast<DWORD>(from),
				      len);
		if (*view == nullptr)
			return LastError();
		views.push_back({reinterpret_cast<uintptr_t>(*view), len, false});
	} catch (const std::bad_alloc &) {
		UnmapViewOfFile(*view);
		return ENOMEM;
	}
	return 0;
}

} // namespace

int Map(Handle h, uint64_t offset, size_t n, const char **p)
{
	static const bool caught = AddVectoredExceptionHandler(1, PageFault) != nullptr;
	(void)caught;
	// A view starts on a multiple of the allocation granularity; the
	// bytes before `offset` from there on come along. Each window has a
	// mapping object of its own, which the view keeps alive: no state is
	// shared between the threads that map.
	size_t skip = static_cast<size_t>(offset % Granularity());
	uint64_t from = offset - skip;
	HANDLE mapping = CreateFileMappingW(Win(h), nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (mapping == nullptr)
		return LastError();
	void *view = nullptr;
	int error = MapView(mapping, from, n + skip, &view);
	CloseHandle(mapping);
	if (error != 0)
		return error;
	*p = static_cast<const char *>(view) + skip;
	return 0;
}

void Unmap(const char *p, size_t n)
{
	(void)n;
	// The view began at the granularity boundary below p, as Map made it.
	const char *base = p - reinterpret_cast<uintptr_t>(p) % Granularity();
	bool zeros = false;
	{
		std::lock_guard<std::mutex> lock(views_lock);
		auto v = std::find_if(views.begin(), views.end(),
				      [&](const View &w) { return w.start == reinterpret_cast<uintptr_t>(base); });
		if (v != views.end()) {
			zeros = v->zeros;
			views.erase(v);
		}
	}
	if (zeros)
		VirtualFree(const_cast<char *>(base), 0, MEM_RELEASE);
	else
		UnmapViewOfFile(base);
}

uint64_t MapReadErrors()
{
	return read_errors.load();
}

} // namespace sys
} // namespace mapmorph
