/*
 * Counts the files and bytes of a long run, reports them on standard error, and remembers the last
 * stop signal for the run to poll. progress_for picks between a line redrawn in place, log lines
 * by tenths, and silence; advance then reports bytes within a file, and finish_file settles that
 * file's count before the next one begins. The signal handler just stores a number, so work goes
 * on until the code asks for it, and end_by_caught_signal finally lets the signal take effect.
 */
#include "seal/io/progress.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace {

// A handler may write this type without tearing. A later signal replaces an earlier one, and
// nothing sets it back to 0.
volatile sig_atomic_t caught_signal = 0;

void on_signal(int signal_number) {
  caught_signal = signal_number;
}

}  // namespace

int64_t monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void catch_interruptions() {
  // The flags stay zero, without SA_RESTART, so a blocking call can return EINTR and let its
  // caller notice the signal.
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal_number, &action, nullptr);
}

bool interruption_pending() {
  return caught_signal != 0;
}

int interruption_signal() {
  return caught_signal;
}

void end_by_caught_signal() {
  int signal_number = caught_signal;
  if (signal_number == 0)
    return;
  // Death by a signal skips the flushing that a normal exit does, so buffered output would be
  // lost.
  fflush(stdout);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal_number);
  // Were the signal still blocked, raise would leave it pending and return.
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal_number);
}

void progress::advance(int64_t bytes) {
  bytes_done += bytes;
  if (logged)
    log();
  if (!shown)
    return;
  int64_t now = monotonic_ms();
  if (now - last_drawn_ms >= 100) {
    last_drawn_ms = now;
    draw();
  }
}

void progress::finish_file(int64_t bytes) {
  ++files_done;
  // Counting from file_start corrects what advance added: a file begun at 100 that advanced to 130
  // but counts 50 bytes ends at 150.
  bytes_done = file_start + bytes;
  file_start = bytes_done;
  if (logged)
    log();
  if (shown)
    draw();
}

void progress::finish() {
  if (logged) {
    bytes_done = std::max(bytes_done, bytes_total);
    files_done = std::max(files_done, files_total);
    log();
  }
}

void progress::break_line() const {
  if (shown && (files_done > 0 || bytes_done > 0))
    fputc('\n', stderr);
}

void progress::draw() {
  // An archive's count of files is known only once it has been read.
  std::string of_total = files_total == 0 ? "" : "/" + std::to_string(files_total);
  fprintf(stderr, "\r%s: %zu%s files, %.1f/%.1f MiB", verb, files_done, of_total.c_str(),
          static_cast<double>(bytes_done) / 1048576.0,
          static_cast<double>(bytes_total) / 1048576.0);
}

void progress::log() {
  // The end: every byte, and every file where their count is known.
  bool ended = bytes_done >= bytes_total && files_done >= files_total;
  // Until the end the figure is held at 9, and the divisor is at least 1 for a total of zero. 25
  // of 40 bytes give 250 / 40 = 6, logged as 60%.
  int tenths = ended ? 10
                     : static_cast<int>(std::min<int64_t>(
                           9, bytes_done * 10 / std::max<int64_t>(1, bytes_total)));
  if (tenths <= tenths_logged)
    return;
  tenths_logged = tenths;
  std::string of_total = files_total == 0 ? "" : "/" + std::to_string(files_total);
  fprintf(stderr, "%s: %d%%, %zu%s files, %.1f/%.1f MiB\n", verb, tenths * 10, files_done,
          of_total.c_str(), static_cast<double>(bytes_done) / 1048576.0,
          static_cast<double>(bytes_total) / 1048576.0);
}

progress progress_for(size_t files, int64_t bytes, bool quiet, bool in_logs, const char* verb) {
  progress shown;
  bool terminal = isatty(STDERR_FILENO) == 1;
  // On a terminal `in_logs` outweighs `quiet`; `shown` and `logged` are never both set here.
  shown.shown = terminal && (!quiet || in_logs);
  shown.logged = !terminal && in_logs;
  shown.verb = verb;
  shown.files_total = files;
  shown.bytes_total = bytes;
  return shown;
}
