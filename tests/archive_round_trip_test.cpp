// Signed packages through their release archive: sealed, packed by fw-seal pack as tar and as
// newc, unpacked as root by BusyBox's and GNU's tar and cpio, each by the command a camera
// runs. Then fw-seal verify of the unpacked tree, and the signed device on its own unpack in
// the sandbox, each take the package exactly when the unpacker table says the unpacker loses
// nothing of it; what they refuse, both name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "seal/archive/unpacker_profiles.h"
#include "seal/package/listing.h"
#include "seal/package/manifest_reader.h"
#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"

namespace {

// GNU cpio has no row of its own (pack offers it by no name): as root it keeps all that newc
// carries, which is everything but attributes.
constexpr unpacker_profile gnu_cpio = {
    .name = "GNU cpio",
    .command = "cd \"$ramdisk\" && cpio --quiet -idm <\"$archive\"",
    .reads = archive_format::cpio,
    .numeric_owner = true,
    .maps_owner_names = false,
    .link_owners = true,
    .special_bits = true,
    .symbolic_links = true,
    .hard_links = true,
    .device_nodes = true,
    .fifos = true,
    .capabilities = false,
    .other_xattrs = false};

struct unpacker_case {
  const char* name;
  const unpacker_profile* row;
  bool busybox;  // its tar and cpio are BusyBox's applets
};

struct tree_case {
  const char* name;
  std::vector<std::string> sealing;  // added to seal's options
  // pack's: it judges the sealed tree, owned by root, as the manifest records it. verify judges
  // the unpacked tree as it stands, as the device does.
  std::vector<std::string> packing;
  bool capability;     // on bin/helper
  bool attribute;      // user.origin on bin/helper, recorded by --all-xattrs
  bool busybox_loses;  // something BusyBox does not restore: both verdicts are shown
};

// A signed tree with every kind of entry a package holds and names that need escaping; its
// check script leaves a mark when the device hands over.
void build_tree(const std::string& root, const tree_case& c) {
  plain_tree tree(root);
  tree.add_file("check", "#!/bin/sh\n: >/mnt/ramdisk/check.ran\n", 0755);
  tree.add_file("patch", "#!/bin/sh\n: >/mnt/ramdisk/patch.ran\n", 0755);
  tree.add_file("bin/tool", random_bytes(5000));
  tree.add_file("bin/helper", random_bytes(3000), 04755);
  tree.add_file("bin/grouped", random_bytes(700), 02755);
  tree.add_file("a b", random_bytes(100));
  tree.add_file("new\nline", random_bytes(100));
  tree.add_file("not-utf8-\xff\xfe", random_bytes(100));
  tree.add_file(std::string(255, 'n'), random_bytes(100));
  tree.add_kept_file("install", "control file\n");
  std::string setup = tree.setup();
  ASSERT_EQ(symlink("tool", (setup + "/bin/link").c_str()), 0);
  ASSERT_EQ(link((setup + "/bin/tool").c_str(), (setup + "/bin/tool-again").c_str()), 0);
  ASSERT_EQ(mkfifo((setup + "/fifo").c_str(), 0640), 0);
  ASSERT_EQ(mknod((setup + "/null-device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  std::string helper = setup + "/bin/helper";
  if (c.capability) {
    std::string capability = file_capability(10);
    ASSERT_EQ(
        lsetxattr(helper.c_str(), "security.capability", capability.data(), capability.size(), 0),
        0);
  }
  if (c.attribute) {
    ASSERT_EQ(lsetxattr(helper.c_str(), "user.origin", "release-7", 9, 0), 0);
  }
  tree.set_image(random_bytes(20000));
}

// What the row says `unpacker` loses of the sealed package: one line per loss.
std::vector<std::string> losses_of(const std::string& sealed, const unpacker_profile& unpacker) {
  package_listing listing;
  sealed_manifest manifest;
  std::string err;
  EXPECT_TRUE(
      list_package(sealed + "/setup", sealed + "/flash.bin", listing_mode::judge, &listing, &err))
      << err;
  EXPECT_TRUE(read_package_manifest(listing, build_key(), &manifest, &err)) << err;
  std::vector<std::string> losses;
  for (size_t i = 0; i < manifest.parsed.count; ++i) {
    std::string name = manifest.parsed.records[i].name;
    const manifest_record* parent =
        name.find('/') == std::string::npos
            ? nullptr
            : find_manifest_record(manifest.parsed, name.substr(0, name.rfind('/')).c_str());
    for (const std::string& loss : unpacker_losses(unpacker, manifest.parsed.records[i], parent))
      losses.push_back(loss);
  }
  return losses;
}

// The row's command as the camera runs it: the archive where it is received, the RAM disk,
// and BusyBox's applets first on PATH when `applets` is given; then `then`, if any.
std::vector<std::string> unpack_command(const unpacker_profile& unpacker,
                                        const std::string& archive, const std::string& ramdisk,
                                        const std::string& applets,
                                        const std::vector<std::string>& then = {}) {
  std::string script = "(PATH=\"$1$PATH\" && archive=$2 && ramdisk=$3 && " +
                       std::string(unpacker.command) + ") && shift 3 && " +
                       (then.empty() ? "true" : "exec \"$@\"");
  std::vector<std::string> argv = {
      "sh", "-c", script, "sh", applets.empty() ? "" : applets + ":", archive, ramdisk};
  argv.insert(argv.end(), then.begin(), then.end());
  return argv;
}

class ArchiveRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "unpacking owners, device nodes and capabilities needs root";
    SKIP_WITHOUT_SANDBOX();
    if (!path_exists(fw_unseal_signed_path()))
      GTEST_SKIP() << "this build makes no fw-unseal-signed";
    process_result busybox = run_process({"sh", "-c", "command -v busybox"});
    if (busybox.status != 0)
      GTEST_SKIP() << "no busybox here (scripts/install-deps installs busybox-static)";
    for (const char* tool : {"tar", "cpio"}) {
      if (run_process({"sh", "-c", std::string("command -v ") + tool}).status != 0)
        GTEST_SKIP() << "no GNU " << tool << " here";
    }
    make_dirs(applets);
    std::string path = busybox.out.substr(0, busybox.out.find('\n'));
    for (const char* applet : {"tar", "cpio"})
      ASSERT_EQ(symlink(path.c_str(), (applets + "/" + applet).c_str()), 0);
  }
  temp_dir tools;
  std::string applets = tools / "applets";
};

// pack of the sealed package in `work` for `unpacker`, in its format, to `archive`.
process_result pack_for(const temp_dir& work, const tree_case& tree,
                        const unpacker_profile& unpacker, const std::string& archive) {
  std::vector<std::string> argv = {"pack",
                                   "--quiet",
                                   "--key",
                                   build_key_file(),
                                   "--signing-key",
                                   test_signing_key_file() + ".pub",
                                   "--format",
                                   format_name(unpacker.reads),
                                   "--unpacker",
                                   unpacker.name,
                                   "-o",
                                   archive};
  argv.insert(argv.end(), tree.packing.begin(), tree.packing.end());
  argv.push_back(work / "sealed");
  return fw_seal(argv);
}

TEST_F(ArchiveRoundTrip, VerifyAndTheDeviceTakeWhatTheUnpackerKeepsAndRefuseWhatItDrops) {
  const tree_case trees[] = {
      {"every kind of entry", {}, {}, false, false, false},
      // The link's owner too, which BusyBox leaves root's.
      {"another owner", {"--owner", "1000:1001"}, {"--owner", "1000:1001"}, false, false, true},
      {"a file capability", {}, {}, true, false, true},
      {"an attribute", {"--all-xattrs"}, {}, false, true, true},
  };
  const unpacker_case unpackers[] = {
      {"BusyBox tar", find_unpacker("busybox-tar"), true},
      {"GNU tar", find_unpacker("full"), false},
      {"BusyBox cpio", find_unpacker("busybox-cpio"), true},
      {"GNU cpio", &gnu_cpio, false},
  };
  const unpacker_profile* full = find_unpacker("full");
  for (const tree_case& tree : trees) {
    for (const unpacker_case& unpacker : unpackers) {
      SCOPED_TRACE(std::string(tree.name) + ", " + unpacker.name);
      ASSERT_NE(unpacker.row, nullptr);
      temp_dir work;
      build_tree(work / "plain", tree);
      std::vector<std::string> seal = {"seal",
                                       "--quiet",
                                       "--key",
                                       build_key_file(),
                                       "--image-trailer",
                                       "0011223344556677",
                                       "--sign",
                                       test_signing_key_file()};
      seal.insert(seal.end(), tree.sealing.begin(), tree.sealing.end());
      seal.insert(seal.end(),
                  {"--output", work / "sealed", work / "plain/setup", work / "plain/flash.bin"});
      process_result sealed = fw_seal(seal);
      ASSERT_EQ(sealed.status, 0) << sealed.err;

      // Packed for the row itself; GNU cpio, which has none, for busybox-cpio's.
      bool cpio = unpacker.row->reads == archive_format::cpio;
      const unpacker_profile* packed_for = cpio ? find_unpacker("busybox-cpio") : unpacker.row;
      std::string archive = work / "release.pkg";
      process_result packed = pack_for(work, tree, *packed_for, archive);
      if (cpio && (tree.capability || tree.attribute)) {
        // newc carries no attributes: pack refuses, and there is nothing to unpack.
        EXPECT_EQ(packed.status, 1) << packed.err;
        EXPECT_NE(packed.err.find("setup/bin/helper: its "), std::string::npos) << packed.err;
        continue;
      }
      std::vector<std::string> losses = losses_of(work / "sealed", *unpacker.row);
      bool keeps_all = losses.empty();
      EXPECT_EQ(keeps_all, !(unpacker.busybox && tree.busybox_loses))
          << "the table changed; so must these cases";
      // pack refuses exactly what the row it packs for loses, naming each loss.
      std::vector<std::string> refused_for = losses_of(work / "sealed", *packed_for);
      EXPECT_EQ(packed.status == 0, refused_for.empty()) << packed.err;
      for (const std::string& loss : refused_for) {
        EXPECT_NE(packed.err.find(loss + "; the signed device would refuse the package"),
                  std::string::npos)
            << packed.err;
      }
      if (packed.status != 0) {
        // What the camera would make of it all the same: tar packed for full, which keeps
        // everything; newc written by GNU cpio from what GNU tar unpacked of that.
        std::string whole = cpio ? work / "whole.pkg" : archive;
        process_result packed_whole = pack_for(work, tree, *full, whole);
        ASSERT_EQ(packed_whole.status, 0) << packed_whole.err;
        if (cpio) {
          make_dirs(work / "whole");
          process_result converted =
              run_process({"sh", "-c",
                           "cd \"$2\" && tar --numeric-owner -p -xf \"$1\" && "
                           "find setup flash.bin -print0 | cpio --quiet -0 -o -H newc >\"$3\"",
                           "sh", whole, work / "whole", archive});
          ASSERT_EQ(converted.status, 0) << converted.err;
        }
      }

      std::string unpacked = work / "unpacked";
      make_dirs(unpacked);
      process_result done = run_process(
          unpack_command(*unpacker.row, archive, unpacked, unpacker.busybox ? applets : ""));
      ASSERT_EQ(done.status, 0) << done.err;
      process_result verified = fw_seal({"verify", "--key", build_key_file(), "--signing-key",
                                         test_signing_key_file() + ".pub", unpacked});
      EXPECT_EQ(verified.status == 0, keeps_all) << verified.out << verified.err;
      // The archive itself, judged for the row's unpacker without unpacking it, gives the
      // unpacked tree's verdict (GNU cpio has no row of pack's to judge for).
      // One GNU cpio wrote is refused as such: only pack's archives are judged.
      process_result archive_verified;
      bool judged_as_archive = find_unpacker(unpacker.row->name) == unpacker.row;
      bool written_by_pack = !(cpio && packed.status != 0);
      if (judged_as_archive) {
        archive_verified =
            fw_seal({"verify", "--key", build_key_file(), "--signing-key",
                     test_signing_key_file() + ".pub", "--unpacker", unpacker.row->name, archive});
        EXPECT_EQ(archive_verified.status, written_by_pack ? verified.status : 1)
            << "archive:\n"
            << archive_verified.out << archive_verified.err << "tree:\n"
            << verified.out << verified.err;
        if (!written_by_pack) {
          EXPECT_NE(
              archive_verified.err.find(
                  "; only archives fw-seal pack writes are judged (make it with fw-seal pack)\n"),
              std::string::npos)
              << archive_verified.err;
        }
      }

      // The device: the archive received into the RAM disk, unpacked there by the row's
      // command, then fw-unseal-signed.
      sandbox_options options;
      options.results = work / "results";
      std::vector<std::string> on_device = {
          "sh", "-c", "cp \"$1\" /mnt/ramdisk/flash.pkg && shift && exec \"$@\"", "sh", archive};
      std::vector<std::string> unpack = unpack_command(
          *unpacker.row, "/mnt/ramdisk/flash.pkg", "/mnt/ramdisk", unpacker.busybox ? applets : "",
          fw_unseal_command(fw_unseal_signed_path()));
      on_device.insert(on_device.end(), unpack.begin(), unpack.end());
      process_result run = run_in_sandbox(options, on_device);
      bool handed_over = path_exists(work / "results/ramdisk/check.ran");
      EXPECT_EQ(run.status == 0 && handed_over, verified.status == 0) << run.out << run.err;
      EXPECT_FALSE(path_exists(work / "results/ramdisk/flash.pkg"))
          << "fw-unseal left the received archive";
      // Every loss is named, by verify and by the device.
      for (const std::string& loss : losses) {
        std::string name = loss.substr(0, loss.find(": "));
        EXPECT_NE((verified.out + verified.err).find("/unpacked/" + name + ": "), std::string::npos)
            << verified.out << verified.err;
        EXPECT_NE(run.out.find("Package not authentic: /mnt/ramdisk/" + name + " ("),
                  std::string::npos)
            << run.out;
        if (judged_as_archive && written_by_pack) {
          EXPECT_NE(archive_verified.err.find(archive + ":" + name + ": "), std::string::npos)
              << archive_verified.err;
        }
      }
    }
  }
}

}  // namespace
