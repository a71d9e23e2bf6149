// Checks on the built device binary itself.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DeviceBinary, NeedsOnlyLibcAndLibcrypto) {
#ifdef UNSEAL_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer build links the sanitizer runtime";
#endif
  process_result readelf = run_process({"readelf", "-d", fw_unseal_path()});
  ASSERT_EQ(readelf.status, 0) << readelf.err;
  std::istringstream lines(readelf.out);
  int needed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos)
      continue;
    ++needed;
    std::string library = line.substr(line.find('[') + 1);
    library = library.substr(0, library.find(']'));
    EXPECT_TRUE(library.rfind("libc.so", 0) == 0 || library.rfind("libcrypto.so", 0) == 0)
        << "unexpected run-time dependency " << library;
  }
  bool fully_static = readelf.out.find("no dynamic section") != std::string::npos;
  EXPECT_EQ(needed, fully_static ? 0 : 2) << readelf.out;
}

TEST(DeviceBinary, HoldsNoKeyInClear) {
  std::string binary = read_file(fw_unseal_path());
  const key_pair& pair = build_key();
  std::string key(reinterpret_cast<const char*>(pair.key), sizeof pair.key);
  std::string iv(reinterpret_cast<const char*>(pair.iv), sizeof pair.iv);
  std::string key_hex = hex(pair.key, sizeof pair.key);
  std::string iv_hex = hex(pair.iv, sizeof pair.iv);
  for (const std::string& secret : {key, iv, key_hex, iv_hex, upper(key_hex), upper(iv_hex)}) {
    EXPECT_EQ(binary.find(secret), std::string::npos) << "key material found in the binary";
  }
}

// The host tool seals with a key file it is given; the device's key tables stay out of it.
TEST(HostTool, CarriesNoDeviceKeyTables) {
  if (!path_exists(fw_seal_path()))
    GTEST_SKIP() << "this build makes no fw-seal";
  process_result symbols = run_process({"nm", "-C", fw_seal_path()});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  ASSERT_NE(symbols.out.find("main"), std::string::npos) << "no symbols to look at";
  for (const char* name : {"built_in_position_tables", "build_key_material"}) {
    EXPECT_EQ(symbols.out.find(name), std::string::npos) << name << " is in fw-seal";
  }
  process_result device = run_process({"nm", "-C", fw_unseal_path()});
  if (device.status == 0 && device.out.find("main") != std::string::npos) {
    EXPECT_NE(device.out.find("built_in_position_tables"), std::string::npos)
        << "the check would not see the tables";
  }
}

// The binary says what it is, for `strings` and as an ELF note, without a command-line option:
// the version, the AES key's fingerprint and, in a signed build, its keys and rules.
TEST(DeviceBinary, SaysWhichVersionItIs) {
  const std::string version =
      "fw-unseal " UNSEAL_TEST_PROJECT_VERSION " aes-key " UNSEAL_TEST_KEY_FINGERPRINT;
  std::string fleet = binary_dir() + "/fw-unseal-fleet";
  std::string threshold = binary_dir() + "/fw-unseal-threshold";
  for (const std::string& binary : {fw_unseal_path(), fleet, threshold}) {
    if (!path_exists(binary))
      continue;
    SCOPED_TRACE(binary);
    process_result strings = run_process({"strings", binary});
    EXPECT_NE(strings.out.find(version), std::string::npos) << "no version string";
    process_result notes = run_process({"readelf", "-n", binary});
    EXPECT_NE(notes.out.find(".note.fw-unseal"), std::string::npos) << notes.out;
    if (binary == fleet) {
      EXPECT_NE(strings.out.find(" security-version 3 compatible cam-a public-keys "),
                std::string::npos)
          << "the floor does not travel with the binary";
    }
    // The count of signatures required is said only when it is more than one.
    bool counts = strings.out.find(" signatures-required 2\n") != std::string::npos;
    EXPECT_EQ(counts, binary == threshold) << strings.out;
  }
  process_result seal = run_process({fw_seal_path(), "--version"});
  EXPECT_EQ(seal.out, "fw-seal " UNSEAL_TEST_PROJECT_VERSION "\n");
}

}  // namespace
