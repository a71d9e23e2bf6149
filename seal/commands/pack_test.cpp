// fw-seal pack: the archive it writes unpacks, with the unpacker it was written for, into a
// package that verify takes; the same tree gives the same bytes; what it refuses leaves nothing.
#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

// The plain package sealed into plain.sealed; signed with plain.work/"release" when asked. A
// capability can only be set by root: without, the helper has none.
void seal_plain(plain_package* plain, bool with_capability, bool is_signed,
                const std::vector<std::string>& options = {}) {
  if (!with_capability)
    lremovexattr((plain->setup + "/bin/helper").c_str(), "security.capability");
  std::vector<std::string> seal = plain->seal_output(plain->key);
  seal.insert(seal.begin() + 1, options.begin(), options.end());
  if (is_signed) {
    ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain->work / "release"}).status, 0);
    seal.insert(seal.begin() + 1, {"--sign", plain->work / "release"});
  }
  process_result sealed = fw_seal(seal);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
}

bool has_capability(const std::string& path) {
  return lgetxattr(path.c_str(), "security.capability", nullptr, 0) > 0;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr)
    return names;
  while (struct dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  closedir(stream);
  return names;
}

// What a tar archive's headers carry that it should not: a user or group name, an access or
// change time, an attribute header other than SCHILY's. "" when there is none.
std::string tar_header_problems(const std::string& archive) {
  std::string problems;
  for (size_t at = 0; at + 512 <= archive.size();) {
    std::string header = archive.substr(at, 512);
    if (header == std::string(512, '\0'))
      break;
    std::string name = header.substr(0, header.find('\0'));
    if (header[265] != '\0' || header[297] != '\0')
      problems += name + ": a user or group name\n";
    size_t size = std::stoul(header.substr(124, 12), nullptr, 8);
    if (header[156] == 'x' || header[156] == 'g') {
      std::string records = archive.substr(at + 512, size);
      for (const char* key : {" atime=", " ctime=", " uname=", " gname=", " LIBARCHIVE."}) {
        if (records.find(key) != std::string::npos)
          problems += name + ": a PAX record" + key + "\n";
      }
    }
    at += 512 + (size + 511) / 512 * 512;
  }
  return problems;
}

// The members' names in archive order, read from the bytes: a lister would escape them, or
// split a name with a newline.
std::string field(const std::string& header, size_t at, size_t length) {
  std::string text = header.substr(at, length);
  return text.substr(0, text.find('\0'));
}
std::vector<std::string> tar_member_names(const std::string& archive) {
  std::vector<std::string> names;
  std::string pax_path;
  for (size_t at = 0; at + 512 <= archive.size();) {
    std::string header = archive.substr(at, 512);
    if (header == std::string(512, '\0'))
      break;
    size_t size = std::stoul(header.substr(124, 12), nullptr, 8);
    if (header[156] == 'x') {
      // Records "LENGTH path=VALUE\n"; the path is the next member's name.
      std::string records = archive.substr(at + 512, size);
      for (size_t record = 0; record < records.size();) {
        size_t length = std::stoul(records.substr(record));
        std::string text = records.substr(record, length);
        size_t key = text.find(' ') + 1;
        if (text.compare(key, 5, "path=") == 0)
          pax_path = text.substr(key + 5, text.size() - key - 6);
        record += length;
      }
    } else {
      std::string prefix = field(header, 345, 155);
      std::string name = pax_path.empty()
                             ? (prefix.empty() ? "" : prefix + "/") + field(header, 0, 100)
                             : pax_path;
      if (name.size() > 1 && name.back() == '/')
        name.pop_back();
      names.push_back(name);
      pax_path.clear();
    }
    at += 512 + (size + 511) / 512 * 512;
  }
  return names;
}
std::vector<std::string> newc_member_names(const std::string& archive) {
  std::vector<std::string> names;
  for (size_t at = 0; at + 110 <= archive.size() && archive.compare(at, 6, "070701") == 0;) {
    size_t file_size = std::stoul(archive.substr(at + 54, 8), nullptr, 16);
    size_t name_size = std::stoul(archive.substr(at + 94, 8), nullptr, 16);
    std::string name = archive.substr(at + 110, name_size - 1);
    if (name == "TRAILER!!!")
      break;
    names.push_back(name);
    at = (at + 110 + name_size + 3) / 4 * 4;
    at = (at + file_size + 3) / 4 * 4;
  }
  return names;
}

