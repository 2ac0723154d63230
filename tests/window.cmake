# The probe program the window tests drive: the real shell in its test build
# (automation allowed) with a stub command handler.
add_executable(corv_shell_probe ${CMAKE_CURRENT_SOURCE_DIR}/window/shell_probe.cpp)
target_link_libraries(corv_shell_probe PRIVATE corv_shell_gtk_test)
add_dependencies(${name} corv_shell_probe)
# The real program, built with the same test hooks so WebKitWebDriver can drive it.
add_executable(corv_launcher_probe ${PROJECT_SOURCE_DIR}/app/main.cpp ${PROJECT_SOURCE_DIR}/app/entry.cpp
               ${PROJECT_SOURCE_DIR}/app/lib.cpp)
target_link_libraries(corv_launcher_probe PRIVATE corv_app corv_shell_gtk_test)
add_dependencies(${name} corv_launcher_probe)
target_link_libraries(${name} PRIVATE corv_ui_assets)
target_compile_definitions(${name} PRIVATE CORV_SHELL_PROBE="$<TARGET_FILE:corv_shell_probe>"
                                           CORV_LAUNCHER_PROBE="$<TARGET_FILE:corv_launcher_probe>")
# Xvfb, a private D-Bus session and WebKitWebDriver are started by the test itself.
set_tests_properties(${name} PROPERTIES LABELS window TIMEOUT 600)
