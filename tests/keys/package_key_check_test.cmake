# The configuration's check of package keys, run as the configuration runs it (the same
# functions, the same checker program), on keys that are and are not P-256 public keys.
#   cmake -DHT_BUILD_DIR=<build folder> -DHT_TEST_KEYS_DIR=<folder> -P package_key_check_test.cmake
# With -DHT_KEY=<file> it checks that one file, as one configuration would (a failure stops it).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/package_key_check.cmake)

if(DEFINED HT_KEY)
  ht_key_checker(checker "${HT_BUILD_DIR}/host-tools")
  ht_check_package_key("${HT_KEY}" "${checker}")
  message(STATUS "key body ${HT_PACKAGE_KEY_BODY}")
  return()
endif()

# Fixtures (tests/fixtures/keys): p256.pub.pem is a valid key; off-curve.pub.pem is the same with
# the last byte of y changed (the PEM shape and the DER are intact); x-beyond-field.pub.pem has x
# set to the field's prime p.
set(fixtures "${CMAKE_CURRENT_LIST_DIR}/../fixtures/keys")
set(on_curve "not a valid ECDSA P-256 public key: the point is not on the P-256 curve")
set(shape "not an ECDSA P-256 public key as `openssl ec -pubout` writes it")
# <file>|<expected message after "package key <file>: ", or "ok">
set(cases
  "${fixtures}/p256.pub.pem|ok"
  "${HT_TEST_KEYS_DIR}/trusted-2.pub.pem|ok"
  "${fixtures}/off-curve.pub.pem|${on_curve}"
  "${fixtures}/x-beyond-field.pub.pem|${on_curve}"
  "${HT_TEST_KEYS_DIR}/trusted-1.pem|${shape}")
set(failures 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} file)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected)
  get_filename_component(file "${file}" ABSOLUTE)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DHT_BUILD_DIR=${HT_BUILD_DIR} -DHT_KEY=${file}
    -P "${CMAKE_CURRENT_LIST_FILE}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "ok")
    file(READ "${file}" pem)
    string(REGEX REPLACE "-----[A-Z ]+-----|[\r\n]" "" body "${pem}")
    string(FIND "${out}" "key body ${body}\n" at)
    if(NOT status EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${file}: expected to pass the check, got status ${status}:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    # The message as the configuration prints it, the file named; CMake wraps long lines.
    string(REGEX REPLACE "[ \n]+" " " flat "${out}")
    string(FIND "${flat}" "package key ${file}: ${expected}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${file}: expected \"package key ${file}: ${expected}\", got status ${status}:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
list(LENGTH cases count)
message(STATUS "${count} keys checked, ${failures} failed")
