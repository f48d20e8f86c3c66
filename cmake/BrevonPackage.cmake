# brevon_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [SUBDIRS <folders>...])
#
# Declares the static library <name> from the .cpp files of the calling
# directory and of its SUBDIRS (tests and benchmarks excluded) and, when *_test.cpp files exist,
# the GoogleTest executable <name>_test whose cases are registered with the
# prefix "<name>.". Sources are globbed so that packages growing side by side
# never fight over a shared source list.
set(BREVON_WARNINGS -Wall -Wextra -Wpedantic)

function(brevon_warnings target)
  target_compile_options(${target} PRIVATE ${BREVON_WARNINGS})
  if(BREVON_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12's optimiser reports out-of-bounds copies inside std::string that
    # cannot happen (GCC bug 105329 and kin); they stay warnings in optimised
    # builds so the benchmarks build, while the sanitizer builds keep -Werror.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=stringop-overread>)
    endif()
  endif()
endfunction()

# Most of a compile here is the same headers parsed again (the JSON library,
# GoogleTest, the standard library's ranges and formatting), so a package's
# files are compiled a few at a time as one unit. Eight keeps a batch small
# enough that an error still names a file one can read, and leaves a wide
# tree enough units to keep many cores busy. Names at file scope must
# therefore be unique within a package, anonymous namespaces included.
# -DBREVON_UNITY=OFF compiles file by file, e.g. to find such a clash.
option(BREVON_UNITY "Compile each package's files in batches" ON)
set(BREVON_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build")

function(brevon_unity target)
  if(BREVON_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BREVON_UNITY_BATCH})
    # GCC only forgives a class holding a file-local type in the main file;
    # in a batch every source is an included file, so the warning would
    # fire on each .cpp's own private Impl.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(brevon_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(src_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(sub IN LISTS PKG_SUBDIRS)
    list(APPEND src_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${src_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  # A package's main.cpp is its executable, never part of its library.
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  if(NOT srcs)
    # A package of records only (headers, no .cpp yet).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${PKG_DEPS})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${PKG_DEPS})
    brevon_warnings(${name})
    brevon_unity(${name})
  endif()
  if(srcs AND TARGET brevon_pch AND NOT name STREQUAL "platform")
    target_precompile_headers(${name} REUSE_FROM brevon_pch)
    # The shared header was compiled with GoogleTest's flags; a library must
    # see the same definitions or the compiler refuses the header.
    target_compile_options(${name} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
  endif()
  if(tests AND BUILD_TESTING)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    brevon_warnings(${name}_test)
    brevon_unity(${name}_test)
    if(TARGET brevon_pch)
      target_precompile_headers(${name}_test REUSE_FROM brevon_pch)
    endif()
    gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "BREVON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# brevon_embed(<target> <symbol> <dir> [PREFIX <name>])
#
# Compiles every file below <dir> into <target> as the tree returned by
# `const platform::EmbeddedFS& brevon::embedded::<symbol>()`, with names
# "<name>/<relative path>" (PREFIX defaults to the folder's own name).
function(brevon_embed target symbol dir)
  cmake_parse_arguments(EMB "" "PREFIX" "" ${ARGN})
  get_filename_component(abs "${dir}" ABSOLUTE)
  if(NOT DEFINED EMB_PREFIX)
    get_filename_component(EMB_PREFIX "${abs}" NAME)
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${abs}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DDIR=${abs} -DOUT=${out} -DSYMBOL=${symbol} -DPREFIX=${EMB_PREFIX}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedGen.cmake
    COMMENT "Embedding ${dir}")
  target_sources(${target} PRIVATE "${out}")
  # Generated data changes on its own (the interface's build) and is large:
  # it stays out of the batches so that it recompiles alone.
  set_source_files_properties("${out}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
