// Checks on the built device binary itself.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

// Works on its own copy of the text, so the caller's string stays as it was.
std::string upper(std::string text) {
  // toupper is defined only for EOF and values an unsigned char can hold; without the inner cast,
  // a byte of 0x80 or more would reach it as a negative number where char is signed.
  for (char& c : text)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reads the dynamic section with readelf and holds each NEEDED entry to the two permitted
// libraries, then checks the count, so both a foreign library and a missing one fail.
TEST(DeviceBinary, NeedsOnlyLibcAndLibcrypto) {
#ifdef UNSEAL_TEST_SANITIZED
  // GTEST_SKIP returns from the test, so in a sanitizer build nothing below runs.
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
    // A line ending in "[libc.so.6]" is cut to "libc.so.6]" here and to "libc.so.6" by the next
    // statement. With no bracket, npos + 1 wraps to 0, the whole line stays, and the prefix check
    // below fails.
    std::string library = line.substr(line.find('[') + 1);
    library = library.substr(0, library.find(']'));
    // Only the start of the name is compared, so the number after ".so" may differ between
    // systems.
    EXPECT_TRUE(library.rfind("libc.so", 0) == 0 || library.rfind("libcrypto.so", 0) == 0)
        << "unexpected run-time dependency " << library;
  }
  // readelf says this of a file without a dynamic section, which has no NEEDED lines to count. A
  // dynamic build must reach 2, because the loop alone would accept one that names just one of the
  // libraries.
  bool fully_static = readelf.out.find("no dynamic section") != std::string::npos;
  EXPECT_EQ(needed, fully_static ? 0 : 2) << readelf.out;
}

TEST(DeviceBinary, HoldsNoKeyInClear) {
  std::string binary = read_file(fw_unseal_path());
  const key_pair& pair = build_key();
  // The length is given because key bytes may be zero; building the string from the pointer alone
  // would stop at the first zero byte.
  std::string key(reinterpret_cast<const char*>(pair.key), sizeof pair.key);
  std::string iv(reinterpret_cast<const char*>(pair.iv), sizeof pair.iv);
  std::string key_hex = hex(pair.key, sizeof pair.key);
  std::string iv_hex = hex(pair.iv, sizeof pair.iv);
  // The raw bytes and the hex text are both searched for, the hex in capitals too, since find
  // tells letter cases apart.
  for (const std::string& secret : {key, iv, key_hex, iv_hex, upper(key_hex), upper(iv_hex)}) {
    EXPECT_EQ(binary.find(secret), std::string::npos) << "key material found in the binary";
  }
}

// The host tool seals with a key file it is given; the device's key tables stay out of it.
TEST(HostTool, CarriesNoDeviceKeyTables) {
  if (!path_exists(fw_seal_path()))
    GTEST_SKIP() << "this build makes no fw-seal";
  // -C demangles C++ symbols, so the plain names below can be found as substrings.
  process_result symbols = run_process({"nm", "-C", fw_seal_path()});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  // A stripped binary lists no symbols, and the absence checks below would then pass without
  // having looked at anything.
  ASSERT_NE(symbols.out.find("main"), std::string::npos) << "no symbols to look at";
  for (const char* name : {"built_in_position_tables", "build_key_material"}) {
    EXPECT_EQ(symbols.out.find(name), std::string::npos) << name << " is in fw-seal";
  }
  // The counter-check: the same search must find the tables in the device binary, or a renamed
  // symbol would let the check above pass for nothing. A device binary without symbols can't show
  // this and is passed over.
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
  // Builds that were not made are passed over, so each check below depends on which binary is at
  // hand.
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
    // The count of signatures required is said only when it is more than one, and the kind
    // of camera only where the build records it.
    bool counts = strings.out.find(" signatures-required 2\n") != std::string::npos;
    // Comparing two booleans tests both directions: the threshold build must carry the text and
    // the others must not. The newline in the pattern keeps a count such as 20 from matching.
    EXPECT_EQ(counts, binary == threshold) << strings.out;
    EXPECT_EQ(strings.out.find(" verifier no\n") != std::string::npos, binary == fleet);
    EXPECT_EQ(strings.out.find(" verifier yes"), std::string::npos);
  }
  process_result seal = run_process({fw_seal_path(), "--version"});
  EXPECT_EQ(seal.out, "fw-seal " UNSEAL_TEST_PROJECT_VERSION "\n");
}

