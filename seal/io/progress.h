// The progress line of a long run, and the signals that stop one.
#pragma once

#include <stddef.h>
#include <stdint.h>

// From here on SIGINT, SIGTERM and SIGHUP only ask the run to stop: it stops at the next
// chunk of the file it is working on, at a point from which the same command can go on.
void catch_interruptions();
// Whether one of them arrived.
bool interruption_pending();
// The last of them that arrived, 0 for none: what a command fw-seal runs is passed on.
int interruption_signal();
// Once the command has released everything: ends the process by the signal that stopped it,
// with the handler reset, so the exit status shows it (128 + its number, in a shell).
// Returns only when no signal arrived.
void end_by_caught_signal();
// Milliseconds of a clock no change of the time of day moves.
int64_t monotonic_ms();

struct progress {
  bool shown = false;     // redrawn in place, on a terminal
  bool logged = false;    // a line of its own at each tenth and at the end, for a log
  int tenths_logged = 0;  // none: the start is no news
  const char* verb = "";
  size_t files_total = 0;
  int64_t bytes_total = 0;
  size_t files_done = 0;
  int64_t bytes_done = 0;
  int64_t file_start = 0;  // bytes_done when the current file began
  int64_t last_drawn_ms = 0;

  // Bytes of the current file passed through; the line moves at most ten times a second.
  void advance(int64_t bytes);
  // The current file is done: it counts `bytes` in all, however many passed.
  void finish_file(int64_t bytes);
  // A failure line must not land in the middle of the progress line.
  void break_line() const;
  // The run got through: in a log, its line of the end, if the bytes did not say so.
  void finish();
  void draw();
  void log();
};

// Shown on a terminal unless `quiet`; where standard error is no terminal, only `in_logs`
// (--progress) shows it, a line per tenth of the bytes.
progress progress_for(size_t files, int64_t bytes, bool quiet, bool in_logs, const char* verb);
