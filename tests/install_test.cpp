// What `cmake --install` puts where, into a scratch DESTDIR: a plain install is the host
// component only, and the device component of a build with a development key is refused unless
// its configuration allowed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

// The regular files under `destdir`, by their paths below it, in order.
std::vector<std::string> installed_files(const std::string& destdir) {
  std::vector<std::string> files;
  if (!path_exists(destdir))
    return files;
  std::istringstream lines(run_process({"find", destdir, "-type", "f", "-printf", "%P\\n"}).out);
  for (std::string line; std::getline(lines, line);)
    files.push_back(line);
  std::sort(files.begin(), files.end());
  return files;
}

process_result install(const std::string& build, const std::string& destdir,
                       const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"cmake", "--install", build, "--prefix", "/usr"};
  argv.insert(argv.end(), options.begin(), options.end());
  process_options environment;
  environment.environment = {"DESTDIR=" + destdir};
  return run_process(argv, environment);
}

// The README's install line: fw-seal, stripped, and its page; nothing of the device.
TEST(Install, APlainInstallIsTheHostToolOnly) {
  if (!path_exists(binary_dir() + "/fw-seal"))
    GTEST_SKIP() << "this build makes no fw-seal (UNSEAL_HOST_TOOLS=OFF): nothing to install";
  temp_dir dir;
  std::string root = dir / "root";
  process_result installed = install(binary_dir(), root, {"--strip"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(installed_files(root),
            (std::vector<std::string>{"usr/bin/fw-seal", "usr/share/man/man1/fw-seal.1"}));
  std::string fw_seal = root + "/usr/bin/fw-seal";
  EXPECT_EQ(run_process({fw_seal, "--version"}).out,
            std::string("fw-seal ") + UNSEAL_TEST_PROJECT_VERSION + "\n");
  EXPECT_EQ(run_process({"readelf", "-S", fw_seal}).out.find(".symtab"), std::string::npos)
      << "the installed fw-seal is not stripped";
}

// The device component, from scratch configurations of the device binary alone: a development
// key that the build generated, with and without the setting that allows it, and a release key.
// Each gets this build's fw-unseal in its place, since what is tested is the install, and
// building the device binary again would take longer than everything else here.
TEST(Install, TheDeviceComponentOfADevelopmentKeyBuildNeedsTheSetting) {
  temp_dir dir;
  std::string release_key = dir / "release.key";
  ASSERT_EQ(fw_seal({"keygen", "-o", release_key}).status, 0);
  const std::vector<std::string> device_files = {"usr/bin/fw-unseal",
                                                 "usr/share/man/man8/fw-unseal.8"};
  struct device_case {
    const char* name;
    std::vector<std::string> settings;
    bool installed;
  } cases[] = {
      {"development key", {"-DUNSEAL_KEY_FILE="}, false},
      {"development key, allowed",
       {"-DUNSEAL_KEY_FILE=", "-DUNSEAL_ALLOW_DEVELOPMENT_KEY_INSTALL=ON"},
       true},
      {"release key", {"-DUNSEAL_KEY_FILE=" + release_key}, true},
  };
  for (const device_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string build = dir / "build";
    std::string root = dir / "root";
    std::vector<std::string> configure = {"cmake",
                                          "-S",
                                          source_dir(),
                                          "-B",
                                          build,
                                          "-DUNSEAL_TESTS=OFF",
                                          "-DUNSEAL_HOST_TOOLS=OFF",
                                          "-DUNSEAL_BENCH=OFF",
                                          "-DUNSEAL_SIGNED_VARIANT=OFF"};
    configure.insert(configure.end(), c.settings.begin(), c.settings.end());
    process_result configured = run_process(configure);
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
    ASSERT_EQ(run_process({"cp", fw_unseal_path(), build + "/fw-unseal"}).status, 0);
    process_result installed = install(build, root, {"--component", "device"});
    if (c.installed) {
      EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
      EXPECT_EQ(installed_files(root), device_files);
      EXPECT_EQ(read_file(root + "/usr/bin/fw-unseal"), read_file(fw_unseal_path()));
    } else {
      EXPECT_NE(installed.status, 0);
      EXPECT_NE(installed.err.find(" fw-unseal is not installed: this build carries the "
                                   "DEVELOPMENT key " +
                                   build + "/dev-key/development.key\n"),
                std::string::npos)
          << installed.err;
      EXPECT_EQ(installed_files(root), std::vector<std::string>{});
    }
    // Never in a plain install.
    std::string plain_root = dir / "plain-root";
    EXPECT_EQ(install(build, plain_root, {}).status, 0);
    EXPECT_EQ(installed_files(plain_root), std::vector<std::string>{});
    run_process({"rm", "-rf", build, root, plain_root});
  }
}

}  // namespace
