# plinket_install_compressed(<file> <name> <destination> <component> [install option]...):
# installs <file> as <destination>/<name>.gz, compressed with gzip -9n (no name or time stamp, so
# the packages are reproducible). The compressed copy is made by the default build target.
find_program(PLINKET_GZIP gzip REQUIRED)  # essential on Debian: always there

function(plinket_install_compressed file name destination component)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/gz/${component}/${name})
  add_custom_command(
    OUTPUT ${staged}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${staged}
    COMMAND ${PLINKET_GZIP} -9nf ${staged}
    DEPENDS ${file}
    COMMENT "Compressing ${name} for ${component}"
    VERBATIM)
  add_custom_target(gzip-${component}-${name} ALL DEPENDS ${staged}.gz)
  install(FILES ${staged}.gz DESTINATION ${destination} COMPONENT ${component} ${ARGN})
endfunction()
