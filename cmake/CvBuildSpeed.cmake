# Build cost: unity builds, precompiled outside headers shared across targets, and a fast linker.
#
# Included once before the source folders (unity default, linker) and once more, through
# cv_apply_precompiled_headers(), after every folder is added: it walks all targets, so a new
# library, test program or tool gets the shared precompiled header without a line of its own.
#
# What a source file must respect (unity builds put up to CV_UNITY_BATCH files of one library or
# program, CV_UNITY_TEST_BATCH files of one test program, into one translation unit):
#   - names in an anonymous namespace or declared static at file scope are unique within the
#     target's folder (prefix them with the file's subject, or put them in a named namespace);
#   - no `using namespace` at file scope outside a function or namespace block of the file's own;
#   - a macro defined in a .cpp is #undef'd at its end; a file that switches on a single-header
#     library's implementation (#define STB_*_IMPLEMENTATION and the like) is compiled on its own;
#   - test files take the helpers every test needs (waitUntil, msSince, q, s, obj, stopProcess ...)
#     from tests/support (test_support.h, qt_test_helpers.h, qt_test_app.h) or their folder's
#     *_test_support.h, instead of a copy of their own;
#   - a file that includes X11 headers (directly or through common/x11/ewmh.h, agent/tray/x11_tray.h
#     and the tests' X helpers) is compiled on its own: Xlib's macros (None, Bool, Status, Success)
#     would break the files after it in a batch. cv_apply_build_speed() detects these and the
#     implementation switches.
# A file with its own COMPILE_OPTIONS or COMPILE_DEFINITIONS is left out of the unity sources by
# CMake itself (build_info.cpp, the JPEG writer).

option(CV_UNITY "Unity builds: the sources of a target compiled in batches" ON)
set(CV_UNITY_BATCH 8 CACHE STRING "Sources per unity translation unit")
# Test programs in larger batches: the unity objects of two test programs (43 files) took 104 s of
# CPU in batches of 4, 87 s of 8, 70 s of 16 and 61 s as one unit per program.
set(CV_UNITY_TEST_BATCH 16 CACHE STRING "Sources per unity translation unit of a test program under tests/")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(cv_pch_default ON)
else()
  # clang (the fuzz build) rejects a shared precompiled header whose macros differ from the
  # consumer's; each target there includes its headers as written.
  set(cv_pch_default OFF)
endif()
option(CV_PCH "Precompile the heavy outside headers (Qt, nlohmann/json, cpp-httplib, spdlog, GoogleTest)"
       ${cv_pch_default})
set(CV_LINKER "auto" CACHE STRING "Linker for every target: auto (lld, else mold, when found), lld, mold, bfd or default")

if(CV_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${CV_UNITY_BATCH})
  # A class of one source that holds a type of that source's anonymous namespace is fine; in a
  # batch the source is no longer the main file and g++ would warn about it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

# The linker: lld or mold link the large test programs in a fraction of bfd's time. lld first:
# relinking the whole tree (134 programs, 4 at a time) took the same wall time with Debian's mold
# 1.10, and mold finishes its work in a forked child, outside the build's CPU accounting.
set(cv_linker "${CV_LINKER}")
if(cv_linker STREQUAL "auto")
  set(cv_linker default)
  foreach(candidate lld mold)
    find_program(CV_LD_${candidate} NAMES ld.${candidate} ${candidate})
    if(CV_LD_${candidate})
      include(CheckCXXSourceCompiles)
      set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=${candidate})
      check_cxx_source_compiles("int main() { return 0; }" CV_LINKER_${candidate}_WORKS)
      unset(CMAKE_REQUIRED_LINK_OPTIONS)
      if(CV_LINKER_${candidate}_WORKS)
        set(cv_linker ${candidate})
        break()
      endif()
    endif()
  endforeach()
endif()
if(NOT cv_linker STREQUAL "default")
  add_link_options(-fuse-ld=${cv_linker})
endif()
message(STATUS "Linker: ${cv_linker}; unity builds: ${CV_UNITY}; shared precompiled headers: ${CV_PCH}")

