# Hostile mail, an awkward stored bind address and the inbox width in
# headless Chromium.
add_test(NAME web_safety_browser
  COMMAND ${CORVANE_PYTHON} -m unittest -v test_web_safety_browser
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
set_tests_properties(web_safety_browser PROPERTIES
  ENVIRONMENT "${CORVANE_ENV}"
  TIMEOUT 300
  LABELS "browser")
