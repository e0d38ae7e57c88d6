# Tests of user authentication and the connection protocol: unit tests over
# an in-memory link, and end-to-end runs of OpenSSH and asyncssh against a
# small test server built on the layer.
add_executable(ssh_conn_tests
  ${CMAKE_CURRENT_LIST_DIR}/conn_connection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conn_auth_test.cpp)
target_link_libraries(ssh_conn_tests PRIVATE tovira_ssh tovira_keys GTest::gtest_main)
gtest_discover_tests(ssh_conn_tests TEST_PREFIX "ssh_conn." DISCOVERY_TIMEOUT 60)