# Gathers every buildsystem target below dir.
function(_cv_all_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _cv_all_targets(more ${sub})
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Sets <prefix>_QT, <prefix>_GTEST and <prefix>_COMMON: whether target links Qt, GoogleTest or the
# common library, directly or through the libraries it links.
function(_cv_link_closure prefix target)
  set(todo ${target})
  set(seen)
  set(qt OFF)
  set(gtest OFF)
  set(common OFF)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^Qt5::")
      set(qt ON)
      continue()
    endif()
    if(t MATCHES "^GTest::")
      set(gtest ON)
      continue()
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    if(t STREQUAL "cv_common" AND NOT t STREQUAL target)
      set(common ON)
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(libs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(l IN LISTS libs)
      if(NOT l MATCHES "^\\$<" AND NOT l MATCHES "^-")
        list(APPEND todo ${l})
      endif()
    endforeach()
  endwhile()
  set(${prefix}_QT ${qt} PARENT_SCOPE)
  set(${prefix}_GTEST ${gtest} PARENT_SCOPE)
  set(${prefix}_COMMON ${common} PARENT_SCOPE)
endfunction()

# One precompiled header per flavour (plain, Qt, each with or without GoogleTest), built once in an
# object library of its own and reused by every target of that flavour. The producers link what
# their consumers link, so the macros and flags agree (gcc would otherwise fall back to the text).
function(_cv_pch_producer name header)
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch_anchor.cpp)
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/${header}>")
endfunction()

# Sets out to the absolute paths of target's listed sources, and out_GENEX to ON when one of them
# is a generator expression (its files are not known at configure time).
function(_cv_source_paths out target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  set(paths)
  set(genex OFF)
  foreach(src IN LISTS srcs)
    if(src MATCHES "^\\$<")
      set(genex ON)
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${src})
      set(src ${srcdir}/${src})
    endif()
    list(APPEND paths ${src})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
  set(${out}_GENEX ${genex} PARENT_SCOPE)
endfunction()

# Marks the sources of target that include X11 headers as compiled on their own (see above).
function(_cv_unity_exclusions target)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity)
    return()
  endif()
  _cv_source_paths(srcs ${target})
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.cpp$" OR NOT EXISTS ${src})
      continue()
    endif()
    file(STRINGS ${src} x11 REGEX "#include [<\"](X11/|common/x11/ewmh\\.h|agent/tray/x11_tray\\.h|.*x_keys\\.h|.*x11_desktop_input\\.h)")
    # A single-header library's implementation switch (STB_IMAGE_IMPLEMENTATION and the like)
    # would reach the files after it.
    file(STRINGS ${src} implementation REGEX "^#define [A-Z_]+_IMPLEMENTATION")
    if(x11 OR implementation)
      set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# AUTOMOC off for a target none of whose sources, nor the headers next to them that automoc would
# scan (<name>.h, <name>_p.h), declares a meta-object or includes a moc file: moc then writes an
# empty mocs_compilation.cpp, which still costs a compile that loads the precompiled header.
function(_cv_automoc_when_needed target)
  get_target_property(automoc ${target} AUTOMOC)
  if(NOT automoc)
    return()
  endif()
  _cv_source_paths(srcs ${target})
  if(srcs_GENEX)
    # Files not known here: moc stays.
    return()
  endif()
  set(candidates)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.(cpp|cc|h|hpp)$")
      continue()
    endif()
    list(APPEND candidates ${src})
    if(src MATCHES "\\.(cpp|cc)$")
      string(REGEX REPLACE "\\.(cpp|cc)$" "" base ${src})
      list(APPEND candidates ${base}.h ${base}.hpp ${base}_p.h)
    endif()
  endforeach()
  foreach(file IN LISTS candidates)
    if(NOT EXISTS ${file})
      continue()
    endif()
    file(STRINGS ${file} meta REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA|#include +[\"<](moc_[^\">]*|[^\">]*\\.moc)[\">]")
    if(meta)
      return()
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES AUTOMOC OFF)
endfunction()

