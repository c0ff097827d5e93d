# Installs the engine component into a scratch prefix, then builds and runs a tiny host against
# it twice: through the CMake package (find_package(brel)) and through pkg-config.
# Inputs: BUILD_DIR, HOST_DIR, WORK, GENERATOR, C_COMPILER, SAN_FLAGS.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(RUN_OUT "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component brel --prefix ${prefix})
foreach(f include/brel.h lib/cmake/brel/brelConfig.cmake lib/pkgconfig/brel.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# 1. CMake package.
run(${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK}/host -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${SAN_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SAN_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/host)
run(${WORK}/host/install_host)
message(STATUS "${RUN_OUT}")

# 2. pkg-config.
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig pkg-config --cflags --libs brel)
string(STRIP "${RUN_OUT}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(san UNIX_COMMAND "${SAN_FLAGS}")
run(${C_COMPILER} -std=c11 ${san} ${HOST_DIR}/main.c ${pc_flags} -Wl,-rpath,${prefix}/lib
    -o ${WORK}/pc_host)
run(${WORK}/pc_host)
message(STATUS "${RUN_OUT}")
