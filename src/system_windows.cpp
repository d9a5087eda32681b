// The system's primitives on Windows: wide-character calls on UTF-16
// paths, files told apart by volume serial number and file index, new
// files marked for deletion until kept, and console control events in
// place of signals. Only the system's calls live here; what to do with
// them is decided in input.cpp and output.cpp.
//
// A Handle is a Windows HANDLE. Error codes are errno values where
// Windows has an error that means the same, so that the reasons read as
// on POSIX; any other error is kept as the Windows code and given the
// system's own text.
#include "system.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <io.h>

namespace mapmorph::sys {

namespace {

// A Windows error code without a twin among the errno values: above every
// errno value.
constexpr int windows_error = 1 << 24;

int ErrorCode(DWORD error)
{
	switch (error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_DRIVE:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
		return EACCES;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_BROKEN_PIPE:
	case ERROR_NO_DATA:
		return EPIPE;
	case ERROR_INVALID_HANDLE:
		return EBADF;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_OPERATION_ABORTED:
		return ECANCELED;
	default:
		return windows_error + static_cast<int>(error & 0xffff);
	}
}

// The last error of the calling thread, as an error code.
int LastError()
{
	DWORD error = GetLastError();
	return error != 0 ? ErrorCode(error) : EIO;
}

// UTF-8 to UTF-16. For a path, a text that is not UTF-8 gives an empty
// result, which names no file and so is reported by the open; a message
// gets U+FFFD for what is not UTF-8 (flags 0).
std::wstring Wide(const char *text, DWORD flags = MB_ERR_INVALID_CHARS)
{
	int n = MultiByteToWideChar(CP_UTF8, flags, text, -1, nullptr, 0);
	if (n <= 1)
		return std::wstring();
	std::wstring out(static_cast<size_t>(n), L'\0');
	MultiByteToWideChar(CP_UTF8, flags, text, -1, &out[0], n);
	out.resize(static_cast<size_t>(n - 1));
	return out;
}

// UTF-16 to UTF-8: len letters.
std::string Narrow(const wchar_t *text, int len)
{
	int n = WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
	if (n <= 0)
		return std::string();
	std::string out(static_cast<size_t>(n), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text, len, &out[0], n, nullptr, nullptr);
	return out;
}

HANDLE Win(Handle h)
{
	return reinterpret_cast<HANDLE>(h); // NOLINT(performance-no-int-to-ptr)
}

Handle Ours(HANDLE h)
{
	return reinterpret_cast<Handle>(h);
}

bool IsConsole(HANDLE h)
{
	DWORD mode;
	return GetConsoleMode(h, &mode) != 0;
}

// The interrupts are held back by this lock: the console control handler
// takes it too, so that it waits for a change that has begun. Recursive,
// since a holder may call what holds it again.
std::recursive_mutex guard;
void (*cleanup)() = nullptr;

// Runs the cleanup and ends the process as the system's own handler would,
// with the status of an interrupted program, but at once: the other
// threads stop where they are, and nothing runs that might wait for a
// lock one of them holds. Called with guard taken.
void End()
{
	if (cleanup != nullptr)
		cleanup();
	TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
}

// Called in a thread of its own on Ctrl-C, Ctrl-Break or a closed console
// window.
BOOL WINAPI Interrupted(DWORD event)
{
	(void)event;
	guard.lock();
	End();
	return TRUE;
}

// Marks the open file h for deletion when its last handle closes, or
// takes the mark off again.
bool MarkForDeletion(HANDLE h, bool mark)
{
	FILE_DISPOSITION_INFO info = {};
	info.DeleteFile = mark ? TRUE : FALSE;
	return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// The name of the file h is open on, with every link resolved, or an empty
// name when the system cannot tell.
std::wstring FinalName(HANDLE h)
{
	std::vector<wchar_t> buf(MAX_PATH + 1);
	for (int tries = 0; tries < 2; tries++) {
		DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
						    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
		if (n == 0)
			break;
		if (n < buf.size())
			return std::wstring(buf.data(), n);
		buf.resize(n + 1);
	}
	return std::wstring();
}

} // namespace

void Prepare()
{
	// No CR is added to or taken from the messages, and nothing read
	// or written through the runtime's streams changes on the way.
	_setmode(_fileno(stdin), _O_BINARY);
	_setmode(_fileno(stdout), _O_BINARY);
	_setmode(_fileno(stderr), _O_BINARY);
	// Installed from the start, so that an interrupt ends the process
	// with the status of an interrupted program whether or not there is
	// anything to undo yet. A console that ignored Ctrl-C when mapmorph
	// started (a process group started so) still does: the system then
	// calls no handler.
	SetConsoleCtrlHandler(Interrupted, TRUE);
}

const char *Reason(int error)
{
	if (error == changed_error)
		return "The file changed while it was read";
	if (error < windows_error)
		return strerror(error);
	// The system's text for the error, in the user's language, without
	// the line end it comes with.
	static std::string text;
	wchar_t *buf = nullptr;
	DWORD n = FormatMessageW(
		FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
		static_cast<DWORD>(error - windows_error), 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
	while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' '))
		n--;
	text = n > 0 ? Narrow(buf, static_cast<int>(n)) : "Error " + std::to_string(error - windows_error);
	LocalFree(buf);
	return text.c_str();
}

int Print(FILE *stream, const char *format, va_list ap)
{
	va_list again;
	va_copy(again, ap);
	int n = vsnprintf(nullptr, 0, format, again);
	va_end(again);
	if (n < 0)
		return EINVAL;
	std::string text(static_cast<size_t>(n) + 1, '\0');
	vsnprintf(&text[0], text.size(), format, ap);
	text.resize(static_cast<size_t>(n));

	HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); // NOLINT(performance-no-int-to-ptr)
	if (!IsConsole(h))
		return fwrite(text.data(), 1, text.size(), stream) == text.size() ? 0 : errno != 0 ? errno : EIO;
	// A console shows bytes in its own code page: give it the letters.
	if (fflush(stream) != 0)
		return errno != 0 ? errno : EIO;
	std::wstring wide = Wide(text.c_str(), 0);
	const wchar_t *p = wide.data();
	size_t left = wide.size();
	while (left > 0) {
		DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 8192)), done = 0;
		if (WriteConsoleW(h, p, chunk, &done, nullptr) == 0 || done == 0)
			return LastError();
		p += done;
		left -= done;
	}
	return 0;
}

