// fw-seal verify and inspect on a release archive: the verdict is the one verify gives the
// tree the archive unpacks into, in any member order; an archive that would not unpack into
// one such tree is refused at its member, in a bounded run that writes nothing anywhere.
#include "seal/archive/archive_reader.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "seal/commands/plain_package.h"
#include "seal/io/key_pair.h"
#include "tests/support/test_support.h"

namespace {

// Archives as the formats define their bytes, for the archives no tool writes.
std::string octal(uint64_t value, size_t width) {
  char text[32];
  snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1),
           static_cast<unsigned long long>(value));
  return std::string(text, width - 1) + '\0';
}

struct tar_member {
  std::string name;
  char type = '0';  // '0' file, '1' hard link, '2' symbolic link, '5' directory
  unsigned mode = 0644;
  std::string data;
  std::string link;                                      // the target of '1' and '2'
  std::vector<std::pair<std::string, std::string>> pax;  // records of an extended header
};

std::string tar_header(const std::string& name, char type, unsigned mode, size_t size,
                       const std::string& link) {
  std::string header(512, '\0');
  auto put = [&](size_t at, const std::string& field) { header.replace(at, field.size(), field); };
  put(0, name.substr(0, 100));
  put(100, octal(mode, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(86400, 12));
  put(148, std::string(8, ' '));
  header[156] = type;
  put(157, link.substr(0, 100));
  put(257, std::string("ustar\0"
                       "00",
                       8));
  unsigned sum = 0;
  for (unsigned char c : header)
    sum += c;
  put(148, octal(sum, 7) + " ");
  return header;
}

std::string padded(const std::string& data, size_t block) {
  return data + std::string((block - data.size() % block) % block, '\0');
}

// Each record "LENGTH key=value\n", LENGTH counting itself.
std::string pax_records(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out;
  for (const auto& [key, value] : records) {
    size_t body = key.size() + value.size() + 3;
    size_t length = body + std::to_string(body).size();
    if (std::to_string(length).size() != std::to_string(body).size())
      ++length;
    out += std::to_string(length) + " " + key + "=" + value + "\n";
  }
  return out;
}

std::string tar_bytes(const std::vector<tar_member>& members, bool end = true) {
  std::string out;
  for (const tar_member& m : members) {
    if (!m.pax.empty()) {
      std::string records = pax_records(m.pax);
      out += tar_header("PaxHeader", 'x', 0644, records.size(), "") + padded(records, 512);
    }
    out += tar_header(m.name, m.type, m.mode, m.data.size(), m.link) + padded(m.data, 512);
  }
  return end ? out + std::string(1024, '\0') : out;
}

struct newc_member {
  std::string name;
  unsigned mode = 0100644;
  std::string data;  // a link's target for a link
  unsigned inode = 0;
  unsigned links = 1;
};

std::string newc_bytes(const std::vector<newc_member>& members, bool trailer = true) {
  std::string out;
  auto add = [&out](const std::string& name, unsigned mode, const std::string& data, unsigned inode,
                    unsigned links) {
    char header[111];
    snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X",
             inode, mode, 0u, 0u, links, 86400u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
    out += padded(std::string(header, 110) + name + '\0', 4) + padded(data, 4);
  };
  unsigned next = 1;
  for (const newc_member& m : members)
    add(m.name, m.mode, m.data, m.inode == 0 ? next++ : m.inode, m.links);
  if (trailer)
    add("TRAILER!!!", 0, "", 0, 1);
  return out;
}

std::string names_hex(const std::string& name) {
  return hex(reinterpret_cast<const unsigned char*>(name.data()), name.size());
}

// A judgment as the tests compare two: the exit status, the names of the entries that fail
// (from --json), and every failure line with the path of the package taken off the front.
struct verdict {
  int status = -1;
  std::set<std::string> failing;  // names in hex
  std::vector<std::string> lines;
  std::string shown;  // for a message
};

verdict judged(const std::vector<std::string>& options, const std::string& package,
               const std::string& prefix, const std::string& work) {
  verdict out;
  std::vector<std::string> args = {"verify", "--json"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(package);
  process_options guarded;
  guarded.timeout_seconds = 120;
  process_result run = fw_seal(args, guarded);
  out.status = run.status;
  write_file(work + "/verdict.json", run.out);
  write_file(work + "/failing.py",
             "import json, sys\n"
             "for e in json.load(open(sys.argv[1]))['entries']:\n"
             "    if not e['ok']:\n"
             "        print(e.get('name_hex') or (e['name'] or '').encode().hex())\n");
  process_result names = run_process({"python3", work + "/failing.py", work + "/verdict.json"});
  EXPECT_EQ(names.status, 0) << names.err << run.out;
  for (size_t at = 0, end; (end = names.out.find('\n', at)) != std::string::npos; at = end + 1)
    out.failing.insert(names.out.substr(at, end - at));
  std::string lead = "fw-seal: " + prefix;
  for (size_t at = 0, end; (end = run.err.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = run.err.substr(at, end - at);
    out.lines.push_back(line.rfind(lead, 0) == 0 ? line.substr(lead.size()) : line);
  }
  std::sort(out.lines.begin(), out.lines.end());
  out.shown = "status " + std::to_string(run.status) + "\n" + run.err;
  return out;
}

void expect_same(const verdict& tree, const verdict& archive) {
  EXPECT_EQ(tree.status, archive.status) << "tree:\n"
                                         << tree.shown << "archive:\n"
                                         << archive.shown;
  EXPECT_EQ(tree.failing, archive.failing) << "tree:\n"
                                           << tree.shown << "archive:\n"
                                           << archive.shown;
  EXPECT_EQ(tree.lines, archive.lines);
}

// Every entry below `dir`, in a list of NUL-ended names for tar --null -T and cpio --null:
// the image first, every other entry in reverse name order (children before their
// directories), the manifest last.
std::string members_out_of_order(const std::string& dir) {
  process_result found = run_process({"sh", "-c", "cd \"$0\" && find setup -print0", dir});
  std::vector<std::string> names;
  for (size_t at = 0, end; (end = found.out.find('\0', at)) != std::string::npos; at = end + 1)
    names.push_back(found.out.substr(at, end - at));
  std::sort(names.rbegin(), names.rend());
  std::string list = path_exists(dir + "/flash.bin") ? std::string("flash.bin") + '\0' : "";
  for (const std::string& name : names) {
    if (name != "setup/.fw-manifest")
      list += name + '\0';
  }
  if (path_exists(dir + "/setup/.fw-manifest"))
    list += std::string("setup/.fw-manifest") + '\0';
  return list;
}

// As root, by the unpacker the archive is judged for: GNU tar as `full` runs it, keeping
// owners, modes, device nodes and attributes; BusyBox's cpio as `busybox-cpio` runs it (which
// leaves every symbolic link root's).
void unpack(const std::string& archive, bool tar, const std::string& into) {
  remove_tree(into);
  make_dirs(into);
  std::string command = tar ? "tar --numeric-owner --xattrs --xattrs-include='*' -p -xf \"$1\""
                            : "busybox cpio -idmu <\"$1\" 2>/dev/null";
  process_result done = run_process({"sh", "-c", "cd \"$0\" && " + command, into, archive});
  ASSERT_EQ(done.status, 0) << done.err;
}

void repack(const std::string& dir, bool tar, const std::string& archive) {
  write_file(dir + "/../members.list", members_out_of_order(dir));
  std::string command =
      tar ? "tar --format=posix --numeric-owner --xattrs --xattrs-include='*' --no-recursion "
            "--null -T ../members.list -cf \"$1\""
          : "cpio --quiet -o -H newc --null <../members.list >\"$1\"";
  process_result done = run_process({"sh", "-c", "cd \"$0\" && " + command, dir, archive});
  ASSERT_EQ(done.status, 0) << done.err;
  unlink((dir + "/../members.list").c_str());
}

struct agreement_case {
  const char* name;
  std::function<void(const std::string& unpacked, const key_pair& key)> change;
  bool tar_only = false;
};

// The plain package with every odd name, sealed (signed when asked), packed by fw-seal pack
// and unpacked again: verify of the tree and of the archive agree, for the archive as packed,
// for its members in another order, and for each change made to the tree before it is
// archived again.
TEST(ArchiveReader, AnArchiveIsJudgedAsTheTreeItUnpacksInto) {
  if (geteuid() != 0)
    GTEST_SKIP() << "unpacking owners, device nodes and capabilities needs root";
  const agreement_case cases[] = {
      {"as packed", nullptr},
      {"members in another order", [](const std::string&, const key_pair&) {}},
      {"a payload file changed",
       [](const std::string& u, const key_pair& key) {
         write_file(u + "/setup/bin/tool", evp_encrypt(key, "another tool"));
       }},
      {"a file under another key",
       [](const std::string& u, const key_pair& key) {
         write_file(u + "/setup/lib/a/b/c/deep.so", ciphertext_rejected_by(key, "deep"));
       }},
      {"a mode changed",
       [](const std::string& u, const key_pair&) { chmod((u + "/setup/check").c_str(), 0700); }},
      {"an owner changed",
       [](const std::string& u, const key_pair&) {
         // A file's: BusyBox leaves a symbolic link's owner root's whatever the member says.
         ASSERT_EQ(lchown((u + "/setup/bin/tool").c_str(), 5, 6), 0);
       }},
      {"a file added",
       [](const std::string& u, const key_pair& key) {
         write_file(u + "/setup/bin/new", evp_encrypt(key, "new"));
       }},
      {"a file removed",
       [](const std::string& u, const key_pair&) { unlink((u + "/setup/empty").c_str()); }},
      {"a link retargeted",
       [](const std::string& u, const key_pair&) {
         unlink((u + "/setup/link").c_str());
         ASSERT_EQ(symlink("patch", (u + "/setup/link").c_str()), 0);
       }},
      {"a hard link made two files",
       [](const std::string& u, const key_pair&) {
         std::string b = u + "/setup/sub/hard-b";
         std::string content = read_file(b);
         unlink(b.c_str());
         write_file(b, content, 0640);
       }},
      {"the image cut",
       [](const std::string& u, const key_pair&) {
         std::string image = read_file(u + "/flash.bin");
         write_file(u + "/flash.bin", image.substr(16));
       }},
      {"the manifest removed",
       [](const std::string& u, const key_pair&) { unlink((u + "/setup/.fw-manifest").c_str()); }},
      {"the capability removed",
       [](const std::string& u, const key_pair&) {
         lremovexattr((u + "/setup/bin/helper").c_str(), "security.capability");
       },
       true},
      // Compared only where the manifest records every attribute.
      {"an attribute changed",
       [](const std::string& u, const key_pair&) {
         ASSERT_EQ(lsetxattr((u + "/setup/bin/helper").c_str(), "user.origin", "release-8", 9, 0),
                   0);
       },
       true},
      {"an attribute added",
       [](const std::string& u, const key_pair&) {
         ASSERT_EQ(lsetxattr((u + "/setup/check").c_str(), "user.added", "yes", 3, 0), 0);
       },
       true},
  };
  const struct {
    const char* name;
    bool tar;
    bool is_signed;
    std::vector<std::string> sealing;  // added to the seal's options
    std::vector<std::string> judging;  // pack's and verify's
  } configurations[] = {
      {"tar", true, false, {}, {}},
      {"tar, signed", true, true, {}, {}},
      {"tar, every attribute and another owner",
       true,
       false,
       {"--all-xattrs", "--owner", "1000:1001"},
       {"--owner", "1000:1001"}},
      {"cpio", false, false, {}, {}},
      {"cpio, signed", false, true, {}, {}},
  };
  for (const auto& configuration : configurations) {
    bool tar = configuration.tar;
    bool all_xattrs = !configuration.sealing.empty() && configuration.sealing[0] == "--all-xattrs";
    SCOPED_TRACE(configuration.name);
    if (!tar && run_process({"sh", "-c", "command -v busybox"}).status != 0) {
      ADD_FAILURE() << "no busybox to unpack cpio as the camera does (scripts/install-deps)";
      continue;
    }
    plain_package plain;
    plain.add_odd_names();
    for (const std::string& name : {std::string("not-utf8-\xff\xfe"), std::string(255, 'n')}) {
      write_file(plain.setup + "/" + name, "named");
      plain.plaintexts["setup/" + name] = "named";
    }
    // cpio carries no capability; the attribute is not recorded without --all-xattrs.
    if (!tar)
      lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
    std::vector<std::string> seal = plain.seal_output(plain.key);
    seal.insert(seal.begin() + 1, configuration.sealing.begin(), configuration.sealing.end());
    std::vector<std::string> judging = configuration.judging;
    if (configuration.is_signed) {
      ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain.work / "release"}).status, 0);
      seal.insert(seal.begin() + 1, {"--sign", plain.work / "release"});
      judging.insert(judging.end(), {"--signing-key", plain.work / "release.pub"});
    }
    process_result sealed = fw_seal(seal);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    std::string packed = plain.work / (tar ? "release.tar" : "release.cpio");
    std::vector<std::string> pack = {"pack", "--quiet", "--key", plain.key, "-o", packed};
    pack.insert(pack.end(), judging.begin(), judging.end());
    pack.insert(pack.end(), {"--format", tar ? "tar" : "cpio", "--unpacker",
                             tar ? "full" : "busybox-cpio", plain.sealed});
    process_result made = fw_seal(pack);
    ASSERT_EQ(made.status, 0) << made.err;
    key_pair key = read_test_key(plain.key);
    std::vector<std::string> options = {"--key", plain.key};
    options.insert(options.end(), judging.begin(), judging.end());
    std::vector<std::string> archive_options = options;
    archive_options.insert(archive_options.end(), {"--unpacker", tar ? "full" : "busybox-cpio"});
    for (const agreement_case& c : cases) {
      if (c.tar_only && !tar)
        continue;
      SCOPED_TRACE(c.name);
      std::string unpacked = plain.work / "ramdisk";
      unpack(packed, tar, unpacked);
      std::string archive = packed;
      if (c.change) {
        c.change(unpacked, key);
        archive = plain.work / (tar ? "again.tar" : "again.cpio");
        unlink(archive.c_str());
        repack(unpacked, tar, archive);
      }
      std::map<std::string, std::string> around = tree_snapshot(plain.work.path);
      verdict of_tree = judged(options, unpacked, unpacked + "/", plain.work.path);
      verdict of_archive = judged(archive_options, archive, archive + ":", plain.work.path);
      expect_same(of_tree, of_archive);
      if (c.change == nullptr) {
        EXPECT_EQ(of_archive.status, 0) << of_archive.shown;
      }
      // Two rows whose verdict is known: the content is compared always, an attribute with
      // --all-xattrs only.
      if (std::string(c.name) == "a payload file changed") {
        EXPECT_EQ(of_archive.failing, std::set<std::string>{names_hex("setup/bin/tool")});
      }
      if (std::string(c.name) == "an attribute changed") {
        EXPECT_EQ(of_archive.failing, all_xattrs
                                          ? std::set<std::string>{names_hex("setup/bin/helper")}
                                          : std::set<std::string>{});
      }
      unlink((plain.work / "verdict.json").c_str());
      unlink((plain.work / "failing.py").c_str());
      EXPECT_EQ(tree_snapshot(plain.work.path), around) << "verify wrote something";
    }
  }
}

