// Where files stand on POSIX: a directory and a name in it, found through
// the open file itself; new files that have no name until they are linked
// in; renaming and removing.
#include "posix/shared.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mapmorph {
namespace sys {

namespace {

// The name through which the kernel shows what a descriptor is open on.
std::string ProcName(int fd)
{
	return "/proc/self/fd/" + std::to_string(fd);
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

#if defined(O_TMPFILE)
// True when the kernel links a file by its descriptor alone (linkat with
// AT_EMPTY_PATH): since Linux 6.10 for the process that opened it, before
// that only with CAP_DAC_READ_SEARCH, and it then answers ENOENT. Asked
// with the name ".", which always exists, so that nothing is made: a
// kernel that would link answers EEXIST.
bool LinksByDescriptor(int fd, const Place &place)
{
	return linkat(fd, "", Fd(place.dir), ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
}
#endif

} // namespace

// Names are bytes: a name in other letters is another file.
std::string NameKey(const char *path)
{
	return path;
}

void Release(Place &place)
{
	if (place.dir != no_handle)
		close(Fd(place.dir));
	place.dir = no_handle;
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

int CreateTemp(const Place &place, const Name &temp, uint32_t mode, Handle *h, bool *vanishes)
{
#if defined(O_TMPFILE)
	// A file without a name, which vanishes if the process dies before
	// Persist links it in, where the file system has such files and the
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

int Persist(Handle h, const Place &place, const Name &temp)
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

int PersistAtName(Handle h, const Place &place)
{
	// A link never replaces a file: a name that is taken answers EEXIST.
	return Persist(h, place, place.name);
}

int RenameOver(const Place &place, const Name &temp)
{
	return renameat(Fd(place.dir), temp.c_str(), Fd(place.dir), place.name.c_str()) == 0 ? 0 : Error();
}

int Remove(const Place &place, const Name &name)
{
	return unlinkat(Fd(place.dir), name.c_str(), 0) == 0 ? 0 : errno;
}

} // namespace sys
} // namespace mapmorph
