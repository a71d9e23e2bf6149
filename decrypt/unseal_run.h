// What one run of fw-unseal knows, in one record: run_upgrade makes it and hands it down, so
// every step gets what it needs as an argument and none depends on which step ran before it.
#pragma once

#include <sys/types.h>

#include "decrypt/handover_scripts.h"
#include "decrypt/key_material.h"
#include "decrypt/link_record.h"
#include "decrypt/signed_manifest.h"

struct unseal_run {
  dev_t device = 0;        // the RAM disk's filesystem: nothing off it is touched
  key_material keys = {};  // the key and IV buffers
  link_record links;       // the walk's files with more than one name
  handover_scripts scripts;
  signed_package package;  // a signed build's manifest; empty in the others
  // The manifest failed on its padding, when the signed check read it or when the walk
  // decrypted it: a package sealed under another key.
  bool manifest_under_other_key = false;
};
