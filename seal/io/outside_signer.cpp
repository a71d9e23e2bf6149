#include "seal/io/outside_signer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

#include "base/holders.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"

namespace {

// A DER ECDSA P-256 signature takes at most 72 bytes: anything near this is no signature, and
// fw-seal's memory stays bounded whatever the command writes.
constexpr size_t output_limit = 65536;
// How long a command has to end once it was asked to, before it is killed.
constexpr int64_t grace_ms = 1000;

void on_child_signal(int) {}

// While a command runs: SIGPIPE is ignored (a command that stops reading must not end fw-seal),
// and SIGINT, SIGTERM, SIGHUP and SIGCHLD are blocked except inside ppoll, so that none of them
// slips in between a check and the wait after it. SIGCHLD gets a handler only to end that wait.
struct command_signals {
  struct sigaction saved_pipe = {};
  struct sigaction saved_child = {};
  sigset_t saved_mask;
  sigset_t waiting_mask;  // what ppoll lets through: as before, and SIGCHLD
  command_signals() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_pipe);
    struct sigaction wake = {};
    wake.sa_handler = on_child_signal;
    wake.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGCHLD, &wake, &saved_child);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD})
      sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &saved_mask);
    waiting_mask = saved_mask;
    sigdelset(&waiting_mask, SIGCHLD);
  }
  ~command_signals() {
    sigaction(SIGCHLD, &saved_child, nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  }
  // In the child, before exec: the signals as fw-seal found them.
  void restore_in_child() const {
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGPIPE, &default_action, nullptr);
    sigaction(SIGCHLD, &saved_child, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  }
  command_signals(const command_signals&) = delete;
  command_signals& operator=(const command_signals&) = delete;
};

enum class ending { none, interrupted, timed_out, too_much, unwaitable };

struct command_end {
  ending why = ending::none;
  int status = 0;
  int error = 0;  // errno of a wait that failed
};

