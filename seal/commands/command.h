// A command of fw-seal as one table entry: its name, its forms, its help, the options it takes
// and what it runs. One dispatcher reads every command's line by its table: the help,
// the usage errors and each option into the one request record; the command refuses the
// combinations it does not take, prints its result, and its error once, and returns its status;
// only main turns that into an exit code.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "seal/commands/options.h"
#include "seal/io/file_io.h"

enum class command_status { success, failure, usage_error };

// An option as a command takes it: its help is the option's own, or the command's words.
struct command_option {
  option_id id;
  const char* help = nullptr;
};

struct command_entry {
  const char* name;
  const char* usage;      // every form, as a usage error and fw-seal's help print them
  const char* help_head;  // the help after the forms and a blank line, before the options
  std::span<const command_option> options;
  // The request as the options filled it; usage_error with `err` for a request it refuses.
  command_status (*run)(const command_request& request, std::string* err);
  const char* help_usage = nullptr;  // the forms the command's help begins with; null: `usage`
  const char* help_tail = "";        // after the options
  // The command of the same shape: an option of its table is named as such in a usage error
  // ("--in-place is for seal, not verify (verify writes nothing)").
  const command_entry* sibling = nullptr;
  const char* sibling_note = "";
};

// A request the command refuses: `why` in `err`, and the status to return.
inline command_status refused(std::string* err, std::string why) {
  failed(err, std::move(why));
  return command_status::usage_error;
}

// The lines of `option` in the command's help.
const char* option_help(const command_option& option);
// The whole help of a command: its forms, its head, every option's lines, its tail.
std::string command_help(const command_entry& command);

// Reads `argv` (argv[0] the command's name) by the command's table and runs it: its help at the
// first --help, a usage error (printed here) for an option it does not take, a value that is not
// one or a request it refuses; else what it returns, with its error in `err`.
command_status run_command_line(const command_entry& command, int argc, char** argv,
                                std::string* err);

// The one line of a failure on standard error: "fw-seal: TEXT", a line each for a text of
// several lines.
void report(const std::string& text);
// "fw-seal: warning: TEXT" for each of the warnings; the run goes on.
void warn(const std::vector<std::string>& warnings);
// A usage error: the message, the usage lines and where the help is ("Try 'HELP_OF --help'",
// HELP_OF "fw-seal" or "fw-seal COMMAND"). The status to return.
command_status usage_error(const std::string& message, const std::string& usage,
                           const std::string& help_of);
