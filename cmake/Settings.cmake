# Build-time device settings. Each is checked here, so a bad value stops configuration with one
# message that names the variable and the value.
include("${CMAKE_CURRENT_LIST_DIR}/KeyFile.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/SigningKey.cmake")

set(UNSEAL_KEY_FILE "" CACHE FILEPATH "Key file (key=<64 hex>, iv=<32 hex>); empty: a development key is generated")
set(UNSEAL_SIGNING_PUBLIC_KEY "" CACHE STRING
    "ECDSA P-256 public keys (PEM, a list) that packages must be signed with; empty: packages are not checked")
set(UNSEAL_SECURITY_VERSION "0" CACHE STRING
    "Signed builds: the lowest security version of a package this device takes")
set(UNSEAL_COMPATIBLE "" CACHE STRING
    "Signed builds: the compatible string a package must name; empty: no check")
set(UNSEAL_SIGNATURES_REQUIRED "1" CACHE STRING
    "Signed builds: how many signatures by distinct trusted keys a package must carry")
set(UNSEAL_CAMERA_HAS_VERIFIER "" CACHE STRING
    "yes or no: whether the camera this build is for has the package verifier, recorded in the version note so fw-seal judges for that kind; empty: not recorded")
set(UNSEAL_VERIFIER_PATH "/usr/bin/pkg-verify" CACHE STRING "Absolute path of the device's package-verifier program")
set(UNSEAL_EVENT_DAEMON "onvif-eventd" CACHE STRING "Process name of the ONVIF event daemon")
set(UNSEAL_STOPPED_SERVICES "device-main;device-aux;websocket-server;device-media;onvif-storage;onvif-server"
    CACHE STRING "Six init-script names under /etc/init.d, stopped in this order")
set(UNSEAL_WEB_UPGRADE_PROGRAMS "web-upgrade.cgi;pkg-update"
    CACHE STRING "Two process names: the web upgrade CGI program, the package update program")

# These names are pasted into shell command lines: nothing but [A-Za-z0-9._-] gets through.
function(unseal_check_names variable expected_count)
  set(names ${${variable}})
  list(LENGTH names count)
  if(NOT count EQUAL expected_count)
    message(FATAL_ERROR "${variable}: expected ${expected_count} name(s), got ${count}: '${${variable}}'")
  endif()
  foreach(name IN LISTS names)
    if(NOT name MATCHES "^[A-Za-z0-9._-]+$")
      message(FATAL_ERROR "${variable}: '${name}' is not a name of [A-Za-z0-9._-]")
    endif()
  endforeach()
endfunction()

unseal_check_names(UNSEAL_EVENT_DAEMON 1)
unseal_check_names(UNSEAL_STOPPED_SERVICES 6)
unseal_check_names(UNSEAL_WEB_UPGRADE_PROGRAMS 2)
if(NOT UNSEAL_VERIFIER_PATH MATCHES "^/[^\"\\\n]*$")
  message(FATAL_ERROR "UNSEAL_VERIFIER_PATH: '${UNSEAL_VERIFIER_PATH}' is not an absolute path")
endif()

if(UNSEAL_KEY_FILE STREQUAL "")
  set(UNSEAL_EFFECTIVE_KEY_FILE "${CMAKE_BINARY_DIR}/dev-key/development.key")
  if(NOT EXISTS "${UNSEAL_EFFECTIVE_KEY_FILE}")
    unseal_write_random_key_file("${UNSEAL_EFFECTIVE_KEY_FILE}")
  endif()
else()
  get_filename_component(UNSEAL_EFFECTIVE_KEY_FILE "${UNSEAL_KEY_FILE}" ABSOLUTE)
endif()
# The generator marks what it writes, so a development key is seen however it was passed (a
# preset, a copied file, an empty setting).
set(UNSEAL_DEVELOPMENT_KEY OFF)
if(EXISTS "${UNSEAL_EFFECTIVE_KEY_FILE}" AND NOT IS_DIRECTORY "${UNSEAL_EFFECTIVE_KEY_FILE}")
  file(STRINGS "${UNSEAL_EFFECTIVE_KEY_FILE}" _mark REGEX "^${UNSEAL_DEVELOPMENT_KEY_MARK}")
  if(_mark)
    set(UNSEAL_DEVELOPMENT_KEY ON)
    # A plain notice, without the call stack a CMake warning carries. A run that configures
    # many builds (CI) sets UNSEAL_DEVELOPMENT_KEY_NOTED once it has shown it, and every later
    # configure says it in one status line.
    if("$ENV{UNSEAL_DEVELOPMENT_KEY_NOTED}" STREQUAL "")
      message(NOTICE
        "warning: UNSEAL_KEY_FILE ${UNSEAL_EFFECTIVE_KEY_FILE} is a DEVELOPMENT key.\n"
        "  Packages sealed with it are for testing only, and a device built with it opens them.\n"
        "  Set -DUNSEAL_KEY_FILE=<the release key file> for a device build.")
    else()
      message(STATUS "UNSEAL_KEY_FILE ${UNSEAL_EFFECTIVE_KEY_FILE} is a DEVELOPMENT key")
    endif()
  endif()
  unset(_mark)
