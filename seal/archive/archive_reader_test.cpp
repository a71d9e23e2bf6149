// fw-seal verify and inspect on a release archive: the verdict is the one verify gives the
// tree the archive unpacks into; an archive other than pack writes, or one that would not
// unpack into one such tree, is refused at its member, in a bounded run that writes nothing
// anywhere.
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

#include "seal/archive/member_form.h"
#include "seal/io/key_pair.h"
#include "tests/support/archive_builder.h"
#include "tests/support/plain_package.h"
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
             "for e in json.load(open(sys.argv[1])).get('entries', []):\n"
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

// The tree archived again, as pack would write it were it a package pack takes.
void repack(const std::string& dir, bool tar, bool all_xattrs, const std::string& archive) {
  write_file(archive,
             archive_of_tree(dir, tar ? archive_format::tar : archive_format::cpio, all_xattrs));
}

struct agreement_case {
  const char* name;
  std::function<void(const std::string& unpacked, const key_pair& key)> change;
  bool tar_only = false;
  // The archive of such a tree is not one pack writes: refused with this, whatever the tree's
  // verdict.
  const char* refused_as = nullptr;
};

// The plain package with every odd name, sealed (signed when asked), packed by fw-seal pack
// and unpacked again: verify of the tree and of the archive agree, for the archive as packed
// and for each change made to the tree before it is archived again.
TEST(ArchiveReader, AnArchiveIsJudgedAsTheTreeItUnpacksInto) {
  if (geteuid() != 0)
    GTEST_SKIP() << "unpacking owners, device nodes and capabilities needs root";
  const agreement_case cases[] = {
      {"as packed", nullptr},
      {"archived again unchanged", [](const std::string&, const key_pair&) {}},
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
       [](const std::string& u, const key_pair&) { unlink((u + "/setup/.fw-manifest").c_str()); },
       false, "(out of pack's order: the manifest setup/.fw-manifest comes second)"},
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
        repack(unpacked, tar, all_xattrs, archive);
      }
      std::map<std::string, std::string> around = tree_snapshot(plain.work.path);
      verdict of_tree = judged(options, unpacked, unpacked + "/", plain.work.path);
      verdict of_archive = judged(archive_options, archive, archive + ":", plain.work.path);
      unlink((plain.work / "verdict.json").c_str());
      unlink((plain.work / "failing.py").c_str());
      if (c.refused_as != nullptr) {
        EXPECT_EQ(of_archive.status, 1);
        ASSERT_EQ(of_archive.lines.size(), 1u) << of_archive.shown;
        EXPECT_NE(of_archive.lines[0].find(c.refused_as), std::string::npos) << of_archive.shown;
        continue;
      }
      expect_same(of_tree, of_archive);
      if (c.change == nullptr || std::string(c.name) == "archived again unchanged") {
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

// Archives other tools write of a sealed package, and of a tree encrypted by openssl enc
// without a manifest (which pack does not pack): each refused at its first byte other than pack
// would write, in one line that says only pack's archives are judged.
TEST(ArchiveReader, ArchivesOtherToolsWriteAreRefusedAtTheirFirstDeparture) {
  plain_package plain;
  lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  key_pair key = read_test_key(plain.key);
  temp_dir dir;
  std::string setup = dir / "openssl/setup";
  make_dirs(setup);
  openssl_encrypt_file(key, plain.image, setup + "/good");
  const struct {
    const char* name;
    std::string from;  // the tree
    std::string command;
  } cases[] = {
      {"GNU tar, POSIX", plain.sealed,
       "tar --format=posix --numeric-owner -cf \"$1\" setup/.fw-manifest setup flash.bin"},
      {"GNU tar, GNU", plain.sealed, "tar --format=gnu -cf \"$1\" setup flash.bin"},
      {"GNU tar, ustar", plain.sealed, "tar --format=ustar -cf \"$1\" setup flash.bin"},
      {"BusyBox tar", plain.sealed, "busybox tar -cf \"$1\" setup flash.bin"},
      {"GNU cpio", plain.sealed, "find setup flash.bin | cpio --quiet -o -H newc >\"$1\""},
      {"GNU tar of an openssl tree", dir / "openssl", "tar -cf \"$1\" setup"},
      {"GNU cpio of an openssl tree", dir / "openssl",
       "find setup | cpio --quiet -o -H newc >\"$1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = dir / "release.pkg";
    unlink(archive.c_str());
    process_result written =
        run_process({"sh", "-c", "cd \"$0\" && " + c.command, c.from, archive});
    ASSERT_EQ(written.status, 0) << written.err;
    for (const char* command : {"verify", "inspect"}) {
      process_result refused = fw_seal({command, "--key", plain.key, archive});
      EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
      EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
      EXPECT_EQ(refused.err.rfind("fw-seal: " + archive + ":", 0), 0u) << refused.err;
      EXPECT_NE(refused.err.find("not as fw-seal pack writes it"), std::string::npos)
          << refused.err;
      EXPECT_NE(refused.err.find(
                    "; only archives fw-seal pack writes are judged (make it with fw-seal pack)\n"),
                std::string::npos)
          << refused.err;
    }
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

archive_member dir_member(const std::string& name, mode_t mode = 0755) {
  archive_member m;
  m.form.name = name;
  m.form.mode = S_IFDIR | mode;
  m.form.time = 86400;
  return m;
}
archive_member file_member(const std::string& name, const std::string& data = "data",
                           mode_t mode = 0644) {
  archive_member m = dir_member(name);
  m.form.mode = S_IFREG | mode;
  m.form.size = static_cast<int64_t>(data.size());
  m.data = data;
  return m;
}
archive_member link_member(const std::string& name, const std::string& target, bool hard = false) {
  archive_member m = dir_member(name);
  m.form.mode = hard ? S_IFREG | 0644 : S_IFLNK | 0777;
  m.form.link = target;
  m.form.hard_link = hard;
  return m;
}
archive_member typed_member(const std::string& name, mode_t mode) {
  archive_member m = dir_member(name);
  m.form.mode = mode;
  return m;
}

// An archive as pack writes one, but for what `rest` holds: the setup directory and a manifest
// first, then `rest` as it is, numbered in newc by its place.
std::string packed_but(archive_format format, std::vector<archive_member> rest, bool end = true) {
  std::vector<archive_member> members = {dir_member("setup"),
                                         file_member("setup/.fw-manifest", "manifest")};
  members.insert(members.end(), rest.begin(), rest.end());
  uint32_t inode = 0;
  for (archive_member& m : members) {
    ++inode;
    if (m.form.inode == 0)
      m.form.inode = inode;
  }
  std::string out = archive_of(format, members);
  if (!end)
    out.resize(out.size() - (format == archive_format::tar
                                 ? 1024
                                 : end_of_archive(archive_format::cpio).size()));
  return out;
}

// newc: the FIFO setup/socket of `bytes` made a socket, which no archive of pack's holds.
std::string socket_in(std::string bytes) {
  const member_span span = span_named(spans_of(archive_format::cpio, bytes), "setup/socket");
  char mode[9];
  snprintf(mode, sizeof mode, "%08x", static_cast<unsigned>(S_IFSOCK | 0755));
  return bytes.replace(span.headers + 14, 8, mode);
}

// A member of `bytes` given an extended header of `records`, as no pack writes.
std::string with_records(const std::string& bytes, const std::string& name,
                         const std::string& records) {
  const member_span span = span_named(spans_of(archive_format::tar, bytes), name);
  return bytes.substr(0, span.headers) + extended_header('x', records) + bytes.substr(span.ustar);
}

// Each archive would not unpack into one tree the judgment can stand for: verify and inspect
// refuse it with one line naming the member, write nothing (beside it or in $TMPDIR), and
// end (the runner's timeout only guards against a hang).
TEST(ArchiveReader, HostileArchivesAreRefusedAtTheirMember) {
  const archive_format tar = archive_format::tar;
  const archive_format newc = archive_format::cpio;
  std::string content(1000, 'c');
  std::string cut = packed_but(tar, {file_member("setup/a", content)});
  // A hard link's header that says it carries 7 bytes, and the block that holds them.
  std::string carrying =
      packed_but(tar, {file_member("setup/a"), link_member("setup/b", "setup/a", true)});
  {
    const member_span b = span_named(spans_of(tar, carrying), "setup/b");
    std::string header = carrying.substr(b.ustar, 512);
    put_field(&header, 124, 12, "00000000007 ");
    fix_checksum(&header);
    carrying = carrying.substr(0, b.ustar) + header + "content" + std::string(505, '\0') +
               carrying.substr(b.end);
  }
  std::string owned = packed_but(tar, {file_member("setup/owned")});
  std::string long_named = packed_but(tar, {file_member("setup/" + std::string(5000, 'l'))});
  std::string damaged = packed_but(tar, {file_member("setup/a")});
  damaged[1536 + 5] ^= 1;  // in setup/a's name, its checksum left as it was
  const hostile_case cases[] = {
      {"a header whose checksum is wrong", damaged,
       ": the member after setup/.fw-manifest (at byte 1536): a header whose checksum is not the "
       "sum of its bytes (damaged, or not a tar header)"},
      {"an absolute name", packed_but(tar, {file_member("/etc/passwd")}),
       ":/etc/passwd: an absolute name"},
      {"a .. part", packed_but(tar, {file_member("setup/../../etc/cron.d/x")}),
       ":setup/../../etc/cron.d/x: a name with a .. part"},
      {"a ./ before the name", archive_of(tar, {dir_member("./setup")}),
       ":./setup: a name that starts with ./"},
      {"a name outside the package", packed_but(tar, {file_member("setup/a"), file_member("zz")}),
       ":zz: a name outside setup and flash.bin"},
      {"the same name twice", packed_but(tar, {file_member("setup/a"), file_member("setup/a")}),
       ":setup/a: a second member of this name"},
      {"a link, then a file of its name",
       packed_but(tar, {link_member("setup/a", "/etc"), file_member("setup/a")}),
       ":setup/a: a second member of this name"},
      {"the manifest twice",
       packed_but(tar, {file_member("setup/.a"), file_member("setup/.fw-manifest")}),
       ":setup/.fw-manifest: a second member of this name"},
      {"below a symbolic link",
       packed_but(tar, {link_member("setup/l", "/etc"), file_member("setup/l/passwd")}),
       ":setup/l/passwd: below the symbolic link member setup/l"},
      {"below a file", packed_but(tar, {file_member("setup/f"), file_member("setup/f/x")}),
       ":setup/f/x: below setup/f, which is not a directory member"},
      {"a directory that is not a member", packed_but(tar, {file_member("setup/bin/tool")}),
       ":setup/bin/tool: its directory setup/bin is not a member of the archive"},
      {"no setup directory", archive_of(tar, {file_member("setup/tool")}),
       ":setup/tool: not as fw-seal pack writes it from byte 0 (out of pack's order: the setup "
       "directory comes first)"},
      {"out of pack's order", packed_but(tar, {file_member("setup/b"), file_member("setup/a")}),
       ":setup/a: not as fw-seal pack writes it from byte 2560 (out of pack's order: the names in "
       "byte order)"},
      {"a member after the image",
       packed_but(tar, {file_member("flash.bin", std::string(32, 'i')), file_member("setup/z")}),
       ":setup/z: not as fw-seal pack writes it from byte 2560 (out of pack's order: flash.bin "
       "comes last)"},
      {"the manifest of another mode",
       archive_of(tar, {dir_member("setup"), file_member("setup/.fw-manifest", "m", 0600)}),
       ":setup/.fw-manifest: not as fw-seal pack writes it from byte 512 (out of pack's order: the "
       "manifest and the signature are regular files of mode 0644"},
      {"a hard link to a name not yet seen",
       packed_but(tar, {link_member("setup/b", "setup/z", true), file_member("setup/z")}),
       ":setup/b: a hard link to setup/z, which no member before it is"},
      {"a hard link out of the package",
       packed_but(tar, {link_member("setup/b", "/etc/shadow", true)}),
       ":setup/b: a hard link to /etc/shadow, which no member before it is"},
      {"a hard link to a second name",
       packed_but(tar, {file_member("setup/a"), link_member("setup/b", "setup/a", true),
                        link_member("setup/c", "setup/b", true)}),
       ":setup/c: not as fw-seal pack writes it from byte 3072 (a hard link to setup/b, itself a "
       "second name: pack links every name to the first)"},
      {"a hard link to a directory",
       packed_but(tar, {dir_member("setup/a"), link_member("setup/b", "setup/a", true)}),
       ":setup/b: a hard link to setup/a, which is not a regular file"},
      {"a hard link with content", carrying,
       ":setup/b: not as fw-seal pack writes it from byte 2694 (its size field)"},
      {"the payload a hard link of the manifest",
       packed_but(tar, {link_member("setup/x", "setup/.fw-manifest", true)}),
       ":setup/x: a hard link to setup/.fw-manifest, which the device reads another way"},
      {"cut in a member's data", cut.substr(0, 512 * 4 + 700),
       ":setup/a: truncated: 700 of its 1000 bytes"},
      {"cut between two members", cut.substr(0, cut.size() - 1024),
       ": the member after setup/a (at byte 3072): truncated: the archive ends without its "
       "end-of-archive blocks"},
      {"headers over the bound",
       with_records(owned, "setup/owned", pax_record("comment", std::string(600 << 10, 'p'))),
       ": the member after setup/.fw-manifest (at byte 1536): headers of 615936 bytes, over "
       "524288"},
      {"a name over the bound", long_named,
       ": the member after setup/.fw-manifest (at byte 1536): a name of 5006 bytes, over 1010"},
      {"an owner beyond 32 bits",
       with_records(owned, "setup/owned", pax_record("uid", "4294967296")),
       ":setup/owned: owner 4294967296:0, which no unpacker gives"},
      {"an owner by a name", with_records(owned, "setup/owned", pax_record("uname", "daemon")),
       ":setup/owned: not as fw-seal pack writes it from byte 1536 (its extended header's "},
      {"cpio without its trailer", packed_but(newc, {file_member("setup/a", "a")}, false),
       ": the member after setup/a (at byte 380): truncated or damaged: no end-of-archive record "
       "where it should be"},
      {"a name over the bound in cpio",
       packed_but(newc, {file_member("setup/" + std::string(5000, 'l'), "x")}),
       ": the member after setup/.fw-manifest (at byte 256): a name of 5006 bytes, over 1010"},
      {"a link target over the bound in cpio",
       packed_but(newc, {link_member("setup/l", std::string(5000, 't'))}),
       ": the member after setup/.fw-manifest (at byte 256): a link target of 5000 bytes, over "
       "4095"},
      {"a socket in cpio", socket_in(packed_but(newc, {typed_member("setup/socket", S_IFIFO)})),
       ":setup/socket: a member of a type newc does not carry"},
      {"a link without a target in cpio", packed_but(newc, {link_member("setup/l", "")}),
       ":setup/l: a symbolic link without a target"},
  };
  temp_dir work;
  ASSERT_EQ(fw_seal({"keygen", "-o", work / "key"}).status, 0);
  make_dirs(work / "tmp");
  make_dirs(work / "in");
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    bool is_tar = c.bytes.size() >= 262 && c.bytes.compare(257, 5, "ustar") == 0;
    std::string archive = work / (is_tar ? "in/release.tar" : "in/release.cpio");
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

// fw-seal verify of `archive`: its status, the line that refuses it and its peak memory. A
// process forked from this one would count this one's memory as its own, so a small one starts
// it and reports its child's peak.
struct bounded_run {
  int status = -1;
  std::string err;
  long peak_kib = 0;
};
bounded_run verify_bounded(const std::vector<std::string>& args, const std::string& work) {
  std::vector<std::string> argv = {
      "python3", "-c",
      "import resource, subprocess, sys\n"
      "done = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=open(sys.argv[1], "
      "'w'))\n"
      "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
      work + "/err", fw_seal_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_options guarded;
  guarded.timeout_seconds = 300;
  process_result run = run_process(argv, guarded);
  bounded_run out;
  if (sscanf(run.out.c_str(), "%d %ld", &out.status, &out.peak_kib) != 2)
    ADD_FAILURE() << run.out << run.err;
  out.err = read_file(work + "/err");
  return out;
}

// An archive of more members than a manifest within the device's limit can list is refused
// once the count passes it, however cheap each member; one whose names together are more than
// such a manifest can list, once they pass it, each name within what the device can form; one
// of a GNU sparse map, however long, from its first header. Memory stays within the bound
// (doc/packages.md): the reader holds the names and little else, and lets libarchive read no
// byte beyond a member's bounded headers.
TEST(ArchiveReader, BoundsPassedAreRefusedAsTheyArePassedWithinTheMemoryBound) {
  temp_dir work;
  ASSERT_EQ(fw_seal({"keygen", "-o", work / "key"}).status, 0);
  // What fw-seal takes for a small archive of pack's, the floor the bounds are measured from.
  std::string archive = work / "many.cpio";
  write_file(archive, packed_but(archive_format::cpio, {dir_member("setup/d")}));
  long floor_kib = verify_bounded({"verify", "--key", work / "key", archive}, work.path).peak_kib;
  // Under a sanitizer the refusals still count; its shadow memory says nothing of fw-seal's.
  bool memory_counts = true;
#ifdef UNSEAL_TEST_SANITIZED
  memory_counts = false;
#endif

  // Members without data: directories, every one below setup.
  std::vector<archive_member> many;
  for (size_t i = 1; i <= most_members; ++i) {
    char name[32];
    snprintf(name, sizeof name, "setup/d%07zx", i);
    many.push_back(dir_member(name));
  }
  write_file(archive, packed_but(archive_format::cpio, many));
  many.clear();
  bounded_run counted = verify_bounded({"verify", "--key", work / "key", archive}, work.path);
  EXPECT_EQ(counted.status, 1) << counted.err;
  char last[32];
  snprintf(last, sizeof last, "setup/d%07zx", most_members - 2);
  EXPECT_EQ(counted.err.rfind("fw-seal: " + archive + ": the member after " + last, 0), 0u)
      << counted.err;
  EXPECT_NE(counted.err.find("): more than " + std::to_string(most_members) +
                             " members, more entries than a manifest the device reads can list\n"),
            std::string::npos)
      << counted.err;
  unlink(archive.c_str());

  // 100,000 members of about 900 bytes a name: the names together pass the bound first.
  {
    FILE* out = fopen(archive.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string start = packed_but(archive_format::cpio, {}, false);
    fwrite(start.data(), 1, start.size(), out);
    for (uint32_t i = 1; i <= 100000; ++i) {
      char number[16];
      snprintf(number, sizeof number, "%07u", i);
      archive_member m = dir_member("setup/" + std::string(number) + std::string(893, 'n'));
      m.form.inode = i + 2;
      std::string member = archive_of(archive_format::cpio, {m});
      fwrite(member.data(), 1, member.size() - end_of_archive(archive_format::cpio).size(), out);
    }
    std::string end = end_of_archive(archive_format::cpio);
    fwrite(end.data(), 1, end.size(), out);
    ASSERT_EQ(fclose(out), 0);
  }
  bounded_run named = verify_bounded({"verify", "--key", work / "key", archive}, work.path);
  EXPECT_EQ(named.status, 1) << named.err;
  EXPECT_NE(named.err.find(": names, link targets and attributes of more than " +
                           std::to_string(most_held_bytes) +
                           " bytes in all, more than a manifest the device reads can list\n"),
            std::string::npos)
      << named.err;
  if (memory_counts) {
    EXPECT_LT(named.peak_kib, floor_kib + 64 * 1024) << "fw-seal's peak memory, in KiB";
  }
  unlink(archive.c_str());

  // A GNU sparse file whose map runs on for 100 MiB of extension blocks, 21 entries each.
  {
    FILE* out = fopen(archive.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string start = packed_but(archive_format::tar, {}, false);
    std::string sparse = plain_tar_header("setup/sparse", 0, 'S');
    sparse[482] = 1;  // extended: the map goes on in the next block
    fix_checksum(&sparse);
    fwrite(start.data(), 1, start.size(), out);
    fwrite(sparse.data(), 1, sparse.size(), out);
    std::string extension(512, '\0');
    for (int entry = 0; entry < 21; ++entry) {
      memcpy(&extension[entry * 24], "00000000000", 11);
      memcpy(&extension[entry * 24 + 12], "00000000001", 11);
    }
    extension[504] = 1;
    for (int block = 0; block < (100 << 20) / 512; ++block)
      fwrite(extension.data(), 1, extension.size(), out);
    ASSERT_EQ(fclose(out), 0);
  }
  bounded_run sparse = verify_bounded({"verify", "--key", work / "key", archive}, work.path);
  EXPECT_EQ(sparse.status, 1) << sparse.err;
  EXPECT_NE(sparse.err.find("(a GNU sparse file)"), std::string::npos) << sparse.err;
  if (memory_counts) {
    EXPECT_LT(sparse.peak_kib, floor_kib + 16 * 1024) << "fw-seal's peak memory, in KiB";
  }
  unlink(archive.c_str());

  // The same map in the data of a PAX sparse file of format 1.0, which libarchive reads as part
  // of the header.
  {
    FILE* out = fopen(archive.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string start = packed_but(archive_format::tar, {}, false);
    std::string records = pax_record("GNU.sparse.major", "1") +
                          pax_record("GNU.sparse.minor", "0") +
                          pax_record("GNU.sparse.name", "setup/sparse") +
                          pax_record("GNU.sparse.realsize", "999999999");
    size_t lines = 6 << 20;
    std::string map = std::to_string(lines) + "\n";
    size_t map_bytes = map.size() + lines * 2 * 2;
    std::string header =
        extended_header('x', records) + plain_tar_header("setup/sparse", map_bytes);
    fwrite(start.data(), 1, start.size(), out);
    fwrite(header.data(), 1, header.size(), out);
    fwrite(map.data(), 1, map.size(), out);
    for (size_t i = 0; i < lines * 2; ++i)
      fwrite("0\n", 1, 2, out);
    ASSERT_EQ(fclose(out), 0);
  }
  bounded_run mapped = verify_bounded({"verify", "--key", work / "key", archive}, work.path);
  EXPECT_EQ(mapped.status, 1) << mapped.err;
  if (memory_counts) {
    EXPECT_LT(mapped.peak_kib, floor_kib + 16 * 1024) << "fw-seal's peak memory, in KiB";
  }
  printf("peak KiB: %ld for a small archive, %ld for the names, %ld and %ld for the sparse maps\n",
         floor_kib, named.peak_kib, sparse.peak_kib, mapped.peak_kib);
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
