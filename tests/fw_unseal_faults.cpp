// fw-unseal with the fault seams linked in, for races that the tests set up at a precise
// point instead of by timing:
//   UNSEAL_TEST_SWAP_DIRECTORY=NAME:TARGET  the directory NAME becomes a link to TARGET just
//                                           before the walk opens it
//   UNSEAL_TEST_CUT_MAPPING=NAME            the file NAME is cut to nothing once it is mapped
#include <stdlib.h>
#include <string.h>

#include <string>

#include "driver/run_upgrade.h"
#include "tests/support/fault_seams.h"

int main(int argc, char** argv) {
  if (const char* swap = getenv("UNSEAL_TEST_SWAP_DIRECTORY")) {
    std::string plan = swap;
    size_t colon = plan.find(':');
    if (colon == std::string::npos)
      return 2;
    plan_directory_swap(plan.substr(0, colon).c_str(), plan.substr(colon + 1).c_str());
  }
  if (const char* cut = getenv("UNSEAL_TEST_CUT_MAPPING"))
    plan_cut_after_mapping(cut);
  exit(run_upgrade(argc, argv));
}
