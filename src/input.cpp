// The input, once for every system.
#include "input.h"

#include <cerrno>
#include <cstring>

namespace mapmorph::file {

std::string Peek(const char *path, size_t n)
{
	// Looked at before it is opened: opening a device may do something.
	sys::Info info;
	sys::Handle h = sys::no_handle;
	if (sys::IdentifyPath(path, &info) != 0 || info.kind != sys::Kind::regular || sys::OpenRead(path, &h) != 0)
		return std::string();
	std::string bytes(n, '\0');
	size_t got = 0;
	int error = 0;
	while (got < n) {
		long r = sys::Read(h, &bytes[got], n - got, &error);
		if (r <= 0)
			break;
		got += static_cast<size_t>(r);
	}
	bytes.resize(got);
	(void)sys::Close(h);
	return bytes;
}

Input::~Input()
{
	if (owned_)
		(void)sys::Close(file_);
}

// Opens path, or takes standard input for "-"; returns 0 or the error.
int Input::OpenHandle(const char *path, bool standard)
{
	if (standard) {
		file_ = sys::StandardInput();
		return file_ == sys::no_handle ? EBADF : 0;
	}
	int error = sys::OpenRead(path, &file_);
	if (error != 0)
		return error;
	owned_ = true;
	return 0;
}

bool Input::Open(const char *path)
{
	bool standard = strcmp(path, "-") == 0;
	int error = OpenHandle(path, standard);
	if (error == 0)
		error = sys::Identify(file_, &info_);
	if (error != 0) {
		error_ = error;
		return false;
	}
	if (info_.kind == sys::Kind::directory) {
		error_ = EISDIR;
		return true;
	}
	if (info_.kind != sys::Kind::regular) {
		sys::GrowPipe(file_);
		reader_.Prepare(file_);
		return true;
	}
	// A regular file is the map from where it stands: standard input may
	// have been read from already, a file just opened stands at its start.
	if ((!standard || sys::Offset(file_, &start_) == 0) && info_.size > start_)
		size_ = info_.size - start_;
	read_errors_ = sys::MapReadErrors();
	return true;
}

bool Input::IsFile(const char *path) const
{
	sys::Info other;
	int error = path != nullptr ? sys::IdentifyPath(path, &other) : sys::Identify(sys::StandardOutput(), &other);
	return error == 0 && (sys::Same(info_, other) || SameThroughOverlay(other, path));
}

// An overlay shows a file of its upper layer with that file's inode number
// and every attribute of it, but with a device of its own: the same file
// by its path in the layer then looks like another. No call tells the two
// apart for certain, so they are taken for one file where one of them is
// seen through an overlay and everything else the system shows of them is
// the same, down to the nanosecond of the last change of status. Files
// on two file systems that only share an inode number differ there.
bool Input::SameThroughOverlay(const sys::Info &other, const char *path) const
{
	if (!info_.known || !other.known || info_.index != other.index || info_.volume == other.volume ||
	    info_.kind != sys::Kind::regular || other.kind != sys::Kind::regular || info_.size != other.size ||
	    info_.modified != other.modified || info_.changed != other.changed || info_.mode != other.mode ||
	    info_.owner != other.owner || info_.group != other.group)
		return false;
	return sys::ThroughOverlay(file_) ||
	       (path != nullptr ? sys::ThroughOverlayPath(path) : sys::ThroughOverlay(sys::StandardOutput()));
}

bool Input::CheckRead()
{
	if (info_.kind != sys::Kind::regular)
		return true;
	// Read through windows, the file has not moved; standard input is
	// left where the conversion stopped reading, as a plain read leaves it.
	if (size_ > 0)
		(void)sys::Seek(file_, start_ + size_);
	sys::Info now;
	if (sys::Identify(file_, &now) != 0 || now.size != info_.size || now.modified != info_.modified ||
	    now.changed != info_.changed) {
		error_ = sys::changed_error;
		return false;
	}
	// A fault in a window onto a file that kept its size: the disk could
	// not give that page, and zeros were converted in its place. Only a
	// file that was mapped looks, and a run has one mapped map in flight
	// at a time (a batch converts one map large enough to be mapped at
	// once), so every new fault is this file's.
	if (mapped_ && sys::MapReadErrors() != read_errors_) {
		error_ = EIO;
		return false;
	}
	return true;
}

long Input::Read(char *buf, size_t n)
{
	if (info_.kind == sys::Kind::regular)
		return sys::Read(file_, buf, n, &error_);
	return reader_.Read(file_, buf, n, &error_);
}

uint64_t Input::MapSize() const
{
	// Some files can be read but not mapped: a file of the kernel's
	// (/sys), standard input opened for writing only (whose read then
	// tells why). One page of the map is tried; only a lack of memory
	// leaves it to the windows to fail the same way.
	if (size_ > 0 && !probed_) {
		probed_ = true;
		const char *p = nullptr;
		int error = sys::Map(file_, start_, 1, &p);
		if (error == 0)
			sys::Unmap(p, 1);
		mappable_ = error == 0 || error == ENOMEM;
	}
	return mappable_ ? size_ : 0;
}

const char *Input::Map(uint64_t offset, size_t n)
{
	const char *p = nullptr;
	mapped_ = true;
	return sys::Map(file_, start_ + offset, n, &p) == 0 ? p : nullptr;
}

void Input::Unmap(const char *p, size_t n)
{
	sys::Unmap(p, n);
}

} // namespace mapmorph::file
