// Signals on POSIX: the interrupts that end the process, the cleanup that
// runs before they do, and holding them back.
#include "posix/shared.h"

#include <csignal>

#include <pthread.h>

namespace mapmorph {
namespace sys {

namespace {

// The signals that end a process, by their default action, and come from
// outside the instructions it runs: a user, a timer, a limit, another
// process. Each can wait while a Hold lives. Not among them: SIGKILL and
// SIGSTOP, which nothing catches; SIGPIPE and SIGXFSZ, which Prepare makes
// write errors; SIGBUS, which Faulted takes; and the faults of an
// instruction (SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which strike at
// that instruction, where no mask holds them back (the kernel ends a
// process that blocks them), and which sanitizers, debuggers and seccomp
// sandboxes handle themselves. SIGIO and SIGPWR end a process on Linux;
// elsewhere they may be ignored by default.
sigset_t EndingSignals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig :
	     {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT})
		sigaddset(&set, sig);
#if defined(__linux__)
	sigaddset(&set, SIGIO);
	sigaddset(&set, SIGPWR);
#if defined(SIGSTKFLT)
	sigaddset(&set, SIGSTKFLT);
#endif
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		sigaddset(&set, sig);
#endif
	return set;
}

// Asked once: the real-time signals are known only at run time.
const sigset_t &Interrupts()
{
	static const sigset_t set = EndingSignals();
	return set;
}

void (*cleanup)() = nullptr;

extern "C" void Interrupted(int sig)
{
	CleanUp();
	// The handler was installed with SA_RESETHAND, so this is the default
	// action again: once the handler returns, the signal ends the process
	// and the shell sees it.
	raise(sig);
}

} // namespace

void CleanUp()
{
	if (cleanup != nullptr)
		cleanup();
}

void OnInterrupt(void (*routine)())
{
	cleanup = routine;
	struct sigaction act = {};
	act.sa_handler = Interrupted;
	act.sa_flags = static_cast<int>(SA_RESETHAND);
	act.sa_mask = Interrupts();
	for (int sig = 1; sig < NSIG; sig++) {
		// Only a signal left to its default action, which would end
		// the process: one ignored by whoever started us (nohup, a
		// background job) stays ignored, and one that something in
		// this process handles already (a profiler's SIGPROF) stays
		// its. The handler is set and the old action read in one call,
		// and the old one put back where it was not the default: the
		// cleanup is registered while the interrupts are held back, so
		// a signal that comes in between waits, and is then dropped
		// where it is ignored.
		struct sigaction old;
		if (sigismember(&act.sa_mask, sig) == 1 && sigaction(sig, &act, &old) == 0 && old.sa_handler != SIG_DFL)
			sigaction(sig, &old, nullptr);
	}
}

Hold::Hold()
{
	pthread_sigmask(SIG_BLOCK, &Interrupts(), &saved_);
}

Hold::~Hold()
{
	pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void HoldingInterrupts(const std::function<void()> &start)
{
	Hold hold;
	start();
}

} // namespace sys
} // namespace mapmorph
