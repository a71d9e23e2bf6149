// fw-seal's command line itself: the help of each command, usage errors, the version, and bad
// input that every command reports alike.
#include <gtest/gtest.h>
#include <ctype.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "seal/commands/command.h"
#include "seal/fw_seal.h"
#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

// Every option of every command in fw-seal's table names itself in its own lines of the help,
// with its short name, and with a value's name exactly when it takes one; no command lists an
// option twice.
TEST(FwSeal, EachHelpListsEveryOption) {
  for (const command_entry* command : fw_seal_commands()) {
    SCOPED_TRACE(command->name);
    std::vector<option_id> listed;
    for (const command_option& option : command->options) {
      const option_definition& definition = definition_of(option.id);
      SCOPED_TRACE(definition.name);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), option.id), 0);
      listed.push_back(option.id);
      ASSERT_NE(option_help(option), nullptr);
      std::string help = option_help(option);
      std::string long_name = std::string("--") + definition.name;
      size_t at = help.find(long_name);
      ASSERT_NE(at, std::string::npos);
      std::string after = help.substr(at + long_name.size(), 2);
      // "--key FILE  the key..." or "--json   one JSON...".
      EXPECT_TRUE(after.size() == 2 && after[0] == ' ' &&
                  (after[1] != ' ') == definition.takes_value)
          << help;
      if (definition.short_name != 0) {
        EXPECT_NE(help.find(std::string("-") + definition.short_name + ", "), std::string::npos);
      }
    }
    EXPECT_EQ(std::count(listed.begin(), listed.end(), option_id::help), 1);
  }
}

