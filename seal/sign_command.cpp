/*
 * Runs a shell command as a child process, feeding it a string through one pipe and collecting
 * what it prints through another. The parent polls both pipes until the command's output ends,
 * then waits for its exit status, which settles the result. SIGPIPE is ignored in the parent from
 * just before the fork until return, and the child puts back the default.
 */
#include "seal/sign_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/holders.h"
#include "seal/file_io.h"

namespace {

// SIGPIPE ignored while it lasts: a command that stops reading must not end fw-seal.
struct ignored_sigpipe {
  struct sigaction saved = {};
  ignored_sigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
  }
  ~ignored_sigpipe() { sigaction(SIGPIPE, &saved, nullptr); }
  ignored_sigpipe(const ignored_sigpipe&) = delete;
  ignored_sigpipe& operator=(const ignored_sigpipe&) = delete;
};

}  // namespace

bool run_sign_command(const std::string& command, const std::string& input, std::string* output,
                      std::string* problem) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the parent's ends out of the shell; a write end left open there would stop
  // the command from ever seeing the end of its own input.
  if (pipe2(to_child, O_CLOEXEC) != 0) {
    *problem = "cannot run the sign command (" + errno_text(errno) + ")";
    return false;
  }
  unique_fd child_in;
  unique_fd write_end;
  child_in.reset(to_child[0]);
  write_end.reset(to_child[1]);
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    *problem = "cannot run the sign command (" + errno_text(errno) + ")";
    return false;
  }
  unique_fd read_end;
  unique_fd child_out;
  read_end.reset(from_child[0]);
  child_out.reset(from_child[1]);
  ignored_sigpipe quiet;
  pid_t pid = fork();
  if (pid < 0) {
    *problem = "cannot run the sign command (" + errno_text(errno) + ")";
    return false;
  }
  if (pid == 0) {
    if (dup2(child_in.get(), STDIN_FILENO) < 0 || dup2(child_out.get(), STDOUT_FILENO) < 0)
      _exit(126);
    // An ignored signal stays ignored across exec, so the command would otherwise inherit it.
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent still held child_out, read could never return 0 and the loop below would not
  // end.
  child_in.reset(-1);
  child_out.reset(-1);
  // Both ends at once: a command may answer before it has read everything.
  size_t sent = 0;
  bool reading = true;
  // A failure before this point leaves the caller's output untouched; a later one may leave
  // partial output in it.
  output->clear();
  while (reading) {
    struct pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {write_end.get(), POLLOUT, 0}};
    int count = write_end ? 2 : 1;
    if (poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // Empty input writes nothing: wrote is 0, so the pipe closes on the first pass and the
      // command reads end of file.
      ssize_t wrote = sent < input.size()
                          ? write(write_end.get(), input.data() + sent, input.size() - sent)
                          : 0;
      if (wrote > 0)
        sent += static_cast<size_t>(wrote);
      if (wrote <= 0 || sent == input.size())
        write_end.reset(-1);  // all of it, or the command stopped reading
    }
    // A hangup can come without POLLIN, and only the read returning 0 shows that the output is
    // drained.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      ssize_t got = read(read_end.get(), buffer, sizeof buffer);
      if (got > 0) {
        output->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        reading = false;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *problem =
        WIFEXITED(status)
            ? "the sign command failed (status " + std::to_string(WEXITSTATUS(status)) + ")"
            : "the sign command was killed (signal " + std::to_string(WTERMSIG(status)) + ")";
    return false;
  }
  return true;
}
