# The windowed program's tests: the shell's unit and web-view suites link the
# shell library; the whole-program smoke test drives the real executable
# through WebKitWebDriver (needs DISPLAY; skipped without one).
if(TARGET tarnel AND TARGET test_host)
  target_link_libraries(test_host PRIVATE tarnel_host tarnel_page_assets)
  target_compile_definitions(test_host PRIVATE TARNEL_UI_DIST="${PROJECT_SOURCE_DIR}/ui/dist")
endif()
if(TARGET tarnel)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME host_smoke
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/host/smoke.py $<TARGET_FILE:tarnel>
            ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(host_smoke PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS "desktop")
endif()

# The shell's page-side client (Vitest, in ui/).
find_program(TARNEL_NPX npx)
if(TARNEL_NPX AND EXISTS ${PROJECT_SOURCE_DIR}/ui/package.json)
  add_test(NAME page_shell_client
    COMMAND ${TARNEL_NPX} --no-install vitest run src/shell
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(page_shell_client PROPERTIES TIMEOUT 120 LABELS "page")
endif()
