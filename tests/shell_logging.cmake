target_link_libraries(${name} PRIVATE corv_shell_gtk)
