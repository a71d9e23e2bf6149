/*
 * Checks the package rules one by one, mostly with tables whose rows hold the input and the exact
 * reason expected, null standing for a package that is taken. The size rules are tried on both
 * sides of the 2 GiB limit. The rules that need a manifest parse the shared fixture first, and the
 * owner rule also a copy of it with another owner for the setup tree. Since the reasons are
 * compared word for word, a change to a message in the rules has to be made here as well.
 */
#include "manifest/package_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest_fixture.h"

namespace {

// The device maps a file of at most 2^31 - 1 bytes, so the largest plaintext is the one whose
// padded ciphertext, and trailer, still fit: the limit goes by the sealed size.
TEST(PackageRules, ASealedFileMustFitTheDevicesSizeLimit) {
  // At the limit: 2147483631 / 16 is 134217726, one more block makes 134217727, and times 16 that
  // is 2147483632, which fits even with the 8 bytes of trailer. One byte more of plaintext fills
  // its last block, so padding adds another and the result is 2^31, one byte too many.
  const struct {
    int64_t plain;
    bool trailer;
    int64_t sealed;
    bool fits;
  } cases[] = {
      {0, false, 16, true},
      {15, false, 16, true},
      {16, false, 32, true},
      {2147483631, false, 2147483632, true},
      {2147483631, true, 2147483640, true},
      {2147483632, false, 2147483648, false},
      {2147483646, false, 2147483648, false},
      {2147483647, false, 2147483648, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.plain) + (c.trailer ? " with a trailer" : ""));
    // Size and verdict are checked from the same row, so the limit cannot drift away from the size
    // it is based on.
    EXPECT_EQ(sealed_file_bytes(c.plain, c.trailer), c.sealed);
    EXPECT_EQ(sealed_file_fits(c.plain, c.trailer), c.fits);
  }
}

// A sealed file as the device meets it: too large before anything else, then ciphertext that
// is not whole blocks once the trailer is cut off.
TEST(PackageRules, ASealedFileIsRefusedBySizeThenByItsBlocks) {
  // The rows near 2^31 tell the two checks apart. 2147483647 is within the limit and fails by its
  // blocks. 2147483656 less its trailer of 8 is whole blocks, yet the file is too large.
  // 2147483649 breaks both rules and must be reported by size.
  const struct {
    int64_t file;
    int64_t trailer;
    const char* problem;  // null when the device may decrypt it
  } cases[] = {
      {16, 0, nullptr},
      {24, 8, nullptr},
      {2147483632, 0, nullptr},
      {2147483640, 8, nullptr},
      {0, 0, "length 0 is not a positive multiple of 16"},
      {8, 8, "length 0 is not a positive multiple of 16"},
      {17, 0, "length 17 is not a positive multiple of 16"},
      {16, 8, "length 8 is not a positive multiple of 16"},
      {2147483647, 0, "length 2147483647 is not a positive multiple of 16"},
      {2147483648, 0, "too large: the device takes less than 2 GiB"},
      {2147483656, 8, "too large: the device takes less than 2 GiB"},
      {2147483649, 0, "too large: the device takes less than 2 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file) + " bytes, a trailer of " + std::to_string(c.trailer));
    // The longest reason written here has 50 characters, so none is cut; a cut one would fail the
    // comparison.
    char scratch[64];
    const char* problem = sealed_file_problem(c.file, c.trailer, scratch, sizeof scratch);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, nullptr) << problem;
    } else {
      EXPECT_STREQ(problem, c.problem);
    }
  }
}

TEST(PackageRules, TheImageTrailerMustBeWhatTheDeviceExpects) {
  // The rule reads just the two flags set here, so the rest of the info can stay zero.
  manifest_info info = {};
  info.has_image = true;
  info.image_trailer = false;
  EXPECT_STREQ(image_trailer_problem(info, true),
               "sealed without an image trailer, this device expects one");
  EXPECT_EQ(image_trailer_problem(info, false), nullptr);
  info.image_trailer = true;
  EXPECT_STREQ(image_trailer_problem(info, false),
               "sealed with an image trailer, this device expects none");
  EXPECT_EQ(image_trailer_problem(info, true), nullptr);
  // The trailer flag is still true from above, and the device expects none: the pair that was
  // refused a moment ago passes once there is no image.
  info.has_image = false;
  EXPECT_EQ(image_trailer_problem(info, false), nullptr) << "no image, no trailer to expect";
}

TEST(PackageRules, ASignedDeviceHandsOverOnlyToRegularPayloadFilesOfTheManifest) {
  parse_result result;
  parse(header + entries + digests, &result);
  ASSERT_EQ(result.status, 0);
  // The rule takes any name, so a payload file of the fixture stands in for a script; the fixture
  // lists no setup/check, which serves below as the name that is missing.
  EXPECT_EQ(handover_script_problem(result.manifest, "setup/bin\\odd\nname", true), nullptr);
  EXPECT_NE(handover_script_problem(result.manifest, "setup/bin\\odd\nname", false), nullptr)
      << "a link in its place";
  EXPECT_NE(handover_script_problem(result.manifest, "setup/release-list", true), nullptr)
      << "a control file";
  EXPECT_NE(handover_script_problem(result.manifest, "setup/check", true), nullptr) << "not listed";
  // The format rule needs no manifest, just the number.
  EXPECT_EQ(signed_format_problem(2), nullptr);
  EXPECT_NE(signed_format_problem(1), nullptr);
}

