#include "driver/prepare_system.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "unseal_test_config.h"

namespace {

std::string segments(const std::string& names, const std::string& before,
                     const std::string& after) {
  std::istringstream list(names);
  std::string joined;
  for (std::string name; std::getline(list, name, ';');)
    joined += before + name + after;
  return joined;
}

TEST(CommandLines, HaveTheirFixedShape) {
  const std::string kill = "killall -9 ";
  const std::string quiet = " >/dev/null 2>&1 ;";
  EXPECT_EQ(service_stop_command,
            kill + UNSEAL_TEST_EVENT_DAEMON + quiet +
                segments(UNSEAL_TEST_STOPPED_SERVICES, "/etc/init.d/", " stop" + quiet));
  EXPECT_EQ(web_upgrade_kill_command, segments(UNSEAL_TEST_WEB_UPGRADE_PROGRAMS, kill, quiet));
  EXPECT_STREQ(remount_command, "mount /mnt/ramdisk -o remount,size=2G");
}

}  // namespace
