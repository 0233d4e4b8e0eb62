# The employee, rule, inbox and mail view pages in headless Chromium.
add_test(NAME web_pages_browser
  COMMAND ${CORVANE_PYTHON} -m unittest -v test_web_pages_browser
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
set_tests_properties(web_pages_browser PROPERTIES
  ENVIRONMENT "${CORVANE_ENV}"
  TIMEOUT 300
  LABELS "browser")