# Called once after every folder: precompiled headers for every C++ target that links the common
# library (the producers' flavour needs its macros), and the unity exclusions.
function(cv_apply_build_speed)
  set(cv_test_opt $<$<AND:$<CONFIG:RelWithDebInfo>,$<COMPILE_LANGUAGE:CXX>>:-O0>)
  _cv_all_targets(all ${CMAKE_SOURCE_DIR})
  set(consumers)
  set(flavours)
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(tdir ${t} SOURCE_DIR)
    string(FIND "${tdir}/" "${CMAKE_SOURCE_DIR}/tests/" under_tests)
    if(under_tests EQUAL 0)
      # Test files share their helpers through tests/support and their folder's *_test_support.h,
      # so a test program batches as a library does.
      set_target_properties(${t} PROPERTIES UNITY_BUILD_BATCH_SIZE ${CV_UNITY_TEST_BATCH})
      # The test code itself at -O0 (the code under test, in the libraries, keeps -O2): a unity
      # unit of GoogleTest files compiled in 0.63 of its time at -O1 (36 s against 57 s). Its
      # precompiled headers are made at -O0 as well (__OPTIMIZE__ must agree).
      target_compile_options(${t} PRIVATE ${cv_test_opt})
    endif()
    _cv_unity_exclusions(${t})
    _cv_automoc_when_needed(${t})
    get_target_property(opt_out ${t} CV_NO_PCH)
    if(opt_out)
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    set(cxx ${srcs})
    list(FILTER cxx INCLUDE REGEX "\\.(cpp|cc)$")
    if(NOT cxx)
      continue()
    endif()
    # The flavours' macros come with the common library (cpp-httplib's and spdlog's settings).
    _cv_link_closure(c ${t})
    if(NOT c_COMMON AND NOT t STREQUAL "cv_common")
      continue()
    endif()
    # The Qt flavour only where a source of the target includes Qt itself: Qt's keyword macros
    # (emit, signals, slots) must not reach sources written without Qt.
    if(c_QT)
      set(c_QT OFF)
      get_target_property(srcdir ${t} SOURCE_DIR)
      foreach(src IN LISTS cxx)
        if(NOT IS_ABSOLUTE ${src})
          set(src ${srcdir}/${src})
        endif()
        if(EXISTS ${src})
          file(STRINGS ${src} qt_includes REGEX "^#include <Q")
          if(qt_includes)
            set(c_QT ON)
            break()
          endif()
        endif()
      endforeach()
    endif()
    set(flavour cv_pch)
    if(c_QT)
      string(APPEND flavour _qt)
    endif()
    if(c_GTEST)
      string(APPEND flavour _test)
    endif()
    if(under_tests EQUAL 0)
      string(APPEND flavour _o0)
    endif()
    list(APPEND consumers "${t}=${flavour}")
    list(APPEND flavours ${flavour})
  endforeach()
  if(NOT CV_PCH OR NOT consumers)
    return()
  endif()
  # What every consumer links through the common library: cpp-httplib's and spdlog's macros. The
  # producers take it from the imported targets, not from cv_common, which is a consumer itself.
  set(base spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json cv_httplib)
  list(REMOVE_DUPLICATES flavours)
  foreach(flavour IN LISTS flavours)
    set(libs ${base})
    set(header pch)
    if(flavour MATCHES "_qt")
      list(APPEND libs Qt5::Core)
      string(APPEND header _qt)
    endif()
    if(flavour MATCHES "_test")
      list(APPEND libs GTest::gtest)
      string(APPEND header _test)
    endif()
    if(header STREQUAL "pch")
      set(header pch_plain)
    endif()
    _cv_pch_producer(${flavour} ${header}.h ${libs})
    if(flavour MATCHES "_o0$")
      target_compile_options(${flavour} PRIVATE ${cv_test_opt})
    endif()
  endforeach()
  foreach(entry IN LISTS consumers)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 t)
    list(GET pair 1 flavour)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      # A precompiled header is only used under the same -fPIC/-fPIE setting as it was made
      # with; Qt asks for -fPIC in executables anyway.
      target_compile_options(${t} PRIVATE -fPIC)
    endif()
    target_precompile_headers(${t} REUSE_FROM ${flavour})
  endforeach()
endfunction()
