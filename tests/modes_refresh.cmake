target_link_libraries(${name} PRIVATE corv_app)
set_tests_properties(${name} PROPERTIES LABELS sanitize)