struct unpack_case {
  const char* name;
  std::vector<std::string> sealing;  // added to the seal's options
  std::vector<std::string> options;  // pack's and verify's judging options, then pack's own
  size_t judging;                    // how many of them verify takes too
  bool with_capability;
  std::vector<std::string> unpacker;  // into the current directory, as root
  bool tar;
};

// Each format with the unpacker that reads it: the members come in the device's order, and
// what unpacking gives is the package that was sealed, as verify judges it.
TEST(FwSeal, PackedArchivesUnpackIntoTheSealedPackage) {
  if (geteuid() != 0)
    GTEST_SKIP() << "unpacking owners, device nodes and capabilities needs root";
  const unpack_case cases[] = {
      {"tar for GNU tar",
       {},
       {"--format", "tar", "--unpacker", "full"},
       0,
       true,
       {"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-p", "-xf"},
       true},
      {"tar with every attribute and another owner",
       {"--all-xattrs", "--owner", "1000:1001"},
       {"--owner", "1000:1001", "--unpacker", "full"},
       2,
       true,
       {"tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-p", "-xf"},
       true},
      {"newc for cpio",
       {},
       {"--format", "cpio"},
       0,
       false,
       {"cpio", "--quiet", "-idmu", "-F"},
       false},
  };
  for (const unpack_case& c : cases) {
    SCOPED_TRACE(c.name);
    plain_package plain;
    plain.add_odd_names();
    std::string not_utf8 = "not-utf8-\xff\xfe";
    std::string longest(255, 'n');
    for (const std::string& name : {not_utf8, longest}) {
      write_file(plain.setup + "/" + name, "named");
      plain.plaintexts["setup/" + name] = "named";
    }
    // A control directory, which is kept as it stands: nothing below it is sealed.
    ASSERT_EQ(unlink((plain.setup + "/manifest.mf").c_str()), 0);
    make_dirs(plain.setup + "/manifest.mf/sub");
    write_file(plain.setup + "/manifest.mf/sub/list", "a control directory's file\n");
    seal_plain(&plain, c.with_capability, false, c.sealing);
    std::string archive = plain.work / "release.pkg";
    std::vector<std::string> pack = {"pack", "--key", plain.key, "-o", archive};
    pack.insert(pack.end(), c.options.begin(), c.options.end());
    pack.push_back(plain.sealed);
    process_result packed = fw_seal(pack);
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_NE(packed.out.find("packed "), std::string::npos) << packed.out;

    std::string bytes = read_file(archive);
    if (c.tar) {
      EXPECT_EQ(tar_header_problems(bytes), "");
      EXPECT_NE(bytes.find(" SCHILY.xattr.security.capability="), std::string::npos);
    }
    std::vector<std::string> members = c.tar ? tar_member_names(bytes) : newc_member_names(bytes);
    // Every entry of the sealed package, each once.
    process_result found = run_process({"find", plain.sealed, "-mindepth", "1", "-print0"});
    std::vector<std::string> entries;
    for (size_t at = 0, end; (end = found.out.find('\0', at)) != std::string::npos; at = end + 1)
      entries.push_back(
          found.out.substr(at + plain.sealed.size() + 1, end - at - plain.sealed.size() - 1));
    std::vector<std::string> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    std::sort(entries.begin(), entries.end());
    ASSERT_EQ(sorted, entries);
    EXPECT_EQ(members[0], "setup");
    EXPECT_EQ(members[1], "setup/.fw-manifest");
    EXPECT_EQ(members.back(), "flash.bin");
    // After setup and its manifest (an unsigned package has no signature), by name.
    for (size_t i = 3; i + 1 < members.size(); ++i)
      EXPECT_LT(members[i - 1], members[i]) << "not in name order";

    std::string unpacked = plain.work / "ramdisk";
    make_dirs(unpacked);
    std::vector<std::string> unpack = {"sh", "-c", "cd \"$0\" && exec \"$@\"", unpacked};
    unpack.insert(unpack.end(), c.unpacker.begin(), c.unpacker.end());
    unpack.push_back(archive);
    process_result done = run_process(unpack);
    ASSERT_EQ(done.status, 0) << done.err;
    std::vector<std::string> verify = plain.verify(unpacked);
    verify.insert(verify.begin() + 1, c.options.begin(), c.options.begin() + c.judging);
    process_result verified = fw_seal(verify);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // Without SOURCE_DATE_EPOCH, each member keeps its time in the tree.
    for (const char* name : {"setup/bin/tool", "setup/.fw-manifest", "flash.bin"}) {
      struct stat in_tree, unpacked_status;
      ASSERT_EQ(lstat((plain.sealed + "/" + name).c_str(), &in_tree), 0) << name;
      ASSERT_EQ(lstat((unpacked + "/" + name).c_str(), &unpacked_status), 0) << name;
      EXPECT_EQ(unpacked_status.st_mtim.tv_sec, in_tree.st_mtim.tv_sec) << name;
    }
    // Owned as the manifest records it: by root, or by the owner the seal was given.
    uid_t owner = c.judging > 0 ? 1000 : 0;
    for (const char* name : {"setup", "setup/.fw-manifest", "setup/bin/tool", "flash.bin"}) {
      struct stat status;
      ASSERT_EQ(lstat((unpacked + "/" + name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_uid, owner) << name;
    }
    struct stat a, b;
    ASSERT_EQ(lstat((unpacked + "/setup/hard-a").c_str(), &a), 0);
    ASSERT_EQ(lstat((unpacked + "/setup/sub/hard-b").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the hard link came apart";
    EXPECT_EQ(has_capability(unpacked + "/setup/bin/helper"), c.with_capability);
  }
}

// The same sealed tree packs into the same bytes, and SOURCE_DATE_EPOCH bounds every time.
TEST(FwSeal, PackIsReproducible) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  for (const char* format : {"tar", "cpio"}) {
    SCOPED_TRACE(format);
    plain_package plain;
    seal_plain(&plain, false, true);
    process_options epoch;
    epoch.environment = {"SOURCE_DATE_EPOCH=86400"};
    std::string first = plain.work / "first.pkg";
    std::string second = plain.work / "second.pkg";
    for (const std::string& archive : {first, second}) {
      process_result packed =
          fw_seal({"pack", "--quiet", "--key", plain.key, "--signing-key",
                   plain.work / "release.pub", "--format", format, "-o", archive, plain.sealed},
                  epoch);
      ASSERT_EQ(packed.status, 0) << packed.err;
      EXPECT_EQ(packed.out, "");
    }
    EXPECT_TRUE(read_file(first) == read_file(second)) << "two packs of one tree differ";
    std::string unpacked = plain.work / "unpacked";
    make_dirs(unpacked);
    std::string unpack =
        std::string(format) == "tar" ? "tar -xf \"$1\"" : "cpio --quiet -idm -F \"$1\"";
    process_result unpacked_first =
        run_process({"sh", "-c", "cd \"$0\" && " + unpack, unpacked, first});
    ASSERT_EQ(unpacked_first.status, 0) << unpacked_first.err;
    // cpio gives a directory its time before it fills it: only GNU tar shows the directory's.
    std::vector<std::string> timed = {"setup/.fw-manifest", "setup/bin/tool", "flash.bin"};
    if (std::string(format) == "tar")
      timed.push_back("setup");
    for (const std::string& name : timed) {
      struct stat status;
      ASSERT_EQ(lstat((unpacked + "/" + name).c_str(), &status), 0) << name;
      EXPECT_EQ(status.st_mtim.tv_sec, 86400) << name << " is not at SOURCE_DATE_EPOCH";
    }
  }
}

// SOURCE_DATE_EPOCH is a count of seconds in decimal digits and nothing else: a pack with any
// other value writes nothing rather than a time of its own guess.
TEST(FwSeal, PackTakesSourceDateEpochOnlyAsSeconds) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  plain_package plain;
  seal_plain(&plain, false, false);
  const struct {
    const char* epoch;
    bool taken;
  } cases[] = {
      {"0", true},
      {"0086400", true},
      {"9223372036854775807", true},
      {"", false},
      {"-1", false},
      {"+1", false},
      {" 1", false},
      {"1e9", false},
      {"86400.5", false},
      {"9223372036854775808", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("SOURCE_DATE_EPOCH=") + c.epoch);
    std::string archive = plain.work / "release.pkg";
    process_options epoch;
    epoch.environment = {std::string("SOURCE_DATE_EPOCH=") + c.epoch};
    process_result packed =
        fw_seal({"pack", "--quiet", "--key", plain.key, "-o", archive, plain.sealed}, epoch);
    if (c.taken) {
      EXPECT_EQ(packed.status, 0) << packed.err;
    } else {
      EXPECT_EQ(packed.status, 1);
      EXPECT_EQ(packed.err.rfind("fw-seal: SOURCE_DATE_EPOCH ", 0), 0u) << packed.err;
      EXPECT_NE(packed.err.find(" is not a count of seconds\n"), std::string::npos) << packed.err;
    }
    EXPECT_EQ(access(archive.c_str(), F_OK) == 0, c.taken);
    unlink(archive.c_str());
  }
}

struct refusal_case {
  const char* name;
  std::vector<std::string> sealing;  // added to the seal's options
  bool with_capability;
  bool is_signed;
  bool tamper;  // the package fails verify
  std::vector<std::string> options;
  int status;
  std::string complaint;
};

// Whatever pack refuses, it writes nothing: no archive, no temporary beside it.
TEST(FwSeal, PackRefusesWhatTheDeviceWouldNotGetBack) {
  bool root = geteuid() == 0;
  const refusal_case cases[] = {
      {"a capability busybox-tar drops",
       {},
       true,
       true,
       false,
       {},
       1,
       "fw-seal: setup/bin/helper: its capability, which busybox-tar does not restore; the "
       "signed device would refuse the package\n"},
      {"an unsigned capability busybox-tar drops",
       {},
       true,
       false,
       false,
       {},
       1,
       "fw-seal: setup/bin/helper: its capability, which busybox-tar does not restore; the "
       "device would get the package without it\n"},
      {"attributes in cpio",
       {"--all-xattrs"},
       false,
       true,
       false,
       {"--format", "cpio", "--unpacker", "busybox-cpio"},
       1,
       "fw-seal: setup/bin/helper: its extended attributes, which cpio cannot carry\n"},
      {"a capability in cpio",
       {},
       true,
       false,
       false,
       {"--format", "cpio"},
       1,
       "fw-seal: setup/bin/helper: its capability, which cpio cannot carry\n"},
      {"cpio for busybox-tar",
       {},
       false,
       false,
       false,
       {"--format", "cpio", "--unpacker", "busybox-tar"},
       2,
       "busybox-tar does not read cpio archives"},
      {"a package that fails verify",
       {},
       false,
       false,
       true,
       {},
       1,
       "fw-seal: not packed: the package is not one the device takes\n"},
      {"an unknown unpacker",
       {},
       false,
       false,
       false,
       {"--unpacker", "unzip"},
       2,
       "--unpacker takes busybox-tar|busybox-cpio|full"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_capability && !root)
      continue;  // only root can give the helper a capability
    plain_package plain;
    seal_plain(&plain, c.with_capability, c.is_signed, c.sealing);
    if (c.tamper)
      write_file(plain.sealed + "/setup/bin/tool", random_bytes(64));
    std::string out = plain.work / "out";
    make_dirs(out);
    std::vector<std::string> pack = {"pack", "--key", plain.key, "-o", out + "/release.pkg"};
    if (c.is_signed)
      pack.insert(pack.end(), {"--signing-key", plain.work / "release.pub"});
    pack.insert(pack.end(), c.options.begin(), c.options.end());
    pack.push_back(plain.sealed);
    process_result refused = fw_seal(pack);
    EXPECT_EQ(refused.status, c.status) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(c.complaint), std::string::npos) << refused.err;
    EXPECT_EQ(names_in(out), std::vector<std::string>()) << "a refused pack left a file";
  }
}

// A user other than root owns every entry of the tree it seals and of the sealed tree it holds.
// Packed by that user, a package that seal --owner recorded as root's is refused on each
// owner, and one it sealed as its own on its symbolic link, which BusyBox leaves root's: each
// refusal names the --owner that mends it. Root, which could give any owner, gets no such hint.
TEST(FwSeal, PackRefusedOnOwnersByAnotherUserNamesTheOwnerThatMendsIt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "handing the package to another user needs root";
  const std::vector<std::string> as_user = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};
  const struct {
    const char* name;
    bool sealed_by_user;  // sealed by user 65534 itself, without --owner; else by root as 0:0
    bool packed_by_user;
    std::vector<std::string> options;
    int status;
    const char* complaint;
    const char* hint;  // nullptr: no --owner is named
  } cases[] = {
      {"recorded as root's, packed by user 65534",
       false,
       true,
       {},
       1,
       "setup/check: owner 65534:65534, the manifest says 0:0",
       "fw-seal: running as user 65534, fw-seal finds the entries owned by 65534:65534, not by "
       "the manifest's 0:0: pack with --owner 0:0\n"},
      {"recorded as root's, packed by user 65534 with the hinted --owner",
       false,
       true,
       {"--owner", "0:0"},
       0,
       "",
       nullptr},
      {"sealed by user 65534 as its own, and packed by it",
       true,
       true,
       {},
       1,
       "setup/link: the owner of its symbolic link, which busybox-tar does not restore",
       "fw-seal: running as user 65534, fw-seal sealed its own entries as 65534:65534's, and "
       "busybox-tar leaves every symbolic link root's: seal with --owner 0:0\n"},
      {"recorded as root's, one entry given away, packed by root",
       false,
       false,
       {},
       1,
       "setup/check: owner 65534:65534, the manifest says 0:0",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plain_package plain;
    lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
    // Only root makes a device node, in a seal's copy too.
    if (c.sealed_by_user) {
      ASSERT_EQ(unlink((plain.setup + "/null-device").c_str()), 0);
    }
    if (c.sealed_by_user || c.packed_by_user) {
      ASSERT_EQ(run_process({"chown", "-hR", "65534:65534", plain.work.path}).status, 0);
      ASSERT_EQ(chmod(plain.work.path.c_str(), 0755), 0);
    }
    std::vector<std::string> seal = c.sealed_by_user ? as_user : std::vector<std::string>{};
    seal.push_back(fw_seal_path());
    std::vector<std::string> sealing = plain.seal_output(plain.key);
    if (!c.sealed_by_user)
      sealing.insert(sealing.begin() + 1, {"--owner", "0:0"});
    seal.insert(seal.end(), sealing.begin(), sealing.end());
    process_result sealed = run_process(seal);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    std::string check = plain.sealed + "/setup/check";
    if (c.packed_by_user && !c.sealed_by_user) {
      std::string helper = plain.sealed + "/setup/bin/helper";
      struct stat helper_status;
      ASSERT_EQ(lstat(helper.c_str(), &helper_status), 0);
      ASSERT_EQ(run_process({"chown", "-hR", "65534:65534", plain.sealed}).status, 0);
      // chown drops the set-user-ID bit, which the manifest records.
      ASSERT_EQ(chmod(helper.c_str(), helper_status.st_mode & 07777), 0);
    } else if (!c.packed_by_user) {
      ASSERT_EQ(lchown(check.c_str(), 65534, 65534), 0);
    }
    std::string out = plain.work / "out";
    make_dirs(out);
    std::vector<std::string> pack = c.packed_by_user ? as_user : std::vector<std::string>{};
    if (c.packed_by_user) {
      ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    pack.insert(pack.end(),
                {fw_seal_path(), "pack", "--key", plain.key, "-o", out + "/release.pkg"});
    pack.insert(pack.end(), c.options.begin(), c.options.end());
    pack.push_back(plain.sealed);
    process_result packed = run_process(pack);
    EXPECT_EQ(packed.status, c.status) << packed.out << packed.err;
    EXPECT_NE(packed.err.find(c.complaint), std::string::npos) << packed.err;
    EXPECT_EQ(packed.err.find("--owner") != std::string::npos, c.hint != nullptr) << packed.err;
    if (c.hint != nullptr) {
      EXPECT_NE(packed.err.find(c.hint), std::string::npos) << packed.err;
    }
  }
}

// An interrupted or failing pack leaves nothing at FILE, and nothing beside it.
TEST(FwSeal, InterruptedPackLeavesNoArchive) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  const struct {
    const char* plan;
    int status;
  } cases[] = {
      {"UNSEAL_TEST_SIGNAL=fsync:release.pkg:15:before", 128 + SIGTERM},
      {"UNSEAL_TEST_SIGNAL=fsync:release.pkg:2:after", 128 + SIGINT},
      {"UNSEAL_TEST_FAULT=fsync:release.pkg:28", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    plain_package plain;
    seal_plain(&plain, false, false);
    std::string out = plain.work / "out";
    make_dirs(out);
    process_result stopped = fw_seal_faulted(
        {"pack", "--key", plain.key, "-o", out + "/release.pkg", plain.sealed}, c.plan);
    // A device build's fault seams come with fw-seal's libraries, not with its archives.
    if (stopped.err.find("writes no archives") != std::string::npos)
      GTEST_SKIP() << stopped.err;
    EXPECT_EQ(stopped.status, c.status) << stopped.err;
    if (c.status != 1) {
      EXPECT_NE(stopped.err.find("fw-seal: interrupted; nothing was written to " + out),
                std::string::npos)
          << stopped.err;
    }
    EXPECT_EQ(names_in(out), std::vector<std::string>()) << "a stopped pack left a file";
  }
}

// A pack killed outright cannot clean up: its work directory, which no live run holds locked,
// is removed by the next pack to the same FILE.
TEST(FwSeal, WhatAKilledPackLeftIsRemovedByTheNext) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  plain_package plain;
  seal_plain(&plain, false, false);
  std::string out = plain.work / "out";
  make_dirs(out);
  std::vector<std::string> pack = {"pack",      "--key", plain.key, "-o", out + "/release.pkg",
                                   plain.sealed};
  process_result killed = fw_seal_faulted(pack, "UNSEAL_TEST_SIGNAL=fsync:release.pkg:9:before");
  if (killed.err.find("writes no archives") != std::string::npos)
    GTEST_SKIP() << killed.err;
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  std::vector<std::string> left = names_in(out);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("release.pkg.fw-seal-", 0), 0u) << left[0];
  EXPECT_FALSE(path_exists(out + "/release.pkg"));
  process_result again = fw_seal(pack);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(names_in(out), std::vector<std::string>{"release.pkg"});
}