// fw-seal's usage line names every command of its table, its help every form of each as the
// command's usage gives it, and the help's word on package directories every command whose
// own help says it takes one.
TEST(FwSeal, TheToolsHelpListsEveryCommandAndForm) {
  process_result usage = fw_seal({});
  process_result help = fw_seal({"--help"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(help.status, 0);
  std::string commands = usage.err.substr(usage.err.find("(COMMAND: "));
  commands = commands.substr(0, commands.find('\n'));
  std::string directories = help.out.substr(help.out.find("sealed ones."));
  directories = directories.substr(0, directories.find("Wherever"));
  // What a package directory is ("as seal --output makes it") names no command that takes one.
  directories.erase(directories.find('('), directories.find(')') - directories.find('(') + 1);
  for (const command_entry* command : fw_seal_commands()) {
    SCOPED_TRACE(command->name);
    std::string name = command->name;
    EXPECT_TRUE(commands.find(" " + name + ",") != std::string::npos ||
                commands.find(" " + name + ")") != std::string::npos)
        << commands;
    std::string forms = command->usage;
    for (size_t at = 0; at < forms.size(); at = forms.find('\n', at) + 1) {
      std::string line = forms.substr(at, forms.find('\n', at) - at);
      line = line.substr(line.find_first_not_of(' ', line.rfind("usage: ", 0) == 0 ? 7 : 0));
      EXPECT_NE(help.out.find(line + "\n"), std::string::npos) << line;
    }
    bool takes_directory =
        std::string(command->help_head).find("as seal --output") != std::string::npos;
    bool named = false;
    for (const char* after : {" ", ",", "\n"})
      named = named || directories.find(name + after) != std::string::npos;
    EXPECT_EQ(named, takes_directory) << directories;
  }
}

// The README's layout names every command in the row of seal/commands/.
TEST(FwSeal, TheReadmeNamesEveryCommand) {
  std::string readme = read_file(source_dir() + "/README.md");
  size_t row = readme.find("\n| `seal/commands/` |");
  ASSERT_NE(row, std::string::npos);
  std::string line = readme.substr(row + 1, readme.find('\n', row + 1) - row - 1);
  std::string names = line.substr(line.find('('), line.find(')') - line.find('(') + 1);
  for (const command_entry* command : fw_seal_commands()) {
    std::string name = command->name;
    EXPECT_TRUE(names.find("(" + name + ",") != std::string::npos ||
                names.find(" " + name + ",") != std::string::npos ||
                names.find(" " + name + ")") != std::string::npos)
        << name << " is not in " << names;
  }
}

TEST(FwSeal, UsageErrors) {
  temp_dir dir;
  std::vector<std::vector<std::string>> cases = {
      {},
      {"unseal"},
      {"seal", dir.path},
      {"seal", "--key", "k"},
      {"seal", "--key", "k", "--in-place", "a", "b", "c"},
      {"seal", "--key", "k", "a"},
      {"seal", "--key", "k", "--in-place", "--output", "o", "a"},
      {"seal", "--key", "k", "--in-place", "--image-trailer", "xyz", "a", "b"},
      {"seal", "--key", "k", "--in-place", "--image-trailer", "0011223344556677", "a"},
      {"verify", "--key", "k", "--force", "a"},
      {"verify", "--key", "k", "--output", "o", "a"},
      {"keygen", "extra"},
      {"seal", "--key", "k", "--in-place", "--sign-timeout", "0", "a"},
      {"sign", "--key", "k", "--sign-timeout", "1x", "a"},
      {"seal", "--key", "k", "--in-place", "--sign-timeout", "5", "a"},
  };
  for (const std::vector<std::string>& args : cases) {
    process_result result = fw_seal(args);
    std::string shown;
    for (const std::string& arg : args)
      shown += arg + " ";
    EXPECT_EQ(result.status, 2) << shown;
    // One line of what was wrong, the command's usage, and where the whole help is.
    EXPECT_EQ(result.err.rfind("fw-seal: ", 0), 0u) << shown << result.err;
    size_t usage = result.err.find("\nusage: fw-seal ");
    EXPECT_EQ(usage, result.err.find('\n')) << shown << result.err;
    std::string command = args.empty() || args[0] == "unseal" ? "" : args[0] + " ";
    std::string last = "Try 'fw-seal " + command + "--help'\n";
    EXPECT_EQ(result.err.size() - result.err.rfind(last), last.size()) << shown << result.err;
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 4) << shown << result.err;
  }
  process_result sibling = fw_seal({"verify", "--key", "k", "--in-place", "a"});
  EXPECT_EQ(sibling.status, 2);
  EXPECT_EQ(sibling.err.rfind("fw-seal: --in-place is for seal, not verify", 0), 0u) << sibling.err;
  for (const char* seconds : {"0", "-1", "1.5", "", "99999999999"}) {
    process_result timeout = fw_seal({"sign", "--key", "k", "--sign-command", "true",
                                      "--signing-key", "k.pub", "--sign-timeout", seconds, "a"});
    EXPECT_EQ(timeout.status, 2) << seconds;
    EXPECT_EQ(
        timeout.err.rfind("fw-seal: --sign-timeout takes a number of seconds, 1 or more\n", 0), 0u)
        << seconds << ": " << timeout.err;
  }
}

// The options of several signatures, and of a token's key, that do not fit together are usage
// errors, each named.
TEST(FwSeal, SignatureOptionsThatDoNotFitAreNamed) {
  std::vector<std::string> nine_signers = {"seal", "--key", "k", "-o", "o"};
  for (int i = 0; i < 9; ++i)
    nine_signers.insert(nine_signers.end(), {"--sign", "s" + std::to_string(i)});
  nine_signers.push_back("a");
  const std::string id = "0123456789abcdef";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"seal", "--key", "k", "-o", "o", "--manifest-format", "1", "--sign", "s1", "--sign", "s2",
        "a"},
       "manifest format 1 carries one signature: give --sign once"},
      {nine_signers, "at most 8 signatures: give --sign at most 8 times"},
      {{"verify", "--key", "k", "--signatures-required", "0", "a"},
       "--signatures-required takes a number from 1 to 8"},
      {{"verify", "--key", "k", "--signatures-required", "9", "a"},
       "--signatures-required takes a number from 1 to 8"},
      {{"verify", "--key", "k", "--signatures-required", "02", "a"},
       "--signatures-required takes a number from 1 to 8"},
      {{"verify", "--key", "k", "--signing-key", "a.pub", "--signatures-required", "2", "a"},
       "--signatures-required asks for more signatures than the --signing-key keys given"},
      {{"verify", "--key", "k", "--device", "d", "--signatures-required", "2", "a"},
       "--device takes the number of signatures it requires from the device binary; give it "
       "without --signatures-required"},
      {{"sign", "--key", "k", "--drop", "0123", "a"},
       "--drop takes a key ID, 16 lower-case hex digits"},
      {{"sign", "--key", "k", "--drop", id, "--sign", "s", "a"},
       "--drop ID signs nothing: give it without a signer, --append or --print-payload"},
      {{"sign", "--key", "k", "--drop", id, "--append", "a"},
       "--drop ID signs nothing: give it without a signer, --append or --print-payload"},
      {{"sign", "--key", "k", "--append", "--print-payload", "a"},
       "--print-payload signs nothing: no --append with it"},
      {{"seal", "--key", "k", "-o", "o", "--sign", "s", "--pin-file", "p", "a"},
       "--pin-file is the PIN of a key by pkcs11: URI: give one"},
      {{"sign", "--key", "k", "--sign", "s", "--pin-file", "p", "a"},
       "--pin-file is the PIN of a key by pkcs11: URI: give one"},
      {{"pubkey", "-o", "o.pub", "s"},
       "s is not a pkcs11: URI (a key pair of keygen --signing has its NAME.pub already)"},
      {{"pubkey", "pkcs11:object=s"}, "pubkey needs -o NAME.pub"},
      {{"pubkey", "-o", "o.pub"}, "give one pkcs11: URI"},
  };
  for (const auto& c : cases) {
    process_result result = fw_seal(c.args);
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_EQ(result.err.rfind("fw-seal: " + c.message + "\n", 0), 0u) << result.err;
  }
}