// Members written by plain tar and cpio, of a tree encrypted by openssl enc without a
// manifest: checked by their padding alone, as the tree is.
TEST(ArchiveReader, ArchivesOfAnOpensslTreeAreCheckedByTheirPadding) {
  plain_package plain;
  key_pair key = read_test_key(plain.key);
  temp_dir dir;
  std::string setup = dir / "setup";
  make_dirs(setup + "/sub");
  openssl_encrypt_file(key, plain.image, setup + "/good");
  openssl_encrypt_file(key, plain.setup + "/bin/tool", setup + "/sub/tool");
  write_file(setup + "/wrong-key", ciphertext_rejected_by(key, std::string(64, 'w')));
  write_file(setup + "/unencrypted", "plain text\n");
  for (bool tar : {true, false}) {
    SCOPED_TRACE(tar ? "tar" : "cpio");
    std::string archive = dir / (tar ? "plain.tar" : "plain.cpio");
    std::string command =
        tar ? "tar -cf \"$1\" setup" : "find setup | cpio --quiet -o -H newc >\"$1\"";
    ASSERT_EQ(run_process({"sh", "-c", "cd \"$0\" && " + command, dir.path, archive}).status, 0);
    verdict of_tree = judged({"--key", plain.key}, setup, dir.path + "/", dir.path);
    verdict of_archive = judged({"--key", plain.key}, archive, archive + ":", dir.path);
    expect_same(of_tree, of_archive);
    EXPECT_EQ(of_archive.status, 1);
    EXPECT_NE(std::find(of_archive.lines.begin(), of_archive.lines.end(),
                        "setup/wrong-key: invalid padding under this key (wrong key, damaged or "
                        "not sealed)"),
              of_archive.lines.end())
        << of_archive.shown;
  }
}

