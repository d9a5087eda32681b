// The primitives of system.h over the files of fake::World.
#include "fake_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fake {

namespace {

// Answers the file layer's primitives from memory, so that tests can set up files, links and
// failures and look at what is left. All state hangs from one World, reached through world(),
// which makes it on first use, and replaced by Reset(). A path leads through links to a shared
// Node; a handle leads to an Open entry with a Node and a position, and reads and writes go that
// way. Primitives that a test can make fail ask Injected before they change anything, save Close.
// An interrupt runs the registered cleanup at once, or when the last Hold ends.
World *current = nullptr;

// The code to fail the primitive `name` with, once; 0 to go on.
int Injected(const char *name)
{
	auto it = world().fail.find(name);
	if (it == world().fail.end())
		return 0;
	// A count in pass lets that many calls through first: with 2, the first two calls return 0,
	// the third gets the error, and the fourth goes on again.
	auto pass = world().pass.find(name);
	if (pass != world().pass.end() && pass->second-- > 0)
		return 0;
	// Copied out first, as the erase ends the iterator's life.
	int error = it->second;
	world().fail.erase(it);
	return error;
}

std::string DirOf(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Join(const std::string &dir, const std::string &name)
{
	return dir + "/" + name;
}

// Follows links to the path they lead to.
std::string Follow(std::string path)
{
	// The limit ends a loop of links; the path returned is then still a link's name. A link's
	// target is taken as a whole path, not as relative to the link's folder.
	for (int hops = 0; hops < 40 && world().links.count(path) != 0; hops++)
		path = world().links[path];
	return path;
}

Handle NewHandle(std::shared_ptr<Node> node, bool vanishes = false)
{
	// PlaceAt draws its directory handles from the same counter, so the two kinds do not collide.
	Handle h = world().next++;
	// The entry shares the node, so a file removed or replaced under its name can still be read
	// and written through the handle.
	world().open[h] = World::Open{std::move(node), 0, vanishes, false};
	return h;
}

World::Open *Find(Handle h)
{
	auto it = world().open.find(h);
	// Close leaves its entry in place, marked closed, so a later use of the handle gets null here
	// and EBADF from the primitive.
	return it == world().open.end() || it->second.closed ? nullptr : &it->second;
}

mapmorph::sys::Info InfoOf(const Node &node)
{
	mapmorph::sys::Info info;
	info.kind = node.kind;
	info.known = true;
	info.volume = 1;
	info.index = node.index;
	info.size = node.kind == mapmorph::sys::Kind::regular ? node.bytes.size() : 0;
	info.modified = node.modified;
	info.changed = node.changed;
	info.owner = node.owner;
	info.mode = node.mode;
	return info;
}

} // namespace

World &world()
{
	if (current == nullptr)
		current = new World;
	return *current;
}

void Reset()
{
	// The cleanup is set up once a process, as the file layer does it.
	void (*cleanup)() = current != nullptr ? current->cleanup : nullptr;
	// References from world() and handles taken before this are void afterwards.
	delete current;
	current = new World;
	current->cleanup = cleanup;
}

// A file already at the path is replaced by a new node with its own index; handles open on the old
// node keep the old bytes. Links are not followed.
std::shared_ptr<Node> Make(const std::string &path, const std::string &bytes)
{
	auto node = std::make_shared<Node>();
	node->bytes = bytes;
	node->index = world().next_index++;
	world().files[path] = node;
	return node;
}

std::string Bytes(const std::string &path)
{
	auto it = world().files.find(path);
	return it == world().files.end() ? "(none)" : it->second->bytes;
}

// Runs the cleanup of an interrupt, or, while the interrupts are held
// back, leaves it to strike when the hold ends. True when it ran: the
// process ends.
bool Strike()
{
	if (world().held > 0) {
		world().pending = true;
		return false;
	}
	if (world().cleanup != nullptr)
		world().cleanup();
	return true;
}

void Interrupt()
{
	// The end of the process closes its handles. Files with a name stay in world().files, while a
	// node held only by its handle is gone.
	if (Strike())
		world().open.clear();
}

} // namespace fake

