# Tests of user authentication and the connection protocol: unit tests over
# an in-memory link, and end-to-end runs of OpenSSH and asyncssh against a
# small test server built on the layer.
add_executable(ssh_conn_tests
  ${CMAKE_CURRENT_LIST_DIR}/conn_connection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_flow_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_forward_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_auth_test.cpp)
target_link_libraries(ssh_conn_tests PRIVATE tovira_ssh tovira_keys GTest::gtest_main)
gtest_discover_tests(ssh_conn_tests TEST_PREFIX "ssh_conn." DISCOVERY_TIMEOUT 60)

# Signature checks with allocation failures injected (its own main installs
# OpenSSL's allocation functions before anything else runs).
add_executable(ssh_auth_fault_tests ${CMAKE_CURRENT_LIST_DIR}/conn_auth_fault_test.cpp)
target_link_libraries(ssh_auth_fault_tests PRIVATE tovira_ssh tovira_keys OpenSSL::Crypto GTest::gtest)
gtest_discover_tests(ssh_auth_fault_tests TEST_PREFIX "ssh_auth_fault." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

add_executable(ssh_test_server ${CMAKE_CURRENT_LIST_DIR}/ssh_test_server.cpp)
target_link_libraries(ssh_test_server PRIVATE tovira_ssh tovira_keys OpenSSL::Crypto)

# Bulk transfers use 64 MiB each way (and 4 x 16 MiB each way at once): what
# fits the time budget under the sanitizers. conn_e2e.py --size 1073741824
# bulk runs the full gigabyte by hand.
foreach(group logins refusals delays channels bulk)
  add_test(NAME ssh_conn_e2e.${group}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/conn_e2e.py
      --server $<TARGET_FILE:ssh_test_server> ${group})
  set_tests_properties(ssh_conn_e2e.${group} PROPERTIES TIMEOUT 180)
endforeach()