// What the unpacker drops, a signed device refuses: busybox-tar restores no capability.
TEST(ArchiveReader, TheUnpackerDecidesWhatTheDeviceGets) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a file capability can only be set by root";
  plain_package plain;
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain.work / "release"}).status, 0);
  std::vector<std::string> seal = plain.seal_output(plain.key);
  seal.insert(seal.begin() + 1, {"--sign", plain.work / "release"});
  ASSERT_EQ(fw_seal(seal).status, 0);
  std::string archive = plain.work / "release.tar";
  std::string signing = plain.work / "release.pub";
  process_result packed = fw_seal({"pack", "--quiet", "--key", plain.key, "--signing-key", signing,
                                   "--unpacker", "full", "-o", archive, plain.sealed});
  ASSERT_EQ(packed.status, 0) << packed.err;
  process_result full = fw_seal(
      {"verify", "--key", plain.key, "--signing-key", signing, "--unpacker", "full", archive});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_NE(full.out.find("archive " + archive + ": tar, as full unpacks it, "), std::string::npos)
      << full.out;
  // busybox-tar by default, or given.
  for (const std::vector<std::string>& unpacker :
       {std::vector<std::string>{}, std::vector<std::string>{"--unpacker", "busybox-tar"}}) {
    std::vector<std::string> verify = {"verify", "--key", plain.key, "--signing-key", signing};
    verify.insert(verify.end(), unpacker.begin(), unpacker.end());
    verify.push_back(archive);
    process_result busybox = fw_seal(verify);
    EXPECT_EQ(busybox.status, 1);
    EXPECT_EQ(busybox.err, "fw-seal: " + archive +
                               ":setup/bin/helper: file capability differs from the manifest\n");
    EXPECT_NE(busybox.out.find("as busybox-tar unpacks it"), std::string::npos) << busybox.out;
  }
}

