// The temporary file and the undo list, the same on every system.
#include "tempfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

namespace mapmorph {
namespace file {

namespace {

// The undo list, and how threads and the cleanup share it.
//
// Every output of the process, whichever thread writes it, puts what an
// interrupt must undo in one list, and the cleanup walks it in a signal
// handler (POSIX) or in a thread of its own (a Windows console's), while
// the other threads go on. One lock guards the list and every record on
// it: a flag that a thread takes by swapping it, which needs no call that
// a handler may not make. A step (Change) takes it, with this thread's
// interrupts held back, for as long as it changes the files and the
// records together; the cleanup takes it too, so it waits for a step
// under way in another thread, and then sees every record whole. It never
// waits for its own thread: a thread's interrupts are held back while it
// holds the lock, and where one comes all the same (abort() lets its
// signal through), the cleanup finds its thread in a step and goes on.
//
// The cleanup keeps the lock: the process ends once it returns, and a
// step that another thread would make in between, such as a new
// temporary file that nothing would remove, waits for that end instead.
// Where the cleanup is called as a function, as a test's fake system
// calls it, its thread goes on, and its steps from then on are nested in
// the cleanup's.
std::atomic<bool> locked{false};
Undo *undos = nullptr;

// How deep this thread is in steps. Read in the cleanup: a variable of the
// program's own, reached without a call.
thread_local int depth = 0;

void Lock(bool in_handler)
{
	while (locked.exchange(true, std::memory_order_acquire)) {
		if (!in_handler)
			std::this_thread::yield();
	}
}

// A temporary name beside the file named `name`: its name, a dot and six
// random letters, cut short where the whole would be longer than a file
// name may be. Called in a step: the lock guards the random numbers.
sys::Name TempName(const sys::Name &name)
{
	// Seeded from the time and where this process's memory lies, which
	// differ between processes; a name that is taken anyway is tried
	// again with the next letters.
	static std::minstd_rand random = [] {
		auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
		auto here = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&now));
		return std::minstd_rand(
			static_cast<std::minstd_rand::result_type>(now ^ (now >> 32) ^ here ^ (here >> 32)));
	}();
	constexpr size_t name_max = 255;
	static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	size_t slash = name.find_last_of(sys::Name(std::begin(sys::separators), std::end(sys::separators) - 1));
	size_t start = slash == sys::Name::npos ? 0 : slash + 1;
	sys::Name temp = name.substr(0, start + std::min(name.size() - start, name_max - 7));
	temp += static_cast<sys::Name::value_type>('.');
	for (int i = 0; i < 6; i++)
		temp += static_cast<sys::Name::value_type>(letters[random() % (sizeof letters - 1)]);
	return temp;
}

} // namespace

Change::Change()
{
	if (depth++ == 0)
		Lock(false);
}

Change::~Change()
{
	if (--depth == 0)
		locked.store(false, std::memory_order_release);
}

// The cleanup of an interrupt, for every output at once. It may run in a
// signal handler, so it only makes the calls that are safe there.
void Undo::CleanUp()
{
	if (depth == 0) {
		Lock(true);
		depth = 1; // kept: see above
	}
	for (const Undo *u = undos; u != nullptr; u = u->next_)
		u->Do();
}

// The one undo, of an interrupt and of a discard alike.
void Undo::Do() const
{
	if (what_ == What::remove)
		(void)sys::Remove(*place_, name_);
	else if (what_ == What::empty)
		(void)sys::Truncate(file_, 0);
}

Undo::~Undo()
{
	// Only this record's own thread changes it: it may look without
	// the lock.
	if (what_ != What::nothing)
		Clear();
}

void Undo::Remove(const sys::Place &place, const sys::Name &name)
{
	Change change;
	place_ = &place;
	name_ = name;
	Set(What::remove);
}

void Undo::Empty(sys::Handle h)
{
	Change change;
	file_ = h;
	Set(What::empty);
}

void Undo::Clear()
{
	Change change;
	Set(What::nothing);
}

void Undo::Run()
{
	Change change;
	Do();
	Set(What::nothing);
}

// Called in a step: a record is in the list exactly while it has
// something to undo.
void Undo::Set(What what)
{
	bool listed = what_ != What::nothing;
	what_ = what;
	if (!listed && what != What::nothing)
		Link();
	else if (listed && what == What::nothing)
		Unlink();
}

void Undo::Link()
{
	// The cleanup is installed by the first record, in a step, as
	// sys::OnInterrupt asks.
	static const bool installed = (sys::OnInterrupt(CleanUp), true);
	(void)installed;
	next_ = undos;
	undos = this;
}

void Undo::Unlink()
{
	for (Undo **p = &undos; *p != nullptr; p = &(*p)->next_) {
		if (*p == this) {
			*p = next_;
			break;
		}
	}
	next_ = nullptr;
}

TempFile::~TempFile()
{
	Discard();
}

int TempFile::Create(const sys::Place &place, uint32_t perm)
{
	place_ = &place;
	int error = EEXIST;
	for (int tries = 0; tries < 100 && error == EEXIST; tries++) {
		Change change;
		temp_ = TempName(place.name);
		bool vanishes = false;
		error = sys::CreateTemp(place, temp_, perm, &file_, &vanishes);
		if (error != 0)
			continue;
		state_ = vanishes ? State::unnamed : State::named;
		if (!vanishes)
			undo_.Remove(place, temp_);
	}
	return error;
}

int TempFile::KeepAtName()
{
	int error = sys::TryClose(file_);
	if (error != 0)
		return error;
	Change change;
	error = sys::PersistAtName(file_, *place_);
	if (error == 0)
		state_ = State::kept;
	return error;
}

int TempFile::TakeTempName()
{
	int error = EEXIST;
	for (int tries = 0; state_ != State::named && tries < 100 && error == EEXIST; tries++) {
		Change change;
		error = sys::Persist(file_, *place_, temp_);
		if (error == EEXIST)
			temp_ = TempName(place_->name);
		if (error == 0) {
			state_ = State::named;
			undo_.Remove(*place_, temp_);
		}
	}
	return state_ == State::named ? 0 : error;
}

int TempFile::Close()
{
	sys::Handle file = file_;
	file_ = sys::no_handle;
	return sys::Close(file);
}

int TempFile::RenameOver()
{
	Change change;
	int error = sys::RenameOver(*place_, temp_);
	if (error == 0) {
		state_ = State::kept;
		undo_.Clear();
	}
	return error;
}

void TempFile::Discard()
{
	if (state_ != State::named && file_ == sys::no_handle)
		return;
	Change change;
	undo_.Run();
	if (file_ != sys::no_handle)
		(void)sys::Close(file_);
	file_ = sys::no_handle;
	state_ = State::none;
}

} // namespace file
} // namespace mapmorph
