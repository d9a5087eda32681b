// The file layer on Windows: wide-character calls on UTF-16 paths, the
// same-file test by volume serial number and file index, a new file beside
// the output moved over it with MoveFileExW, and console control events in
// place of signals.
//
// Descriptors here are the C runtime's, each over a Windows handle
// (_open_osfhandle), so that file.h stays the same on both systems. Error
// codes are errno values where Windows has an error that means the same,
// so that the reasons read as on POSIX; any other error is kept as the
// Windows code and given the system's own text.
#include "file.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>

namespace file {

namespace {

// A Windows error code without a twin among the errno values, as kept in
// error_: above every errno value.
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

// UTF-16 to UTF-8: len letters, or up to the NUL when len is -1.
std::string Narrow(const wchar_t *text, int len)
{
	int n = WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
	if (n <= 0)
		return std::string();
	std::string out(static_cast<size_t>(n), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text, len, &out[0], n, nullptr, nullptr);
	if (len < 0)
		out.resize(static_cast<size_t>(n - 1));
	return out;
}

HANDLE Handle(int fd)
{
	// The runtime keeps handles as integers.
	return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); // NOLINT(performance-no-int-to-ptr)
}

// A C runtime descriptor over h, which then owns it; -1 with h closed when
// the runtime has no room.
int Descriptor(HANDLE h, int flags)
{
	int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
	if (fd < 0)
		CloseHandle(h);
	return fd;
}

// Where a file is: the volume and the file's index on it, which stay the
// same through every name, link and short name of the file.
struct Identity {
	bool known = false;
	uint64_t volume = 0, index = 0;
};

Identity Identify(HANDLE h)
{
	Identity id;
	BY_HANDLE_FILE_INFORMATION info;
	if (h == INVALID_HANDLE_VALUE || h == nullptr || GetFileType(h) != FILE_TYPE_DISK ||
	    GetFileInformationByHandle(h, &info) == 0)
		return id;
	id.known = true;
	id.volume = info.dwVolumeSerialNumber;
	id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
	return id;
}

Identity IdentifyPath(const char *path)
{
	// Opened only to be looked at: no access to the data, and shared
	// with everyone, so that no other program is disturbed.
	HANDLE h = CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
			       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
			       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	Identity id = Identify(h);
	if (h != INVALID_HANDLE_VALUE)
		CloseHandle(h);
	return id;
}

bool Same(const Identity &a, const Identity &b)
{
	return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// What the console control handler has to undo, changed only under
// `guard`. A new file is normally marked for deletion until it is moved
// into place, so that the system removes it when the process ends, however
// it ends; only while it is being moved, or where the mark cannot be set,
// must the handler remove it by name. An output written in place is
// emptied through its handle.
enum Pending { nothing, remove_name, empty_file };
std::mutex guard;
Pending pending = nothing;
std::wstring pending_name;
HANDLE pending_handle = INVALID_HANDLE_VALUE;
// The file the output replaces, kept in UTF-16 as the system gave it: a
// name need not survive the way through UTF-8. One output at a time, as
// file.h says; Output's own members are those of file.h, shared with POSIX.
std::wstring target_name;
// The map is in place: the run has succeeded, and an interrupt from then
// on is let pass rather than end the process as if it had not.
bool placed = false;

// Called in a thread of its own on Ctrl-C, Ctrl-Break or a closed
// console window. It takes the guard, so that it waits for a move into
// place that has begun, and then ends the process as the system's own
// handler would, with the status of an interrupted program, but at once:
// the other threads stop where they are, and nothing runs that might wait
// for a lock one of them holds.
BOOL WINAPI Interrupted(DWORD event)
{
	(void)event;
	guard.lock();
	if (placed) {
		guard.unlock();
		return TRUE;
	}
	if (pending == remove_name) {
		DeleteFileW(pending_name.c_str());
	} else if (pending == empty_file) {
		LARGE_INTEGER zero = {};
		if (SetFilePointerEx(pending_handle, zero, nullptr, FILE_BEGIN) != 0)
			SetEndOfFile(pending_handle);
	}
	TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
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

// Six letters and digits, different on every call and in every process.
void RandomLetters(wchar_t *out)
{
	static uint64_t state = 0;
	if (state == 0) {
		LARGE_INTEGER now;
		QueryPerformanceCounter(&now);
		state = static_cast<uint64_t>(now.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
			reinterpret_cast<uintptr_t>(&now) ^ 1;
	}
	static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	for (int i = 0; i < 6; i++) {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		out[i] = static_cast<wchar_t>(letters[state % (sizeof letters - 1)]);
	}
}

// A temporary name beside target: its name, a dot and six random letters,
// the name cut short where the whole would be longer than a file name may
// be.
std::wstring TempName(const std::wstring &target)
{
	constexpr size_t name_max = 255;
	size_t slash = target.find_last_of(L"\\/:");
	size_t start = slash == std::wstring::npos ? 0 : slash + 1;
	std::wstring name = target.substr(0, start + std::min(target.size() - start, name_max - 7));
	wchar_t tail[8] = L".";
	RandomLetters(tail + 1);
	tail[7] = L'\0';
	return name + tail;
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

bool IsConsole(HANDLE h)
{
	DWORD mode;
	return GetConsoleMode(h, &mode) != 0;
}

} // namespace

void Prepare()
{
	// No CR is added to or taken from the messages, and nothing read
	// or written through the runtime's streams changes on the way.
	_setmode(_fileno(stdin), _O_BINARY);
	_setmode(_fileno(stdout), _O_BINARY);
	_setmode(_fileno(stderr), _O_BINARY);
	// A console that ignored Ctrl-C when mapmorph started (a process
	// group started so) still does: the system then calls no handler.
	SetConsoleCtrlHandler(Interrupted, TRUE);
}

const char *Reason(int error)
{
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

	HANDLE h = Handle(_fileno(stream));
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

bool IsStandardOutput(const char *path)
{
	return strcmp(path, "-") == 0 || Same(IdentifyPath(path), Identify(GetStdHandle(STD_OUTPUT_HANDLE)));
}

Input::~Input()
{
	if (fd_ > 0)
		_close(fd_);
}

bool Input::Open(const char *path)
{
	HANDLE h;
	if (strcmp(path, "-") == 0) {
		fd_ = 0;
		h = GetStdHandle(STD_INPUT_HANDLE);
		if (h == nullptr || h == INVALID_HANDLE_VALUE) {
			error_ = EBADF;
			return false;
		}
	} else {
		// Others may read, write, rename and delete the file meanwhile,
		// as on POSIX. The backup flag lets a directory open, to be
		// refused as one.
		h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
				FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
				FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
		if (h == INVALID_HANDLE_VALUE) {
			error_ = LastError();
			return false;
		}
		fd_ = Descriptor(h, _O_RDONLY);
		if (fd_ < 0) {
			error_ = EMFILE;
			return false;
		}
	}
	Identity id = Identify(h);
	known_ = id.known;
	dev_ = id.volume;
	ino_ = id.index;
	BY_HANDLE_FILE_INFORMATION info;
	if (id.known && GetFileInformationByHandle(h, &info) != 0) {
		directory_ = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
		if (directory_)
			error_ = EISDIR;
		else
			size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
	}
	// A file is the map from where it stands: standard input may have
	// been read from already. Anything else is read as a stream.
	LARGE_INTEGER zero = {}, at = {};
	if (size_ > 0 && GetFileType(h) == FILE_TYPE_DISK && SetFilePointerEx(h, zero, &at, FILE_CURRENT) != 0 &&
	    static_cast<uint64_t>(at.QuadPart) < size_) {
		start_ = static_cast<uint64_t>(at.QuadPart);
		size_ -= start_;
	} else {
		size_ = 0;
	}
	return true;
}

bool Input::Shrank() const
{
	LARGE_INTEGER now = {};
	return size_ > 0 && GetFileSizeEx(Handle(fd_), &now) != 0 &&
	       static_cast<uint64_t>(now.QuadPart) < start_ + size_;
}

bool Input::IsFile(const char *path) const
{
	Identity other = path != nullptr ? IdentifyPath(path) : Identify(GetStdHandle(STD_OUTPUT_HANDLE));
	Identity self;
	self.known = known_;
	self.volume = dev_;
	self.index = ino_;
	return Same(self, other);
}

const char *Input::Map(uint64_t offset, size_t n)
{
	// A view starts on a multiple of the allocation granularity; the
	// bytes before `offset` from there on come along. Each window has a
	// mapping object of its own, which the view keeps alive: no state is
	// shared between the threads that map.
	static const uint64_t granularity = [] {
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		return static_cast<uint64_t>(info.dwAllocationGranularity);
	}();
	offset += start_;
	size_t skip = static_cast<size_t>(offset % granularity);
	uint64_t from = offset - skip;
	HANDLE mapping = CreateFileMappingW(Handle(fd_), nullptr, PAGE_READONLY, 0, 0, nullptr);
	if (mapping == nullptr)
		return nullptr;
	void *p = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(from >> 32), static_cast<DWORD>(from),
				n + skip);
	CloseHandle(mapping);
	return p == nullptr ? nullptr : static_cast<const char *>(p) + skip;
}

void Input::Unmap(const char *p, size_t n)
{
	(void)n;
	// The view began at the granularity boundary below p, as Map made it.
	static const uintptr_t granularity = [] {
		SYSTEM_INFO info;
		GetSystemInfo(&info);
		return static_cast<uintptr_t>(info.dwAllocationGranularity);
	}();
	UnmapViewOfFile(p - reinterpret_cast<uintptr_t>(p) % granularity);
}

long Input::Read(char *buf, size_t n)
{
	DWORD got = 0;
	DWORD want = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
	if (ReadFile(Handle(fd_), buf, want, &got, nullptr) != 0)
		return static_cast<long>(got);
	DWORD error = GetLastError();
	// A pipe whose writer has closed it has ended.
	if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
		return 0;
	error_ = ErrorCode(error);
	return -1;
}

Output::~Output()
{
	Discard();
}

bool Output::Fail()
{
	error_ = LastError();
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
	(void)size;
	std::wstring name = Wide(path);
	if (name.empty()) {
		error_ = ENOENT;
		return false;
	}
	// What is there: a file to replace, something to write to as it is,
	// or nothing yet. A file the user may not write (read-only) is not
	// replaced. Links are followed: the file they name is replaced.
	HANDLE old = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
				 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (old == INVALID_HANDLE_VALUE) {
		DWORD error = GetLastError();
		DWORD attributes = GetFileAttributesW(name.c_str());
		if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
		    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
			error_ = EISDIR;
			return false;
		}
		if (error != ERROR_FILE_NOT_FOUND) {
			error_ = ErrorCode(error);
			return false;
		}
	} else if (GetFileType(old) != FILE_TYPE_DISK) {
		// NUL, a console, a pipe: written to as it is.
		fd_ = Descriptor(old, 0);
		if (fd_ < 0) {
			error_ = EMFILE;
			return false;
		}
		mode_ = direct;
		return true;
	} else {
		std::wstring final_name = FinalName(old);
		if (!final_name.empty())
			name = final_name;
	}
	target_name = name;

	if (!Create(0)) {
		// No new file can be made beside it, but the file itself can be
		// written: write it in place, and empty it after a failure.
		if (old != INVALID_HANDLE_VALUE && error_ == EACCES)
			return InPlace(Descriptor(old, 0), 0);
		if (old != INVALID_HANDLE_VALUE)
			CloseHandle(old);
		return false;
	}
	if (old != INVALID_HANDLE_VALUE)
		CloseHandle(old); // opened only to see what is there; nothing written
	mode_ = replace;
	return true;
}

bool Output::InPlace(int fd, uint64_t size)
{
	(void)size;
	if (fd < 0) {
		error_ = EMFILE;
		return false;
	}
	std::lock_guard<std::mutex> lock(guard);
	HANDLE h = Handle(fd);
	if (SetEndOfFile(h) == 0) {
		Fail();
		_close(fd);
		return false;
	}
	error_ = 0;
	fd_ = fd;
	mode_ = in_place;
	pending_handle = h;
	pending = empty_file;
	return true;
}

// Makes the new file beside the output, target_name, marked for deletion
// until Commit moves it into place.
bool Output::Create(unsigned perm)
{
	(void)perm;
	for (int tries = 0; tries < 100; tries++) {
		std::lock_guard<std::mutex> lock(guard);
		std::wstring temp = TempName(target_name);
		HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
				       FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h == INVALID_HANDLE_VALUE) {
			if (GetLastError() == ERROR_FILE_EXISTS)
				continue;
			return Fail();
		}
		pending_name = temp;
		named_ = !MarkForDeletion(h, true);
		pending = named_ ? remove_name : nothing;
		fd_ = Descriptor(h, 0);
		if (fd_ < 0) {
			if (named_)
				DeleteFileW(temp.c_str());
			pending = nothing;
			error_ = EMFILE;
			return false;
		}
		return true;
	}
	error_ = EEXIST;
	return false;
}

void Output::Reserve(uint64_t size)
{
	(void)size;
}

bool Output::Trim()
{
	return true;
}

bool Output::Link()
{
	return true;
}

bool Output::Write(const char *buf, size_t n)
{
	HANDLE h = Handle(fd_);
	while (n > 0) {
		DWORD done = 0;
		DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
		if (WriteFile(h, buf, chunk, &done, nullptr) == 0)
			return Fail();
		buf += done;
		n -= done;
	}
	return true;
}

bool Output::Commit()
{
	std::lock_guard<std::mutex> lock(guard);
	int fd = fd_;
	switch (mode_) {
	case closed:
		return true;
	case direct:
		fd_ = -1;
		mode_ = closed;
		// Standard output stays open: the caller's handle, not ours.
		placed = fd == 1 || _close(fd) == 0;
		return placed || Fail();
	case in_place:
		pending = nothing;
		fd_ = -1;
		mode_ = closed;
		placed = _close(fd) == 0;
		return placed || Fail();
	case replace:
		break;
	}
	// From here until it is moved, the new file has only its name to be
	// removed by.
	if (!named_ && !MarkForDeletion(Handle(fd), false))
		return Fail(); // Discard closes it, and the system removes it
	named_ = true;
	pending = remove_name;
	fd_ = -1;
	if (_close(fd) != 0 || MoveFileExW(pending_name.c_str(), target_name.c_str(),
					   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
		Fail();
		DeleteFileW(pending_name.c_str());
		pending = nothing;
		mode_ = closed;
		return false;
	}
	pending = nothing;
	mode_ = closed;
	placed = true;
	return true;
}

void Output::Discard()
{
	std::lock_guard<std::mutex> lock(guard);
	if (mode_ == in_place && fd_ >= 0) {
		// Through the handle: the name may by now be another file's.
		LARGE_INTEGER zero = {};
		HANDLE h = Handle(fd_);
		if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0)
			SetEndOfFile(h);
	}
	// A file marked for deletion goes when it is closed; one that is not
	// is removed by name first, which it keeps until then.
	if (mode_ == replace && named_)
		DeleteFileW(pending_name.c_str());
	if (fd_ > 1)
		_close(fd_);
	fd_ = -1;
	pending = nothing;
	mode_ = closed;
}

} // namespace file
