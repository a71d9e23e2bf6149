# Test helpers shared by the subsystem folders.

# Link-time seams: every call below goes through a wrapper that a test can make fail.
# The device binary is linked without them.
set(UNSEAL_FAULT_SYMBOLS
  calloc free srandom open open64 fstat fstat64 mmap mmap64 munmap ftruncate ftruncate64
  opendir readdir readdir64 lstat lstat64 openat openat64 fstatat fstatat64 fdopendir
  fallocate fallocate64 rename unlink write fsync fsetxattr execl
  EVP_CIPHER_CTX_new EVP_CIPHER_CTX_free EVP_DecryptInit_ex EVP_DecryptUpdate EVP_DecryptFinal_ex)

function(unseal_add_fault_seams target)
  target_link_libraries(${target} PRIVATE unseal_fault_seams)
  foreach(symbol IN LISTS UNSEAL_FAULT_SYMBOLS)
    target_link_options(${target} PRIVATE "LINKER:--wrap=${symbol}")
  endforeach()
endfunction()

# One test binary and its registration with CTest, the same way for every folder:
#   unseal_add_test(TARGET PREFIX prefix LABEL label SOURCES file... [LIBRARIES lib...]
#                   [TOOLS target...] [TIMEOUT seconds] [FAULT_SEAMS] [SANDBOXED])
# Its tests are named "prefix.Suite.Test". TOOLS are the programs it runs, built before it where
# this build makes them. FAULT_SEAMS links it with the fault seams. SANDBOXED runs its tests named
# *Sandboxed* inside the sandboxed device, as one test "prefix.sandboxed" (skipped where no
# sandbox can be made, with the sandbox's reason). One label each (ctest -L takes a regular
# expression, so "-L binary" selects both kinds that run programs):
#   unit             in-process tests of one folder's library;
#   binary           tests that run the project's programs;
#   binary-memcheck  the same, whose runs of fw-unseal the valgrind stage repeats under memcheck.
function(unseal_add_test target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FAULT_SEAMS;SANDBOXED" "PREFIX;LABEL;TIMEOUT"
                        "SOURCES;LIBRARIES;TOOLS")
  if(NOT arg_PREFIX OR NOT arg_SOURCES OR NOT arg_LABEL)
    message(FATAL_ERROR "unseal_add_test(${target}): PREFIX, SOURCES and LABEL are needed")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 1500)
  endif()
  add_executable(${target} ${arg_SOURCES})
  # A test's own code is written against the device's interface, whichever side it tests.
  target_compile_definitions(${target} PRIVATE ${UNSEAL_DEVICE_OPENSSL_API})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} unseal_test_support GTest::gtest_main)
  if(arg_FAULT_SEAMS)
    unseal_add_fault_seams(${target})
  endif()
  foreach(tool IN LISTS arg_TOOLS)
    if(TARGET ${tool})
      add_dependencies(${target} ${tool})
    endif()
  endforeach()
  set(filter "")
  if(arg_SANDBOXED)
    set(filter TEST_FILTER "-*Sandboxed*")
    add_test(NAME ${arg_PREFIX}.sandboxed
             COMMAND "${UNSEAL_SANDBOX}" --settings "${CMAKE_BINARY_DIR}/sandbox.env" --
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>
                     "--gtest_filter=*Sandboxed*")
    set_tests_properties(${arg_PREFIX}.sandboxed PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
                         LABELS ${arg_LABEL})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${arg_PREFIX}." ${filter} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS ${arg_LABEL})
endfunction()