// The manual covers fw-seal's table: every command in its synopsis, once for each form its
// usage gives, and in its commands, each that takes a package directory where it says which
// do, and every long option of every command as an entry of its options.
TEST(FwSeal, TheManualCoversEveryCommandAndOption) {
  std::string manual = read_file(source_dir() + "/doc/fw-seal.1");
  std::string synopsis = manual.substr(0, manual.find(".SH DESCRIPTION"));
  size_t options_at = manual.find(".SH OPTIONS");
  ASSERT_NE(options_at, std::string::npos);
  std::string commands = manual.substr(0, options_at);
  commands = commands.substr(commands.find(".SH COMMANDS"));
  std::string options = manual.substr(options_at, manual.find(".SH EXIT STATUS") - options_at);
  // The paragraph on package directories, from the one before it on.
  size_t directories_at = manual.find("also take a package directory");
  ASSERT_NE(directories_at, std::string::npos);
  size_t paragraph = manual.rfind(".PP\n", directories_at);
  std::string directories =
      manual.substr(paragraph, manual.find(".PP\n", directories_at) - paragraph);
  auto count = [](const std::string& text, const std::string& what) {
    size_t found = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
      ++found;
    return found;
  };
  for (const command_entry* command : fw_seal_commands()) {
    std::string name = command->name;
    SCOPED_TRACE(name);
    // A form starts a line of the usage, or follows a '|' ("keygen [-o FILE] | keygen ...").
    size_t forms =
        count(command->usage, "fw-seal " + name + " ") + count(command->usage, "| " + name + " ");
    EXPECT_GE(
        count(synopsis, ".B fw-seal " + name + " ") + count(synopsis, ".B fw-seal " + name + "\n"),
        forms);
    EXPECT_NE(commands.find("\n.TP\n.B" + std::string(name == "keygen" ? "R " : " ") + name),
              std::string::npos);
    if (std::string(command->help_head).find("as seal --output") != std::string::npos) {
      EXPECT_TRUE(directories.find(".B " + name + "\n") != std::string::npos ||
                  directories.find(".BR " + name + " ,") != std::string::npos)
          << "the manual does not say " << name << " takes a package directory";
    }
    for (const command_option& option : command->options) {
      std::string escaped;
      for (const char* c = definition_of(option.id).name; *c != '\0'; ++c)
        escaped += *c == '-' ? std::string("\\-") : std::string(1, *c);
      // An entry: a ".TP" line, then the option first in the next (".B \-\-name", ".BI ...").
      bool listed = false;
      for (size_t entry = 0; (entry = options.find(".TP\n.B", entry)) != std::string::npos;
           ++entry) {
        std::string line = options.substr(entry + 4, options.find('\n', entry + 4) - entry - 4);
        size_t found = line.find("\\-\\-" + escaped);
        size_t after = found + 4 + escaped.size();
        listed = listed || (found != std::string::npos &&
                            (after == line.size() || line[after] == ' ' || line[after] == '"'));
      }
      EXPECT_TRUE(listed) << "--" << definition_of(option.id).name
                          << " has no entry in doc/fw-seal.1";
    }
  }
}

