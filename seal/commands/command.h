// A command of fw-seal as one table entry: its name, its usage line, its help and options, and
// what it runs. One parser reads every command's line by its table; a command prints its
// result, and its error once, and returns its status; only main turns that into an exit code.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

enum class command_status { success, failure, usage_error };

struct option_entry {
  const char* name;  // the long name, without "--"
  char short_name;   // 0 for none
  bool takes_value;
  const char* help;  // its lines of the command's help, word for word
};

// What the command line gave: each option by its index in the command's table, with its value,
// in the order given; then the operands.
struct option_value {
  size_t option;
  std::string value;
};
struct command_line {
  std::vector<option_value> options;
  std::vector<std::string> operands;
};

struct command_entry {
  const char* name;
  const char* usage;      // the one line a usage error prints
  const char* help_head;  // the help before the options
  const option_entry* options;
  size_t option_count;
  const char* help_tail;  // after them
  // The command of the same shape: an option of its table is named as such in a usage error
  // ("--in-place is for seal, not verify (verify writes nothing)").
  const command_entry* sibling;
  const char* sibling_note;
  command_status (*run)(const command_line& line, std::string* err);
};

// The whole help of a command: its head, every option's lines, its tail.
std::string command_help(const command_entry& command);

// Reads `argv` (argv[0] the command's name) by the command's table; false with the usage error
// in `err`.
bool parse_command_line(const command_entry& command, int argc, char** argv, command_line* out,
                        std::string* err);

// The one line of a failure on standard error: "fw-seal: TEXT", a line each for a text of
// several lines.
void report(const std::string& text);
// "fw-seal: warning: TEXT"; the run goes on. Nothing for "".
void warn(const std::string& text);
// A usage error: the message, the command's usage line (fw-seal's for null) and where its help
// is. The status to return.
command_status usage_error(const command_entry* command, const std::string& message);
// The usage line of fw-seal itself, for a usage error outside any command.
extern const char tool_usage[];
