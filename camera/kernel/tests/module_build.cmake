# Builds pps_zel_kavro with kbuild (W=1) in a fresh copy and checks it:
# no warning, and modinfo's licence, description and dependencies.
#   cmake -DKDIR=... -DSRC=... -DWORK=... -DMODINFO=... -P module_build.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${SRC}/pps_zel_kavro.c ${SRC}/pps_zel_compat.h ${SRC}/Kbuild DESTINATION ${WORK})
execute_process(COMMAND make -C ${KDIR} M=${WORK} W=1 modules
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kbuild failed (${rc})")
endif()
# kbuild's note that it skips BTF for want of vmlinux is not a warning
string(REGEX MATCHALL "[^\n]*[Ww]arning[^\n]*" warnings "${out}${err}")
if(warnings)
  message(FATAL_ERROR "warnings in the module build:\n${warnings}")
endif()
foreach(field license description depends)
  execute_process(COMMAND ${MODINFO} -F ${field} ${WORK}/pps_zel_kavro.ko
                  RESULT_VARIABLE rc OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "modinfo failed on the module")
  endif()
  set(mod_${field} "${value}")
endforeach()
if(NOT mod_license STREQUAL "GPL")
  message(FATAL_ERROR "licence '${mod_license}', want GPL")
endif()
if(NOT mod_description STREQUAL "ZEL Kavro PPS Client")
  message(FATAL_ERROR "description '${mod_description}'")
endif()
# the PPS core is built into Debian's kernel: no module dependency here
if(NOT mod_depends STREQUAL "")
  message(FATAL_ERROR "depends '${mod_depends}', want none against these headers")
endif()
message("module ok: licence ${mod_license}, description '${mod_description}', no dependencies")
