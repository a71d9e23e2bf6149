/*
 * Passes its arguments to run_upgrade and exits with the result; -1 becomes status 255.
 */
#include <stdlib.h>

#include "driver/run_upgrade.h"

int main(int argc, char** argv) {
  exit(run_upgrade(argc, argv));
}
