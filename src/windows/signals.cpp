// Interrupts on Windows: the console's control events, the cleanup that
// runs before they end the process, and holding them back.
#include "windows/shared.h"

#include <mutex>

namespace mapmorph {
namespace sys {

namespace {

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

} // namespace

void CatchInterrupts()
{
	SetConsoleCtrlHandler(Interrupted, TRUE);
}

void OnInterrupt(void (*routine)())
{
	std::lock_guard<std::recursive_mutex> lock(guard);
	cleanup = routine;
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

} // namespace sys
} // namespace mapmorph
