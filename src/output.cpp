// The output's life cycle, once for every system: how it is written, its
// commit and discard, and what an interrupt undoes.
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

namespace mapmorph::file {

namespace {

// A file is written in pieces of this size, or multiples of it: a write
// that ends inside one costs the page cache about 10 µs more than one that
// ends on its boundary, and a converted block ends wherever its last line
// does.
constexpr size_t piece = size_t{128} << 10;

// A new output, where no map was, gets room reserved up front only from
// this size on. ext4 and btrfs write the size of a file whose room was
// reserved before its data, so a power cut just after the run would leave
// a file of the map's size that holds only NUL bytes, and an editor
// would take it for a map; without the reservation they leave it empty
// or a part of the map from its start. Below this size reserving gains
// nothing measurable; far above it, it makes writing much faster.
constexpr uint64_t reserve_new_from = uint64_t{64} << 20;

// Every output that an interrupt must undo something for. Changed only
// while the interrupts are held back, so that the cleanup sees the list
// whole, and under the lock, since outputs are written from several
// threads at once. The cleanup takes no lock: every Hold has ended before
// it runs (sys::Hold).
Undo *undos = nullptr;
std::mutex undos_lock;

// The cleanup, for every output at once: it may run in a signal handler,
// so it only makes the calls that are safe there.
void CleanUp()
{
	for (Undo *u = undos; u != nullptr; u = u->next) {
		if (u->what == Undo::remove_temp)
			(void)sys::Remove(u->place, u->temp);
		else if (u->what == Undo::empty_file)
			(void)sys::Truncate(u->file, 0);
		if (!u->created.empty())
			(void)sys::Remove(u->place, u->created);
	}
}

void Register(Undo *u)
{
	static const bool installed = (sys::OnInterrupt(CleanUp), true);
	(void)installed;
	std::lock_guard<std::mutex> lock(undos_lock);
	u->next = undos;
	undos = u;
}

void Unregister(Undo *u)
{
	std::lock_guard<std::mutex> lock(undos_lock);
	for (Undo **p = &undos; *p != nullptr; p = &(*p)->next) {
		if (*p == u) {
			*p = u->next;
			return;
		}
	}
}

// A temporary name beside the file named `name`: its name, a dot and six
// random letters, cut short where the whole would be longer than a file
// name may be.
sys::Name TempName(const sys::Name &name)
{
	// Seeded from the time and where this thread's stack lies, which
	// differ between processes and threads; a name that is taken anyway
	// is tried again with the next letters. One for each thread, since
	// outputs are made from several at once.
	thread_local std::minstd_rand random = [] {
		auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
		auto here = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&now));
		return std::minstd_rand(
			static_cast<std::minstd_rand::result_type>(now ^ (now >> 32) ^ here ^ (here >> 32)));
	}();
	constexpr size_t name_max = 255;
	static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	size_t slash = name.find_last_of(sys::Name(sys::separators));
	size_t start = slash == sys::Name::npos ? 0 : slash + 1;
	sys::Name temp = name.substr(0, start + std::min(name.size() - start, name_max - 7));
	temp += static_cast<sys::Name::value_type>('.');
	for (int i = 0; i < 6; i++)
		temp += static_cast<sys::Name::value_type>(letters[random() % (sizeof letters - 1)]);
	return temp;
}

} // namespace

bool IsStandardOutput(const char *path)
{
	sys::Info a, b;
	return strcmp(path, "-") == 0 ||
	       (sys::IdentifyPath(path, &a) == 0 && sys::Identify(sys::StandardOutput(), &b) == 0 && sys::Same(a, b));
}

Output::~Output()
{
	Discard();
	sys::Hold hold;
	if (registered_)
		Unregister(&undo_);
	sys::Release(undo_.place);
}

bool Output::Fail(int error)
{
	error_ = error;
	return false;
}

