set_tests_properties(${name} PROPERTIES LABELS sanitize)
