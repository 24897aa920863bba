# Installation: the three programs, their man pages, the user documentation,
# the static libraries behind the likelihood with their public headers, and a
# CMake package so that other projects can write
#
#   find_package(lnlprof REQUIRED)
#   target_link_libraries(app PRIVATE lnlprof::likelihood)
#
# Layout under the prefix (GNUInstallDirs):
#   bin/                              lnlprof treeconv reroot (and alnconv lnlnodes lnlfreqs lnlsites;
#                                     lnlprof-mpi, lnlfit-mpi in an MPI build)
#   share/man/man1/                   their man pages
#   share/doc/lnlprof/                README.md formats.md, examples/ (the LuxC data)
#   lib/                              liblnl_*.a
#   include/lnlprof/<library>/*.hpp   the public headers
#   lib/cmake/lnlprof/                lnlprofConfig.cmake, its version file and the targets

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LNL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/lnlprof)
set(LNL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/lnlprof)

install(TARGETS lnlprof treeconv reroot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(LNL_HAVE_LNLFIT)
  install(TARGETS lnlfit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/lnlfit.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/man/lnlprof.1
  ${PROJECT_SOURCE_DIR}/man/treeconv.1
  ${PROJECT_SOURCE_DIR}/man/reroot.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET lnlprof-mpi)
  install(TARGETS lnlprof-mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/lnlprof-mpi.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
if(TARGET lnlfit-mpi)
  install(TARGETS lnlfit-mpi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/lnlfit-mpi.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# The preparation programs (built when CLI11 is found) and their pages.
foreach(program IN LISTS LNL_PREP_PROGRAMS)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/formats.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS)

# The likelihood library and every library it links, found by walking its
# link interface, each exported as lnlprof::<name without "lnl_">.
set(LNL_EXPORTED_LIBRARIES "")
set(pending lnl_likelihood)
while(pending)
  list(POP_FRONT pending target)
  if(NOT TARGET ${target} OR target IN_LIST LNL_EXPORTED_LIBRARIES)
    continue()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    continue()
  endif()
  list(APPEND LNL_EXPORTED_LIBRARIES ${target})
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  if(deps)
    list(APPEND pending ${deps})
  endif()
endwhile()

foreach(target IN LISTS LNL_EXPORTED_LIBRARIES)
  string(REGEX REPLACE "^lnl_" "" export_name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  # The libraries name their include directory by its path in the source
  # tree; an installed consumer finds the same headers under the prefix.
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(interface_dirs "")
  if(dirs)
    foreach(dir IN LISTS dirs)
      if(dir MATCHES "^\\$<" OR NOT IS_ABSOLUTE "${dir}")
        list(APPEND interface_dirs "${dir}")
      else()
        list(APPEND interface_dirs "$<BUILD_INTERFACE:${dir}>")
      endif()
    endforeach()
  endif()
  list(APPEND interface_dirs "$<INSTALL_INTERFACE:${LNL_INSTALL_INCLUDEDIR}>")
  list(REMOVE_DUPLICATES interface_dirs)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${interface_dirs}")
  # Static libraries built with the sanitizers need their runtime in every
  # program that links them.
  if(LNL_SANITIZE)
    target_link_options(${target} INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  endif()
  install(TARGETS ${target} EXPORT lnlprofTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()

# Public headers: each needs only the standard library (the install test
# compiles every one of them on its own).
install(FILES
  ${PROJECT_SOURCE_DIR}/src/likelihood/mixture.hpp
  ${PROJECT_SOURCE_DIR}/src/likelihood/mixture_fast.hpp
  ${PROJECT_SOURCE_DIR}/src/likelihood/evaluator.hpp
  DESTINATION ${LNL_INSTALL_INCLUDEDIR}/likelihood)
install(FILES ${PROJECT_SOURCE_DIR}/src/models/exchangeability.hpp
  DESTINATION ${LNL_INSTALL_INCLUDEDIR}/models)
install(FILES ${PROJECT_SOURCE_DIR}/src/support/error.hpp
  DESTINATION ${LNL_INSTALL_INCLUDEDIR}/support)
install(FILES
  ${PROJECT_SOURCE_DIR}/src/formats/alignment.hpp
  ${PROJECT_SOURCE_DIR}/src/formats/patterns.hpp
  ${PROJECT_SOURCE_DIR}/src/formats/utreec.hpp
  ${PROJECT_SOURCE_DIR}/src/formats/newick.hpp
  DESTINATION ${LNL_INSTALL_INCLUDEDIR}/formats)

install(EXPORT lnlprofTargets NAMESPACE lnlprof:: DESTINATION ${LNL_INSTALL_CMAKEDIR})

set(LNL_CONFIG_IN ${PROJECT_BINARY_DIR}/lnlprofConfig.cmake.in)
file(WRITE ${LNL_CONFIG_IN} [=[
@PACKAGE_INIT@

include(CMakeFindDependencyMacro)
# The fast engine behind lnlprof::likelihood runs on threads.
find_dependency(Threads)

# lnlprof::likelihood   the mixture log-likelihood (likelihood/mixture.hpp,
#                       likelihood/mixture_fast.hpp, likelihood/evaluator.hpp)
# lnlprof::models       exchangeability matrices (models/exchangeability.hpp)
# lnlprof::formats      alignment, site-pattern, tree-table and Newick readers
# lnlprof::support      the error type (support/error.hpp)
include("${CMAKE_CURRENT_LIST_DIR}/lnlprofTargets.cmake")
set_and_check(lnlprof_INCLUDE_DIR "@PACKAGE_LNL_INSTALL_INCLUDEDIR@")
check_required_components(lnlprof)
]=])
configure_package_config_file(${LNL_CONFIG_IN} ${PROJECT_BINARY_DIR}/lnlprofConfig.cmake
  INSTALL_DESTINATION ${LNL_INSTALL_CMAKEDIR}
  PATH_VARS LNL_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lnlprofConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lnlprofConfig.cmake ${PROJECT_BINARY_DIR}/lnlprofConfigVersion.cmake
  DESTINATION ${LNL_INSTALL_CMAKEDIR})