// A symbolic link's owner is its unpacker's to give: GNU tar gives the one the member records,
// BusyBox leaves every link root's, so a package whose links belong to another owner is judged
// as the device will find it.
TEST(ArchiveReader, ALinkIsOwnedAsItsUnpackerLeavesIt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "packing another owner's tree needs root";
  plain_package plain;
  lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
  std::vector<std::string> seal = plain.seal_output(plain.key);
  seal.insert(seal.begin() + 1, {"--owner", "1000:1001"});
  ASSERT_EQ(fw_seal(seal).status, 0);
  std::string archive = plain.work / "release.tar";
  process_result packed = fw_seal({"pack", "--quiet", "--key", plain.key, "--owner", "1000:1001",
                                   "--unpacker", "full", "-o", archive, plain.sealed});
  ASSERT_EQ(packed.status, 0) << packed.err;
  // The archive carries the recorded owners: no --owner to judge it by.
  process_result full =
      fw_seal({"verify", "--quiet", "--key", plain.key, "--unpacker", "full", archive});
  EXPECT_EQ(full.status, 0) << full.err;
  process_result busybox =
      fw_seal({"verify", "--quiet", "--key", plain.key, "--unpacker", "busybox-tar", archive});
  EXPECT_EQ(busybox.status, 1);
  EXPECT_NE(busybox.err.find(archive + ":setup/link: owner 0:0, the manifest says 1000:1001"),
            std::string::npos)
      << busybox.err;
}

