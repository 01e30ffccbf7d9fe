# Shared build rules: one static library per module, one GoogleTest binary per module.

function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ORVANE_WERROR)
    # GCC 12 reports false positives from these flow-based checks inside inlined standard-library
    # code at -O2 (optional, string, vector); they stay warnings so CI fails only on real ones.
    target_compile_options(${target} PRIVATE -Werror -Wno-error=restrict -Wno-error=stringop-overflow
      -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-error=maybe-uninitialized
      -Wno-error=dangling-pointer -Wno-error=free-nonheap-object)
  endif()
endfunction()

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # This build exists for the sanitizers' reports: -O1 keeps them exact and line tables are all their
  # stacks need (these come after the build type's -O2 -g, so they win), and it compiles and links much
  # faster than with full optimisation and debug information.
  add_compile_options(-O1 -g1)
endif()

# Debian's hardening flags, as dpkg-buildflags gives them with every hardening feature on: the stack
# protector, _FORTIFY_SOURCE, format checks, position independent executables (the compiler's default
# here) and read-only relocations bound at start (-z relro -z now). The package is
# made from this build, so every object gets them. Optimisation, debug information and the
# build-folder path maps stay with the build type (the same object from any checkout, for ccache).
# Not in the sanitizer build: AddressSanitizer does its own checks of what the fortified functions check.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS AND NOT ORVANE_SANITIZE)
  set(hardening_env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
      "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${hardening_env} ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE hardening_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
  endforeach()
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} ${hardening_CPPFLAGS} ${hardening_CFLAGS}")
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} ${hardening_CPPFLAGS} ${hardening_CXXFLAGS}")
  set(CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS} ${hardening_LDFLAGS}")
  set(CMAKE_SHARED_LINKER_FLAGS "${CMAKE_SHARED_LINKER_FLAGS} ${hardening_LDFLAGS}")
endif()

if(ORVANE_BUILD_TESTS)
  # Every unit test binary and what it runs: the sanitizer build (scripts/test with ORVANE_SANITIZE=1)
  # builds only this.
  add_custom_target(orvane-unit-tests)
endif()

# orvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Every module includes from the repository root: #include "CorvexKit/WireParser.h".
function(orvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  orvane_warnings(${name})
endfunction()

# orvane_tests(<name> SOURCES ... DEPS ... [INTEGRATION] [RESOURCE_LOCK <service>])
# INTEGRATION marks every test of the binary with the CTest label "integration": those need the
# services scripts/test starts (X servers, PulseAudio, the discovery namespace).
# RESOURCE_LOCK keeps tests that rearrange one shared service (the dummy Xorg's outputs) from running
# at the same time under ctest -j.
function(orvane_tests name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "INTEGRATION" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  orvane_warnings(${name})
  # The tests' own sources need no full optimisation (what they test is built in the module libraries,
  # with the build type's flags); -O1 compiles them about a sixth faster. After the build type's -O2,
  # so it wins.
  target_compile_options(${name} PRIVATE -O1)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_INTEGRATION)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS integration TIMEOUT ${ARG_TIMEOUT} ${lock})
  elseif(ORVANE_SANITIZE)
    # Under the sanitizers every process start costs about half a second (instrumented start-up and
    # the leak check at exit), more than most unit tests take: the binary runs its tests in one
    # process, all of them under the sanitizers as before.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 1200)
    add_dependencies(orvane-unit-tests ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit TIMEOUT ${ARG_TIMEOUT})
    add_dependencies(orvane-unit-tests ${name})
  endif()
endfunction()

# orvane_benchmark(<name> SOURCES ... DEPS ...): built in CI, run by hand.
function(orvane_benchmark name)
  if(NOT ORVANE_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  orvane_warnings(${name})
endfunction()