TEST(PackageRules, TheFleetRulesNameTheVersionOrTheModels) {
  parse_result result;
  parse(header + entries + digests, &result);
  ASSERT_EQ(result.status, 0);
  // One buffer serves all the calls, and a returned reason may point into it, so each is compared
  // before the next call writes over it.
  char scratch[256];
  const manifest_info& info = result.manifest.info;  // version 3, cam-a and cam-b
  // A version equal to the floor is enough, and the model may stand anywhere in the list: cam-b is
  // the second.
  EXPECT_EQ(package_rule_mismatch(info, 3, "cam-b", scratch, sizeof scratch), nullptr);
  EXPECT_EQ(package_rule_mismatch(info, 0, "", scratch, sizeof scratch), nullptr);
  // The floor is one above the package's version, the smallest gap that must be refused.
  EXPECT_STREQ(package_rule_mismatch(info, 4, "", scratch, sizeof scratch),
               "security version 3 is below this device's 4");
  EXPECT_STREQ(package_rule_mismatch(info, 3, "cam-c", scratch, sizeof scratch),
               "made for cam-a, cam-b, this device is cam-c");
  // Both failing: the device names the first; each rule alone names its own.
  EXPECT_STREQ(package_rule_mismatch(info, 4, "cam-c", scratch, sizeof scratch),
               "security version 3 is below this device's 4");
  // The same failing pair of floor and model as above, now put to each rule alone, so the model's
  // reason is no longer hidden behind the version's.
  EXPECT_STREQ(security_floor_mismatch(info, 4, scratch, sizeof scratch),
               "security version 3 is below this device's 4");
  EXPECT_STREQ(compatible_mismatch(info, "cam-c", scratch, sizeof scratch),
               "made for cam-a, cam-b, this device is cam-c");
  EXPECT_EQ(security_floor_mismatch(info, 3, scratch, sizeof scratch), nullptr);
  EXPECT_EQ(compatible_mismatch(info, "cam-a", scratch, sizeof scratch), nullptr);
}

// Mode 0644 exactly, and root's or the setup tree's recorded owner as a pair, never half of
// each.
TEST(PackageRules, TheOwnFilesStandAsFwSealWritesThem) {
  std::string owned_entries = entries;
  const std::string root_line = "# entry dir 0755 0 0 - - - setup\n";
  // The fixture must hold this line exactly. If it is reworded, find returns npos and replace
  // throws std::out_of_range, so the test fails instead of running on an unchanged copy.
  owned_entries.replace(owned_entries.find(root_line), root_line.size(),
                        "# entry dir 0755 1000 100 - - - setup\n");
  parse_result by_root;
  parse_result by_user;
  parse(header + entries + digests, &by_root);
  parse(header + owned_entries + digests, &by_user);
  // Both have to parse, since every row below reads one of the two manifests.
  ASSERT_EQ(by_root.status, 0);
  ASSERT_EQ(by_user.status, 0);
  const struct {
    // A reference, so both results must be declared before the table and outlive it.
    const parse_result& manifest;
    unsigned mode;
    uint32_t uid;
    uint32_t gid;
    const char* problem;  // null when taken
  } cases[] = {
      {by_root, 0644, 0, 0, nullptr},
      {by_root, 0600, 0, 0, "mode 0600, fw-seal gives it 0644"},
      {by_root, 04644, 0, 0, "mode 4644, fw-seal gives it 0644"},
      {by_root, 0644, 0, 5, "owner 0:5, fw-seal gives it 0:0"},
      {by_user, 0644, 1000, 100, nullptr},
      {by_user, 0644, 0, 0, nullptr},
      {by_user, 0644, 1000, 0, "owner 1000:0, fw-seal gives it 0:0 or the setup tree's 1000:100"},
      {by_user, 0755, 1000, 100, "mode 0755, fw-seal gives it 0644"},
  };
  // With the root-owned manifest, 0:5 is refused and the reason names one owner. With the other,
  // 0:0 is still taken beside 1000:100, while 1000:0 mixes the two and is refused with both named.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    char scratch[96];
    const char* problem =
        own_file_problem(c.manifest.manifest, c.mode, c.uid, c.gid, scratch, sizeof scratch);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, nullptr) << problem;
    } else {
      EXPECT_STREQ(problem, c.problem);
    }
  }
}

TEST(PackageRules, OnlyThePackagesOwnFilesAtTheTopAreItsOwn) {
  EXPECT_TRUE(is_package_own_file("setup/.fw-manifest"));
  EXPECT_TRUE(is_package_own_file("setup/.fw-signature"));
  // The right file name, but not at the top of the setup tree.
  EXPECT_FALSE(is_package_own_file("setup/bin/.fw-manifest"));
  // A temporary of fw-seal shares the start of the name, but is not one of the package's two
  // files.
  EXPECT_FALSE(is_package_own_file("setup/.fw-seal.tmp"));
}

}  // namespace
