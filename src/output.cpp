// The output's life cycle, once for every system: which way it is written,
// its commit and its discard. The temporary file and what an interrupt
// undoes are tempfile.cpp's.
#include "output.h"
#include "blocks.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace mapmorph {
namespace file {

namespace {

// A file is written in pieces of this size, or multiples of it: a write
// that ends inside one costs the page cache about 10 µs more than one that
// ends on its boundary, and a converted block ends wherever its last line
// does.
constexpr size_t piece = base_block;

// A new output, where no map was, gets room reserved up front only from
// this size on. ext4 and btrfs write the size of a file whose room was
// reserved before its data, so a power cut just after the run would leave
// a file of the map's size that holds only NUL bytes, and an editor
// would take it for a map; without the reservation they leave it empty
// or a part of the map from its start. Below this size reserving gains
// nothing measurable; far above it, it makes writing much faster.
constexpr uint64_t reserve_new_from = uint64_t{64} << 20;

} // namespace

bool IsStandardOutput(const char *path)
{
	sys::Info a, b;
	return strcmp(path, "-") == 0 ||
	       (sys::IdentifyPath(path, &a) == 0 && sys::Identify(sys::StandardOutput(), &b) == 0 && sys::Same(a, b));
}

// Ending the way with variant::emplace of std::monostate throws nothing,
// but bugprone-exception-escape reads the library's emplace as for any type.
// NOLINTNEXTLINE(bugprone-exception-escape)
Output::~Output()
{
	Discard();
	sys::Release(place_);
}

// Keeps the system's error code for Error, and fails.
bool Output::Failed(int error)
{
	error_ = error;
	return false;
}

bool Output::OpenStandard()
{
	return StartDirect(sys::StandardOutput(), false);
}

bool Output::Adopt(const char *path)
{
	adopt_error_ = sys::NamedDescriptor(path, &adopted_);
	return adopt_error_ == 0 || Failed(adopt_error_);
}

// Picks how the output is written, from what stands at its name.
bool Output::Open(const char *path, uint64_t size)
{
	// A descriptor named by path is written as it is, as standard
	// output is: its file may have no name that could be replaced.
	if (adopt_error_ != 0)
		return Failed(adopt_error_);
	if (adopted_ != sys::no_handle)
		return StartDirect(adopted_, false);
	Found old;
	int error = Look(path, &old);
	if (error != 0)
		return Failed(error);
	if (old.file == sys::no_handle)
		return Ready(old, StartReplacing(Target::none), size);
	if (old.info.kind != sys::Kind::regular)
		return StartDirect(old.file, true);
	if (old.made)
		return Ready(old, StartReplacing(Target::made), size);
	// A file with no name of its own left, or one no other file may be
	// renamed over, is written in place, as a redirection would; so is
	// one beside which no new file can be made, where the file itself
	// can be written, and it is emptied after a failure.
	if (sys::Locate(old.file, path, &place_) != 0 || !sys::MayRenameOver(place_, old.info))
		return StartInPlace(old.file, size);
	error = StartReplacing(Target::map);
	if (error == EACCES || error == EPERM)
		return StartInPlace(old.file, size);
	return Ready(old, error, size);
}

// Opens what stands at path, to see what it is: something to replace or to
// write as it is, or nothing yet. A file the user may not write is not
// replaced. A dangling link gets its file made through it, which goes
// again unless the map takes its place.
int Output::Look(const char *path, Found *old)
{
	int error = sys::OpenWrite(path, &old->file);
	if (error == ENOENT) {
		Change change;
		error = sys::LocateNew(path, &place_, &old->file);
		old->made = error == 0 && old->file != sys::no_handle;
		if (old->made)
			made_.Remove(place_, place_.name);
	}
	if (error != 0 || old->file == sys::no_handle)
		return error;
	error = sys::Identify(old->file, &old->info);
	if (error != 0) {
		Discard();
		sys::Close(old->file);
	}
	return error;
}

// Writes to h as it is. A pipe is made larger, for fewer and larger
// writes.
bool Output::StartDirect(sys::Handle h, bool owned)
{
	way_.emplace<Direct>(Direct{h, owned});
	sys::GrowPipe(h);
	return true;
}

// Makes the new file beside what stands at the name. A new output gets
// the permissions any new file gets; a replaced one starts private and
// takes the old one's owner and mode before anything is written to it.
int Output::StartReplacing(Target target)
{
	auto &r = way_.emplace<Replacing>(target);
	return r.temp.Create(place_, target == Target::none ? 0666 : 0600);
}

// Readies the new file that `error` tells the making of.
bool Output::Ready(const Found &old, int error, uint64_t size)
{
	if (error != 0) {
		Discard();
		if (old.file != sys::no_handle)
			sys::Close(old.file);
		return Failed(error);
	}
	auto &r = std::get<Replacing>(way_);
	if (old.file != sys::no_handle) {
		error = sys::TakeOwnerAndMode(r.temp.Handle(), old.info);
		sys::Close(old.file); // opened only to see what is there; nothing written
		if (error != 0) {
			Discard();
			return Failed(error);
		}
	}
	// A map that replaces another reaches the disk before its rename
	// (Rename), so its reserved room never shows without its data.
	if (r.target == Target::map || size >= reserve_new_from)
		Reserve(size);
	return true;
}

bool Output::StartInPlace(sys::Handle old, uint64_t size)
{
	int error = sys::Truncate(old, 0);
	if (error != 0) {
		sys::Close(old);
		way_.emplace<std::monostate>();
		return Failed(error);
	}
	{
		Change change;
		auto &in_place = way_.emplace<InPlace>();
		in_place.file = old;
		in_place.undo.Empty(old);
	}
	Reserve(size);
	return true;
}

// The file the map is written to, or none.
sys::Handle Output::File() const
{
	if (const auto *direct = std::get_if<Direct>(&way_))
		return direct->file;
	if (const auto *r = std::get_if<Replacing>(&way_))
		return r->temp.Handle();
	if (const auto *in_place = std::get_if<InPlace>(&way_))
		return in_place->file;
	return sys::no_handle;
}

// Asks for the room of a map of about `size` bytes up front, where the
// file system gains from it; Trim gives back what is not written.
void Output::Reserve(uint64_t size)
{
	reserved_ = sys::ReservingHelps(File()) ? sys::Reserve(File(), size) : 0;
}

// Writes a, then b. A write to a file written in place is a step: where
// an interrupt comes in a thread of its own (a console's Ctrl-C on
// Windows, a signal taken by another thread), its cleanup would empty the
// file while the write went on, and the write would put the map's bytes
// back after it.
int Output::Send(const char *a, size_t an, const char *b, size_t bn)
{
	std::optional<Change> change;
	if (std::holds_alternative<InPlace>(way_))
		change.emplace();
	return sys::WriteBoth(File(), a, an, b, bn);
}

bool Output::Put(const char *buf, size_t n)
{
	int error = Send(nullptr, 0, buf, n);
	return error == 0 || Failed(error);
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
	if (std::holds_alternative<Direct>(way_))
		return Put(buf, n);
	size_t have = carry_.Size();
	if (have + n < piece)
		return Carry(buf, n);
	size_t head = (have + n) / piece * piece - have;
	int error = Send(carry_.Data(), have, buf, head);
	if (error != 0)
		return Failed(error);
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
	int error = sys::Offset(File(), &end);
	if (error == 0 && end < reserved_)
		error = sys::Truncate(File(), end);
	if (error == 0)
		reserved_ = 0;
	return error == 0 || Failed(error);
}

// What of Commit may come before the map takes its place, so that the
// commit itself is short: a batch completes its maps in many threads and
// commits them one after the other, in their order.
bool Output::Complete()
{
	if (!std::holds_alternative<Replacing>(way_) && !std::holds_alternative<InPlace>(way_))
		return true;
	if (!Flush() || !Trim())
		return false;
	auto *r = std::get_if<Replacing>(&way_);
	if (r == nullptr || r->target != Target::map || r->synced)
		return true;
	int error = sys::Sync(r->temp.Handle());
	r->synced = error == 0;
	return error == 0 || Failed(error);
}

// Once the map is in place there is nothing left to undo: an interrupt
// from then on ends the run at once, by its signal, and the map stays.
bool Output::Commit()
{
	if (std::holds_alternative<std::monostate>(way_))
		return true;
	if (auto *direct = std::get_if<Direct>(&way_))
		return CloseDirect(*direct);
	if (!Flush() || !Trim())
		return false; // Discard undoes the rest
	if (auto *in_place = std::get_if<InPlace>(&way_))
		return CloseInPlace(*in_place);
	auto &r = std::get<Replacing>(way_);
	if (r.target == Target::none && !r.temp.Named())
		return NameNew(r);
	return Rename(r);
}

bool Output::CloseDirect(const Direct &direct)
{
	Direct closing = direct;
	way_.emplace<std::monostate>();
	int error = closing.owned ? sys::Close(closing.file) : 0;
	return error == 0 || Failed(error);
}

// A failed close has released the file all the same: what the system
// took of the map stays.
bool Output::CloseInPlace(InPlace &in_place)
{
	sys::Handle file = in_place.file;
	{
		Change change;
		in_place.undo.Clear();
		way_.emplace<std::monostate>();
	}
	int error = sys::Close(file);
	return error == 0 || Failed(error);
}

// A new output that would vanish takes its own name at once, where that
// name is still free: no temporary name, no rename. A close that fails
// once it has the name is reported, and the map keeps the name.
bool Output::NameNew(Replacing &r)
{
	int error = r.temp.KeepAtName();
	if (error == EEXIST)
		r.target = Target::map; // a file took the name meanwhile: replaced as an old output is
	if (error == EEXIST || error == EOPNOTSUPP || error == EMFILE || error == ENFILE)
		return Rename(r);
	if (error != 0)
		return Failed(error);
	error = r.temp.Close();
	way_.emplace<std::monostate>();
	return error == 0 || Failed(error);
}

// The new file takes its temporary name, which then has to be removed,
// closes and is renamed over the old output.
//
// A file that replaces another is first made to reach the disk: file
// systems may write a rename to the disk before the data of the file
// renamed (XFS, btrfs, and ext4 for room reserved up front), and a power
// cut in between would leave neither the old map nor the new one. A new
// output has no old map to lose, and waits for nothing.
bool Output::Rename(Replacing &r)
{
	if (r.target == Target::map && !r.synced) {
		int synced = sys::Sync(r.temp.Handle());
		if (synced != 0)
			return Failed(synced);
	}
	int error = r.temp.TakeTempName();
	if (error == 0)
		error = r.temp.Close();
	if (error == 0) {
		// One step: the made file's name is the map's from the rename on.
		Change change;
		error = r.temp.RenameOver();
		if (error == 0)
			made_.Clear();
	}
	if (error != 0)
		return Failed(error);
	way_.emplace<std::monostate>();
	return true;
}

void Output::Discard()
{
	Change change;
	if (auto *in_place = std::get_if<InPlace>(&way_)) {
		in_place->undo.Run(); // through the file: the name may by now be another file's
		(void)sys::Close(in_place->file);
	}
	if (auto *r = std::get_if<Replacing>(&way_))
		r->temp.Discard();
	made_.Run();
	if (auto *direct = std::get_if<Direct>(&way_); direct != nullptr && direct->owned)
		(void)sys::Close(direct->file);
	carry_.Clear();
	way_.emplace<std::monostate>();
}

} // namespace file
} // namespace mapmorph
