// SIGINT (Ctrl-C), SIGTERM and SIGHUP as the program takes them: the first asks the run to
// stop (stop_requested() turns true, and the run ends as at its limit, every output
// complete to the time reached, exit status 130); a second ends the program at once with
// that status, removing the pty's link first. A signal ignored when the program started
// (nohup's SIGHUP) stays ignored.
#pragma once
#include <string>

namespace sim {

// `link`: a path to unlink when a second signal ends the program ("" for none).
void catch_stop_signals(const std::string& link);
bool stop_requested();

}  // namespace sim
