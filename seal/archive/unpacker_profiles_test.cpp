// Each row of the unpacker table, established by test: the probe archives, unpacked as root by
// the row's own command (BusyBox's tar and cpio applets for the busybox rows, GNU tar for full)
// leave exactly what the row says; and the same result refutes the row changed in any column
// the probe covers, so a wrong row cannot pass.
#include "seal/archive/unpacker_profiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/entry_listing.h"
#include "tests/tools/unpacker_probe.h"

namespace {

struct row_case {
  const unpacker_profile* unpacker;
  archive_format format;
  bool busybox;  // its tar and cpio are BusyBox's applets
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// The row's command as the camera runs it, as root under a strict umask, with the probe's
// /etc/passwd and /etc/group bound over the host's in a mount namespace of its own, and
// BusyBox's applets first on PATH when `applets` is given.
process_result unpack_as_the_camera(const unpacker_profile& unpacker, const std::string& archive,
                                    const std::string& ramdisk, const std::string& probe_dir,
                                    const std::string& applets) {
  std::string script =
      "mount --bind \"$1/passwd\" /etc/passwd && mount --bind \"$1/group\" /etc/group && "
      "PATH=\"$2$PATH\" && archive=$3 && ramdisk=$4 && umask 077 && " +
      std::string(unpacker.command);
  return run_process({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                      "sh", probe_dir, applets.empty() ? "" : applets + ":", archive, ramdisk});
}

TEST(UnpackerProfiles, EachRowIsWhatItsUnpackerKeepsAndNoOtherRowWouldBe) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the rows say what an unpacker restores as root";
  process_result busybox = run_process({"sh", "-c", "command -v busybox"});
  if (busybox.status != 0)
    GTEST_SKIP() << "no busybox here (scripts/install-deps installs busybox-static)";
  std::string busybox_path = busybox.out.substr(0, busybox.out.find('\n'));
  // The table is of the board's BusyBox; another version must establish it again.
  process_result version = run_process({busybox_path});
  EXPECT_NE(version.out.find("BusyBox v1.35."), std::string::npos) << version.out;

  temp_dir work;
  std::string applets = work / "applets";
  make_dirs(applets);
  for (const char* applet : {"tar", "cpio"})
    ASSERT_EQ(symlink(busybox_path.c_str(), (applets + "/" + applet).c_str()), 0);
  write_file(work / "passwd", probe_passwd());
  write_file(work / "group", probe_group());

  // BusyBox tar told --numeric-owner, which the camera is not: then it maps no names.
  const unpacker_profile* busybox_tar = find_unpacker("busybox-tar");
  ASSERT_NE(busybox_tar, nullptr);
  unpacker_profile numeric_busybox_tar = *busybox_tar;
  numeric_busybox_tar.name = "busybox-tar --numeric-owner";
  numeric_busybox_tar.command = "tar --numeric-owner -xf \"$archive\" -C \"$ramdisk\"";
  numeric_busybox_tar.maps_owner_names = false;

  const row_case rows[] = {
      {busybox_tar, archive_format::tar, true},
      {find_unpacker("busybox-cpio"), archive_format::cpio, true},
      {find_unpacker("full"), archive_format::tar, false},
      {&numeric_busybox_tar, archive_format::tar, true},
  };
  // Every row of the table is established here.
  size_t rows_named = 1;
  for (char c : unpacker_names())
    rows_named += c == '|';
  EXPECT_EQ(rows_named, sizeof rows / sizeof rows[0] - 1) << unpacker_names();

  for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
    const row_case& row = rows[r];
    ASSERT_NE(row.unpacker, nullptr);
    const unpacker_profile* unpacker = row.unpacker;
    SCOPED_TRACE(unpacker->name);
    std::string err;
    EXPECT_TRUE(unpacker_reads(*unpacker, row.format, &err)) << err;
    std::string archive = work / ("row-" + std::to_string(r) + ".probe");
    ASSERT_TRUE(write_probe_archive(archive, row.format, &err)) << err;
    std::string ramdisk = work / ("row-" + std::to_string(r) + ".ramdisk");
    make_dirs(ramdisk);
    process_result unpacked =
        unpack_as_the_camera(*unpacker, archive, ramdisk, work.path, row.busybox ? applets : "");
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    std::vector<listed_entry> entries;
    ASSERT_TRUE(list_entries(ramdisk, &entries, &err)) << err;
    std::string listing;
    for (const listed_entry& entry : entries)
      listing += entry_line(entry) + "\n";
    EXPECT_EQ(joined(probe_mismatches(*unpacker, row.format, entries)), "")
        << "what " << unpacker->name << " left:\n"
        << listing;

    for (size_t i = 0; i < probe_column_count; ++i) {
      const profile_column& column = probe_columns[i];
      if (column.tar_only && row.format == archive_format::cpio)
        continue;  // newc carries no names and no attributes: nothing to restore
      SCOPED_TRACE(column.name);
      unpacker_profile changed = *unpacker;
      changed.*column.value = !(unpacker->*column.value);
      std::string found = joined(probe_mismatches(changed, row.format, entries));
      EXPECT_NE(found.find(std::string("(") + column.name + ")"), std::string::npos)
          << "the row with " << column.name << " changed passes too:\n"
          << found;
    }
  }
}

}  // namespace
