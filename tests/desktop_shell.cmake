# The desktop side of the windowed program, tested as a whole: each test
# starts its own Xvfb (on a free display), openbox and session bus, and a
# small tray host (sni_tool watcher) when it needs the tray.
if(TARGET tarnel)
  add_executable(sni_tool ${CMAKE_CURRENT_SOURCE_DIR}/desktop_shell/tools/sni_tool.cpp)
  pkg_check_modules(TARNEL_SNI_TOOL REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(sni_tool PRIVATE PkgConfig::TARNEL_SNI_TOOL)

  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  foreach(scenario tray lifecycle modes)
    add_test(NAME desktop_program_${scenario}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/desktop_shell/program_test.py
              ${scenario} $<TARGET_FILE:tarnel> $<TARGET_FILE:sni_tool>)
    set_tests_properties(desktop_program_${scenario} PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77 LABELS "desktop")
  endforeach()
endif()

# The suite's restart test drives the desktop layer itself (skipped without DISPLAY).
if(TARGET tarnel AND TARGET test_desktop_shell)
  target_link_libraries(test_desktop_shell PRIVATE tarnel_host tarnel_page_assets)
endif()