struct hostile_case {
  const char* name;
  std::string bytes;      // the archive
  std::string complaint;  // what its one line says, after "fw-seal: FILE"
};

// Each archive would not unpack into one tree the judgment can stand for: verify and inspect
// refuse it with one line naming the member, write nothing (beside it or in $TMPDIR), and
// end (the runner's timeout only guards against a hang).
TEST(ArchiveReader, HostileArchivesAreRefusedAtTheirMember) {
  auto file = [](const std::string& name, const std::string& data = "data") {
    return tar_member{name, '0', 0644, data, "", {}};
  };
  auto dir = [](const std::string& name) { return tar_member{name + "/", '5', 0755, "", "", {}}; };
  auto link = [](const std::string& name, char type, const std::string& target) {
    return tar_member{name, type, 0777, "", target, {}};
  };
  tar_member setup = dir("setup");
  std::string content(1000, 'c');
  std::string cut = tar_bytes({setup, file("setup/a", content)});
  tar_member carrying = link("setup/b", '1', "setup/a");
  carrying.data = "content";
  carrying.pax = {{"path", "setup/b"}};
  tar_member huge = file("setup/huge");
  huge.pax = {{"comment", std::string(600 << 10, 'p')}};
  tar_member huger = file("setup/huger");
  huger.pax = {{"comment", std::string(2 << 20, 'p')}};
  tar_member long_name = file("setup/x");
  long_name.pax = {{"path", "setup/" + std::string(5000, 'l')}};
  tar_member far_owner = file("setup/owned");
  far_owner.pax = {{"uid", "4294967296"}};
  tar_member named_owner = file("setup/named");
  named_owner.pax = {{"uname", "daemon"}, {"uid", "1"}};
  newc_member newc_setup{"setup", 040755, "", 0, 2};
  const hostile_case cases[] = {
      {"an absolute name", tar_bytes({setup, file("/etc/passwd")}),
       ":/etc/passwd: an absolute name"},
      {"a .. part", tar_bytes({setup, file("setup/../../etc/cron.d/x")}),
       ":setup/../../etc/cron.d/x: a name with a .. part"},
      {"a ./ before the name", tar_bytes({dir("./setup")}), ":./setup: a name that starts with ./"},
      {"a name outside the package", tar_bytes({setup, file("other/file")}),
       ":other/file: a name outside setup and flash.bin"},
      {"the same name twice", tar_bytes({setup, file("setup/a"), file("setup/a")}),
       ":setup/a: a second member of this name"},
      {"a link, then a file of its name",
       tar_bytes({setup, link("setup/a", '2', "/etc"), file("setup/a")}),
       ":setup/a: a second member of this name"},
      {"below a symbolic link",
       tar_bytes({setup, link("setup/l", '2', "/etc"), file("setup/l/passwd")}),
       ":setup/l/passwd: below the symbolic link member setup/l"},
      {"below a file", tar_bytes({setup, file("setup/f"), file("setup/f/x")}),
       ":setup/f/x: below setup/f, which is not a directory member"},
      {"a directory that is not a member", tar_bytes({setup, file("setup/bin/tool")}),
       ":setup/bin/tool: its directory setup/bin is not a member of the archive"},
      {"no setup directory", tar_bytes({file("setup/tool")}),
       ":setup/tool: its directory setup is not a member of the archive"},
      {"a hard link to a name not yet seen",
       tar_bytes({setup, link("setup/b", '1', "setup/a"), file("setup/a")}),
       ":setup/b: a hard link to setup/a, which no member before it is"},
      {"a hard link out of the package", tar_bytes({setup, link("setup/b", '1', "/etc/shadow")}),
       ":setup/b: a hard link to /etc/shadow, which no member before it is"},
      {"a hard link to a directory",
       tar_bytes({setup, dir("setup/d"), link("setup/b", '1', "setup/d")}),
       ":setup/b: a hard link to setup/d, which is not a regular file"},
      {"a hard link with content", tar_bytes({setup, file("setup/a"), carrying}),
       ":setup/b: a hard link that carries content of its own"},
      {"the manifest a hard link of a payload file",
       tar_bytes({setup, file("setup/x"), link("setup/.fw-manifest", '1', "setup/x")}),
       ":setup/.fw-manifest: a hard link to setup/x, which the device reads another way"},
      {"cut in a member's data", cut.substr(0, 512 + 512 + 700),
       ":setup/a: its data cannot be read (Truncated input file"},
      {"cut between two members", cut.substr(0, cut.size() - 1024),
       ": the member after setup/a (at byte 2048): truncated: the archive ends without its "
       "end-of-archive blocks"},
      {"headers over the bound", tar_bytes({setup, huge}),
       ": the member after setup (at byte 512): headers of "},
      {"headers libarchive will not read", tar_bytes({setup, huger}),
       ": the member after setup: Special header too large"},
      {"a name over the bound", tar_bytes({setup, long_name}),
       ": the member after setup (at byte 512): a name of 5006 bytes, over 4095"},
      {"an owner beyond 32 bits", tar_bytes({setup, far_owner}),
       ":setup/owned: owner 4294967296:0, which no unpacker gives"},
      {"an owner by a name BusyBox tar maps", tar_bytes({setup, named_owner}),
       ":setup/named: its user by the name daemon, which busybox-tar maps through the camera's "
       "own accounts"},
      {"cpio without its trailer", newc_bytes({newc_setup, {"setup/a", 0100644, "a"}}, false),
       ": the member after setup/a"},
      {"a name over the bound in cpio",
       newc_bytes({newc_setup, {"setup/" + std::string(5000, 'l'), 0100644, "x"}}),
       ": the member after setup (at byte 116): a name of 5006 bytes, over 4095"},
      {"a link target over the bound in cpio",
       newc_bytes({newc_setup, {"setup/l", 0120777, std::string(5000, 't')}}),
       ": the member after setup (at byte 116): a link target of 5000 bytes, over 4095"},
      {"bytes between two members in cpio",
       newc_bytes({newc_setup}, false) + "JUNKJUNK" + newc_bytes({{"setup/a", 0100644, "a"}}),
       ": the member after setup (at byte 116): truncated or damaged: no end-of-archive record "
       "where it should be"},
      {"a socket in cpio", newc_bytes({newc_setup, {"setup/socket", 0140755, ""}}),
       ":setup/socket: a member of a type that no unpacker makes"},
      {"a link without a target in cpio", newc_bytes({newc_setup, {"setup/l", 0120777, ""}}),
       ":setup/l: a symbolic link without a target"},
      {"one file's content twice in cpio",
       newc_bytes(
           {newc_setup, {"setup/a", 0100644, "one", 7, 2}, {"setup/b", 0100644, "two", 7, 2}}),
       ":setup/b: a second content for the file of setup/a"},
  };
  temp_dir work;
  ASSERT_EQ(fw_seal({"keygen", "-o", work / "key"}).status, 0);
  make_dirs(work / "tmp");
  make_dirs(work / "in");
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    bool tar = c.bytes.size() >= 262 && c.bytes.compare(257, 5, "ustar") == 0;
    std::string archive = work / (tar ? "in/release.tar" : "in/release.cpio");
    write_file(archive, c.bytes);
    std::map<std::string, std::string> around = tree_snapshot(work / "in");
    for (const char* command : {"verify", "inspect"}) {
      SCOPED_TRACE(command);
      process_options guarded;
      guarded.timeout_seconds = 60;
      guarded.environment = {"TMPDIR=" + work / "tmp"};
      process_result refused = fw_seal({command, "--key", work / "key", archive}, guarded);
      EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
      EXPECT_EQ(refused.err.rfind("fw-seal: " + archive + c.complaint, 0), 0u) << refused.err;
      EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
      EXPECT_EQ(tree_snapshot(work / "in"), around) << "something was written beside FILE";
      EXPECT_EQ(tree_snapshot(work / "tmp"), (std::map<std::string, std::string>{}))
          << "something was written in $TMPDIR";
    }
    unlink(archive.c_str());
  }
}

