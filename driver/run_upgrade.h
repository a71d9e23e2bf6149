#pragma once

// The whole run: prepare, check, decrypt, hand over to the package's check && patch scripts.
// Returns 0 or -1; main passes it to exit.
int run_upgrade(int argc, char** argv);
