/*
 * Starts the programs under test, collects their output and exit status, and builds the command
 * lines that reach them directly, through an emulator or inside the sandbox. run_process waits and
 * returns both output streams, while start_process returns a pid at once, which wait_for_process
 * later reaps. Both children end in exec_in_child, which applies the environment options. Paths
 * come from build-time macros, and a pair of gate files lets a test hold a running process at a
 * chosen point.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "unseal_test_config.h"

// The descriptor is returned open and belongs to the caller; the socket's name in the file system
// outlives it.
int bound_socket(const std::string& path) {
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return sock;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

namespace {

// In a child: its environment as `options` say, then `argv`.
[[noreturn]] void exec_in_child(const std::vector<std::string>& argv,
                                const process_options& options) {
  // Removal comes before setting, so a name in both lists ends up with its new value.
  for (const std::string& name : options.unset)
    unsetenv(name.c_str());
  // putenv keeps the pointer it is given, so each string needs a copy that stays allocated until
  // exec.
  for (const std::string& pair : options.environment)
    putenv(strdup(pair.c_str()));
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
  // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited from
  // the test process, and 127 is the shell's status for a command not found.
  _exit(127);
}

}  // namespace

process_result run_process(const std::vector<std::string>& argv, const process_options& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2 makes
  // on 1 and 2 do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    fail_with_errno("pipe");
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    fail_with_errno("fork");
  if (pid == 0) {
    int in = open(options.stdin_path.c_str(), O_RDONLY);
    // If the input file cannot be opened, the child keeps the caller's standard input.
    if (in >= 0)
      dup2(in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    exec_in_child(argv, options);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  process_result result;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  bool killed = false;
  // Both pipes are drained together. Reading one to its end first could deadlock with a child that
  // is blocked on the other, full one.
  while (open_pipes > 0) {
    int wait_ms = -1;
    if (options.timeout_seconds > 0 && !killed) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed_ms =
          (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
      // With a limit of 2 seconds and 1500 ms gone, poll waits 500 ms. A passed deadline is
      // clamped to 0, since a negative value would mean waiting without end.
      wait_ms = static_cast<int>(std::max(0L, options.timeout_seconds * 1000L - elapsed_ms));
      if (wait_ms == 0) {
        kill(pid, SIGKILL);
        killed = true;
        // After the kill the loop still runs until both pipes reach end of file, so output written
        // before it is kept. A descendant that holds a pipe open prolongs this.
        wait_ms = -1;
      }
    }
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      fail_with_errno("poll");
    }
    // The wait ran out; the next turn computes 0 ms left and kills the child.
    if (ready == 0)
      continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still open.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal is reported as the shell does it: a child killed at the timeout by SIGKILL, signal 9,
  // gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Does not wait: the caller has to pass the pid to wait_for_process, or the child stays a zombie.
// Output goes to files, so nobody needs to drain a pipe meanwhile.
int start_process(const std::vector<std::string>& argv, const std::string& out,
                  const std::string& err, const process_options& options) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    fail_with_errno("fork");
  if (pid == 0) {
    int in = open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Unlike in run_process, a missing input file ends the child with 127, the same status as a
    // failed exec.
    if (in < 0 || out_fd < 0 || err_fd < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0)
      _exit(127);
    exec_in_child(argv, options);
  }
  return pid;
}

int wait_for_process(int pid, long* peak_kib) {
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR)
      fail_with_errno("wait4");
  }
  // Linux gives ru_maxrss in KiB, so no conversion is needed.
  if (peak_kib != nullptr)
    *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

captured capture_output(const std::function<int()>& call) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int result = call();
  // Text from `call` may still sit in the stdio buffer and has to reach the captured file before
  // it is read.
  fflush(stdout);
  captured c{result, testing::internal::GetCapturedStdout(),
             testing::internal::GetCapturedStderr()};
  return c;
}

static int count_entries(const char* path) {
  DIR* directory = opendir(path);
  if (directory == nullptr)
    return -1;
  int count = 0;
  // The count includes "." and "..", and for /proc/self/fd also the descriptor opendir holds.
  // These are the same in each call, so compare two counts and do not read one as an exact number.
  while (readdir(directory) != nullptr)
    ++count;
  closedir(directory);
  return count;
}

int open_descriptor_count() {
  return count_entries("/proc/self/fd");
}

int mapping_count() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  // The kernel writes one line for each mapping.
  for (std::string line; std::getline(maps, line);)
    ++count;
  return count;
}

std::string source_dir() {
  return UNSEAL_TEST_SOURCE_DIR;
}
std::string binary_dir() {
  return UNSEAL_TEST_BINARY_DIR;
}
std::string fw_unseal_path() {
  return UNSEAL_TEST_FW_UNSEAL;
}
std::vector<std::string> fw_unseal_command(const std::string& binary) {
  std::vector<std::string> command;
  // The wrapper is split at white space with no quoting, so an argument cannot contain a blank.
  // The final order is wrapper, emulator, binary.
  if (const char* wrapper = getenv("UNSEAL_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;)
      command.push_back(word);
  }
  // A cross build's fw-unseal runs under the build's emulator.
  for (const std::string& word : target_command(binary.empty() ? fw_unseal_path() : binary))
    command.push_back(word);
  return command;
}

std::string fw_seal_path() {
  return UNSEAL_TEST_FW_SEAL;
}
std::vector<std::string> target_command(const std::string& binary) {
  std::vector<std::string> command;
  std::istringstream emulator(UNSEAL_TEST_EMULATOR);
  // When the macro holds no words, the command is the binary alone.
  for (std::string word; emulator >> word;)
    command.push_back(word);
  command.push_back(binary);
  return command;
}

std::string fw_seal_faults_path() {
  return UNSEAL_TEST_FW_SEAL_FAULTS;
}
process_result fw_seal(const std::vector<std::string>& args, const process_options& options) {
  std::vector<std::string> argv = {fw_seal_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}
std::vector<std::string> fw_seal_faults_command(const std::vector<std::string>& args) {
  // A host tool, like fw-seal, in a cross build too.
  std::vector<std::string> argv = {fw_seal_faults_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
process_result fw_seal_faulted(const std::vector<std::string>& args, const std::string& plan) {
  process_options options;
  // `plan` goes to putenv as it is, so it must have the form NAME=value.
  options.environment = {plan};
  return run_process(fw_seal_faults_command(args), options);
}
bool wait_for_gate(const std::string& gate) {
  // 6000 waits of 10 ms give the process about 60 seconds to create the ".reached" file; false
  // means it did not appear in time.
  for (int waited = 0; waited < 6000; ++waited) {
    if (path_exists(gate + ".reached"))
      return true;
    usleep(10000);
  }
  return false;
}
void open_gate(const std::string& gate) {
  // The file's existence is the signal here; it has no content.
  write_file(gate + ".go", "");
}
std::string fw_unseal_faults_path() {
  return UNSEAL_TEST_FW_UNSEAL_FAULTS;
}
std::string fw_unseal_signed_path() {
  return binary_dir() + "/fw-unseal-signed";
}
std::string test_signing_key_file() {
  return binary_dir() + "/test-signing/signing.key";
}
std::string sandbox_path() {
  return UNSEAL_TEST_SOURCE_DIR "/sandbox/fw-sandbox";
}
std::string verifier_path() {
  return UNSEAL_TEST_VERIFIER_PATH;
}

bool sandbox_available(std::string* reason) {
  // The probe starts a process, so its answer and reason are kept for later calls; -1 means not
  // yet probed.
  static int available = -1;
  static std::string why;
  if (available < 0) {
    process_result result = run_process({sandbox_path(), "--check"});
    available = result.status == 0 ? 1 : 0;
    why = result.out + result.err;
    if (why.empty())
      why = "the sandbox cannot be made here";
  }
  if (reason != nullptr)
    *reason = why;
  return available == 1;
}

bool in_sandbox() {
  const char* marker = getenv("FW_SANDBOX");
  return marker != nullptr && strcmp(marker, "1") == 0;
}

process_result run_in_sandbox(const sandbox_options& options,
                              const std::vector<std::string>& command) {
  std::vector<std::string> argv = {sandbox_path(), "--settings", binary_dir() + "/sandbox.env"};
  if (!options.package.empty())
    argv.insert(argv.end(), {"--package", options.package});
  if (!options.results.empty())
    argv.insert(argv.end(), {"--results", options.results});
  if (!options.flash.empty())
    argv.insert(argv.end(), {"--flash", options.flash});
  argv.insert(argv.end(), options.flags.begin(), options.flags.end());
  // Separates the sandbox's own options from the command, whose arguments may also begin with
  // dashes.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return run_process(argv, options.process);
}

// Writes an ELF note by hand, as name size, description size, type, name and description, and lets
// objcopy wrap it in an object file. It returns void because ASSERT_EQ needs that.
void write_device_note(const std::string& path, const std::string& text) {
  auto word = [](size_t value) {
    std::string bytes(4, '\0');
    // Lowest byte first, to match the elf64-little output: 10 becomes 0a 00 00 00.
    for (int i = 0; i < 4; ++i)
      bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  std::string description = text + '\0';
  // The name size, 10, counts the terminating null but not the padding to 12 bytes. The
  // description is padded to a multiple of 4 as well: "abcd" and its null are 5 bytes and get 3
  // more, while "abc" needs none.
  std::string note = word(10) + word(description.size()) + word(1) +
                     std::string("fw-unseal\0\0\0", 12) + description +
                     std::string((4 - description.size() % 4) % 4, '\0');
  write_file(path + ".section", note);
  // objcopy puts raw binary input into a section called .data, which is why that is the name to
  // change.
  process_result made =
      run_process({"objcopy", "-I", "binary", "-O", "elf64-little", "--rename-section",
                   ".data=.note.fw-unseal", path + ".section", path});
  ASSERT_EQ(made.status, 0) << made.err;
}
