// unpacker-probe: the probe archives and the check of a row against what an unpacker left, for
// device/run-emulated, which proves the rows on the board's BusyBox.
//   unpacker-probe write DIR                     DIR/probe.tar, probe.cpio, passwd, group
//   unpacker-probe command UNPACKER              the row's command line
//   unpacker-probe check UNPACKER tar|cpio FILE  FILE: unpacked-entries' lines
#include <errno.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "seal/io/file_io.h"
#include "tests/tools/unpacker_probe.h"

namespace {

// Exit status 2 marks a malformed command line, while fail() and a row that does not hold both
// give 1, so a calling script can tell them apart.
int usage() {
  fprintf(stderr,
          "usage: unpacker-probe write DIR\n"
          "       unpacker-probe command UNPACKER\n"
          "       unpacker-probe check UNPACKER tar|cpio FILE\n");
  return 2;
}

int fail(const std::string& why) {
  fprintf(stderr, "unpacker-probe: %s\n", why.c_str());
  return 1;
}

// The || chain stops at the first write that fails, so err describes that one; files written
// before it stay in dir.
int write_probe(const std::string& dir) {
  std::string err;
  if (!write_probe_archive(dir + "/probe.tar", archive_format::tar, &err) ||
      !write_probe_archive(dir + "/probe.cpio", archive_format::cpio, &err) ||
      !write_new_file(dir + "/passwd", probe_passwd(), 0644, &err) ||
      !write_new_file(dir + "/group", probe_group(), 0644, &err)) {
    return fail(err);
  }
  return 0;
}

int check(const unpacker_profile& unpacker, const std::string& format_name,
          const std::string& path) {
  if (format_name != "tar" && format_name != "cpio")
    return usage();
  archive_format format = format_name == "tar" ? archive_format::tar : archive_format::cpio;
  std::string text;
  if (!read_whole(path, &text)) {
    // errno is copied before the message is built, since the string concatenation may allocate and
    // change it.
    int error = errno;
    return fail(path + ": cannot be read (" + errno_text(error) + ")");
  }
  std::vector<listed_entry> entries;
  // Splits text at newlines; the last line may lack one. For "a\nb", at goes 0, 2, 4 and the loop
  // ends past size 3. A final newline adds no entry, but a blank line in between reaches
  // parse_entry_line as an empty string. An empty file still goes to probe_mismatches, with no
  // entries.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    listed_entry entry;
    if (!parse_entry_line(text.substr(at, end - at), &entry))
      return fail(path + ": not a line of unpacked-entries: " + text.substr(at, end - at));
    entries.push_back(entry);
    at = end + 1;
  }
  std::vector<std::string> mismatches = probe_mismatches(unpacker, format, entries);
  std::string report;
  for (const std::string& line : mismatches)
    report += line + "\n";
  if (!mismatches.empty()) {
    fprintf(stderr, "%s", report.c_str());
    return 1;
  }
  printf("%s, %s: %zu entries, as its row says\n", unpacker.name, format_name.c_str(),
         entries.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "write")
    return write_probe(args[1]);
  // The size test comes first because args[0] does not exist when no arguments are given.
  if (args.size() < 2 || (args[0] != "command" && args[0] != "check"))
    return usage();
  const unpacker_profile* unpacker = find_unpacker(args[1]);
  if (unpacker == nullptr)
    return fail("no unpacker " + args[1] + "; there are " + unpacker_names());
  if (args[0] == "command" && args.size() == 2) {
    printf("%s\n", unpacker->command);
    return 0;
  }
  if (args[0] == "check" && args.size() == 4)
    return check(*unpacker, args[2], args[3]);
  // Reached when the subcommand and unpacker are known but the argument count is wrong, such as
  // "check" without FILE.
  return usage();
}
