// Where files stand on Windows: their full names and the key NTFS compares
// them by; new files marked for deletion until they are kept; renaming and
// removing.
#include "windows/shared.h"

#include <cerrno>
#include <vector>

namespace mapmorph {
namespace sys {

namespace {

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

std::string NameKey(const char *path)
{
	std::wstring name = Utf16(path);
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
	return Utf8(upper);
}

void Release(Place &place)
{
	place.dir = no_handle;
}

int Locate(Handle h, const char *path, Place *place)
{
	std::wstring name = FinalName(Win(h));
	place->name = name.empty() ? Utf16(path) : name;
	return 0;
}

int LocateNew(const char *path, Place *place, Handle *h)
{
	// A link to no file is replaced by the file, as the system's own
	// copy would.
	*h = no_handle;
	place->name = Utf16(path);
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
	// however it ends, until Persist takes the mark off.
	HANDLE w = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
			       FILE_ATTRIBUTE_NORMAL, nullptr);
	if (w == INVALID_HANDLE_VALUE)
		return LastError();
	*vanishes = MarkForDeletion(w, true);
	*h = Ours(w);
	return 0;
}

int Persist(Handle h, const Place &place, const Name &temp)
{
	(void)place;
	(void)temp;
	return MarkForDeletion(Win(h), false) ? 0 : LastError();
}

int PersistAtName(Handle h, const Place &place)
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

} // namespace sys
} // namespace mapmorph