// An archive of more members than a manifest within the device's limit can list is refused
// once the count passes it, however cheap each member; so is a newc archive of more members
// whose other names are yet to come than libarchive is let search through.
TEST(ArchiveReader, CountsBeyondTheLimitsAreRefusedAsTheyPassThem) {
  temp_dir work;
  ASSERT_EQ(fw_seal({"keygen", "-o", work / "key"}).status, 0);
  const struct {
    const char* name;
    size_t members;  // directories below setup
    unsigned links;  // each directory's
    std::string complaint;
  } cases[] = {
      {"members", most_members, 1,
       "more than " + std::to_string(most_members) +
           " members, more entries than a manifest the device reads can list"},
      {"names to come", most_waiting_links, 2,
       "more than " + std::to_string(most_waiting_links) +
           " members whose other names are yet to come"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<newc_member> members = {{"setup", 040755, "", 0, c.links}};
    for (size_t i = 1; i <= c.members; ++i) {
      char name[32];
      snprintf(name, sizeof name, "setup/d%07zx", i);
      members.push_back({name, 040755, "", 0, c.links});
    }
    std::string archive = work / "many.cpio";
    write_file(archive, newc_bytes(members));
    process_options guarded;
    guarded.timeout_seconds = 120;
    process_result refused = fw_seal({"verify", "--key", work / "key", archive}, guarded);
    EXPECT_EQ(refused.status, 1) << refused.err;
    char last[32];
    snprintf(last, sizeof last, "setup/d%07zx", c.members - 1);
    EXPECT_EQ(
        refused.err.rfind("fw-seal: " + archive + ": the member after " + last + " (at byte ", 0),
        0u)
        << refused.err;
    EXPECT_NE(refused.err.find("): " + c.complaint + "\n"), std::string::npos) << refused.err;
    unlink(archive.c_str());
  }
}

// What is no archive of either format, or one the unpacker cannot read, is a usage error.
TEST(ArchiveReader, OnlyTarAndNewcArchivesAreRead) {
  temp_dir work;
  ASSERT_EQ(fw_seal({"keygen", "-o", work / "key"}).status, 0);
  write_file(work / "notes.txt", "not an archive\n");
  std::string tar = tar_bytes({{"setup/", '5', 0755, "", "", {}}});
  write_file(work / "release.tar", tar);
  ASSERT_EQ(run_process({"gzip", "-k", work / "release.tar"}).status, 0);
  write_file(work / "release.cpio", newc_bytes({{"setup", 040755, "", 0, 2}}));
  const struct {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"verify", work / "notes.txt"},
       work / "notes.txt" + ": not an archive this reads: a tar archive (ustar) or a cpio "
                            "archive (newc), uncompressed"},
      {{"inspect", work / "release.tar.gz"}, work / "release.tar.gz" + ": not an archive"},
      {{"verify", "--unpacker", "busybox-tar", work / "release.cpio"},
       "busybox-tar does not read cpio archives"},
      {{"inspect", "--unpacker", "busybox-cpio", work / "release.tar"},
       "busybox-cpio does not read tar archives"},
      {{"verify", "--unpacker", "unzip", work / "release.tar"},
       "--unpacker takes busybox-tar|busybox-cpio|full"},
      {{"verify", "--unpacker", "full", work.path}, "--unpacker is for an archive FILE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    SCOPED_TRACE(args.back());
    args.insert(args.begin() + 1, {"--key", work / "key"});
    process_result refused = fw_seal(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.err.rfind("fw-seal: " + c.complaint, 0), 0u) << refused.err;
  }
}

}  // namespace
