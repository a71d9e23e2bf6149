// Readies the device before the guard and the decryption run.
#pragma once

// The three command lines are built from the device settings when the tool is built.
extern const char service_stop_command[];
extern const char web_upgrade_kill_command[];
extern const char remount_command[];

// Stops the services, removes the received package file and, unless IS_ONVIF is "1", kills
// the web upgrade programs and reopens standard input on /dev/null. Looks at no result.
void prepare_system();

// Enlarges the RAM disk to 2G; mount's own output is not redirected.
void remount_ramdisk();
