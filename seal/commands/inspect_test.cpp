// fw-seal inspect, and the JSON document that inspect and verify write alike: every entry by its
// name, names that are not UTF-8 in hex as well, and one document on every path.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "seal/io/key_pair.h"
#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

// What `python3` makes of a JSON document: one line per entry, the name's bytes in hex (from
// name_hex where the name is not UTF-8) and its SHA-256 or "-"; "invalid" when it does not
// parse.
std::string entries_of_json(const std::string& json, const std::string& work,
                            const std::string& key = "name") {
  write_file(work + "/out.json", json);
  write_file(work + "/read.py",
             "import json, sys\n"
             "doc = json.load(open(sys.argv[1]))\n"
             "k = sys.argv[2]\n"
             "for e in doc['entries']:\n"
             "    name = bytes.fromhex(e[k + '_hex']) if k + '_hex' in e else e[k].encode()\n"
             "    print(name.hex(), e.get('sha256') or '-', e.get('ok', ''))\n");
  process_result read = run_process({"python3", work + "/read.py", work + "/out.json", key});
  return read.status == 0 ? read.out : "invalid: " + read.err;
}

TEST(FwSeal, InspectAndVerifySpeakJson) {
  plain_package plain;
  const std::string odd = "setup/odd \xff\xfe name\nwith \"quotes\" and \\";
  write_file(plain.root + "/" + odd, "odd content");
  plain.plaintexts[odd] = "odd content";
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  process_result inspected = fw_seal({"inspect", "--json", "--key", plain.key,
                                      plain.sealed + "/setup", plain.sealed + "/flash.bin"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  std::string listed = entries_of_json(inspected.out, plain.work.path);
  ASSERT_EQ(listed.rfind("invalid", 0), std::string::npos) << listed << inspected.out;
  // Every file with its plaintext's digest, and the link, the FIFO, the device node, the
  // directories and the control files by name.
  for (const auto& [name, content] : plain.plaintexts) {
    std::string line = hex(reinterpret_cast<const unsigned char*>(name.data()), name.size()) + " " +
                       sha256_hex(content);
    EXPECT_NE(listed.find(line), std::string::npos) << name << "\n" << listed;
  }
  for (const std::string name :
       {"setup", "setup/link", "setup/fifo", "setup/install", "setup/sub"}) {
    EXPECT_NE(
        listed.find(hex(reinterpret_cast<const unsigned char*>(name.data()), name.size()) + " "),
        std::string::npos)
        << name;
  }
  EXPECT_NE(inspected.out.find("\"sealing_key\": \""), std::string::npos);

  key_pair pair = read_test_key(plain.key);
  write_file(plain.sealed + "/setup/bin/tool", evp_encrypt(pair, "another tool"));
  process_result verified = fw_seal({"verify", "--json", "--key", plain.key,
                                     plain.sealed + "/setup", plain.sealed + "/flash.bin"});
  EXPECT_EQ(verified.status, 1);
  std::string verdicts = entries_of_json(verified.out, plain.work.path, "path");
  std::string tool = plain.sealed + "/setup/bin/tool";
  EXPECT_NE(verdicts.find(hex(reinterpret_cast<const unsigned char*>(tool.data()), tool.size()) +
                          " - False"),
            std::string::npos)
      << verdicts;
  EXPECT_EQ(verdicts.find(" - False", verdicts.find(" - False") + 1), std::string::npos)
      << "more than the one file named\n"
      << verdicts;
}

// The text names where each link leads, escaped as names are, where a file shows its size and
// digest.
TEST(FwSeal, InspectShowsWhereALinkLeads) {
  plain_package plain;
  const struct {
    const char* name;
    std::string target;
    std::string shown;
  } cases[] = {
      {"to-check", "check", "-> check"},
      {"absolute", "/bin/true", "-> /bin/true"},
      {"odd", "two words\nand a \x1b[2K line", "-> two\\ words\\nand\\ a\\ \\033[2K\\ line"},
  };
  for (const auto& c : cases)
    ASSERT_EQ(symlink(c.target.c_str(), (plain.setup + "/" + c.name).c_str()), 0);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  process_result inspected = fw_seal(
      {"inspect", "--key", plain.key, plain.sealed + "/setup", plain.sealed + "/flash.bin"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line_end = " " + c.shown + " setup/" + c.name + "\n";
    size_t at = inspected.out.find(line_end);
    ASSERT_NE(at, std::string::npos) << inspected.out;
    size_t line_start = inspected.out.rfind('\n', at) + 1;
    EXPECT_EQ(inspected.out.compare(line_start, 8, "link    "), 0) << inspected.out;
  }
  EXPECT_EQ(inspected.out.find('\x1b'), std::string::npos);
}

// Schema 2: one document on every path, an error included; every entry by its name in the
// package and, in verify, its path here; names and targets that are not UTF-8 in hex as well.
TEST(FwSeal, JsonIsOneDocumentOnEveryPath) {
  plain_package plain;
  const std::string odd_target = "to \xff\xfe";
  ASSERT_EQ(symlink(odd_target.c_str(), (plain.setup + "/odd-link").c_str()), 0);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  write_file(plain.work / "read.py",
             "import json, sys\n"
             "doc = json.load(open(sys.argv[1]))\n"
             "print('schema', doc['schema'], doc['command'], 'error' in doc)\n"
             "for e in doc.get('entries', []):\n"
             "    if e.get('type') == 'link' and 'target_hex' in e:\n"
             "        print('target', bytes.fromhex(e['target_hex']).hex())\n"
             "    if 'path' in e and e['name'] == 'setup/bin/tool':\n"
             "        print('path', e['path'], e['ok'])\n"
             "for k in ('signature', 'security_version', 'compatible'):\n"
             "    if k in doc: print(k, json.dumps(doc[k]))\n");
  auto read = [&](const std::string& json) {
    write_file(plain.work / "doc.json", json);
    process_result parsed =
        run_process({"python3", plain.work / "read.py", plain.work / "doc.json"});
    return parsed.status == 0 ? parsed.out : "invalid: " + json + parsed.err;
  };
  std::vector<std::string> package = {plain.sealed + "/setup", plain.sealed + "/flash.bin"};
  process_result inspected =
      fw_seal({"inspect", "--json", "--key", plain.key, package[0], package[1]});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(read(inspected.out)
                .find("target " + hex(reinterpret_cast<const unsigned char*>(odd_target.data()),
                                      odd_target.size())),
            std::string::npos)
      << read(inspected.out);
  process_result verified =
      fw_seal({"verify", "--json", "--key", plain.key, package[0], package[1]});
  EXPECT_EQ(verified.status, 0) << verified.err;
  std::string doc = read(verified.out);
  EXPECT_EQ(doc.rfind("schema 2 verify False\n", 0), 0u) << doc;
  EXPECT_NE(doc.find("path " + plain.sealed + "/setup/bin/tool True\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("signature \"not signed\"\nsecurity_version 0\ncompatible []\n"),
            std::string::npos)
      << doc;
  // A tree or image that is not there is no package to judge: an error, as a missing key is.
  for (const std::vector<std::string>& failing :
       {std::vector<std::string>{"verify", "--json", "--key", plain.work / "no-key", package[0]},
        std::vector<std::string>{"verify", "--json", "--key", plain.key, plain.work / "missing"},
        std::vector<std::string>{"verify", "--json", "--key", plain.key, package[0],
                                 plain.work / "missing.bin"},
        std::vector<std::string>{"inspect", "--json", "--key", plain.key, plain.setup},
        std::vector<std::string>{"inspect", "--json", "--key", plain.key,
                                 plain.work / "missing"}}) {
    SCOPED_TRACE(failing[0] + " " + failing.back());
    process_result failed = fw_seal(failing);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(read(failed.out), "schema 2 " + failing[0] + " True\n") << failed.out;
  }
}

// An archive FILE: inspect places every entry in it, lists its members as the unpacker leaves
// them, and says which archive and unpacker it read; verify's document names them too.
TEST(FwSeal, InspectAndVerifyPlaceEachEntryInItsArchive) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  plain_package plain;
  lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  write_file(plain.work / "read.py",
             "import json, sys\n"
             "doc = json.load(open(sys.argv[1]))\n"
             "a = doc['archive']\n"
             "print('archive', a['format'], a['unpacker'], a['members'], len(doc['members']))\n"
             "offsets = [m['member_offset'] for m in doc['members']]\n"
             "print('in order', offsets == sorted(offsets) and [m['member'] for m in "
             "doc['members']] == list(range(len(offsets))))\n"
             "by = {m['name']: m for m in doc['members']}\n"
             "for e in doc['entries']:\n"
             "    m = by.get(e['name'])\n"
             "    same = m is not None and (m['member'], m['member_type']) == (e['member'], "
             "e['member_type'])\n"
             "    print(e['name'], e['member_type'], 'placed' if same else 'misplaced')\n"
             "print('manifest', by['setup/.fw-manifest']['member_type'])\n");
  for (const char* format : {"tar", "cpio"}) {
    SCOPED_TRACE(format);
    std::string archive = plain.work / (std::string("release.") + format);
    process_result packed = fw_seal(
        {"pack", "--quiet", "--key", plain.key, "--format", format, "-o", archive, plain.sealed});
    ASSERT_EQ(packed.status, 0) << packed.err;
    process_result text = fw_seal({"inspect", "--key", plain.key, archive});
    ASSERT_EQ(text.status, 0) << text.err;
    std::string unpacker = std::string("busybox-") + format;
    EXPECT_EQ(text.out.rfind(
                  "archive " + archive + ": " + format + ", as " + unpacker + " unpacks it, ", 0),
              0u)
        << text.out;
    for (const char* command : {"inspect", "verify"}) {
      SCOPED_TRACE(command);
      process_result json = fw_seal({command, "--json", "--key", plain.key, archive});
      ASSERT_EQ(json.status, 0) << json.err;
      if (std::string(command) == "verify") {
        // verify lists no members of its own: only where each entry it judged lies.
        EXPECT_EQ(json.out.find("\"members\": ["), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"archive\": {\"file\": \"" + archive + "\", \"format\": \"" +
                                format + "\", \"unpacker\": \"" + unpacker + "\", \"members\": "),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find("\"name\": \"setup/bin/tool\", \"path\": \"" + archive +
                                ":setup/bin/tool\", \"ok\": true, \"member\": "),
                  std::string::npos)
            << json.out;
        continue;
      }
      write_file(plain.work / "doc.json", json.out);
      process_result read =
          run_process({"python3", plain.work / "read.py", plain.work / "doc.json"});
      ASSERT_EQ(read.status, 0) << read.err << json.out;
      EXPECT_NE(read.out.find("archive " + std::string(format) + " " + unpacker + " "),
                std::string::npos)
          << read.out;
      EXPECT_NE(read.out.find("in order True\n"), std::string::npos) << read.out;
      EXPECT_EQ(read.out.find("misplaced"), std::string::npos) << read.out;
      // pack writes a hard link's first name as the file, the other names as links to it in
      // tar; newc gives the content with the last name.
      EXPECT_NE(read.out.find("setup/hard-a file placed\n"), std::string::npos) << read.out;
      EXPECT_NE(read.out.find("setup/sub/hard-b hardlink placed\n"), std::string::npos) << read.out;
      EXPECT_NE(read.out.find("setup/link symlink placed\n"), std::string::npos) << read.out;
      EXPECT_NE(read.out.find("setup/fifo fifo placed\n"), std::string::npos) << read.out;
      EXPECT_NE(read.out.find("manifest file\n"), std::string::npos) << read.out;
    }
  }
}

}  // namespace
