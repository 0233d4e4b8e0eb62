# The POP3 server against real clients (poplib, curl) over plain TCP and TLS.
add_executable(pop3_test_driver ${CMAKE_CURRENT_LIST_DIR}/pop3/driver.cpp)
target_link_libraries(pop3_test_driver PRIVATE corvane_core)

corvane_python_test(pop3 test_pop3.py TIMEOUT 180)
set_property(TEST pop3 APPEND PROPERTY ENVIRONMENT "POP3_TEST_DRIVER=$<TARGET_FILE:pop3_test_driver>")
