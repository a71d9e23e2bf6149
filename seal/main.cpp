/*
 * Passes the command line to fw_seal_main and returns its result.
 */
#include "seal/fw_seal.h"

int main(int argc, char** argv) {
  return fw_seal_main(argc, argv);
}
