// Several signatures on one package: a device of a two-person rule (three trusted keys, two
// required) takes a package only with two signatures by distinct keys it trusts; fw-seal's
// verify, told the same keys and count or given the device's binary, gives the same verdict.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

const std::string signature_path = "/mnt/ramdisk/setup/.fw-signature";

std::string test_key(const std::string& name) {
  return binary_dir() + "/test-signing/" + name + ".key";
}
std::string threshold_device() {
  return binary_dir() + "/fw-unseal-threshold";
}

// A package whose check script leaves a mark, sealed by fw-seal with the options given.
struct counted_package {
  temp_dir work;
  plain_tree tree{work / "plain"};
  std::string sealed = work / "sealed";
  std::string results = work / "results";

  explicit counted_package(const std::vector<std::string>& seal_options) {
    tree.add_scripts(": >/mnt/ramdisk/check.ran\n", ": >/mnt/ramdisk/patch.ran\n");
    tree.add_file("bin/tool", random_bytes(4000));
    tree.set_image(random_bytes(6000));
    // The sandboxed device lacks the package verifier: its image carries a trailer.
    std::vector<std::string> options = {"--quiet", "--key", build_key_file(), "--image-trailer",
                                        "0011223344556677"};
    options.insert(options.end(), seal_options.begin(), seal_options.end());
    process_result sealed_run = fw_seal(tree.seal_output(options, sealed));
    EXPECT_EQ(sealed_run.status, 0) << sealed_run.err;
  }
  std::string signature_file() const { return sealed + "/setup/.fw-signature"; }
  // The signature file's text, and a new text in its place, sealed by openssl enc.
  std::string signature_text() const {
    return evp_decrypt(build_key(), read_file(signature_file()));
  }
  void replace_signature_text(const std::string& text) {
    write_file(signature_file(), openssl_encrypt(build_key(), text));
  }
  process_result run(const std::string& binary) {
    sandbox_options options;
    options.package = sealed;
    options.results = results;
    return run_in_sandbox(options, fw_unseal_command(binary));
  }
  bool handed_over() const { return path_exists(results + "/ramdisk/check.ran"); }
  process_result verify(const std::vector<std::string>& device) const {
    std::vector<std::string> argv = {"verify", "--quiet", "--key", build_key_file()};
    argv.insert(argv.end(), device.begin(), device.end());
    argv.insert(argv.end(), {sealed + "/setup", sealed + "/flash.bin"});
    return fw_seal(argv);
  }
};

// The signatures of a format-3 text, by key ID, and such a text made of them.
struct listed {
  std::string id;
  std::string der;
};
std::vector<listed> listed_signatures(const std::string& text) {
  std::vector<listed> out;
  size_t at = text.find('\n') + 1;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string id = text.substr(at + 7, 16);
    size_t length = std::stoul(text.substr(at + 24, end - at - 24));
    out.push_back({id, text.substr(end + 1, length)});
    at = end + 1 + length + 1;
  }
  return out;
}
std::string list_text(const std::vector<listed>& signatures) {
  std::string text = "fw-seal signature 3\n";
  for (const listed& one : signatures)
    text += "key-id " + one.id + " " + std::to_string(one.der.size()) + "\n" + one.der + "\n";
  return text;
}
// The signature by the key `id` of a list; empty when it has none.
listed signature_by(const std::vector<listed>& signatures, const std::string& id) {
  for (const listed& one : signatures) {
    if (one.id == id)
      return one;
  }
  return {};
}

class SignatureCount : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (!path_exists(threshold_device()))
      GTEST_SKIP() << "this build makes no fw-unseal-threshold";
  }
};

