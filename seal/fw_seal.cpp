// fw-seal: the build-host side of fw-unseal. Makes keys, seals packages, verifies, signs,
// inspects and packs them. Here: the table of commands, fw-seal's own usage and help made from
// it, the dispatch, and the one place that turns a command's status into an exit code.
#include "seal/fw_seal.h"

#include <errno.h>
#include <stdio.h>
#include <string>

#include "base/shown_name.h"
#include "seal/commands/commands.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/keys/token_key.h"

#ifndef FW_SEAL_VERSION
#define FW_SEAL_VERSION "unknown"
#endif

namespace {

const command_entry* const commands[] = {
    &keygen_command,  &seal_command,   &verify_command, &sign_command,
    &inspect_command, &pubkey_command, &pack_command,
};

// The commands' own forms, then what they share. Every command's usage lines come from its
// table; the tail names each command that takes a package directory.
std::string tool_help() {
  std::string help;
  for (const command_entry* command : commands) {
    std::string usage = command->usage;
    help += usage.replace(0, 7, help.empty() ? "usage: " : "       ");
  }
  return help +
         "       fw-seal COMMAND --help | fw-seal --version\n"
         "\n"
         "Seals (encrypts) firmware packages for fw-unseal, and verifies sealed ones. verify,\n"
         "sign and inspect also take a package directory (setup/ and flash.bin, as seal --output\n"
         "makes it) for SETUP_DIR [IMAGE], and pack takes one for SEALED_DIR. Wherever a signing\n"
         "key NAME or NAME.pub goes, a pkcs11: URI may name a key on a token instead.\n"
         "Exit status: 0 success, 1 refused or failed (standard output that cannot be written\n"
         "included), 2 usage error; a seal or sign stopped by a signal ends by that signal.\n";
}

std::string tool_usage() {
  std::string names;
  for (const command_entry* command : commands)
    names += (names.empty() ? "" : ", ") + std::string(command->name);
  return "usage: fw-seal COMMAND [OPTION]... (COMMAND: " + names + ")\n";
}

// Whatever a command printed must have reached standard output: a listing cut short by a full
// disk or a closed pipe is a failure, not a success. Checked once, here, for every command.
command_status status_after_output(command_status status, bool reported) {
  int flushed = fflush(stdout);
  int error = errno;
  if (flushed == 0 && !ferror(stdout))
    return status;
  // The command's own error already says what went wrong (keygen's key on standard output).
  if (!reported) {
    report(flushed != 0 ? "cannot write standard output (" + errno_text(error) + ")"
                        : std::string("cannot write standard output"));
  }
  return status == command_status::success ? command_status::failure : status;
}

command_status run_command(int argc, char** argv) {
  if (argc < 2)
    return usage_error("no command given", tool_usage(), "fw-seal");
  std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    printf("%s", tool_help().c_str());
    return status_after_output(command_status::success, false);
  }
  if (name == "--version" || name == "-V") {
    printf("fw-seal %s\n", FW_SEAL_VERSION);
    return status_after_output(command_status::success, false);
  }
  for (const command_entry* command : commands) {
    if (name != command->name)
      continue;
    // Declared before anything the command holds: released after it all.
    token_keys_in_use tokens;
    std::string err;
    command_status status = run_command_line(*command, argc - 1, argv + 1, &err);
    // A command's error, printed once.
    bool reported = status == command_status::failure && !err.empty();
    if (reported)
      report(err);
    return status_after_output(status, reported);
  }
  return usage_error("unknown command " + shown_name(name), tool_usage(), "fw-seal");
}

}  // namespace

std::span<const command_entry* const> fw_seal_commands() {
  return commands;
}

int fw_seal_main(int argc, char** argv) {
  command_status status = run_command(argc, argv);
  int code = status == command_status::success ? 0 : status == command_status::failure ? 1 : 2;
  // Everything the command held is released by now; a run a signal stopped ends by it.
  if (code != 0)
    end_by_caught_signal();
  return code;
}
