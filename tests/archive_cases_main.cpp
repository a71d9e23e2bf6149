// archive-cases: the archive generator's run for the emulated board, whose own BusyBox unpacks
// what verify takes. The same packages and cases as the agreement test's for a seed, judged by
// fw-seal verify here; the board unpacks each archive verify took and lists what it left, and
// the check holds that to the package verify judged.
//   archive-cases write DIR COUNT SEED   for every archive verify takes: DIR/N.archive,
//                                        N.command (its unpacker's), N.expected (the listing
//                                        of the package), N.name; DIR/list (the Ns), DIR/seed
//   archive-cases check DIR OUTPUT       OUTPUT: the board's lines "FWTEST case N status=S",
//                                        "FWTEST case N entry LINE", "FWTEST case N output TEXT"
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "tests/support/archive_cases.h"
#include "tests/support/archive_mutations.h"
#include "tests/support/test_support.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: archive-cases write DIR COUNT SEED\n"
          "       archive-cases check DIR OUTPUT\n");
  return 2;
}

bool read_number(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  *out = strtoull(text.c_str(), &end, 10);
  return !text.empty() && text[0] != '-' && *end == '\0' && errno == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r')  // a serial console's line end
      line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

int write_cases(const std::string& dir, uint64_t count, uint64_t seed) {
  if (mkdir(dir.c_str(), 0755) != 0)
    fail_with_errno("mkdir " + dir);
  temp_dir work;
  std::vector<generated_package> packages = generated_packages(seed, work.path);
  std::string list;
  size_t taken = 0;
  size_t refused = 0;
  size_t faults = 0;
  for (uint64_t item = 0; item < count + packages.size(); ++item) {
    generated_case judged = judged_case(packages, seed, item, work.path);
    if (!judged.fault.empty()) {
      ++faults;
      fprintf(stderr, "archive-cases: %s (UNSEAL_ARCHIVE_SEED=%llu): %s: %s%s\n",
              judged.name.c_str(), static_cast<unsigned long long>(seed), judged.fault.c_str(),
              judged.verified.out.c_str(), judged.verified.err.c_str());
    }
    if (judged.verdict == verify_verdict::refused)
      ++refused;
    if (judged.verdict != verify_verdict::taken)
      continue;
    ++taken;
    const generated_package& package = packages[judged.package];
    std::string at = dir + "/" + std::to_string(item);
    std::string expected;
    for (const auto& [name, line] : package.listing)
      expected += line + "\n";
    write_file(at + ".archive", read_file(judged.archive));
    write_file(at + ".command", std::string(unpacker_of(package)->command) + "\n");
    write_file(at + ".expected", expected);
    write_file(at + ".name", judged.name + "\n");
    list += std::to_string(item) + "\n";
  }
  write_file(dir + "/list", list);
  write_file(dir + "/seed", std::to_string(seed) + "\n");
  printf("archive-cases: %zu of %llu archives taken, %zu refused (seed %llu)\n", taken,
         static_cast<unsigned long long>(count + packages.size()), refused,
         static_cast<unsigned long long>(seed));
  return faults == 0 ? 0 : 1;
}

// What the board printed of one case.
struct board_case {
  bool reported = false;
  int status = -1;
  std::map<std::string, std::string> listing;  // by the line's first field, the name
  std::string output;                          // the unpacker's
};

// "FWTEST case N WORD REST" into the case N's record; false for a line of another form.
bool read_board_line(const std::string& line, std::map<std::string, board_case>* cases) {
  const std::string lead = "FWTEST case ";
  if (line.rfind(lead, 0) != 0)
    return true;  // the board's other lines
  size_t number_end = line.find(' ', lead.size());
  if (number_end == std::string::npos)
    return false;
  board_case& c = (*cases)[line.substr(lead.size(), number_end - lead.size())];
  std::string rest = line.substr(number_end + 1);
  if (rest.rfind("status=", 0) == 0) {
    uint64_t status = 0;
    if (c.reported || !read_number(rest.substr(7), &status))
      return false;
    c.reported = true;
    c.status = static_cast<int>(status);
  } else if (rest.rfind("entry ", 0) == 0) {
    std::string entry = rest.substr(6);
    std::string name = entry.substr(0, entry.find(' '));
    if (!c.listing.emplace(name, entry).second)
      return false;
  } else if (rest.rfind("output ", 0) == 0) {
    c.output += rest.substr(7) + "\n";
  } else {
    return false;
  }
  return true;
}

// Where what the board unpacked differs from the package, one line each.
std::vector<std::string> differences(const std::map<std::string, std::string>& expected,
                                     const std::map<std::string, std::string>& unpacked) {
  std::vector<std::string> out;
  for (const auto& [name, line] : expected) {
    auto found = unpacked.find(name);
    if (found == unpacked.end())
      out.push_back(name + ": not unpacked; the package has: " + line);
    else if (found->second != line)
      out.push_back(name + ": unpacked as: " + found->second + "; the package has: " + line);
  }
  for (const auto& [name, line] : unpacked) {
    if (expected.count(name) == 0)
      out.push_back(name + ": unpacked, not in the package: " + line);
  }
  return out;
}

int check_cases(const std::string& dir, const std::string& output) {
  std::string seed = lines_of(read_file(dir + "/seed")).at(0);
  std::map<std::string, board_case> board;
  for (const std::string& line : lines_of(read_file(output))) {
    if (!read_board_line(line, &board)) {
      fprintf(stderr, "archive-cases: %s: not a line of the board's run: %s\n", output.c_str(),
              line.c_str());
      return 2;
    }
  }
  size_t checked = 0;
  size_t failed = 0;
  for (const std::string& number : lines_of(read_file(dir + "/list"))) {
    std::string at = dir + "/" + number;
    std::string name = lines_of(read_file(at + ".name")).at(0);
    std::map<std::string, std::string> expected;
    for (const std::string& line : lines_of(read_file(at + ".expected")))
      expected[line.substr(0, line.find(' '))] = line;
    std::string lead = "archive-cases: " + name + " (UNSEAL_ARCHIVE_SEED=" + seed + "): ";
    ++checked;
    auto found = board.find(number);
    if (found == board.end() || !found->second.reported) {
      ++failed;
      fprintf(stderr, "%snot unpacked on the board\n", lead.c_str());
      continue;
    }
    const board_case& got = found->second;
    std::vector<std::string> differ = differences(expected, got.listing);
    if (got.status == 0 && differ.empty())
      continue;
    ++failed;
    if (got.status != 0)
      fprintf(stderr, "%sthe board's unpacker (%s) ended with status %d: %s", lead.c_str(),
              lines_of(read_file(at + ".command")).at(0).c_str(), got.status,
              got.output.empty() ? "(no output)\n" : got.output.c_str());
    for (const std::string& line : differ)
      fprintf(stderr, "%s%s\n", lead.c_str(), line.c_str());
  }
  for (const auto& [number, got] : board) {
    if (!path_exists(dir + "/" + number + ".name")) {
      ++failed;
      fprintf(stderr, "archive-cases: the board reported case %s, which is not one of the run\n",
              number.c_str());
    }
  }
  if (failed != 0) {
    fprintf(stderr,
            "archive-cases: %zu of %zu archives not unpacked into their package (seed %s)\n",
            failed, checked, seed.c_str());
    return 1;
  }
  printf(
      "archive-cases: the board's BusyBox unpacked all %zu archives into their packages "
      "(seed %s)\n",
      checked, seed.c_str());
  return 0;
}

int run(const std::vector<std::string>& args) {
  uint64_t count = 0;
  uint64_t seed = 0;
  if (args.size() == 4 && args[0] == "write") {
    if (!read_number(args[2], &count) || !read_number(args[3], &seed)) {
      fprintf(stderr, "archive-cases: COUNT and SEED are numbers, not '%s' and '%s'\n",
              args[2].c_str(), args[3].c_str());
      return 2;
    }
    return write_cases(args[1], count, seed);
  }
  if (args.size() == 3 && args[0] == "check")
    return check_cases(args[1], args[2]);
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // The test helpers throw when they cannot go on (a file that cannot be written, a seal that
  // failed): one line, and the status of a run that could not be made.
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    fprintf(stderr, "archive-cases: %s\n", e.what());
    return 2;
  }
}
