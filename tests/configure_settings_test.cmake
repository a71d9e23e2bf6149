# Configures the project with bad settings, one at a time, and checks that each stops
# configuration with a message that names the setting (and never shows a key).
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -P configure_settings_test.cmake
cmake_minimum_required(VERSION 3.25)

set(good_key "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
set(good_iv "00112233445566778899aabbccddeeff")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
function(key_file name content)
  file(WRITE "${WORK_DIR}/${name}" "${content}")
endfunction()
key_file(short.key "key=0123\niv=${good_iv}\n")
key_file(duplicate.key "key=${good_key}\niv=${good_iv}\niv = ${good_iv}\n")
key_file(no-iv.key "# a comment\nkey=${good_key}\n")
key_file(bad-hex.key "iv=${good_iv}\nkey=${good_key}zz\n")
key_file(full-key.key "key=0000000000000000000000000000000000000000000000000000000000000000\niv=${good_iv}\n")
key_file(full-iv.key "key=${good_key}\niv=77777777777777777777777777777777\n")
# A development key, as the configure step generates one, passed in by hand.
key_file(marked.key "# development key, generated at configure time: never ship it\nkey=${good_key}\niv=${good_iv}\n")
# What `openssl enc -P` prints, with a comment, a blank line, CRLF ends and upper-case hex.
string(TOUPPER "${good_key}" upper_key)
key_file(openssl.key "salt=0011223344556677\r\nkey=${upper_key}\r\n\r\n# note\r\niv =${good_iv}\r\n")

set(failures 0)
function(expect_configure name expected)
  set(build "${WORK_DIR}/build-${name}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -DUNSEAL_TESTS=OFF
            -DUNSEAL_HOST_TOOLS=OFF -DUNSEAL_BENCH=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(text "${out}${err}")
  string(REGEX REPLACE "[ \n]+" " " text "${text}")
  if(expected STREQUAL "OK")
    if(NOT result EQUAL 0)
      message(SEND_ERROR "${name}: configuration failed: ${text}")
    else()
      message(STATUS "${name}: accepted")
    endif()
  elseif(result EQUAL 0)
    message(SEND_ERROR "${name}: configuration succeeded, expected: ${expected}")
  elseif(NOT text MATCHES "${expected}")
    message(SEND_ERROR "${name}: message does not match '${expected}': ${text}")
  elseif(text MATCHES "${good_key}|${good_iv}|0123456789abcdef0123")
    message(SEND_ERROR "${name}: the message shows key material: ${text}")
  else()
    message(STATUS "${name}: refused as expected")
  endif()
  file(REMOVE_RECURSE "${build}")
endfunction()

set(key "-DUNSEAL_KEY_FILE=${WORK_DIR}/openssl.key")
expect_configure(missing-key-file "UNSEAL_KEY_FILE: key file '/nonexistent/dev.key' does not exist"
                 -DUNSEAL_KEY_FILE=/nonexistent/dev.key)
expect_configure(short-key "UNSEAL_KEY_FILE: .*short.key:1: malformed key line"
                 -DUNSEAL_KEY_FILE=${WORK_DIR}/short.key)
expect_configure(bad-hex "UNSEAL_KEY_FILE: .*bad-hex.key:2: malformed key line"
                 -DUNSEAL_KEY_FILE=${WORK_DIR}/bad-hex.key)
expect_configure(duplicate-iv "UNSEAL_KEY_FILE: .*duplicate.key:3: duplicated iv line"
                 -DUNSEAL_KEY_FILE=${WORK_DIR}/duplicate.key)
expect_configure(no-iv "UNSEAL_KEY_FILE: .*no-iv.key: no iv line"
                 -DUNSEAL_KEY_FILE=${WORK_DIR}/no-iv.key)
expect_configure(full-key "UNSEAL_KEY_FILE: .*full-key.key:1: the key repeats one digit more than 63 times"
                 -DUNSEAL_KEY_FILE=${WORK_DIR}/full-key.key)
expect_configure(full-iv "UNSEAL_KEY_FILE: .*full-iv.key:2: the iv repeats one digit more than 31 times"
                 -DUNSEAL_KEY_FILE=${WORK_DIR}/full-iv.key)
expect_configure(relative-verifier "UNSEAL_VERIFIER_PATH: 'bin/verify' is not an absolute path"
                 ${key} -DUNSEAL_VERIFIER_PATH=bin/verify)
expect_configure(daemon-with-shell "UNSEAL_EVENT_DAEMON: 'evd[$][(]reboot[)]' is not a name"
                 ${key} "-DUNSEAL_EVENT_DAEMON=evd$(reboot)")
expect_configure(five-services "UNSEAL_STOPPED_SERVICES: expected 6 name[(]s[)], got 5"
                 ${key} "-DUNSEAL_STOPPED_SERVICES=a\;b\;c\;d\;e")
expect_configure(service-with-blank "UNSEAL_STOPPED_SERVICES: 'd e' is not a name"
                 ${key} "-DUNSEAL_STOPPED_SERVICES=a\;b\;c\;d e\;f\;g")
expect_configure(three-programs "UNSEAL_WEB_UPGRADE_PROGRAMS: expected 2 name[(]s[)], got 3"
                 ${key} "-DUNSEAL_WEB_UPGRADE_PROGRAMS=a\;b\;c")
expect_configure(openssl-output OK ${key})

# A build to ship: never the development key, never the test variants with another key.
expect_configure(release-development-key "UNSEAL_RELEASE: a build to ship carries your fleet's key, never the development key"
                 -DUNSEAL_RELEASE=ON)
expect_configure(release-marked-key "UNSEAL_RELEASE: a build to ship carries your fleet's key, never the development key .*marked.key"
                 -DUNSEAL_RELEASE=ON -DUNSEAL_KEY_FILE=${WORK_DIR}/marked.key)
expect_configure(release-key OK ${key} -DUNSEAL_RELEASE=ON)
expect_configure(test-variants-with-another-key "UNSEAL_SIGNED_VARIANT: the test variants trust signing keys whose private halves lie in this build tree, so a build with the key [0-9a-f]+ must not make them"
                 ${key} -DUNSEAL_SIGNED_VARIANT=ON)

# A directory's binaries keep their key: configured again with another, it stops and names
# both, unless told to replace it (once); from a development key it may change.
key_file(other.key "key=${good_iv}${good_iv}\niv=${good_iv}\n")
set(kept "${WORK_DIR}/build-kept-key")
function(configure_again name expected)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${kept}" -DUNSEAL_TESTS=OFF
            -DUNSEAL_HOST_TOOLS=OFF -DUNSEAL_BENCH=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  if(expected STREQUAL "OK" AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: configuration failed: ${text}")
  elseif(NOT expected STREQUAL "OK" AND (result EQUAL 0 OR NOT text MATCHES "${expected}"))
    message(SEND_ERROR "${name}: status ${result}, expected the message '${expected}': ${text}")
  else()
    message(STATUS "${name}: as expected")
  endif()
endfunction()
file(REMOVE_RECURSE "${kept}")
configure_again(development-key OK -DUNSEAL_KEY_FILE=)
configure_again(development-key-to-another OK ${key})
configure_again(another-key-again OK ${key})
configure_again(key-swapped "UNSEAL_KEY_FILE: the binaries of [^ ]*build-kept-key carry the key [0-9a-f]+, and [^ ]*other.key is the key [0-9a-f]+: give -DUNSEAL_REPLACE_KEY=ON"
                -DUNSEAL_KEY_FILE=${WORK_DIR}/other.key)
# A configure stopped by another setting built nothing: the key stays as it was.
configure_again(stopped-by-the-test-variants "UNSEAL_SIGNED_VARIANT: the test variants"
                -DUNSEAL_KEY_FILE=${WORK_DIR}/other.key -DUNSEAL_REPLACE_KEY=ON
                -DUNSEAL_SIGNED_VARIANT=ON)
configure_again(key-as-it-was "UNSEAL_KEY_FILE: the binaries of [^ ]*build-kept-key carry the key"
                -DUNSEAL_KEY_FILE=${WORK_DIR}/other.key -DUNSEAL_SIGNED_VARIANT=OFF)
configure_again(key-replaced OK -DUNSEAL_KEY_FILE=${WORK_DIR}/other.key -DUNSEAL_REPLACE_KEY=ON)
# The replacement was for once.
configure_again(key-swapped-back "UNSEAL_KEY_FILE: the binaries of [^ ]*build-kept-key carry the key"
                ${key})
file(REMOVE_RECURSE "${kept}")

# The signing key: a P-256 public key, nothing else.
find_program(openssl_command openssl REQUIRED)
function(signing_key_pair name curve)
  execute_process(COMMAND "${openssl_command}" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:${curve}
                          -out "${WORK_DIR}/${name}.key")
  execute_process(COMMAND "${openssl_command}" pkey -in "${WORK_DIR}/${name}.key" -pubout
                          -out "${WORK_DIR}/${name}.pub")
endfunction()
signing_key_pair(prime256v1 prime256v1)
signing_key_pair(secp384r1 secp384r1)
signing_key_pair(second prime256v1)
# The first key again, with its point compressed: the same key in another encoding.
execute_process(COMMAND "${openssl_command}" ec -pubin -in "${WORK_DIR}/prime256v1.pub"
                        -conv_form compressed -pubout -out "${WORK_DIR}/compressed.pub"
                OUTPUT_QUIET ERROR_QUIET)
expect_configure(signing-private-key "UNSEAL_SIGNING_PUBLIC_KEY: .*prime256v1.key' holds a private key"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${WORK_DIR}/prime256v1.key)
expect_configure(signing-other-curve "UNSEAL_SIGNING_PUBLIC_KEY: .*secp384r1.pub' is not an ECDSA key on the curve P-256"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${WORK_DIR}/secp384r1.pub)
expect_configure(signing-unreadable "UNSEAL_SIGNING_PUBLIC_KEY: '/nonexistent/signing.pub' cannot be read"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=/nonexistent/signing.pub)
expect_configure(signing-not-a-key "UNSEAL_SIGNING_PUBLIC_KEY: .*openssl.key' is not a PEM public key"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${WORK_DIR}/openssl.key)
expect_configure(signing-good OK ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${WORK_DIR}/prime256v1.pub)
set(pub ${WORK_DIR}/prime256v1.pub)
expect_configure(signing-one-unreadable-of-two "UNSEAL_SIGNING_PUBLIC_KEY: '/nonexistent/second.pub' cannot be read"
                 ${key} "-DUNSEAL_SIGNING_PUBLIC_KEY=${pub}\;/nonexistent/second.pub")
expect_configure(floor-not-an-integer "UNSEAL_SECURITY_VERSION: '3a' is not an integer"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${pub} -DUNSEAL_SECURITY_VERSION=3a)
expect_configure(floor-too-large "UNSEAL_SECURITY_VERSION: '4294967296' is not an integer"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${pub} -DUNSEAL_SECURITY_VERSION=4294967296)
expect_configure(compatible-bad-character "UNSEAL_COMPATIBLE: 'cam a' is not 1 to 64 characters"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${pub} "-DUNSEAL_COMPATIBLE=cam a")
# The version note's word for any model.
expect_configure(compatible-dash "UNSEAL_COMPATIBLE: '-' is no model name"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${pub} -DUNSEAL_COMPATIBLE=-)
expect_configure(camera-kind-bad "UNSEAL_CAMERA_HAS_VERIFIER: 'maybe' is not yes or no"
                 ${key} -DUNSEAL_CAMERA_HAS_VERIFIER=maybe)
expect_configure(floor-without-key "UNSEAL_SECURITY_VERSION and UNSEAL_COMPATIBLE need UNSEAL_SIGNING_PUBLIC_KEY"
                 ${key} -DUNSEAL_SECURITY_VERSION=3)
expect_configure(compatible-without-key "UNSEAL_SECURITY_VERSION and UNSEAL_COMPATIBLE need UNSEAL_SIGNING_PUBLIC_KEY"
                 ${key} -DUNSEAL_COMPATIBLE=cam-a)
set(second ${WORK_DIR}/second.pub)
expect_configure(fleet-good OK ${key} "-DUNSEAL_SIGNING_PUBLIC_KEY=${pub}\;${second}"
                 -DUNSEAL_SECURITY_VERSION=3 -DUNSEAL_COMPATIBLE=cam-a)

# A key is its point: listed twice, in one encoding or two, it is refused, so that it can never
# count as two of the keys a package must be signed by.
expect_configure(one-key-twice "UNSEAL_SIGNING_PUBLIC_KEY: .*prime256v1.pub' is the key of .*prime256v1.pub' again"
                 ${key} "-DUNSEAL_SIGNING_PUBLIC_KEY=${pub}\;${second}\;${pub}")
expect_configure(one-point-in-two-encodings "UNSEAL_SIGNING_PUBLIC_KEY: .*compressed.pub' is the key of .*prime256v1.pub' again"
                 ${key} "-DUNSEAL_SIGNING_PUBLIC_KEY=${pub}\;${WORK_DIR}/compressed.pub\;${second}"
                 -DUNSEAL_SIGNATURES_REQUIRED=2)

# How many signatures a package needs: at most as many as there are trusted keys.
expect_configure(required-zero "UNSEAL_SIGNATURES_REQUIRED: '0' is not an integer of at least 1"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${pub} -DUNSEAL_SIGNATURES_REQUIRED=0)
expect_configure(required-not-a-number "UNSEAL_SIGNATURES_REQUIRED: 'two' is not an integer of at least 1"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${pub} -DUNSEAL_SIGNATURES_REQUIRED=two)
expect_configure(required-more-than-keys "UNSEAL_SIGNATURES_REQUIRED: '2' is more than the 1 distinct trusted keys"
                 ${key} -DUNSEAL_SIGNING_PUBLIC_KEY=${pub} -DUNSEAL_SIGNATURES_REQUIRED=2)
expect_configure(required-three-of-two "UNSEAL_SIGNATURES_REQUIRED: '3' is more than the 2 distinct trusted keys"
                 ${key} "-DUNSEAL_SIGNING_PUBLIC_KEY=${pub}\;${second}"
                 -DUNSEAL_SIGNATURES_REQUIRED=3)
expect_configure(required-without-key "UNSEAL_SIGNATURES_REQUIRED: '2' needs UNSEAL_SIGNING_PUBLIC_KEY"
                 ${key} -DUNSEAL_SIGNATURES_REQUIRED=2)
expect_configure(required-two-of-two-good OK ${key} "-DUNSEAL_SIGNING_PUBLIC_KEY=${pub}\;${second}"
                 -DUNSEAL_SIGNATURES_REQUIRED=2)

# Configures with a key file; the loud development-key warning must come exactly when the
# file carries the generator's mark, however the file was passed: on standard error, without a
# CMake call stack (the run's own note that it was shown already is taken away).
function(expect_development_warning name wanted key_file)
  set(build "${WORK_DIR}/build-${name}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=UNSEAL_DEVELOPMENT_KEY_NOTED
            "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -DUNSEAL_TESTS=OFF
            -DUNSEAL_HOST_TOOLS=OFF -DUNSEAL_BENCH=OFF -DUNSEAL_KEY_FILE=${key_file}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  if(NOT result EQUAL 0)
    message(SEND_ERROR "${name}: configuration failed: ${text}")
  elseif(wanted AND NOT err MATCHES "^warning: UNSEAL_KEY_FILE [^ ]+ is a DEVELOPMENT key")
    message(SEND_ERROR "${name}: no development-key warning: ${text}")
  elseif(text MATCHES "Call Stack")
    message(SEND_ERROR "${name}: a warning with a call stack: ${text}")
  elseif(NOT wanted AND text MATCHES "DEVELOPMENT")
    message(SEND_ERROR "${name}: a development-key warning for a real key: ${text}")
  else()
    message(STATUS "${name}: warned as expected")
  endif()
  file(REMOVE_RECURSE "${build}")
endfunction()
expect_development_warning(development-key-passed TRUE "${WORK_DIR}/marked.key")
expect_development_warning(release-key-passed FALSE "${WORK_DIR}/openssl.key")