TEST_F(SignatureCount, ATwoOfThreeDeviceAndVerifyCountDistinctTrustedSignatures) {
  temp_dir keys;
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", keys / "d"}).status, 0);
  std::string a = test_key("signing");
  std::string b = test_key("second");
  std::string c = test_key("third");
  std::string d = keys / "d";
  std::string id_a = openssl_key_id(a + ".pub");
  std::string id_b = openssl_key_id(b + ".pub");
  struct count_case {
    const char* name;
    std::vector<std::string> signers;
    void (*change)(counted_package&);  // the signature file, after sealing
    std::string reason;                // "" when taken; "A" and "B" stand for the key IDs
  } cases[] = {
      {"a alone", {a}, nullptr, "1 of the 2 signatures this device requires; verified: A"},
      {"a and b", {a, b}, nullptr, ""},
      {"a and b, given the other way", {b, a}, nullptr, ""},
      {"a, b and an untrusted d", {a, b, d}, nullptr, ""},
      {"a and an untrusted d",
       {a, d},
       nullptr,
       "1 of the 2 signatures this device requires; verified: A"},
      {"d alone", {d}, nullptr, "0 of the 2 signatures this device requires"},
      {"a twice",
       {a, b},
       [](counted_package& p) {
         std::vector<listed> both = listed_signatures(p.signature_text());
         p.replace_signature_text(list_text({both[0], both[0]}));
       },
       "a list of signatures naming one key twice"},
      {"b and c, c's signature with a bit flipped",
       {b, c},
       [](counted_package& p) {
         std::vector<listed> both = listed_signatures(p.signature_text());
         std::string c_id = openssl_key_id(test_key("third") + ".pub");
         for (listed& one : both) {
           if (one.id == c_id)
             one.der.back() ^= 0x01;
         }
         p.replace_signature_text(list_text(both));
       },
       "1 of the 2 signatures this device requires; verified: B"},
      {"a list cut short",
       {a, b},
       [](counted_package& p) {
         std::string text = p.signature_text();
         p.replace_signature_text(text.substr(0, text.size() - 10));
       },
       "a malformed list of signatures"},
      {"a list over 1 KiB",
       {a, b},
       [](counted_package& p) {
         std::string text = p.signature_text();
         p.replace_signature_text(text + std::string(1030 - text.size(), '\n'));
       },
       "a list of signatures over 1 KiB"},
  };
  for (const count_case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options;
    for (const std::string& key : row.signers)
      options.insert(options.end(), {"--sign", key});
    counted_package package(options);
    if (row.change != nullptr)
      row.change(package);
    std::string reason = row.reason;
    for (size_t at; (at = reason.find(": A")) != std::string::npos;)
      reason.replace(at, 3, ": " + id_a);
    for (size_t at; (at = reason.find(": B")) != std::string::npos;)
      reason.replace(at, 3, ": " + id_b);
    bool taken = reason.empty();

    process_result run = package.run(threshold_device());
    EXPECT_EQ(run.status, taken ? 0 : 255) << run.out << run.err;
    EXPECT_EQ(package.handed_over(), taken) << run.out;
    if (!taken) {
      EXPECT_NE(run.out.find("Package not authentic: " + signature_path + " (" + reason + ")\n"),
                std::string::npos)
          << run.out;
      EXPECT_EQ(run.out.find("Decrypt"), std::string::npos) << "decrypted before refusing";
    }
    // verify judges alike, told the keys and the count, or given the device itself.
    const std::vector<std::string> devices[] = {
        {"--signing-key", a + ".pub", "--signing-key", b + ".pub", "--signing-key", c + ".pub",
         "--signatures-required", "2"},
        {"--device", threshold_device(), "--verifier", "no"},
    };
    for (const std::vector<std::string>& device : devices) {
      process_result verified = package.verify(device);
      EXPECT_EQ(verified.status, taken ? 0 : 1) << verified.err;
      if (!taken) {
        EXPECT_NE(verified.err.find("fw-seal: " + package.signature_file() + ": " + reason + "\n"),
                  std::string::npos)
            << verified.err;
      }
    }
  }
}