// What GNU tar says of every member, one line each: type, mode, owner, size, time and name.
std::string tar_listing(const std::string& archive) {
  process_result listed = run_process(
      {"tar", "--numeric-owner", "--full-time", "--quoting-style=escape", "-tvf", archive});
  return listed.status == 0 ? listed.out : "tar failed: " + listed.err;
}

// seal --archive seals a plain tree straight into one archive and writes nothing else: with
// SOURCE_DATE_EPOCH two runs give the same bytes, and signed ones differ in the signature alone.
TEST(FwSeal, SealArchiveIsReproducibleAndWritesNothingElse) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  for (bool is_signed : {false, true}) {
    SCOPED_TRACE(is_signed ? "signed" : "unsigned");
    plain_package plain;
    lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
    std::map<std::string, std::string> plain_tree = tree_snapshot(plain.root);
    std::vector<std::string> seal = {"seal", "--key", plain.key};
    if (is_signed) {
      ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain.work / "release"}).status, 0);
      seal.insert(seal.end(), {"--sign", plain.work / "release"});
    }
    std::string out = plain.work / "out";
    make_dirs(out);
    process_options epoch;
    epoch.environment = {"SOURCE_DATE_EPOCH=86400"};
    std::vector<std::string> unpacked;
    for (const char* name : {"first.pkg", "second.pkg"}) {
      std::vector<std::string> run = seal;
      run.insert(run.end(), {"--archive", out + "/" + name, plain.setup, plain.image});
      process_result sealed = fw_seal(run, epoch);
      ASSERT_EQ(sealed.status, 0) << sealed.err;
      EXPECT_NE(sealed.out.find("into " + out + "/" + name + ";"), std::string::npos) << sealed.out;
      EXPECT_NE(sealed.out.find("a tar archive for busybox-tar"), std::string::npos) << sealed.out;
      std::string into = plain.work / (std::string("unpacked-") + name);
      make_dirs(into);
      ASSERT_EQ(run_process({"tar", "-xf", out + "/" + name, "-C", into}).status, 0);
      unpacked.push_back(into);
    }
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"first.pkg", "second.pkg"}))
        << "seal --archive left something beside the archive";
    EXPECT_EQ(tree_snapshot(plain.root), plain_tree) << "the plain tree changed";
    std::string first = read_file(out + "/first.pkg");
    std::string second = read_file(out + "/second.pkg");
    std::string listing = tar_listing(out + "/first.pkg");
    EXPECT_EQ(listing.find("1970-01-02 00:00:00") == std::string::npos, false) << listing;
    EXPECT_EQ(listing.find("1970-01-02 00:00:01"), std::string::npos);
    if (!is_signed) {
      EXPECT_TRUE(first == second) << "two seals of one tree differ";
      continue;
    }
    // ECDSA signatures are drawn afresh: the signature member alone may differ.
    std::map<std::string, std::string> a = tree_snapshot(unpacked[0]);
    std::map<std::string, std::string> b = tree_snapshot(unpacked[1]);
    std::string signature = "setup/.fw-signature";
    ASSERT_EQ(a.count(signature), 1u);
    a.erase(signature);
    b.erase(signature);
    EXPECT_EQ(a, b);
    auto without_signature = [](std::string text) {
      size_t line = text.find(".fw-signature");
      return line == std::string::npos ? text
                                       : text.erase(text.rfind('\n', line) + 1,
                                                    text.find('\n', line) - text.rfind('\n', line));
    };
    EXPECT_EQ(without_signature(listing), without_signature(tar_listing(out + "/second.pkg")));
    for (const std::string& archive : {out + "/first.pkg", out + "/second.pkg"}) {
      process_result verified =
          fw_seal({"verify", "--quiet", "--key", plain.key, "--signing-key",
                   plain.work / "release.pub", unpacked[archive == out + "/first.pkg" ? 0 : 1]});
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    }
  }
}

