/*
 * Pins the command lines as literal text, so a change in how the build assembles them shows up
 * here. The remount line is compared in every build; the stop and kill lines only when the test
 * configuration holds the default names.
 */
#include "driver/prepare_system.h"

#include <gtest/gtest.h>

#include <string.h>

#include "unseal_test_config.h"

namespace {

// Looks at the test configuration, not at the command lines, so a badly assembled line cannot skip
// its own check. Order counts: the same names listed differently are not the default.
bool built_with_default_names() {
  return strcmp(UNSEAL_TEST_EVENT_DAEMON, "onvif-eventd") == 0 &&
         strcmp(UNSEAL_TEST_STOPPED_SERVICES,
                "device-main;device-aux;websocket-server;device-media;onvif-storage;"
                "onvif-server") == 0 &&
         strcmp(UNSEAL_TEST_WEB_UPGRADE_PROGRAMS, "web-upgrade.cgi;pkg-update") == 0;
}

// The command lines of a build with the default names, written out as the device runs them.
TEST(CommandLines, HaveTheirFixedShape) {
  EXPECT_STREQ(remount_command, "mount /mnt/ramdisk -o remount,size=2G");
  if (!built_with_default_names())
    GTEST_SKIP() << "this build names other services than the defaults";
  EXPECT_STREQ(service_stop_command,
               "killall -9 onvif-eventd >/dev/null 2>&1 ;"
               "/etc/init.d/device-main stop >/dev/null 2>&1 ;"
               "/etc/init.d/device-aux stop >/dev/null 2>&1 ;"
               "/etc/init.d/websocket-server stop >/dev/null 2>&1 ;"
               "/etc/init.d/device-media stop >/dev/null 2>&1 ;"
               "/etc/init.d/onvif-storage stop >/dev/null 2>&1 ;"
               "/etc/init.d/onvif-server stop >/dev/null 2>&1 ;");
  EXPECT_STREQ(web_upgrade_kill_command,
               "killall -9 web-upgrade.cgi >/dev/null 2>&1 ;"
               "killall -9 pkg-update >/dev/null 2>&1 ;");
}

}  // namespace
