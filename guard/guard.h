// The upgrade guard: a check before anything is decrypted, and a lock-down for the time the
// key material and decrypted files exist.
#pragma once

// Returns 0 when the run may go on; otherwise writes one line that says why and returns -1.
int guard_check();

// Keeps the process from being dumped or attached to. Returns, or ends the process with
// status 1 after one line when that cannot be done.
void guard_lock_down();
