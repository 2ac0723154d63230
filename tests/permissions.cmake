target_link_libraries(${name} PRIVATE corv_app_config)
set_tests_properties(${name} PROPERTIES LABELS sanitize)
