#include "driver/run_upgrade.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto_library.h"
#include "base/package_layout.h"
#include "decrypt/authenticity.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_tree.h"
#include "decrypt/handover_scripts.h"
#include "decrypt/key_material.h"
#include "decrypt/signed_manifest.h"
#include "decrypt/unseal_run.h"
#include "driver/prepare_system.h"
#include "guard/guard.h"
#include "manifest/package_rules.h"
#include "unseal_config.h"

namespace {
bool skip_handover = false;
constexpr char handover_shell[] = "/bin/sh";
constexpr char handover_command[] = UNSEAL_SETUP_ROOT "/check && " UNSEAL_SETUP_ROOT "/patch";

// A manifest that fails on its padding was sealed under another key, almost surely: one line
// after every file's own says so, with the key this device has (by fingerprint, never the key).
void report_wrong_key(const unseal_run& run) {
  if (run.manifest_under_other_key) {
    printf("Wrong key: %s does not decrypt under this device's key (fingerprint %s)\n",
           device_manifest_path, UNSEAL_KEY_FINGERPRINT);
  }
}
}  // namespace

int run_upgrade(int argc, char** argv) {
  prepare_system();
  remount_ramdisk();
  if (guard_check() != 0)
    return -1;
  if (argc > 1 && strcmp(argv[1], "-d") == 0)
    skip_handover = true;
  guard_lock_down();
  if (build_key_material(&key_slot, &iv_slot) != 0)
    return -1;
  open_crypto_library();
  bool authentic = false;
  bool scripts_decrypted = false;
  {
    // The run's record, released before the library closes.
    unseal_run run;
    run.keys = {key_slot, iv_slot};
    // A signed build trusts nothing of a package whose manifest is not signed by the release
    // team: nothing is decrypted, nothing handed over.
    authentic = load_signed_manifest(&run) == 0;
    // Otherwise the results are not looked at, but for the scripts: the hand-over runs only
    // what this run decrypted. Nothing off the RAM disk's own filesystem is touched.
    if (authentic) {
      expect_handover_scripts(&run.scripts);
      struct stat ramdisk;
      if (stat(ramdisk_path, &ramdisk) == 0) {
        run.device = ramdisk.st_dev;
        decrypt_tree_on(setup_root_path, &run);
        if (package_lists_image(run.package)) {
          decrypted_file image;
          int result = decrypt_image_at(package_image_path, run.device, run.keys,
                                        plaintext_digest(run.package), &image);
          if (result == 0)
            note_handover_script(&run.scripts, image);
          check_decrypted_file(&run.package, package_image_path, result == 0 ? &image : nullptr);
        } else {
          check_image_absent(&run.package);
        }
      } else {
        printf("Unable to stat file: %s\n", ramdisk_path);
      }
      authentic = finish_authenticity_check(&run.package) == 0;
    }
    report_wrong_key(run);
    scripts_decrypted = authentic && check_handover_scripts(run.scripts) == 0;
  }
  close_crypto_library();
  fflush(stdout);
  if (!authentic)
    return -1;
  if (!skip_handover) {
    if (!scripts_decrypted)
      return -1;
    execl(handover_shell, "sh", "-c", handover_command, static_cast<char*>(nullptr));
    // The package's scripts never ran: that is no success.
    int err = errno;
    printf("Exec fail %s (%d:%s)\n", handover_shell, err, strerror(err));
    return -1;
  }
  return 0;
}
