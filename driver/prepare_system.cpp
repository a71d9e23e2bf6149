/*
 * Runs shell command lines fixed at build time, in order, and drops their results, so a service
 * that is already stopped holds nothing up.
 */
#include "driver/prepare_system.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/package_layout.h"
#include "unseal_config.h"

const char service_stop_command[] = UNSEAL_SERVICE_STOP_COMMAND;
const char web_upgrade_kill_command[] = UNSEAL_WEB_UPGRADE_KILL_COMMAND;
// Neighbouring literals are joined at compile time, so UNSEAL_RAMDISK must be a string literal,
// not a variable.
const char remount_command[] = "mount " UNSEAL_RAMDISK " -o remount,size=2G";

namespace {
constexpr char package_file_path[] = UNSEAL_RAMDISK "/flash.pkg";
}

// Results are deliberately ignored: nothing here may stop the upgrade.
void prepare_system() {
  (void)!system(service_stop_command);
  unlink(package_file_path);
  const char* onvif = getenv("IS_ONVIF");
  if (onvif != nullptr && strcmp(onvif, "1") == 0)
    return;
  (void)!system(web_upgrade_kill_command);
  (void)!freopen("/dev/null", "r", stdin);
}

void remount_ramdisk() {
  (void)!system(remount_command);
}
