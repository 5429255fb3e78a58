# Builds pps_zel_kavro with kbuild (W=1) in a fresh copy, keeping kbuild's
# output in kbuild.log (MODE=build, the build step), or checks what that
# build made (MODE=check, the test): no warning, and modinfo's licence,
# description and dependencies.
#   cmake -DMODE=build|check -DKDIR=... -DSRC=... -DWORK=... -DMODINFO=... -P module_build.cmake
if(MODE STREQUAL "build")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  file(COPY ${SRC}/pps_zel_kavro.c ${SRC}/pps_zel_compat.h ${SRC}/Kbuild DESTINATION ${WORK})
  execute_process(COMMAND make -C ${KDIR} M=${WORK} W=1 modules
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(WRITE ${WORK}/kbuild.log "${out}${err}")
  if(NOT rc EQUAL 0)
    message("${out}${err}")
    message(FATAL_ERROR "kbuild failed (${rc})")
  endif()
  return()
endif()

if(NOT EXISTS ${WORK}/kbuild.log OR NOT EXISTS ${WORK}/pps_zel_kavro.ko)
  message(FATAL_ERROR "the module has not been built (target pps_zel_kavro)")
endif()
file(READ ${WORK}/kbuild.log log)
message("${log}")
# kbuild's note that it skips BTF for want of vmlinux is not a warning
string(REGEX MATCHALL "[^\n]*[Ww]arning[^\n]*" warnings "${log}")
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
