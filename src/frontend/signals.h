// Stopping on SIGINT and SIGTERM: the first such signal is recorded, the work
// in hand ends at the next frame and the program exits with 128 + the
// signal's number; a second one ends the process at once.
#pragma once

namespace tuvo::fe {

// Installs the handlers (again after a stop has been taken back).
void catch_stop_signals();

// The signal that asked the program to stop, or 0.
int stop_signal();

// The exit status after a stop: 128 + the signal's number.
inline int stop_status(int signal_number) { return 128 + signal_number; }

// For tests: forgets a recorded stop.
void clear_stop_signal();

}  // namespace tuvo::fe
