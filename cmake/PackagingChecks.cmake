# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE). Their Depends come from
# dpkg-shlibdeps: without it CPack would only note that and make packages that depend on nothing.
cmake_policy(SET CMP0109 NEW)  # a program must be executable, not only readable
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(PLINKET_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PLINKET_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (Debian: dpkg-dev; scripts/install-deps package installs it): "
                        "without it the packages would depend on nothing")
  endif()
endif()