// What an interrupt undoes from now on. Called while the interrupts are
// held back.
void Output::SetUndo(Undo::What what)
{
	if (!registered_ && (what != Undo::nothing || !undo_.created.empty())) {
		Register(&undo_);
		registered_ = true;
	}
	undo_.what = what;
}

bool Output::OpenStandard()
{
	return Direct(sys::StandardOutput(), false);
}

// Writes to h as it is. A pipe is made larger, for fewer and larger
// writes.
bool Output::Direct(sys::Handle h, bool owned)
{
	file_ = h;
	owned_ = owned;
	mode_ = Mode::direct;
	sys::GrowPipe(h);
	return true;
}

bool Output::Claim(const char *path)
{
	claim_error_ = sys::NamedDescriptor(path, &claimed_);
	return claim_error_ == 0 || Fail(claim_error_);
}

bool Output::Open(const char *path, uint64_t size)
{
	// A descriptor named by path is written as it is, as standard
	// output is: its file may have no name that could be replaced.
	if (claim_error_ != 0)
		return Fail(claim_error_);
	if (claimed_ != sys::no_handle)
		return Direct(claimed_, false);
	return OpenFile(path, size);
}

bool Output::OpenFile(const char *path, uint64_t size)
{
	// What is there: a file to replace, something to write to as it is,
	// or nothing yet. A file the user may not write is not replaced.
	sys::Handle old = sys::no_handle;
	int error = sys::OpenWrite(path, &old);
	if (error == ENOENT) {
		sys::Hold hold;
		error = sys::LocateNew(path, &undo_.place, &old);
		if (error != 0)
			return Fail(error);
		if (old == sys::no_handle)
			return Replace(old, sys::Info(), size);
		// Made through a dangling link: the new file goes when the
		// map does not take its place.
		undo_.created = undo_.place.name;
		SetUndo(Undo::nothing);
	} else if (error != 0) {
		return Fail(error);
	}
	sys::Info info;
	error = sys::Identify(old, &info);
	if (error != 0) {
		Discard();
		sys::Close(old);
		return Fail(error);
	}
	if (info.kind != sys::Kind::regular)
		return Direct(old, true);
	// A file with no name of its own left, or one no other file may be
	// renamed over, is written in place, as a redirection would.
	if (undo_.created.empty() &&
	    (sys::Locate(old, path, &undo_.place) != 0 || !sys::MayRenameOver(undo_.place, info)))
		return InPlace(old, size);
	return Replace(old, info, size);
}

// Makes the new file beside the old one, `old` (or none).
bool Output::Replace(sys::Handle old, const sys::Info &info, uint64_t size)
{
	// A new output gets the permissions any new file gets; a replaced one
	// starts private and takes the old one's owner and mode before
	// anything is written to it.
	uint32_t perm = old != sys::no_handle ? 0600 : 0666;
	int error = EEXIST;
	for (int tries = 0; tries < 100 && error == EEXIST; tries++) {
		sys::Hold hold;
		undo_.temp = TempName(undo_.place.name);
		bool vanishes = false;
		error = sys::CreateTemp(undo_.place, undo_.temp, perm, &file_, &vanishes);
		if (error == 0) {
			temp_named_ = !vanishes;
			mode_ = Mode::replace;
			owned_ = true;
			SetUndo(temp_named_ ? Undo::remove_temp : Undo::nothing);
		}
	}
	if (error != 0) {
		// No new file can be made beside it, but the file itself can be
		// written: write it in place, and empty it after a failure.
		if (old != sys::no_handle && undo_.created.empty() && (error == EACCES || error == EPERM))
			return InPlace(old, size);
		Discard();
		if (old != sys::no_handle)
			sys::Close(old);
		return Fail(error);
	}
	replaces_ = old != sys::no_handle && undo_.created.empty(); // not a file just made through a link
	if (old != sys::no_handle) {
		error = sys::TakeOwnerAndMode(file_, info);
		sys::Close(old); // opened only to see what is there; nothing written
		if (error != 0) {
			Discard();
			return Fail(error);
		}
	}
	// A map that replaces another reaches the disk before its rename
	// (Rename), so its reserved room never shows without its data.
	if (replaces_ || size >= reserve_new_from)
		Reserve(size);
	return true;
}

