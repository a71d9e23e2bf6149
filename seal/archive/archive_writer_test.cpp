// The archive writer takes each member's content from the very file that was listed: a file
// changed or replaced between the listing and the write stops it, and nothing is written.
#include "seal/archive/archive_writer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/shown_name.h"
#include "seal/io/key_pair.h"
#include "seal/package/manifest_reader.h"
#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

// A null `file` means that nothing is touched, and `change` is then not looked at.
struct change_case {
  const char* name;
  const char* file;  // in the sealed package
  enum { none, rewrite, replace, chmod_only } change;
};

// Each case seals a fresh package, lists it and reads its manifest, then makes its change just
// before the write, in the gap the writer has to notice.
TEST(ArchiveWriter, AFileChangedSinceTheListingStopsThePack) {
  const change_case cases[] = {
      {"nothing changed", nullptr, change_case::none},
      {"a payload file rewritten as it was", "setup/bin/tool", change_case::rewrite},
      {"the manifest replaced by a copy", "setup/.fw-manifest", change_case::replace},
      {"a control file's mode changed and back", "setup/check", change_case::chmod_only},
      {"the image rewritten as it was", "flash.bin", change_case::rewrite},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    plain_package plain;
    process_result sealed = fw_seal(plain.seal_output(plain.key));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    key_pair key = read_test_key(plain.key);
    package_listing listing;
    std::string err;
    ASSERT_TRUE(list_package(plain.sealed + "/setup", plain.sealed + "/flash.bin",
                             listing_mode::judge, &listing, &err))
        << err;
    sealed_manifest manifest;
    ASSERT_TRUE(read_package_manifest(listing, key, &manifest, &err)) << err;
    archive_request request;
    request.listing = &listing;
    request.manifest = &manifest.parsed;
    // Taken before the change below, so the replaced manifest is compared with the identity it had
    // when it was read.
    request.standing = standing_files_of(listing);
    request.key = &key;
    auto buffers = std::make_unique<stream_buffers>();
    request.buffers = buffers.get();

    if (c.file != nullptr) {
      std::string path = plain.sealed + "/" + c.file;
      std::string content = read_file(path);
      struct stat status;
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      if (c.change == change_case::rewrite) {
        // The same bytes and mode go back, so a comparison of content would find no difference;
        // only the file's identity can give the change away.
        write_file(path, content, status.st_mode & 07777);
      } else if (c.change == change_case::replace) {
        write_file(path + ".new", content, status.st_mode & 07777);
        // The rename puts a different inode under the old name, with equal content.
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
      } else {
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        // The mode ends as it began, but each chmod updates the inode's change time.
        ASSERT_EQ(chmod(path.c_str(), status.st_mode & 07777), 0);
      }
    }
    std::string out = plain.work / "out";
    make_dirs(out);
    bool written;
    {
      // The inner scope ends the archive_file before the directory is listed, so its work
      // directory is gone by then and cannot show up in the output of ls.
      archive_file archive;
      archive_contents contents;
      written = write_package_archive(out + "/release.pkg", request, &archive, &contents, &err) &&
                commit_package_archive(&archive, &err);
      if (written) {
        // Every payload file's content, decrypted on the way, for the judgment that follows.
        EXPECT_EQ(contents.payload.count("setup/bin/tool"), 1u);
        // The digest is of the decrypted content, so it is compared with the plain image and not
        // with the sealed flash.bin.
        EXPECT_EQ(contents.payload["flash.bin"].sha256_hex, sha256_hex(read_file(plain.image)));
        EXPECT_EQ(contents.payload["flash.bin"].problem, "");
      }
    }
    if (c.file == nullptr) {
      EXPECT_TRUE(written) << err;
      // With -A, ls shows dot names too, so a leftover of any name would break the match.
      EXPECT_EQ(run_process({"ls", "-A", out}).out, "release.pkg\n");
    } else {
      EXPECT_FALSE(written);
      // The message begins with the file's full host path, so the search looks for its tail, such
      // as "setup/check: changed since it was listed".
      EXPECT_NE(err.find(std::string(c.file) + ": changed since it was listed"), std::string::npos)
          << err;
      EXPECT_EQ(run_process({"ls", "-A", out}).out, "") << "a stopped pack left a file";
    }
  }
}

}  // namespace
