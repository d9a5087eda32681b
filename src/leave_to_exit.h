// Memory left to the end of the process: an object kept undestroyed, for
// the system to take back as the process exits.
//
// Offers: LeaveToExit. Promises: keeps the first object of each type, from
// any thread; the object stays reachable, so that a leak checker does not
// report it.
#ifndef MAPMORPH_LEAVE_TO_EXIT_H
#define MAPMORPH_LEAVE_TO_EXIT_H

#include <atomic>
#include <memory>

namespace mapmorph {

// Keeps `object` undestroyed to the end of the process, with the memory
// it holds: the system takes it all back as the process exits, faster
// than it is given back piece by piece. Windows onto the input are given
// back before: the exit frees a file's mappings only after the process
// has been seen to end, and until then the file's file system cannot be
// unmounted. Only the first object of a type is kept so; a later one is
// destroyed here.
template <typename T> void LeaveToExit(std::unique_ptr<T> object)
{
	static std::atomic<T *> left{nullptr};
	T *none = nullptr;
	if (object != nullptr && left.compare_exchange_strong(none, object.get()))
		(void)object.release();
}

} // namespace mapmorph

#endif