std::string NameKey(const char *path)
{
	std::wstring name = Wide(path);
	if (name.empty())
		return path; // not UTF-8: no name Windows could hold
	// The length with the NUL first, then the path without it.
	DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
	std::wstring full(n, L'\0');
	if (n == 0 || GetFullPathNameW(name.c_str(), n, &full[0], nullptr) != n - 1)
		full = name; // the system keeps it as given
	else
		full.resize(n - 1);
	// Simple upper case, letter for letter, as the file system's table
	// has it: no locale's rules, no letter that becomes two.
	int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full.data(), static_cast<int>(full.size()),
				 nullptr, 0, nullptr, nullptr, 0);
	std::wstring upper(static_cast<size_t>(size > 0 ? size : 0), L'\0');
	if (size <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full.data(),
				       static_cast<int>(full.size()), &upper[0], size, nullptr, nullptr, 0) != size)
		upper = full;
	return Narrow(upper.data(), static_cast<int>(upper.size()));
}

int Identify(Handle h, Info *info)
{
	*info = Info();
	HANDLE w = Win(h);
	if (w == INVALID_HANDLE_VALUE || w == nullptr)
		return EBADF;
	BY_HANDLE_FILE_INFORMATION file;
	if (GetFileType(w) != FILE_TYPE_DISK || GetFileInformationByHandle(w, &file) == 0)
		return 0; // a pipe, a console, NUL: known only as what it is not
	info->known = true;
	info->volume = file.dwVolumeSerialNumber;
	info->index = (static_cast<uint64_t>(file.nFileIndexHigh) << 32) | file.nFileIndexLow;
	info->kind = (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::regular;
	if (info->kind == Kind::regular)
		info->size = (static_cast<uint64_t>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
	info->modified = static_cast<int64_t>((static_cast<uint64_t>(file.ftLastWriteTime.dwHighDateTime) << 32) |
					      file.ftLastWriteTime.dwLowDateTime);
	// The time of the last change, which no program can set back, is
	// only in the basic information.
	FILE_BASIC_INFO basic;
	if (GetFileInformationByHandleEx(w, FileBasicInfo, &basic, sizeof basic) != 0)
		info->changed = basic.ChangeTime.QuadPart;
	return 0;
}

bool ThroughOverlay(Handle h)
{
	(void)h;
	return false;
}

bool ThroughOverlayPath(const char *path)
{
	(void)path;
	return false;
}

int IdentifyPath(const char *path, Info *info)
{
	// Opened only to be looked at: no access to the data, and shared
	// with everyone, so that no other program is disturbed.
	HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
			       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
			       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return LastError();
	int error = Identify(Ours(h), info);
	CloseHandle(h);
	return error;
}

Handle StandardInput()
{
	HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
	return h == nullptr || h == INVALID_HANDLE_VALUE ? no_handle : Ours(h);
}

Handle StandardOutput()
{
	return Ours(GetStdHandle(STD_OUTPUT_HANDLE));
}

int NamedDescriptor(const char *path, Handle *h)
{
	(void)path;
	*h = no_handle;
	return 0;
}

int OpenRead(const char *path, Handle *h)
{
	// Others may read, write, rename and delete the file meanwhile, as on
	// POSIX. The backup flag lets a directory open, to be refused as one.
	HANDLE w = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
	if (w == INVALID_HANDLE_VALUE)
		return LastError();
	*h = Ours(w);
	return 0;
}

int Tell(Handle h, uint64_t *at)
{
	LARGE_INTEGER zero = {}, now = {};
	if (SetFilePointerEx(Win(h), zero, &now, FILE_CURRENT) == 0)
		return LastError();
	*at = static_cast<uint64_t>(now.QuadPart);
	return 0;
}

int Seek(Handle h, uint64_t at)
{
	LARGE_INTEGER to = {};
	to.QuadPart = static_cast<LONGLONG>(at);
	return SetFilePointerEx(Win(h), to, nullptr, FILE_BEGIN) != 0 ? 0 : LastError();
}

long Read(Handle h, char *buf, size_t n, int *error)
{
	DWORD got = 0;
	DWORD want = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
	if (ReadFile(Win(h), buf, want, &got, nullptr) != 0)
		return static_cast<long>(got);
	DWORD e = GetLastError();
	// A pipe whose writer has closed it has ended.
	if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF)
		return 0;
	*error = ErrorCode(e);
	return -1;
}

namespace {

// The views Map made, so that a page a view cannot have is placed in one.
// The handler runs in the faulting thread, as ordinary code, so a lock
// guards the list; the handler and Unmap take it.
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
// it, as on POSIX. A fault anywhere else goes on to end the process.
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

} // namespace

int Map(Handle h, uint64_t offset, size_t n, const char **p)
{
	static const bool caught = AddVectoredExceptionHandler(1, PageFault) != nullptr;
	(void)caught;
	// A view starts on a multiple of the allocation granularity; the
	// bytes before `offset` from there on come along. Each window has a
	// mapping object of its own, which the view keeps alive: no state is
	// shared between the threads that map.
	static const uint64_t granularity = [] {
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		return static_cast<uint64_t>(info.dwAllocationGranularity);
	}();
	size_t skip = static_cast<size_t>(offset % granularity);
	uint64_t from = offset - skip;
	HANDLE mapping = CreateFileMappingW(Win(h), nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (mapping == nullptr)
		return LastError();
	void *view = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(from >> 32), static_cast<DWORD>(from),
				   n + skip);
	int error = view == nullptr ? LastError() : 0;
	CloseHandle(mapping);
	if (view == nullptr)
		return error;
	try {
		std::lock_guard<std::mutex> lock(views_lock);
		views.push_back({reinterpret_cast<uintptr_t>(view), n + skip, false});
	} catch (const std::bad_alloc &) {
		UnmapViewOfFile(view);
		return ENOMEM;
	}
	*p = static_cast<const char *>(view) + skip;
	return 0;
}

void Unmap(const char *p, size_t n)
{
	(void)n;
	// The view began at the granularity boundary below p, as Map made it.
	static const uintptr_t granularity = [] {
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		return static_cast<uintptr_t>(info.dwAllocationGranularity);
	}();
	const char *base = p - reinterpret_cast<uintptr_t>(p) % granularity;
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

void GrowPipe(Handle h)
{
	(void)h;
}

// Windows has no call that makes a read blocked on a pipe return
// everywhere (CancelSynchronousIo finds nothing to cancel under Wine), so
// a stream is read by a thread of the reader's own, which owns all it
// touches: its copy of the handle and its buffer. Read hands it a request
// and waits for the bytes, or for Stop, which leaves the thread behind,
// still in its read, until that returns or the process ends.
struct Pump {
	std::mutex m;
	std::condition_variable changed;
	HANDLE h = INVALID_HANDLE_VALUE;
	std::vector<char> buf;
	size_t want = 0; // a request waits
	bool answered = false;
	long got = 0;
	int error = 0;
	bool stopped = false;

	~Pump()
	{
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
	}
};

namespace {

void Serve(const std::shared_ptr<Pump> &pump)
{
	std::unique_lock<std::mutex> lock(pump->m);
	for (;;) {
		pump->changed.wait(lock, [&] { return pump->stopped || pump->want > 0; });
		if (pump->stopped)
			return;
		size_t n = pump->want;
		lock.unlock();
		int error = 0;
		long got = sys::Read(Ours(pump->h), pump->buf.data(), n, &error);
		lock.lock();
		pump->want = 0;
		pump->got = got;
		pump->error = error;
		pump->answered = true;
		pump->changed.notify_all();
	}
}

} // namespace

struct Reader::State {
	std::shared_ptr<Pump> pump; // none: reads block as they are
};

Reader::Reader() : state_(new State) {}

Reader::~Reader()
{
	Stop();
	delete state_;
}

// The thread starts before any other could call Stop.
void Reader::Prepare(Handle h)
{
	auto pump = std::make_shared<Pump>();
	HANDLE self = GetCurrentProcess();
	try {
		pump->buf.resize(size_t{1} << 20);
		if (DuplicateHandle(self, Win(h), self, &pump->h, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0)
			return; // reads block as they are
		std::thread(Serve, pump).detach();
	} catch (const std::exception &) {
		return; // no thread or no memory for one: the same
	}
	state_->pump = pump;
}

long Reader::Read(Handle h, char *buf, size_t n, int *error)
{
	if (state_->pump == nullptr)
		return sys::Read(h, buf, n, error);
	Pump &pump = *state_->pump;
	std::unique_lock<std::mutex> lock(pump.m);
	if (!pump.stopped) {
		pump.want = std::min(n, pump.buf.size());
		pump.answered = false;
		pump.changed.notify_all();
		pump.changed.wait(lock, [&] { return pump.stopped || pump.answered; });
	}
	if (pump.stopped) {
		*error = ECANCELED;
		return -1;
	}
	if (pump.got > 0)
		memcpy(buf, pump.buf.data(), static_cast<size_t>(pump.got));
	*error = pump.error;
	return pump.got;
}

void Reader::Stop()
{
	if (state_->pump == nullptr)
		return;
	std::lock_guard<std::mutex> lock(state_->pump->m);
	state_->pump->stopped = true;
	state_->pump->changed.notify_all();
}

void Release(Place &place)
{
	place.dir = no_handle;
}

int OpenWrite(const char *path, Handle *h)
{
	std::wstring name = Wide(path);
	if (name.empty())
		return ENOENT;
	// Links are followed by the system: the file they name is opened.
	HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (w == INVALID_HANDLE_VALUE) {
		DWORD error = GetLastError();
		DWORD attributes = GetFileAttributesW(name.c_str());
		if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
		    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
			return EISDIR;
		return ErrorCode(error);
	}
	*h = Ours(w);
	return 0;
}

int Locate(Handle h, const char *path, Place *place)
{
	std::wstring name = FinalName(Win(h));
	place->name = name.empty() ? Wide(path) : name;
	return 0;
}

int LocateNew(const char *path, Place *place, Handle *h)
{
	// A link to no file is replaced by the file, as the system's own
	// copy would.
	*h = no_handle;
	place->name = Wide(path);
	return place->name.empty() ? ENOENT : 0;
}

bool MayRenameOver(const Place &place, const Info &old)
{
	(void)place;
	(void)old;
	return true;
}

int CreateTemp(const Place &place, const Name &temp, uint32_t mode, Handle *h, bool *vanishes)
{
	(void)place;
	(void)mode;
	// The replaced output gets the permissions any new file in its folder
	// gets. Marked for deletion, the file goes when the process ends,
	// however it ends, until Keep takes the mark off.
	HANDLE w = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
			       FILE_ATTRIBUTE_NORMAL, nullptr);
	if (w == INVALID_HANDLE_VALUE)
		return LastError();
	*vanishes = MarkForDeletion(w, true);
	*h = Ours(w);
	return 0;
}

int Keep(Handle h, const Place &place, const Name &temp)
{
	(void)place;
	(void)temp;
	return MarkForDeletion(Win(h), false) ? 0 : LastError();
}

int KeepAtName(Handle h, const Place &place)
{
	// The new file has its temporary name from the start.
	(void)h;
	(void)place;
	return EOPNOTSUPP;
}

int RenameOver(const Place &place, const Name &temp)
{
	return MoveFileExW(temp.c_str(), place.name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0
		       ? 0
		       : LastError();
}

int Remove(const Place &place, const Name &name)
{
	(void)place;
	return DeleteFileW(name.c_str()) != 0 ? 0 : LastError();
}

int TakeOwnerAndMode(Handle h, const Info &from)
{
	(void)h;
	(void)from;
	return 0;
}

int Write(Handle h, const char *buf, size_t n)
{
	while (n > 0) {
		DWORD done = 0;
		DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
		if (WriteFile(Win(h), buf, chunk, &done, nullptr) == 0)
			return LastError();
		buf += done;
		n -= done;
	}
	return 0;
}

int WriteBoth(Handle h, const char *a, size_t an, const char *b, size_t bn)
{
	int error = Write(h, a, an);
	return error != 0 ? error : Write(h, b, bn);
}

int Truncate(Handle h, uint64_t size)
{
	LARGE_INTEGER to = {};
	to.QuadPart = static_cast<LONGLONG>(size);
	if (SetFilePointerEx(Win(h), to, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(Win(h)) == 0)
		return LastError();
	return 0;
}

int Close(Handle h)
{
	return CloseHandle(Win(h)) != 0 ? 0 : LastError();
}

int TryClose(Handle h)
{
	// Closing a handle reports no failed write here.
	(void)h;
	return 0;
}

int Sync(Handle h)
{
	return FlushFileBuffers(Win(h)) != 0 ? 0 : LastError();
}

uint64_t Reserve(Handle h, uint64_t size)
{
	(void)h;
	(void)size;
	return 0;
}

bool ReservingHelps(Handle h)
{
	(void)h;
	return false;
}

void OnInterrupt(void (*routine)())
{
	std::lock_guard<std::recursive_mutex> lock(guard);
	cleanup = routine;
}

unsigned UsableCpus()
{
	DWORD_PTR process = 0;
	DWORD_PTR system = 0;
	if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) {
		unsigned n = std::thread::hardware_concurrency();
		return n > 0 ? n : 1;
	}
	unsigned n = 0;
	for (; process != 0; process &= process - 1)
		n++;
	return n;
}

Hold::Hold()
{
	guard.lock();
}

Hold::~Hold()
{
	guard.unlock();
}

void HoldingInterrupts(const std::function<void()> &start)
{
	Hold hold;
	start();
}

} // namespace mapmorph::sys
