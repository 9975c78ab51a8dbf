# The page's tests: the Vitest suites of its pure modules, and the browser
# suite, which builds the page into a temporary folder, serves it on
# 127.0.0.1 and drives Debian's Chromium through playwright-core with a fake
# native bridge. Screenshots land in build/artifacts.
find_program(TARNEL_NPM_FOR_TESTS npm)
if(TARNEL_NPM_FOR_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/ui/package.json)
  add_test(NAME page_vitest
    COMMAND ${TARNEL_NPM_FOR_TESTS} run --silent test
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(page_vitest PROPERTIES TIMEOUT 300 LABELS "page")

  add_test(NAME page_browser
    COMMAND ${TARNEL_NPM_FOR_TESTS} run --silent test:browser
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(page_browser PROPERTIES TIMEOUT 600 LABELS "page"
    ENVIRONMENT "TARNEL_ARTIFACTS=${PROJECT_BINARY_DIR}/artifacts;NO_COLOR=1")
endif()
