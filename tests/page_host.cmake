# Whole-program tests of the page in the real window (WebKitWebDriver under
# Xvfb; skipped without a display).
if(TARGET tarnel AND TARGET tarnel-invoke)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME page_host_sidebar_store
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/page_host/sidebar_store.py
            $<TARGET_FILE:tarnel> $<TARGET_FILE:tarnel-invoke>)
  set_tests_properties(page_host_sidebar_store PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS "desktop")
endif()
