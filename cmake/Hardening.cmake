# plinket_hardening: Debian's hardening for everything that ships (see dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): stack protector, _FORTIFY_SOURCE=2, stack-clash and
# control-flow protection, full RELRO with immediate binding, and position-independent
# executables. Off for Debug (fortification needs the optimizer) and under the sanitizers, which
# bring their own checks and interceptors.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

add_library(plinket_hardening INTERFACE)
if(PLINKET_HARDENING AND NOT PLINKET_SANITIZE)
  set(plinket_hardened $<NOT:$<CONFIG:Debug>>)
  # -U before -D: some compilers define a level of their own, and a redefinition is a warning.
  target_compile_options(plinket_hardening INTERFACE
    "$<${plinket_hardened}:-fstack-protector-strong;-fstack-clash-protection;-fcf-protection;-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  target_link_options(plinket_hardening INTERFACE $<${plinket_hardened}:LINKER:-z,relro LINKER:-z,now>)
  # Every target that links this one is built position-independent, executables linked as PIE.
  set_property(TARGET plinket_hardening PROPERTY INTERFACE_POSITION_INDEPENDENT_CODE ON)
endif()