endif()
option(UNSEAL_ALLOW_DEVELOPMENT_KEY_INSTALL
       "Let the device component (fw-unseal) of a development-key build be installed" OFF)
option(UNSEAL_RELEASE "A device build to ship: it refuses the development key" OFF)
if(UNSEAL_RELEASE AND UNSEAL_DEVELOPMENT_KEY)
  message(FATAL_ERROR "UNSEAL_RELEASE: a build to ship carries your fleet's key, never the development key ${UNSEAL_EFFECTIVE_KEY_FILE}: give -DUNSEAL_KEY_FILE=<the fleet's key file>")
endif()
set(UNSEAL_SIGNING_PUBLIC_KEY_PATH "")
foreach(_file IN LISTS UNSEAL_SIGNING_PUBLIC_KEY)
  get_filename_component(_path "${_file}" ABSOLUTE)
  unseal_check_signing_key(UNSEAL_SIGNING_PUBLIC_KEY "${_path}" _error)
  if(_error)
    message(FATAL_ERROR "${_error}")
  endif()
  list(APPEND UNSEAL_SIGNING_PUBLIC_KEY_PATH "${_path}")
endforeach()
# The package rules: a security-version floor and a compatible string, which only a signature
# can make a package keep.
if(NOT UNSEAL_SECURITY_VERSION MATCHES "^(0|[1-9][0-9]*)$" OR UNSEAL_SECURITY_VERSION GREATER 4294967295)
  message(FATAL_ERROR "UNSEAL_SECURITY_VERSION: '${UNSEAL_SECURITY_VERSION}' is not an integer from 0 to 4294967295")
endif()
if(NOT UNSEAL_COMPATIBLE STREQUAL "" AND NOT UNSEAL_COMPATIBLE MATCHES "^[A-Za-z0-9._,+-]+$")
  message(FATAL_ERROR "UNSEAL_COMPATIBLE: '${UNSEAL_COMPATIBLE}' is not 1 to 64 characters of A-Za-z0-9._,+-")
endif()
string(LENGTH "${UNSEAL_COMPATIBLE}" _length)
if(_length GREATER 64)
  message(FATAL_ERROR "UNSEAL_COMPATIBLE: '${UNSEAL_COMPATIBLE}' is not 1 to 64 characters of A-Za-z0-9._,+-")
endif()
# The version note writes "-" for a device without the check, so a model of that name would
# read as any model.
if(UNSEAL_COMPATIBLE STREQUAL "-")
  message(FATAL_ERROR "UNSEAL_COMPATIBLE: '-' is no model name: it stands for any model in the version note; leave it empty for no check")
endif()
if(UNSEAL_SIGNING_PUBLIC_KEY_PATH STREQUAL "" AND
   (NOT UNSEAL_SECURITY_VERSION STREQUAL "0" OR NOT UNSEAL_COMPATIBLE STREQUAL ""))
  message(FATAL_ERROR "UNSEAL_SECURITY_VERSION and UNSEAL_COMPATIBLE need UNSEAL_SIGNING_PUBLIC_KEY: only a signed package can be held to them")
endif()
# At most as many as there are trusted keys, which the key source's writer counts.
if(NOT UNSEAL_SIGNATURES_REQUIRED MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "UNSEAL_SIGNATURES_REQUIRED: '${UNSEAL_SIGNATURES_REQUIRED}' is not an integer of at least 1")
endif()
if(UNSEAL_SIGNING_PUBLIC_KEY_PATH STREQUAL "" AND NOT UNSEAL_SIGNATURES_REQUIRED EQUAL 1)
  message(FATAL_ERROR "UNSEAL_SIGNATURES_REQUIRED: '${UNSEAL_SIGNATURES_REQUIRED}' needs UNSEAL_SIGNING_PUBLIC_KEY: only a signed build counts signatures")