// seal --archive writes, byte for byte, what seal --output and then pack write, in either
// format: the one archive verify takes.
TEST(FwSeal, SealArchiveWritesWhatSealAndPackWrite) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  for (const char* format : {"tar", "cpio"}) {
    SCOPED_TRACE(format);
    plain_package plain;
    plain.add_odd_names();
    lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
    process_options epoch;
    epoch.environment = {"SOURCE_DATE_EPOCH=86400"};
    std::string streamed = plain.work / "streamed.pkg";
    process_result sealed = fw_seal({"seal", "--key", plain.key, "--format", format, "--archive",
                                     streamed, plain.setup, plain.image},
                                    epoch);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    std::string copy = plain.work / "copy";
    sealed =
        fw_seal({"seal", "--key", plain.key, "--output", copy, plain.setup, plain.image}, epoch);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    std::string packed = plain.work / "packed.pkg";
    process_result pack =
        fw_seal({"pack", "--key", plain.key, "--format", format, "-o", packed, copy}, epoch);
    ASSERT_EQ(pack.status, 0) << pack.err;
    std::string streamed_bytes = read_file(streamed);
    std::string packed_bytes = read_file(packed);
    EXPECT_EQ(streamed_bytes.size(), packed_bytes.size());
    size_t first_difference = 0;
    while (first_difference < std::min(streamed_bytes.size(), packed_bytes.size()) &&
           streamed_bytes[first_difference] == packed_bytes[first_difference]) {
      ++first_difference;
    }
    EXPECT_TRUE(streamed_bytes == packed_bytes) << "they differ from byte " << first_difference;
  }
}

