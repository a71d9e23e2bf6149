#include "seal/commands/command.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "base/shown_name.h"

const char tool_usage[] =
    "usage: fw-seal COMMAND [OPTION]... (COMMAND: keygen, seal, verify, sign, inspect, pubkey)\n";

namespace {

constexpr int long_option_base = 256;

bool takes_option(const command_entry& command, const std::string& name) {
  for (size_t i = 0; i < command.option_count; ++i) {
    if (name == std::string("--") + command.options[i].name)
      return true;
  }
  return false;
}

// What getopt_long found wrong, in fw-seal's own words; an option of the sibling command is
// named as such.
std::string option_problem(const command_entry& command, char** argv, int found) {
  std::string option = argv[optind - 1];
  if (found == ':') {
    if (option.rfind("--", 0) != 0)
      option = std::string("-") + static_cast<char>(optopt);
    return "option needs a value: " + shown_name(option.substr(0, option.find('=')));
  }
  if (optopt > 0 && optopt < long_option_base && option.rfind("--", 0) != 0)
    option = std::string("-") + static_cast<char>(optopt);
  std::string bare = option.substr(0, option.find('='));
  if (command.sibling != nullptr && takes_option(*command.sibling, bare))
    return bare + " is for " + command.sibling->name + ", not " + command.name +
           command.sibling_note;
  return "unknown option " + shown_name(option);
}

}  // namespace

std::string command_help(const command_entry& command) {
  std::string help = command.help_head;
  for (size_t i = 0; i < command.option_count; ++i)
    help += command.options[i].help;
  return help + command.help_tail;
}

bool parse_command_line(const command_entry& command, int argc, char** argv, command_line* out,
                        std::string* err) {
  std::vector<option> long_options;
  std::string short_options = ":";
  for (size_t i = 0; i < command.option_count; ++i) {
    const option_entry& entry = command.options[i];
    int value = long_option_base + static_cast<int>(i);
    long_options.push_back(
        {entry.name, entry.takes_value ? required_argument : no_argument, nullptr, value});
    if (entry.short_name != 0)
      short_options += std::string(1, entry.short_name) + (entry.takes_value ? ":" : "");
  }
  long_options.push_back({nullptr, 0, nullptr, 0});
  optind = 1;
  opterr = 0;
  for (int found; (found = getopt_long(argc, argv, short_options.c_str(), long_options.data(),
                                       nullptr)) != -1;) {
    if (found == '?' || found == ':') {
      *err = option_problem(command, argv, found);
      return false;
    }
    size_t index = 0;
    if (found >= long_option_base) {
      index = static_cast<size_t>(found - long_option_base);
    } else {
      while (command.options[index].short_name != found)
        ++index;
    }
    out->options.push_back({index, optarg == nullptr ? "" : optarg});
  }
  out->operands.assign(argv + optind, argv + argc);
  return true;
}

void report(const std::string& text) {
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    fprintf(stderr, "fw-seal: %s\n", text.substr(start, end - start).c_str());
  fprintf(stderr, "fw-seal: %s\n", text.substr(start).c_str());
}

void warn(const std::string& text) {
  if (!text.empty())
    fprintf(stderr, "fw-seal: warning: %s\n", text.c_str());
}

command_status usage_error(const command_entry* command, const std::string& message) {
  std::string help =
      command == nullptr ? "fw-seal --help" : std::string("fw-seal ") + command->name + " --help";
  fprintf(stderr, "fw-seal: %s\n%sTry '%s'\n", message.c_str(),
          command == nullptr ? tool_usage : command->usage, help.c_str());
  return command_status::usage_error;
}