namespace mapmorph::sys {

using fake::Injected;
using fake::world;

void Prepare() {}

const char *Reason(int error)
{
	return strerror(error);
}

int Print(FILE *stream, const char *format, va_list ap)
{
	return vfprintf(stream, format, ap) < 0 ? EIO : 0;
}

int Identify(Handle h, Info *info)
{
	if (int error = Injected("Identify"))
		return error;
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	*info = fake::InfoOf(*o->node);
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
	auto it = world().files.find(fake::Follow(path));
	if (it == world().files.end())
		return ENOENT;
	*info = fake::InfoOf(*it->second);
	return 0;
}

Handle StandardInput()
{
	auto it = world().files.find("(stdin)");
	if (it == world().files.end())
		return no_handle;
	// The entry is made once, so the position carries on from call to call, and a closed standard
	// input stays closed.
	if (world().open.count(0) == 0)
		world().open[0] = fake::World::Open{it->second, 0, false, false};
	return 0;
}

Handle StandardOutput()
{
	return 1;
}

// Three answers: descriptor 1 is found, descriptor 9 is one that is not open, and for another path
// the call succeeds with no_handle, as it names no descriptor.
int NamedDescriptor(const char *path, Handle *h)
{
	*h = strcmp(path, "/dev/fd/1") == 0 ? 1 : no_handle;
	return strcmp(path, "/dev/fd/9") == 0 ? EBADF : 0;
}

int OpenRead(const char *path, Handle *h)
{
	if (int error = Injected("OpenRead"))
		return error;
	auto it = world().files.find(fake::Follow(path));
	if (it == world().files.end())
		return ENOENT;
	*h = fake::NewHandle(it->second);
	return 0;
}

int Offset(Handle h, uint64_t *at)
{
	if (int error = Injected("Offset"))
		return error;
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	*at = o->pos;
	return 0;
}

int Seek(Handle h, uint64_t at)
{
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	o->pos = at;
	return 0;
}

long Read(Handle h, char *buf, size_t n, int *error)
{
	if ((*error = Injected("Read")) != 0)
		return -1;
	auto *o = fake::Find(h);
	if (o == nullptr) {
		*error = EBADF;
		return -1;
	}
	const std::string &bytes = o->node->bytes;
	// With 10 bytes and the position at 8, a read of 4 takes 2; at 10 it takes 0, which is the end
	// of the file.
	size_t take = o->pos < bytes.size() ? std::min(n, static_cast<size_t>(bytes.size() - o->pos)) : 0;
	bytes.copy(buf, take, o->pos);
	o->pos += take;
	return static_cast<long>(take);
}

// The pointer leads into the node's own bytes, so Unmap has nothing to free. It holds only until
// those bytes are resized or the node goes.
int Map(Handle h, uint64_t offset, size_t n, const char **p)
{
	if (int error = Injected("Map"))
		return error;
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	if (offset + n > o->node->bytes.size())
		return EINVAL;
	*p = o->node->bytes.data() + offset;
	return 0;
}

void Unmap(const char *p, size_t n)
{
	(void)p;
	(void)n;
}

uint64_t MapReadErrors()
{
	return world().map_read_errors;
}

void GrowPipe(Handle h)
{
	(void)h;
}

struct Reader::State {
	bool stopped = false;
};

Reader::Reader() : state_(new State) {}

Reader::~Reader()
{
	delete state_;
}

void Reader::Prepare(Handle h)
{
	(void)h;
}

long Reader::Read(Handle h, char *buf, size_t n, int *error)
{
	if (state_->stopped) {
		*error = ECANCELED;
		return -1;
	}
	// The qualifier picks the free function; a plain Read would name this method and call itself
	// without end.
	return sys::Read(h, buf, n, error);
}

void Reader::Stop()
{
	state_->stopped = true;
}

void Release(Place &place)
{
	world().dirs.erase(place.dir);
	place.dir = no_handle;
}

// Nothing is cut off: the old bytes stay until Write covers them or Truncate drops them.
int OpenWrite(const char *path, Handle *h)
{
	if (int error = Injected("OpenWrite"))
		return error;
	auto it = world().files.find(fake::Follow(path));
	if (it == world().files.end())
		return ENOENT;
	*h = fake::NewHandle(it->second);
	return 0;
}

namespace {

int PlaceAt(const std::string &path, Place *place)
{
	// A place may be used again; its former directory would otherwise stay in world().dirs.
	Release(*place);
	place->dir = world().next++;
	world().dirs[place->dir] = fake::DirOf(path);
	// For "out/a.map" the slash is at 3 and the name starts at 4. Without a slash, npos + 1 wraps
	// to 0 and the whole path is the name.
	std::string name = path.substr(path.rfind('/') + 1);
	place->name = Name(name.begin(), name.end()); // the tests' names are ASCII
	return 0;
}

std::string PathOf(const Place &place, const Name &name)
{
	std::string narrow;
	for (auto c : name)
		narrow += static_cast<char>(c);
	return fake::Join(world().dirs[place.dir], narrow);
}

} // namespace

int Locate(Handle h, const char *path, Place *place)
{
	if (int error = Injected("Locate"))
		return error;
	// The search goes by node, not by path, so a file opened through a link is found under its own
	// name. A node without a name gives ENOENT.
	auto *o = fake::Find(h);
	for (const auto &[name, node] : world().files)
		if (o != nullptr && node == o->node)
			return PlaceAt(name, place);
	(void)path;
	return ENOENT;
}

int LocateNew(const char *path, Place *place, Handle *h)
{
	if (int error = Injected("LocateNew"))
		return error;
	*h = no_handle;
	std::string target = fake::Follow(path);
	if (target != path) {
		// A dangling link: the file it names is made through it.
		if (world().locked.count(fake::DirOf(target)) != 0)
			return EACCES;
		auto node = fake::Make(target, "");
		node->mode = 0666;
		*h = fake::NewHandle(node);
	}
	// The place is that of the link's target, so the link itself is not replaced. The handle stays
	// no_handle unless a file was made above.
	return PlaceAt(target, place);
}

bool MayRenameOver(const Place &place, const Info &old)
{
	// In a sticky directory only a file of owner 0 may be replaced; elsewhere the owner does not
	// matter.
	return world().sticky.count(world().dirs[place.dir]) == 0 || old.owner == 0;
}

int CreateTemp(const Place &place, const Name &temp, uint32_t mode, Handle *h, bool *vanishes)
{
	if (int error = Injected("CreateTemp"))
		return error;
	if (world().locked.count(world().dirs[place.dir]) != 0)
		return EACCES;
	auto node = std::make_shared<fake::Node>();
	node->index = world().next_index++;
	node->mode = mode;
	*vanishes = world().vanishing;
	// A vanishing file gets no entry in world().files: only its handle keeps it, until LinkAs
	// gives it a name.
	if (!*vanishes) {
		std::string path = PathOf(place, temp);
		if (world().files.count(path) != 0)
			return EEXIST;
		world().files[path] = node;
	}
	*h = fake::NewHandle(node, *vanishes);
	return 0;
}

namespace {

// Gives the new file h the name path, as a link does: EEXIST where a file
// or a link has it.
int LinkAs(Handle h, const std::string &path)
{
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	if (world().files.count(path) != 0 || world().links.count(path) != 0)
		return EEXIST;
	// The name and the handle now share one node, so later writes through the handle show under
	// the name.
	world().files[path] = o->node;
	o->vanishes = false;
	return 0;
}

} // namespace

int Persist(Handle h, const Place &place, const Name &temp)
{
	if (int error = Injected("Persist"))
		return error;
	return LinkAs(h, PathOf(place, temp));
}

// Goes straight to the final name, which works only while nothing has it; Persist followed by
// RenameOver is the way to replace a file.
int PersistAtName(Handle h, const Place &place)
{
	if (int error = Injected("PersistAtName"))
		return error;
	return LinkAs(h, PathOf(place, place.name));
}

int RenameOver(const Place &place, const Name &temp)
{
	if (int error = Injected("RenameOver"))
		return error;
	auto it = world().files.find(PathOf(place, temp));
	if (it == world().files.end())
		return ENOENT;
	// Held here because the erase below drops the entry. The node that had the final name lives on
	// only through handles still open on it.
	auto node = it->second;
	world().files.erase(it);
	world().files[PathOf(place, place.name)] = node;
	return 0;
}

int Remove(const Place &place, const Name &name)
{
	return world().files.erase(PathOf(place, name)) != 0 ? 0 : ENOENT;
}

int TakeOwnerAndMode(Handle h, const Info &from)
{
	if (int error = Injected("TakeOwnerAndMode"))
		return error;
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	o->node->owner = from.owner;
	o->node->mode = from.mode;
	return 0;
}

int Write(Handle h, const char *buf, size_t n)
{
	if (int error = Injected("Write"))
		return error;
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	// Written in two halves. An interrupt asked for between them runs
	// its cleanup from its own thread while this write goes on, unless
	// the interrupts are held back; the process ends after the write.
	bool ends = false;
	for (size_t half : {n / 2, n - n / 2}) {
		std::string &bytes = o->node->bytes;
		// The bytes grow only when the write passes their end, with zeros in a gap; what lies
		// after an overwritten stretch stays.
		if (bytes.size() < o->pos + half)
			bytes.resize(o->pos + half);
		memcpy(&bytes[o->pos], buf, half);
		o->pos += half;
		buf += half;
		// A write of 5 goes as 2 and 3, with the interrupt after the 2. A write of 4 has two
		// halves of 2, and clearing the flag first keeps the second from striking again.
		if (fake::world().interrupt_in_write && half == n / 2) {
			fake::world().interrupt_in_write = false;
			ends = fake::Strike();
		}
	}
	fake::world().writes.push_back(n);
	o->node->modified++;
	o->node->changed++;
	// Cleared only now, since o points into world().open and the second half still needed it.
	if (ends)
		world().open.clear();
	return 0;
}

int WriteBoth(Handle h, const char *a, size_t an, const char *b, size_t bn)
{
	// Joined so that it counts as one write: parts of 3 and 5 bytes add a single 8 to
	// world().writes and use up one call of a planned failure.
	std::string both = std::string(a, an) + std::string(b, bn);
	return Write(h, both.data(), both.size());
}

int Truncate(Handle h, uint64_t size)
{
	if (int error = Injected("Truncate"))
		return error;
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	o->node->bytes.resize(size);
	o->node->modified++;
	o->node->changed++;
	return 0;
}

int Close(Handle h)
{
	auto *o = fake::Find(h);
	if (o == nullptr)
		return EBADF;
	o->closed = true;
	// A failed close has closed all the same.
	return Injected("Close");
}

// The handle stays open even when this returns 0, so Close still works on it afterwards.
int TryClose(Handle h)
{
	if (int error = Injected("TryClose"))
		return error;
	return fake::Find(h) != nullptr ? 0 : EBADF;
}

int Sync(Handle h)
{
	if (int error = Injected("Sync"))
		return error;
	return fake::Find(h) == nullptr ? EBADF : 0;
}

// Reports the full size as reserved but leaves the bytes and the file's size alone.
uint64_t Reserve(Handle h, uint64_t size)
{
	auto *o = fake::Find(h);
	return o != nullptr ? size : 0;
}

bool ReservingHelps(Handle h)
{
	(void)h;
	return true;
}

void OnInterrupt(void (*routine)())
{
	world().cleanup = routine;
}

Hold::Hold()
{
	world().held++;
}

Hold::~Hold()
{
	// Holds nest: with two in force, an interrupt waits through the end of the first and strikes
	// at the end of the second. The count is then already 0, so Strike runs the cleanup and does
	// not put it off again.
	if (--world().held == 0 && world().pending) {
		world().pending = false;
		fake::Interrupt();
	}
}

} // namespace mapmorph::sys