endif()
# The device still tests the verifier's path when it runs; the setting only says which kind of
# package fw-seal is to judge for.
if(NOT UNSEAL_CAMERA_HAS_VERIFIER MATCHES "^(yes|no|)$")
  message(FATAL_ERROR "UNSEAL_CAMERA_HAS_VERIFIER: '${UNSEAL_CAMERA_HAS_VERIFIER}' is not yes or no (or empty: not recorded)")
endif()
unseal_read_key_file("${UNSEAL_EFFECTIVE_KEY_FILE}" _key _iv _error)
if(_error)
  message(FATAL_ERROR "UNSEAL_KEY_FILE: ${_error}")
endif()
# The key's fingerprint, as fw-seal records it in every manifest; the key itself goes nowhere.
string(SHA256 _fingerprint "fw-seal key fingerprint 1\nkey=${_key}\niv=${_iv}\n")
string(SUBSTRING "${_fingerprint}" 0 16 UNSEAL_KEY_FINGERPRINT)
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${UNSEAL_EFFECTIVE_KEY_FILE}")
# A directory's binaries keep the key they were first built with: a configure that would swap
# it (a preset passes its key on every configure, a test stage its development key) stops,
# unless asked to, once. A development key's binaries are never shipped, so they may change.
option(UNSEAL_REPLACE_KEY "Let this configure change the key this directory's binaries carry (once)" OFF)
if(DEFINED CACHE{UNSEAL_BUILT_KEY_FINGERPRINT} AND
   NOT UNSEAL_BUILT_KEY_FINGERPRINT STREQUAL UNSEAL_KEY_FINGERPRINT AND
   NOT UNSEAL_BUILT_WITH_DEVELOPMENT_KEY AND NOT UNSEAL_REPLACE_KEY)
  message(FATAL_ERROR "UNSEAL_KEY_FILE: the binaries of ${CMAKE_BINARY_DIR} carry the key ${UNSEAL_BUILT_KEY_FINGERPRINT}, and ${UNSEAL_EFFECTIVE_KEY_FILE} is the key ${UNSEAL_KEY_FINGERPRINT}: give -DUNSEAL_REPLACE_KEY=ON to build them with it, or configure another directory")
endif()
# An allowed replacement is used up here, whatever stops the configure later; the key itself is
# recorded by the last lines of the top-level CMakeLists.txt, once the whole configure passed.
set(UNSEAL_REPLACE_KEY OFF CACHE BOOL "Let this configure change the key this directory's binaries carry (once)" FORCE)
unset(_fingerprint)
unset(_key)
unset(_iv)

# The command lines, built once here from the checked names.
set(UNSEAL_SERVICE_STOP_COMMAND "killall -9 ${UNSEAL_EVENT_DAEMON} >/dev/null 2>&1 ;")
foreach(name IN LISTS UNSEAL_STOPPED_SERVICES)
  string(APPEND UNSEAL_SERVICE_STOP_COMMAND "/etc/init.d/${name} stop >/dev/null 2>&1 ;")
endforeach()
set(UNSEAL_WEB_UPGRADE_KILL_COMMAND "")
foreach(name IN LISTS UNSEAL_WEB_UPGRADE_PROGRAMS)
  string(APPEND UNSEAL_WEB_UPGRADE_KILL_COMMAND "killall -9 ${name} >/dev/null 2>&1 ;")
endforeach()

set(UNSEAL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/unseal_config.h.in" "${UNSEAL_GENERATED_DIR}/unseal_config.h" @ONLY)

set(UNSEAL_KEY_TABLES_SOURCE "${UNSEAL_GENERATED_DIR}/key_tables.cpp")
set(UNSEAL_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

set(UNSEAL_SIGNING_KEY_SOURCE "${UNSEAL_GENERATED_DIR}/signing_key.cpp")
set(UNSEAL_VERSION_NOTE_SOURCE "${UNSEAL_GENERATED_DIR}/version_note.cpp")
unseal_write_signing_key_source("${UNSEAL_SIGNING_PUBLIC_KEY_PATH}" "${UNSEAL_SECURITY_VERSION}"
                                "${UNSEAL_COMPATIBLE}" "${UNSEAL_SIGNATURES_REQUIRED}"
                                "${UNSEAL_SIGNING_KEY_SOURCE}" "${UNSEAL_VERSION_NOTE_SOURCE}"
                                "${UNSEAL_CAMERA_HAS_VERIFIER}")
