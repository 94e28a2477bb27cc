#include "sim/app/stop_signals.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace sim {
namespace {

// Atomic, not a plain sig_atomic_t: two signals may run their handlers at once on two
// threads of the program, and both must not take themselves for the first.
std::atomic<int> signals_seen{0};
static_assert(std::atomic<int>::is_always_lock_free, "a handler may use only lock-free atomics");
char link_path[PATH_MAX] = "";

// Only what is safe in a signal handler: a flag, write(), unlink(), _exit().
void on_stop_signal(int) {
    if (signals_seen.fetch_add(1) == 0) {
        static const char kMessage[] = "\nduoradio-sim: ending the run (once more to end at once)\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
        return;
    }
    if (link_path[0] != '\0') ::unlink(link_path);
    ::_exit(130);
}

}  // namespace

void catch_stop_signals(const std::string& link) {
    if (link.size() < sizeof link_path) std::memcpy(link_path, link.c_str(), link.size() + 1);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    // Restarted: a write or read the signal interrupts goes on (stdio would take EINTR as a
    // failed write); every wait of the run looks at the flag in slices.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // One the program was started with ignored (nohup, a background job of a script)
        // stays ignored, as the shell's own commands keep it.
        struct sigaction was {};
        if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

bool stop_requested() { return signals_seen.load() != 0; }

}  // namespace sim
