add_dependencies(${name} corv-launcher)
