// How a run of dromel ends before its end: a signal (or a console event), a
// lack of memory, a data file shortened under the run, or a step that failed.
// Each undoes the run unless its new data file is in place already, says
// why once, and ends with the status that follows; once the new file is in
// place a run ends as it would have, with the status it earned. What the
// stops need (the run's files and locks) the OS layer keeps in its one
// process-wide object; what the tool adds is here: the handlers, the status
// earned, and the one end of every stop.
#pragma once

#include <string_view>

// Makes memory that runs out end the run: the first thing main does.
void stop_when_memory_runs_out();
// Makes a signal, a console event and a mapping of the data file that
// faults end the run: once main knows that there is a run to do.
void stop_on_signals();

// The status the run ends with once its new data file is in place: 0, or
// `kLinesRejected` where it rejected lines or left out bytes. Safe in a
// signal handler.
void earn_status(int status);
int earned_status();

// The end of a run whose step failed, its message said: undoes the run, and
// returns the status it ends with: `failure` (a file that cannot be opened,
// read or written), or the status earned where the new file is in place.
int end_failed_run(int failure);

// Ends the run at once, from anywhere, a signal handler or a helper thread
// included: undoes it, writes `message` (a whole line, or nothing) on
// standard error unless the new file is in place, and ends the process with
// `status`, or with the status earned where the new file is in place. Of
// stops that come at once (helper threads that fault together on one
// shortened file), the first is said and ends the process; the others wait
// for that end.
[[noreturn]] void stop_run_now(int status, std::string_view message);