// Every command's help, fw-seal's own, and usage errors of every kind (a missing option, one
// the command does not take, one of the command of the same shape, a bad value of each option
// that takes one, options that do not go together), byte for byte as command_line.golden
// holds them. Each case there is "$ fw-seal ARGS" (words split at spaces, '' an empty one),
// then standard output, "-- stderr", standard error and "-- status N". The runs are in a
// directory of their own, which holds the regular file "file" and the directory "dir".
TEST(FwSeal, HelpAndUsageErrorsMatchTheGoldenFile) {
  temp_dir dir;
  write_file(dir.path + "/file", "hello\n");
  make_dirs(dir.path + "/dir");
  std::string golden = read_file(source_dir() + "/seal/commands/command_line.golden");
  const std::string mark = "$ fw-seal";
  ASSERT_EQ(golden.rfind(mark, 0), 0u);
  size_t cases = 0;
  for (size_t at = 0; at < golden.size(); ++cases) {
    size_t next = golden.find("\n" + mark, at);
    next = next == std::string::npos ? golden.size() : next + 1;
    std::string expected = golden.substr(at, next - at);
    at = next;
    std::string line = expected.substr(0, expected.find('\n'));
    std::vector<std::string> argv = {"env", "-C", dir.path, fw_seal_path()};
    for (size_t word = mark.size() + 1; word <= line.size();) {
      size_t end = std::min(line.find(' ', word), line.size());
      std::string arg = line.substr(word, end - word);
      argv.push_back(arg == "''" ? "" : arg);
      word = end + 1;
    }
    process_result run = run_process(argv);
    EXPECT_EQ(line + "\n" + run.out + "-- stderr\n" + run.err + "-- status " +
                  std::to_string(run.status) + "\n",
              expected);
  }
  EXPECT_GT(cases, 100u);
}