// fw-seal inspect --device reads what a device build says of itself, with no key and no
// package: as text, and as JSON whose fields a JSON reader finds.
TEST(DeviceBinary, InspectShowsItsVersionNote) {
  if (!path_exists(fw_seal_path()) || !path_exists(fw_unseal_signed_path()))
    GTEST_SKIP() << "this build makes no fw-seal or no signed device builds";
  const std::string keys = binary_dir() + "/test-signing/";
  const std::string first = openssl_key_id(keys + "signing.key.pub");
  const std::string second = openssl_key_id(keys + "second.key.pub");
  const std::string third = openssl_key_id(keys + "third.key.pub");
  const std::string head = "fw-unseal " UNSEAL_TEST_PROJECT_VERSION
                           ", built with the key " UNSEAL_TEST_KEY_FINGERPRINT "\n";
  // The json column is what read.py prints, in Python's spelling: null becomes None, and strings
  // have quotes inside the list but not outside it. The fleet row thus ends "3 cam-a 1 False":
  // floor, model, signatures, verifier.
  const struct {
    std::string binary;
    std::string text;
    // signed, key IDs, floor, model, signatures required, whether the camera has the verifier
    std::string json;
  } cases[] = {
      {fw_unseal_path(), head + "unsigned build: takes packages without a signature\n",
       "False [] 0 None 0 None"},
      {fw_unseal_signed_path(),
       head + "trusts the keys " + first + "\nsecurity floor 0, compatible (any model)\n",
       "True ['" + first + "'] 0 None 1 None"},
      {binary_dir() + "/fw-unseal-fleet",
       head + "for a device without the package verifier (the image carries a trailer)\n" +
           "trusts the keys " + first + ", " + second + "\nsecurity floor 3, compatible cam-a\n",
       "True ['" + first + "', '" + second + "'] 3 cam-a 1 False"},
      {binary_dir() + "/fw-unseal-threshold",
       head + "trusts the keys " + first + ", " + second + ", " + third +
           "\nsecurity floor 0, compatible (any model)\nsignatures required 2\n",
       "True ['" + first + "', '" + second + "', '" + third + "'] 0 None 2 None"},
  };
  temp_dir work;
  // A failed assert ends the script before its print, so standard output stays empty and the
  // comparison below fails, showing the traceback from standard error.
  write_file(work / "read.py",
             "import json, sys\n"
             "d = json.load(sys.stdin)\n"
             "assert d['schema'] == 2 and d['command'] == 'inspect', d\n"
             "assert d['key_fingerprint'] == sys.argv[1] and d['version'] == sys.argv[2], d\n"
             "print(d['signed'], d['signing_key_ids'], d['security_floor'], d['compatible'],\n"
             "      d['signatures_required'], d['camera_has_verifier'])\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    process_result text = fw_seal({"inspect", "--device", c.binary});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, c.text);
    process_result json = fw_seal({"inspect", "--device", c.binary, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    write_file(work / "out.json", json.out);
    process_options from_file;
    from_file.stdin_path = work / "out.json";
    process_result read = run_process(
        {"python3", work / "read.py", UNSEAL_TEST_KEY_FINGERPRINT, UNSEAL_TEST_PROJECT_VERSION},
        from_file);
    EXPECT_EQ(read.out, c.json + "\n") << read.err << json.out;
  }
  // Anything else is no device build, and --device takes no package and no key.
  process_result host_tool = fw_seal({"inspect", "--device", fw_seal_path(), "--json"});
  // Status 1 is for a file that was examined and is no device build; the command lines at the end,
  // which mix options that don't go together, get 2.
  EXPECT_EQ(host_tool.status, 1);
  // With --json the failure is told twice, as a field on standard output and as text on standard
  // error.
  EXPECT_NE(host_tool.out.find("\"error\": \""), std::string::npos) << host_tool.out;
  EXPECT_NE(host_tool.err.find("not a device build of fw-unseal (no version note)"),
            std::string::npos)
      << host_tool.err;
  EXPECT_EQ(fw_seal({"inspect", "--device", fw_unseal_path(), work.path}).status, 2);
  EXPECT_EQ(fw_seal({"inspect", "--device", fw_unseal_path(), "--key", build_key_file()}).status,
            2);
}

}  // namespace
