target_link_libraries(${name} PRIVATE corv_app)
