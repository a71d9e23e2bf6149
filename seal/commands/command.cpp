/*
 * Turns a command's option table into getopt_long's arrays, parses the line into pairs of option
 * and value, then reads these in order into a request and hands it to the command's run function.
 * Parsing must come first, since it leaves optind at the first operand. Usage errors from parsing,
 * from option values and from the command itself leave through one printer, while the text of a
 * plain failure stays in `err` for the caller.
 */
#include "seal/commands/command.h"

#include <getopt.h>
#include <stdio.h>

#include <vector>

#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/json.h"

namespace {

// Above every character code, so a long option's value cannot be taken for a short option's
// letter.
constexpr int long_option_base = 256;

// What the command line gave: each option with its value, in the order given.
struct given_option {
  option_id id;
  std::string value;
};

bool takes_option(const command_entry& command, const std::string& name) {
  for (const command_option& option : command.options) {
    if (name == std::string("--") + definition_of(option.id).name)
      return true;
  }
  return false;
}

// What getopt_long found wrong, in fw-seal's own words; an option of the sibling command is
// named as such.
std::string option_problem(const command_entry& command, char** argv, int found) {
  std::string option = argv[optind - 1];
  // getopt_long gives ':' for a missing value because the short option string begins with a colon.
  if (found == ':') {
    if (option.rfind("--", 0) != 0)
      option = std::string("-") + static_cast<char>(optopt);
    return "option needs a value: " + shown_name(option.substr(0, option.find('=')));
  }
  // optopt is the letter of an unknown short option. It is 0 for an unknown long name and 256 or
  // more for a long flag given a value, and then the word from argv stands.
  if (optopt > 0 && optopt < long_option_base && option.rfind("--", 0) != 0)
    option = std::string("-") + static_cast<char>(optopt);
  // Cut at '=' so that --in-place=x is still found in the sibling's table as --in-place.
  std::string bare = option.substr(0, option.find('='));
  if (command.sibling != nullptr && takes_option(*command.sibling, bare))
    return bare + " is for " + command.sibling->name + ", not " + command.name +
           command.sibling_note;
  return "unknown option " + shown_name(option);
}

// The whole line first: a word it cannot read is a usage error wherever it stands.
bool parse_command_line(const command_entry& command, int argc, char** argv,
                        std::vector<given_option>* out, std::string* err) {
  std::vector<option> long_options;
  std::string short_options = ":";
  for (size_t i = 0; i < command.options.size(); ++i) {
    const option_definition& entry = definition_of(command.options[i].id);
    // The table index travels in the value: the third option gets 258, and the loop below
    // subtracts 256 to get index 2 back.
    int value = long_option_base + static_cast<int>(i);
    long_options.push_back(
        {entry.name, entry.takes_value ? required_argument : no_argument, nullptr, value});
    if (entry.short_name != 0)
      short_options += std::string(1, entry.short_name) + (entry.takes_value ? ":" : "");
  }
  // getopt_long is given no length; this zero entry ends the array.
  long_options.push_back({nullptr, 0, nullptr, 0});
  // These are globals of the process: the scan starts after the command's name, and getopt_long
  // prints no messages of its own.
  optind = 1;
  opterr = 0;
  for (int found; (found = getopt_long(argc, argv, short_options.c_str(), long_options.data(),
                                       nullptr)) != -1;) {
    if (found == '?' || found == ':')
      return failed(err, option_problem(command, argv, found));
    size_t index = 0;
    if (found >= long_option_base) {
      index = static_cast<size_t>(found - long_option_base);
    } else {
      // Needs no bound: a letter returned here was put in short_options from this same table.
      while (definition_of(command.options[index].id).short_name != found)
        ++index;
    }
    // optarg is null for an option without a value, and a std::string must not be made from null.
    out->push_back({command.options[index].id, optarg == nullptr ? "" : optarg});
  }
  return true;
}

command_status command_usage_error(const command_entry& command, const std::string& message) {
  return usage_error(message, command.usage, std::string("fw-seal ") + command.name);
}

}  // namespace

const char* option_help(const command_option& option) {
  return option.help != nullptr ? option.help : definition_of(option.id).help;
}

std::string command_help(const command_entry& command) {
  std::string help = command.help_usage != nullptr ? command.help_usage : command.usage;
  help += std::string("\n") + command.help_head;
  for (const command_option& option : command.options)
    help += option_help(option);
  return help + command.help_tail;
}

command_status run_command_line(const command_entry& command, int argc, char** argv,
                                std::string* err) {
  std::vector<given_option> given;
  if (!parse_command_line(command, argc, argv, &given, err))
    return command_usage_error(command, *err);
  command_request request;
  request.operands.assign(argv + optind, argv + argc);
  // A bad value before --help is still a usage error, since values are read in the order given.
  for (const given_option& option : given) {
    // As soon as it is met: what comes after is not looked at.
    if (option.id == option_id::help) {
      printf("%s", command_help(command).c_str());
      return command_status::success;
    }
    if (!read_option(option.id, option.value, &request, err))
      return command_usage_error(command, *err);
  }
  command_status status = command.run(request, err);
  // The command leaves only its reason in `err`; the usage lines are added here.
  if (status == command_status::usage_error)
    return command_usage_error(command, *err);
  // A command that speaks JSON gives one document on every path, its failure too.
  if (status == command_status::failure && !err->empty() && request.has(option_id::json))
    print_json_error(command.name, *err);
  return status;
}

void report(const std::string& text) {
  size_t start = 0;
  // Prints up to each newline; the rest, or a text with none, is left to the last call. "a\nb"
  // gives "a" here and "b" there.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    fprintf(stderr, "fw-seal: %s\n", text.substr(start, end - start).c_str());
  fprintf(stderr, "fw-seal: %s\n", text.substr(start).c_str());
}

void warn(const std::vector<std::string>& warnings) {
  for (const std::string& text : warnings)
    fprintf(stderr, "fw-seal: warning: %s\n", text.c_str());
}

command_status usage_error(const std::string& message, const std::string& usage,
                           const std::string& help_of) {
  // `usage` has to end with its own newline, as "Try" follows it directly.
  fprintf(stderr, "fw-seal: %s\n%sTry '%s --help'\n", message.c_str(), usage.c_str(),
          help_of.c_str());
  return command_status::usage_error;
}
