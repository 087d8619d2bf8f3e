# Shared build settings and helpers of the tavirel project.

set(TAVIREL_WARNING_FLAGS -Wall -Wextra)
if(TAVIREL_WERROR)
  list(APPEND TAVIREL_WARNING_FLAGS -Werror)
endif()

if(TAVIREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Under AddressSanitizer Eigen would switch to its own aligned allocation,
  # while the prebuilt libraries we link (opengv) free Eigen containers with
  # plain free: keep malloc, which is 16-byte aligned under the sanitizer too.
  add_compile_definitions(EIGEN_MALLOC_ALREADY_ALIGNED=1)
endif()
if(TAVIREL_TSAN)
  if(TAVIREL_SANITIZE)
    message(FATAL_ERROR "TAVIREL_TSAN and TAVIREL_SANITIZE cannot be combined")
  endif()
  # ThreadSanitizer does not model stand-alone fences (the object pools
  # order reuse with one); GCC warns about every such fence it sees.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Third-party packages, found once for the whole tree. Subsystems link the
# imported targets they need.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)

# tavirel_add_library(NAME SOURCES <src...> [PUBLIC_LIBS <lib...>] [PRIVATE_LIBS <lib...>])
# Defines the static library tavirel_<NAME> for one subsystem folder.
function(tavirel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(tavirel_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavirel_${name} PUBLIC
    ${TAVIREL_SOURCE_ROOT} ${TAVIREL_SOURCE_ROOT}/include ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(tavirel_${name} PRIVATE ${TAVIREL_WARNING_FLAGS})
  target_link_libraries(tavirel_${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# tavirel_add_executable(NAME SOURCES <src...> LIBS <lib...>)
function(tavirel_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TAVIREL_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# tavirel_add_command_test(NAME <name> COMMAND <cmd> <args...> EXIT_STATUS <n>
#                          OUTPUT <regex> [WORKING_DIRECTORY <dir>])
# A CTest test of a command-line program that checks its exit status, its
# output and the absence of any sanitizer report (see check_command.cmake).
function(tavirel_add_command_test)
  cmake_parse_arguments(ARG "" "NAME;EXIT_STATUS;OUTPUT;WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  list(GET ARG_COMMAND 0 program)
  list(REMOVE_AT ARG_COMMAND 0)
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  # Arguments travel joined by "@@" (a list would split the -D value); they
  # must not hold ";" or "@@".
  string(REPLACE ";" "@@" arguments "${ARG_COMMAND}")
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=${program}" "-DARGUMENTS=${arguments}"
            -DEXIT_STATUS=${ARG_EXIT_STATUS} "-DOUTPUT=${ARG_OUTPUT}"
            -DWORKING_DIRECTORY=${ARG_WORKING_DIRECTORY}
            -P ${TAVIREL_SOURCE_ROOT}/cmake/check_command.cmake)
endfunction()