bool Output::InPlace(sys::Handle old, uint64_t size)
{
	int error = sys::Truncate(old, 0);
	if (error != 0) {
		sys::Close(old);
		return Fail(error);
	}
	file_ = old;
	owned_ = true;
	mode_ = Mode::in_place;
	{
		sys::Hold hold;
		undo_.file = old;
		SetUndo(Undo::empty_file);
	}
	Reserve(size);
	return true;
}

// Asks for the room of a map of about `size` bytes up front, where the
// file system gains from it; Trim gives back what is not written.
void Output::Reserve(uint64_t size)
{
	reserved_ = sys::ReservingHelps(file_) ? sys::Reserve(file_, size) : 0;
}

// Writes a, then b. A write to a file written in place holds the
// interrupts back: where an interrupt comes in a thread of its own (a
// console's Ctrl-C on Windows), its cleanup would empty the file while the
// write went on, and the write would put the map's bytes back after it.
int Output::Send(const char *a, size_t an, const char *b, size_t bn)
{
	std::optional<sys::Hold> hold;
	if (mode_ == Mode::in_place)
		hold.emplace();
	return sys::WriteBoth(file_, a, an, b, bn);
}

bool Output::Put(const char *buf, size_t n)
{
	int error = Send(nullptr, 0, buf, n);
	return error == 0 || Fail(error);
}

// A direct output gets every byte as it comes, so that a reader sees
// all that was converted before a failure, as before.
//
// A file gets the carried bytes and the start of buf that make whole
// pieces with them in one write, without copying them together; only
// what is left past the last whole piece is carried, which for blocks
// of whole pieces and a little more is a little. Without the memory to
// carry it, it is written as it comes.
bool Output::Write(const char *buf, size_t n)
{
	if (mode_ == Mode::direct)
		return Put(buf, n);
	size_t have = carry_.Size();
	if (have + n < piece)
		return Carry(buf, n);
	size_t head = (have + n) / piece * piece - have;
	int error = Send(carry_.Data(), have, buf, head);
	if (error != 0)
		return Fail(error);
	carry_.Clear();
	return Carry(buf + head, n - head);
}

// Carries n bytes to the next write; without the memory for them, writes
// what was carried and then them, in their order.
bool Output::Carry(const char *buf, size_t n)
{
	return carry_.Append(buf, n) || (Flush() && Put(buf, n));
}

// Writes what was carried.
bool Output::Flush()
{
	size_t n = carry_.Size();
	carry_.Clear();
	return n == 0 || Put(carry_.Data(), n);
}

// Gives back what was reserved and not written.
bool Output::Trim()
{
	if (reserved_ == 0)
		return true;
	uint64_t end = 0;
	int error = sys::Tell(file_, &end);
	if (error == 0 && end < reserved_)
		error = sys::Truncate(file_, end);
	if (error == 0)
		reserved_ = 0;
	return error == 0 || Fail(error);
}

// What of Commit may come before the map takes its place, so that the
// commit itself is short: a batch prepares its maps in many threads and
// commits them one after the other, in their order.
bool Output::Complete()
{
	if (mode_ != Mode::replace && mode_ != Mode::in_place)
		return true;
	if (!Flush() || !Trim())
		return false;
	if (!replaces_ || synced_)
		return true;
	int error = sys::Sync(file_);
	synced_ = error == 0;
	return error == 0 || Fail(error);
}

// Once the map is in place there is nothing left to undo: an interrupt
// from then on ends the run at once, by its signal, and the map stays.
bool Output::Commit()
{
	return Place();
}

