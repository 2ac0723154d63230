target_link_libraries(${name} PRIVATE corv_ui_assets OpenSSL::Crypto)
set_tests_properties(${name} PROPERTIES LABELS sanitize)
