#include "seal/io/progress.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace {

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
  fflush(stdout);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal_number);
  sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal_number);
}

void progress::advance(int64_t bytes) {
  bytes_done += bytes;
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
  bytes_done = file_start + bytes;
  file_start = bytes_done;
  if (shown)
    draw();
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

progress progress_for(size_t files, int64_t bytes, bool quiet, const char* verb) {
  progress shown;
  shown.shown = !quiet && isatty(STDERR_FILENO) == 1;
  shown.verb = verb;
  shown.files_total = files;
  shown.bytes_total = bytes;
  return shown;
}
