# Transport tests: unit tests of the packet crypto, the identification lines,
# the packet codec and the key exchange, and end-to-end runs of the OpenSSH
# client, asyncssh and raw sockets against a small test server built on the
# transport.
add_executable(ssh_transport_tests
  ${CMAKE_CURRENT_LIST_DIR}/transport_crypto_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_write_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identification_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/packet_codec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp)
target_include_directories(ssh_transport_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(ssh_transport_tests PRIVATE tovira_ssh GTest::gtest_main)
target_compile_definitions(ssh_transport_tests PRIVATE
  TOVIRA_TRANSPORT_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
gtest_discover_tests(ssh_transport_tests TEST_PREFIX "ssh_transport." DISCOVERY_TIMEOUT 60)

add_executable(transport_test_server ${CMAKE_CURRENT_LIST_DIR}/transport_test_server.cpp)
target_link_libraries(transport_test_server PRIVATE tovira_ssh tovira_keys)

foreach(group openssh kex rekey hardening)
  add_test(NAME ssh_transport_e2e.${group}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/transport_e2e.py
      --server $<TARGET_FILE:transport_test_server> ${group})
  set_tests_properties(ssh_transport_e2e.${group} PROPERTIES TIMEOUT 120)
endforeach()