bool make_pipe(unique_fd* read_end, unique_fd* write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return false;
  read_end->reset(ends[0]);
  write_end->reset(ends[1]);
  return true;
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Appends what `fd` has now; false once the command wrote more than output_limit.
bool read_available(unique_fd* fd, std::string* output) {
  char buffer[16384];
  for (;;) {
    ssize_t got = read(fd->get(), buffer, sizeof buffer);
    if (got > 0) {
      if (output->size() + static_cast<size_t>(got) > output_limit)
        return false;
      output->append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got == 0 || errno != EAGAIN)
      fd->reset(-1);  // its end: the command, or what it left behind, closed it
    return true;
  }
}

// Feeds the command and reads its answer until it ends. A signal that reaches fw-seal is passed
// on to it, a timeout or too much output ends it by SIGTERM; either way it is killed a second
// later if it is still there. It is always reaped before this returns.
command_end wait_for_command(pid_t pid, const command_signals& signals, const std::string& input,
                             int timeout_seconds, unique_fd* write_end, unique_fd* read_end,
                             std::string* output) {
  command_end end;
  size_t sent = 0;
  int passed_on = 0;
  int64_t deadline = timeout_seconds > 0 ? monotonic_ms() + timeout_seconds * int64_t{1000} : -1;
  int64_t kill_at = -1;
  auto ask_to_end = [&](ending why, int signal_number) {
    if (end.why == ending::none)
      end.why = why;
    kill(pid, signal_number);
    if (kill_at < 0)
      kill_at = monotonic_ms() + grace_ms;
    write_end->reset(-1);
    read_end->reset(-1);
  };
  if (input.empty())
    write_end->reset(-1);
  bool reaped = false;
  for (;;) {
    pid_t waited = waitpid(pid, &end.status, WNOHANG);
    if (waited == pid) {
      reaped = true;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      end.error = errno;
      ask_to_end(ending::unwaitable, SIGKILL);
      break;
    }
    int caught = interruption_signal();
    if (caught != 0 && caught != passed_on) {
      passed_on = caught;
      ask_to_end(ending::interrupted, caught);
    }
    int64_t now = monotonic_ms();
    if (end.why == ending::none && deadline >= 0 && now >= deadline)
      ask_to_end(ending::timed_out, SIGTERM);
    if (kill_at >= 0 && now >= kill_at) {
      kill(pid, SIGKILL);
      break;
    }
    int64_t wake = kill_at >= 0 ? kill_at : deadline;
    struct timespec timeout = {};
    if (wake >= 0) {
      timeout.tv_sec = static_cast<time_t>((wake - now) / 1000);
      timeout.tv_nsec = static_cast<long>((wake - now) % 1000) * 1000000;
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    if (*read_end)
      fds[count++] = {read_end->get(), POLLIN, 0};
    if (*write_end)
      fds[count++] = {write_end->get(), POLLOUT, 0};
    // Wakes for either pipe, the command's end (SIGCHLD), a signal to pass on, or the time.
    if (ppoll(fds, count, wake >= 0 ? &timeout : nullptr, &signals.waiting_mask) < 0) {
      if (errno == EINTR)
        continue;
      end.error = errno;
      ask_to_end(ending::unwaitable, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0)
        continue;
      if (*read_end && fds[i].fd == read_end->get()) {
        if (!read_available(read_end, output))
          ask_to_end(ending::too_much, SIGTERM);
      } else if (*write_end && fds[i].fd == write_end->get()) {
        ssize_t wrote = write(write_end->get(), input.data() + sent, input.size() - sent);
        if (wrote > 0)
          sent += static_cast<size_t>(wrote);
        if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size())
          write_end->reset(-1);  // all of it, or the command stopped reading
      }
    }
  }
  if (!reaped) {
    while (waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
  }
  // What it wrote just before it ended; what it left behind may hold the pipe open, so only
  // what is there now.
  if (end.why == ending::none && *read_end && !read_available(read_end, output))
    end.why = ending::too_much;
  return end;
}

}  // namespace

bool run_sign_command(const std::string& command, const std::string& input, int timeout_seconds,
                      std::string* output, std::string* err) {
  const std::string interrupted = "the sign command was interrupted";
  output->clear();
  if (interruption_pending())
    return failed(err, interrupted);
  unique_fd child_in;
  unique_fd write_end;
  unique_fd read_end;
  unique_fd child_out;
  // Only fw-seal's ends are nonblocking: the command gets ordinary blocking pipes.
  if (!make_pipe(&child_in, &write_end) || !make_pipe(&read_end, &child_out) ||
      !set_nonblocking(write_end.get()) || !set_nonblocking(read_end.get())) {
    return failed(err, "cannot run the sign command (" + errno_text(errno) + ")");
  }
  command_end end;
  {
    command_signals signals;
    pid_t pid = fork();
    if (pid < 0)
      return failed(err, "cannot run the sign command (" + errno_text(errno) + ")");
    if (pid == 0) {
      // The command keeps fw-seal's process group and terminal: a token may ask for its PIN.
      signals.restore_in_child();
      if (dup2(child_in.get(), STDIN_FILENO) < 0 || dup2(child_out.get(), STDOUT_FILENO) < 0)
        _exit(126);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    child_in.reset(-1);
    child_out.reset(-1);
    end = wait_for_command(pid, signals, input, timeout_seconds, &write_end, &read_end, output);
  }
  // The signals are unblocked again: one that came after the command ended is counted too.
  std::string why;
  if (end.why == ending::too_much) {
    why = "the sign command wrote more than " + std::to_string(output_limit) +
          " bytes; a DER signature takes at most 72";
  } else if (end.why == ending::timed_out) {
    why = "the sign command took longer than " +
          count_of(static_cast<size_t>(timeout_seconds), "second", "seconds");
  } else if (end.why == ending::unwaitable) {
    why = "cannot wait for the sign command (" + errno_text(end.error) + ")";
  } else if (end.why == ending::interrupted || interruption_pending()) {
    why = interrupted;
  } else if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
    why = WIFEXITED(end.status)
              ? "the sign command failed (status " + std::to_string(WEXITSTATUS(end.status)) + ")"
              : "the sign command was killed (signal " + std::to_string(WTERMSIG(end.status)) + ")";
  } else {
    return true;
  }
  output->clear();
  return failed(err, why);
}