// A key is its point. The device was given the third key with its point compressed and knows it
// by the ID of the uncompressed point, as fw-seal does; a signature filed under the compressed
// encoding's ID is by no key either trusts. So one signer's signature under two encodings counts
// once, on the device and in verify told the key in both encodings; and sign --append by that
// key replaces what it signed under either ID.
TEST_F(SignatureCount, OneKeyCountsOnceWhateverEncodingItsSignaturesComeUnder) {
  std::string a = test_key("signing");
  std::string b = test_key("second");
  std::string c = test_key("third");
  std::string c_compressed = c + ".compressed.pub";
  std::string id_a = openssl_key_id(a + ".pub");
  std::string id_c = openssl_key_id(c + ".pub");
  std::string id_c_compressed = openssl_encoding_id(c_compressed);
  ASSERT_EQ(openssl_key_id(c_compressed), id_c);
  ASSERT_NE(id_c_compressed, id_c);
  counted_package package({"--sign", a, "--sign", c});
  std::vector<listed> made = listed_signatures(package.signature_text());
  listed by_a = signature_by(made, id_a);
  listed by_c = signature_by(made, id_c);
  ASSERT_FALSE(by_a.der.empty() || by_c.der.empty()) << package.signature_text();
  listed by_c_compressed = {id_c_compressed, by_c.der};
  auto in_order = [](std::vector<listed> signatures) {
    std::sort(signatures.begin(), signatures.end(),
              [](const listed& x, const listed& y) { return x.id < y.id; });
    return list_text(signatures);
  };

  package.replace_signature_text(in_order({by_c, by_c_compressed}));
  std::string reason = "1 of the 2 signatures this device requires; verified: " + id_c;
  process_result run = package.run(threshold_device());
  EXPECT_EQ(run.status, 255) << run.out << run.err;
  EXPECT_FALSE(package.handed_over());
  EXPECT_NE(run.out.find("Package not authentic: " + signature_path + " (" + reason + ")\n"),
            std::string::npos)
      << run.out;
  const std::vector<std::string> devices[] = {
      {"--signing-key", a + ".pub", "--signing-key", b + ".pub", "--signing-key", c + ".pub",
       "--signing-key", c_compressed, "--signatures-required", "2"},
      {"--device", threshold_device(), "--verifier", "no"},
  };
  for (const std::vector<std::string>& device : devices) {
    process_result verified = package.verify(device);
    EXPECT_EQ(verified.status, 1) << device[0];
    EXPECT_NE(verified.err.find("fw-seal: " + package.signature_file() + ": " + reason + "\n"),
              std::string::npos)
        << verified.err;
  }

  package.replace_signature_text(in_order({by_a, by_c_compressed}));
  process_result appended =
      fw_seal({"sign", "--quiet", "--key", build_key_file(), "--append", "--sign", c,
               package.sealed + "/setup", package.sealed + "/flash.bin"});
  ASSERT_EQ(appended.status, 0) << appended.err;
  std::vector<listed> now = listed_signatures(package.signature_text());
  ASSERT_EQ(now.size(), 2u) << package.signature_text();
  EXPECT_EQ(signature_by(now, id_a).der, by_a.der);
  EXPECT_FALSE(signature_by(now, id_c).der.empty());
  run = package.run(threshold_device());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(package.handed_over());
}