// What seal --archive refuses leaves nothing at FILE nor beside it, and it takes the options
// only as one seal of its own.
TEST(FwSeal, SealArchiveRefusesAndLeavesNothing) {
  if (geteuid() != 0)
    GTEST_SKIP() << packing_needs_root;
  plain_package plain;
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain.work / "release"}).status, 0);
  std::string out = plain.work / "out";
  make_dirs(out);
  std::string archive = out + "/release.pkg";
  const struct {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* message;
    const char* plan;
  } cases[] = {
      {"with --output",
       {"--output", plain.work / "sealed"},
       2,
       "give one of --output OUTDIR, --archive FILE and --in-place",
       nullptr},
      {"with --in-place",
       {"--in-place"},
       2,
       "give one of --output OUTDIR, --archive FILE and --in-place",
       nullptr},
      {"a format busybox-tar cannot read",
       {"--format", "cpio", "--unpacker", "busybox-tar"},
       2,
       "busybox-tar does not read cpio archives",
       nullptr},
      {"a signed capability busybox-tar drops",
       {"--sign", plain.work / "release"},
       1,
       "setup/bin/helper: its capability, which busybox-tar does not restore; the signed device "
       "would refuse the package",
       nullptr},
      {"a signed capability cpio cannot carry",
       {"--sign", plain.work / "release", "--format", "cpio"},
       1,
       "setup/bin/helper: its capability, which cpio cannot carry",
       nullptr},
      {"interrupted in the seal",
       {},
       128 + SIGTERM,
       "interrupted; nothing was written to ",
       "UNSEAL_TEST_SIGNAL=write:release.pkg@2:15:after"},
      {"interrupted in the pack",
       {},
       128 + SIGINT,
       "interrupted; nothing was written to ",
       "UNSEAL_TEST_SIGNAL=fsync:release.pkg:2:before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows with a capability come first; only root gives a file one.
    bool about_capability = std::string(c.name).find("capability") != std::string::npos;
    if (about_capability && !has_capability(plain.setup + "/bin/helper"))
      continue;
    if (!about_capability)
      lremovexattr((plain.setup + "/bin/helper").c_str(), "security.capability");
    std::map<std::string, std::string> plain_tree = tree_snapshot(plain.root);
    std::vector<std::string> seal = {"seal", "--key", plain.key, "--archive", archive};
    seal.insert(seal.end(), c.options.begin(), c.options.end());
    seal.insert(seal.end(), {plain.setup, plain.image});
    process_result refused = c.plan == nullptr ? fw_seal(seal) : fw_seal_faulted(seal, c.plan);
    if (refused.err.find("writes no archives") != std::string::npos)
      GTEST_SKIP() << refused.err;
    EXPECT_EQ(refused.status, c.status) << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    if (c.plan != nullptr) {
      EXPECT_NE(refused.err.find(archive), std::string::npos) << refused.err;
    }
    EXPECT_EQ(names_in(out), std::vector<std::string>()) << "a refused seal left a file";
    EXPECT_EQ(tree_snapshot(plain.root), plain_tree) << "the plain tree changed";
  }
  // Killed outright, it leaves its temporary, which the next run to FILE removes.
  std::vector<std::string> seal = {"seal",  "--key",     plain.key,  "--archive",
                                   archive, plain.setup, plain.image};
  process_result killed = fw_seal_faulted(seal, "UNSEAL_TEST_SIGNAL=fsync:release.pkg:9:before");
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  EXPECT_FALSE(path_exists(archive));
  ASSERT_EQ(fw_seal(seal).status, 0);
  EXPECT_EQ(names_in(out), std::vector<std::string>{"release.pkg"});
}

// An archive that is there already is not written over, nor one made inside its own package.
TEST(FwSeal, PackWritesOverNothingAndNotIntoItsPackage) {
  plain_package plain;
  seal_plain(&plain, false, false);
  std::string archive = plain.work / "release.pkg";
  write_file(archive, "the last release");
  process_result over = fw_seal({"pack", "--key", plain.key, "-o", archive, plain.sealed});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find(archive + ": exists"), std::string::npos) << over.err;
  EXPECT_EQ(read_file(archive), "the last release");
  std::map<std::string, std::string> before = tree_snapshot(plain.sealed);
  std::string inside = plain.sealed + "/setup/bin/release.pkg";
  process_result into = fw_seal({"pack", "--key", plain.key, "-o", inside, plain.sealed});
  EXPECT_EQ(into.status, 1);
  EXPECT_NE(into.err.find(inside + ": inside the package"), std::string::npos) << into.err;
  EXPECT_EQ(tree_snapshot(plain.sealed), before);
}

}  // namespace
