# The conformance data is read with nlohmann-json here only; the core has its own JSON reader.
find_package(nlohmann_json REQUIRED)
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
set_tests_properties(${name} PROPERTIES LABELS sanitize)