// The device knows each key by the ID its build recorded, and verify --device by the ID its
// note records beside the key, not by one of verify's own: a note made here records the signing
// key with its point compressed and by the ID of that encoding. A signature filed under the
// point's ID is then by no key of the device; one filed under the note's ID verifies.
TEST(DeviceNote, VerifyKnowsEachKeyOfTheDeviceByTheIdItsNoteRecords) {
  std::string a = test_key("signing");
  counted_package package({"--sign", a});
  std::string compressed = package.work / "signing.compressed.pub";
  openssl_convert_point(a + ".pub", "compressed", compressed);
  std::string id = openssl_key_id(compressed);
  std::string noted_id = openssl_encoding_id(compressed);
  ASSERT_NE(id, noted_id);
  process_result der =
      run_process({"openssl", "pkey", "-pubin", "-in", compressed, "-outform", "DER"});
  ASSERT_EQ(der.status, 0) << der.err;
  std::string device = package.work / "device";
  write_device_note(
      device, "fw-unseal " UNSEAL_TEST_PROJECT_VERSION " aes-key " UNSEAL_TEST_KEY_FINGERPRINT
              " signing-keys " +
                  noted_id + " security-version 0 compatible - public-keys " +
                  hex(reinterpret_cast<const unsigned char*>(der.out.data()), der.out.size()));

  std::string today = package.signature_text();
  std::string head = "fw-seal signature 2\nkey-id " + id + "\n";
  ASSERT_EQ(today.compare(0, head.size(), head), 0) << today;
  const struct {
    const char* name;
    std::string text;
    bool taken;
  } cases[] = {
      {"filed under the point's ID", today, false},
      {"filed under the note's ID",
       "fw-seal signature 2\nkey-id " + noted_id + "\n" + today.substr(head.size()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package.replace_signature_text(c.text);
    process_result verified = package.verify({"--device", device, "--verifier", "no"});
    EXPECT_EQ(verified.status, c.taken ? 0 : 1) << verified.err;
    if (!c.taken) {
      EXPECT_NE(verified.err.find("signed by the key " + id + ", not by"), std::string::npos)
          << verified.err;
    }
  }
}

// One signature keeps the form every earlier signed device reads, byte for byte; a device that
// requires one takes a list that holds a signature by its key.
TEST_F(SignatureCount, OneSignatureKeepsItsFormAndAListServesADeviceThatRequiresOne) {
  std::string a = test_key("signing");
  counted_package single({"--sign", a});
  std::string text = single.signature_text();
  std::string head = "fw-seal signature 2\nkey-id " + openssl_key_id(a + ".pub") + "\n";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  write_file(single.work / "payload",
             evp_decrypt(build_key(), read_file(single.sealed + "/setup/.fw-manifest")));
  write_file(single.work / "signature.der", text.substr(head.size()));
  // The DER after the two lines is the signature, as openssl checks it.
  process_result checked =
      run_process({"openssl", "dgst", "-sha256", "-verify", a + ".pub", "-signature",
                   single.work / "signature.der", single.work / "payload"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  counted_package two({"--sign", test_key("second"), "--sign", a});
  EXPECT_EQ(two.signature_text().compare(0, 20, "fw-seal signature 3\n"), 0);
  process_result run = two.run(fw_unseal_signed_path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(two.handed_over());
}

// Signatures are added one at a time and dropped one at a time; each step leaves a package that
// verify judges as the device does.
TEST_F(SignatureCount, SignaturesAreAppendedAndDroppedOneAtATime) {
  std::string a = test_key("signing");
  std::string b = test_key("second");
  std::string c = test_key("third");
  counted_package package({"--sign", a});
  auto sign = [&](const std::vector<std::string>& how) {
    std::vector<std::string> argv = {"sign", "--quiet", "--key", build_key_file()};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.insert(argv.end(), {package.sealed + "/setup", package.sealed + "/flash.bin"});
    return fw_seal(argv);
  };
  std::string payload = sign({"--print-payload"}).out;
  const std::vector<std::string> two_of_three = {
      "--signing-key", a + ".pub", "--signing-key",         b + ".pub",
      "--signing-key", c + ".pub", "--signatures-required", "2"};
  EXPECT_EQ(package.verify(two_of_three).status, 1);

  process_result appended = sign({"--append", "--sign", b});
  ASSERT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(package.verify(two_of_three).status, 0);
  std::string two = package.signature_text();
  // Each signature listed, and whether one by each key given verifies.
  std::string id_a = openssl_key_id(a + ".pub");
  std::string id_b = openssl_key_id(b + ".pub");
  std::string a_row = "{\"key_id\": \"" + id_a + "\", \"verified\": true}";
  std::string b_row = "{\"key_id\": \"" + id_b + "\", \"verified\": null}";
  std::string rows = id_a < id_b ? a_row + ", " + b_row : b_row + ", " + a_row;
  for (const char* command : {"inspect", "verify"}) {
    process_result shown =
        fw_seal({command, "--json", "--key", build_key_file(), "--signing-key", a + ".pub",
                 package.sealed + "/setup", package.sealed + "/flash.bin"});
    EXPECT_EQ(shown.status, 0) << command << shown.err;
    EXPECT_NE(shown.out.find("\"signatures\": [" + rows + "]"), std::string::npos)
        << command << ": " << shown.out;
  }

  // The same key again replaces its own signature and keeps the other byte for byte.
  std::string c_sign = "openssl dgst -sha256 -sign " + shell_quote(c);
  appended = sign({"--append", "--sign-command", c_sign, "--signing-key", c + ".pub"});
  ASSERT_EQ(appended.status, 0) << appended.err;
  std::vector<listed> three = listed_signatures(package.signature_text());
  ASSERT_EQ(three.size(), 3u);
  for (const listed& kept : listed_signatures(two)) {
    bool same = false;
    for (const listed& now : three)
      same = same || (now.id == kept.id && now.der == kept.der);
    EXPECT_TRUE(same) << kept.id;
  }
  EXPECT_EQ(sign({"--print-payload"}).out, payload) << "the payload changed with the signatures";

  process_result dropped = sign({"--drop", id_a});
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  EXPECT_EQ(listed_signatures(package.signature_text()).size(), 2u);
  EXPECT_EQ(package.verify(two_of_three).status, 0);
  process_result run = package.run(threshold_device());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(package.handed_over());
  EXPECT_EQ(package.verify({"--signing-key", a + ".pub"}).status, 1);

  // Down to one: the form of one signature again; the last one stays.
  ASSERT_EQ(sign({"--drop", openssl_key_id(b + ".pub")}).status, 0);
  EXPECT_EQ(package.signature_text().compare(0, 20, "fw-seal signature 2\n"), 0);
  std::string last = package.signature_text();
  process_result refused = sign({"--drop", openssl_key_id(c + ".pub")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is the package's only one; nothing changed"), std::string::npos)
      << refused.err;
  EXPECT_EQ(package.signature_text(), last);
  EXPECT_EQ(sign({"--drop", id_a}).status, 1) << "no signature by that key";
}

// inspect judges a K-of-N package as verify does: told the count, or by a device build's note.
// Without either, several keys given ask for a signature by each of them.
TEST_F(SignatureCount, InspectCountsSignaturesAsTheDeviceDoes) {
  std::string a = test_key("signing");
  std::string b = test_key("second");
  std::string c = test_key("third");
  counted_package package({"--sign", b, "--sign", c});
  const std::vector<std::string> three = {"--signing-key", a + ".pub",      "--signing-key",
                                          b + ".pub",      "--signing-key", c + ".pub"};
  std::vector<std::string> two_of_three = three;
  two_of_three.insert(two_of_three.end(), {"--signatures-required", "2"});
  std::vector<std::string> all_three = three;
  all_three.insert(all_three.end(), {"--signatures-required", "3"});
  const struct {
    const char* name;
    std::vector<std::string> judged;
    bool taken;
    std::string line;  // on standard output
  } cases[] = {
      {"a signature by each of three keys", three, false,
       "signatures: does not verify: 2 of the 3 signatures this device requires"},
      {"two of three", two_of_three, true,
       "signed by the key " + openssl_key_id(b + ".pub") + ": verified\n"},
      {"three of three", all_three, false, "2 of the 3 signatures this device requires"},
      {"the two-of-three device's note",
       {"--device", threshold_device()},
       true,
       "signed by the key " + openssl_key_id(c + ".pub") + ": verified\n"},
      {"a device that trusts only the key that did not sign",
       {"--device", fw_unseal_signed_path()},
       false,
       "signatures: does not verify: "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {"inspect", "--key", build_key_file()};
    argv.insert(argv.end(), row.judged.begin(), row.judged.end());
    argv.insert(argv.end(), {package.sealed + "/setup", package.sealed + "/flash.bin"});
    process_result inspected = fw_seal(argv);
    EXPECT_EQ(inspected.status, row.taken ? 0 : 1) << inspected.out << inspected.err;
    EXPECT_NE(inspected.out.find(row.line), std::string::npos) << inspected.out;
  }
}

// Each command says under which keys it signed or judged: a single signature too.
TEST_F(SignatureCount, EachCommandNamesTheKeysItSignedOrJudgedBy) {
  std::string a = test_key("signing");
  std::string b = test_key("second");
  const std::string id_a = openssl_key_id(a + ".pub");
  const std::string id_b = openssl_key_id(b + ".pub");
  temp_dir work;
  plain_tree tree(work / "plain");
  tree.add_scripts("exit 0\n", "exit 0\n");
  tree.set_image(random_bytes(3000));
  process_result sealed =
      fw_seal(tree.seal_output({"--key", build_key_file(), "--sign", a}, work / "sealed"));
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_NE(sealed.out.find("; signed by the key " + id_a + "\n"), std::string::npos) << sealed.out;
  const std::string setup = work / "sealed/setup";
  const std::string image = work / "sealed/flash.bin";
  process_result verified =
      fw_seal({"verify", "--key", build_key_file(), "--signing-key", a + ".pub", setup, image});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("signature by the key " + id_a + ": verified under " + a + ".pub\n"),
            std::string::npos)
      << verified.out;
  process_result unchecked = fw_seal({"verify", "--key", build_key_file(), setup, image});
  EXPECT_EQ(unchecked.status, 0) << unchecked.err;
  EXPECT_NE(unchecked.out.find("signature by the key " + id_a +
                               ": not checked: the device judged for is unsigned\n"),
            std::string::npos)
      << unchecked.out;
  process_result appended =
      fw_seal({"sign", "--key", build_key_file(), "--sign", b, "--append", setup, image});
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(appended.out, "signed " + setup + " by the key " + id_b + "\n");
  process_result packed = fw_seal({"pack", "--key", build_key_file(), "--signing-key", a + ".pub",
                                   "--signing-key", b + ".pub", "--signatures-required", "2", "-o",
                                   work / "release.pkg", work / "sealed"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.out.find("; its signatures verified under the keys "), std::string::npos)
      << packed.out;
  EXPECT_NE(packed.out.find(id_a), std::string::npos) << packed.out;
  EXPECT_NE(packed.out.find(id_b), std::string::npos) << packed.out;
}

}  // namespace
