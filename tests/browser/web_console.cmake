# The console's frame, login and lock-out, dashboard, date formatting and
# escaping in headless Chromium, one test per group of cases.
foreach(group ConsoleInBrowser DashboardAfterPolling StoredDisplaySettings)
  add_test(NAME web_console_browser.${group}
    COMMAND ${CORVANE_PYTHON} -m unittest -v test_web_console_browser.${group}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
  set_tests_properties(web_console_browser.${group} PROPERTIES
    ENVIRONMENT "${CORVANE_ENV}"
    TIMEOUT 180
    LABELS "browser")
endforeach()