bool Output::Place()
{
	if (mode_ == Mode::closed)
		return true;
	if (mode_ == Mode::direct) {
		sys::Handle file = file_;
		file_ = sys::no_handle;
		mode_ = Mode::closed;
		int error = owned_ ? sys::Close(file) : 0;
		return error == 0 || Fail(error);
	}
	if (!Flush() || !Trim())
		return false; // Discard undoes the rest
	if (mode_ == Mode::in_place) {
		// A failed close has released the file all the same: what the
		// system took of the map stays.
		sys::Hold hold;
		SetUndo(Undo::nothing);
		sys::Handle file = file_;
		file_ = sys::no_handle;
		mode_ = Mode::closed;
		int error = sys::Close(file);
		return error == 0 || Fail(error);
	}
	if (!replaces_ && !temp_named_ && undo_.created.empty())
		return NameNew();
	return Rename();
}

// The new file takes its temporary name, which then has to be removed,
// closes and is renamed over the old output.
//
// A file that replaces another is first made to reach the disk: file
// systems may write a rename to the disk before the data of the file
// renamed (XFS, btrfs, and ext4 for room reserved up front), and a power
// cut in between would leave neither the old map nor the new one. A new
// output has no old map to lose, and waits for nothing.
bool Output::Rename()
{
	if (replaces_ && !synced_) {
		int synced = sys::Sync(file_);
		if (synced != 0)
			return Fail(synced);
	}
	int error = EEXIST;
	for (int tries = 0; !temp_named_ && tries < 100 && error == EEXIST; tries++) {
		sys::Hold hold;
		error = sys::Keep(file_, undo_.place, undo_.temp);
		if (error == EEXIST)
			undo_.temp = TempName(undo_.place.name);
		if (error == 0) {
			temp_named_ = true;
			SetUndo(Undo::remove_temp);
		}
	}
	if (!temp_named_)
		return Fail(error);
	sys::Handle file = file_;
	file_ = sys::no_handle;
	error = sys::Close(file);
	if (error != 0)
		return Fail(error);
	sys::Hold hold;
	error = sys::RenameOver(undo_.place, undo_.temp);
	if (error != 0)
		return Fail(error);
	undo_.created.clear();
	SetUndo(Undo::nothing);
	mode_ = Mode::closed;
	replaces_ = false;
	synced_ = false;
	return true;
}

// A new output that would vanish takes its own name at once, where that
// name is still free: no temporary name, no rename. What its close will
// report is asked first, while the file has no name: once it has one, a
// failure could be undone only by removing that name, which by then may
// hold another run's map. So a close that fails even so is reported, and
// the map keeps its name. The commit holds the interrupts back
// throughout, so none strikes between the link and the close.
bool Output::NameNew()
{
	int error = sys::TryClose(file_);
	if (error == EMFILE || error == ENFILE)
		return Rename(); // no descriptor left to ask with: closed before it is named
	if (error != 0)
		return Fail(error);
	error = sys::KeepAtName(file_, undo_.place);
	if (error == EEXIST)
		replaces_ = true; // a file took the name meanwhile: replaced as an old output is
	if (error == EEXIST || error == EOPNOTSUPP)
		return Rename();
	if (error != 0)
		return Fail(error);
	sys::Handle file = file_;
	file_ = sys::no_handle;
	mode_ = Mode::closed;
	error = sys::Close(file);
	return error == 0 || Fail(error);
}

void Output::Discard()
{
	sys::Hold hold;
	if (mode_ == Mode::in_place && file_ != sys::no_handle)
		(void)sys::Truncate(file_, 0); // through the file: the name may by now be another file's
	if (mode_ == Mode::replace && temp_named_)
		(void)sys::Remove(undo_.place, undo_.temp);
	if (!undo_.created.empty())
		(void)sys::Remove(undo_.place, undo_.created);
	undo_.created.clear();
	carry_.Clear();
	if (owned_ && file_ != sys::no_handle)
		(void)sys::Close(file_);
	file_ = sys::no_handle;
	owned_ = false;
	temp_named_ = false;
	replaces_ = false;
	synced_ = false;
	SetUndo(Undo::nothing);
	mode_ = Mode::closed;
}

} // namespace mapmorph::file