TEST(FwSeal, VersionNamesTheToolAndItsRelease) {
  process_result version = fw_seal({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("fw-seal ", 0), 0u);
  EXPECT_NE(version.out.find('.'), std::string::npos) << version.out;
}

TEST(FwSeal, BadInputIsReportedAndHarmsNothing) {
  plain_package plain;
  std::map<std::string, std::string> before = tree_snapshot(plain.root);
  std::string bad_key = plain.work / "bad.key";
  write_file(bad_key, "key=0011\niv=00112233445566778899aabbccddeeff\n");
  std::string out = plain.sealed;
  struct bad_case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"seal", "--key", plain.work / "missing.key", "-o", out, plain.setup},
       "missing.key: cannot read the key file"},
      {{"seal", "--key=" + bad_key, "-o", out, plain.setup}, bad_key + ":1: malformed key line"},
      {{"seal", "-k", plain.key, "-o", out, plain.work / "no-such-dir"},
       "no-such-dir: not a directory"},
      {{"seal", "--key", plain.key, "-o", out, plain.setup, plain.setup + "/bin/tool"},
       "the image lies inside the setup tree"},
      {{"verify", "--key", plain.key, plain.setup, plain.work / "no-image"},
       "the image is not a regular file"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.message);
    process_result result = fw_seal(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.out << result.err;
    EXPECT_EQ(result.out.find(c.message), std::string::npos) << "an error on standard output";
    EXPECT_EQ((result.out + result.err).find("0011\n"), std::string::npos);
  }
  EXPECT_EQ(tree_snapshot(plain.root), before);
  EXPECT_FALSE(path_exists(out));
}

// Every command that prints fails with status 1 and a message when its standard output cannot
// be written; each runs first with standard output to a file, where it succeeds and prints, so
// the failure is the output's alone. TAG in an argument is replaced by the run's own name, for
// the commands that make something new each time.
TEST(FwSeal, FailsWhenStandardOutputCannotBeWritten) {
  plain_package plain;
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  std::string signing = plain.work / "signing";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  const std::string& key = plain.key;
  std::string setup = plain.sealed + "/setup";
  std::string image = plain.sealed + "/flash.bin";
  const std::string full_disk = "cannot write standard output (28:No space left on device)";
  struct output_case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--help"}, full_disk},
      {{"--version"}, full_disk},
      {{"keygen", "--help"}, full_disk},
      {{"seal", "--help"}, full_disk},
      {{"verify", "--help"}, full_disk},
      {{"sign", "--help"}, full_disk},
      {{"inspect", "--help"}, full_disk},
      // The key itself on standard output: keygen's own message, and only that one.
      {{"keygen"}, "fw-seal: cannot write the key (28:No space left on device)\n"},
      {{"keygen", "-o", plain.work / "TAG.key"}, full_disk},
      {{"keygen", "--signing", "-o", plain.work / "TAG-signing"}, full_disk},
      {{"seal", "--key", key, "--image-trailer", "0102030405060708", "--output",
        plain.work / "TAG-sealed", plain.setup, plain.image},
       full_disk},
      {{"verify", "--key", key, setup, image}, full_disk},
      {{"verify", "--json", "--key", key, setup, image}, full_disk},
      {{"inspect", "--key", key, setup, image}, full_disk},
      {{"inspect", "--json", "--key", key, setup, image}, full_disk},
      // The payload to sign, which sign writes and checks itself.
      {{"sign", "--print-payload", "--key", key, setup, image},
       "fw-seal: cannot write the payload (28:No space left on device)\n"},
      {{"sign", "--key", key, "--sign", signing, setup, image}, full_disk},
  };
  std::string err = plain.work / "err";
  std::string out = plain.work / "out";
  for (const output_case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args)
      shown += arg + " ";
    SCOPED_TRACE(shown);
    for (const std::string tag : {"to-a-file", "to-dev-full"}) {
      std::vector<std::string> argv = {fw_seal_path()};
      for (std::string arg : c.args) {
        size_t at = arg.find("TAG");
        argv.push_back(at == std::string::npos ? arg : arg.replace(at, 3, tag));
      }
      bool full = tag == "to-dev-full";
      int status = wait_for_process(start_process(argv, full ? "/dev/full" : out, err));
      if (!full) {
        EXPECT_EQ(status, 0) << read_file(err);
        EXPECT_NE(read_file(out), "");
        continue;
      }
      EXPECT_EQ(status, 1);
      std::string message = read_file(err);
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(message.find("standard output"), message.rfind("standard output")) << message;
    }
  }
}

}  // namespace
