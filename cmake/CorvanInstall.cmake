# What "cmake --install" puts on a machine: the programs an administrator
# and the desktop users run, the help pages, and the configuration file,
# which holds secrets. The pictures and QML pages the GUI shows are compiled
# into the programs. Nothing but programs goes to bin/; what the service
# keeps between starts lives in /var/lib/<instance> (platform/paths.h).
#
#   <prefix>/bin/corvan-service     the VPN service (-i installs its unit)
#   <prefix>/bin/corvan-client      the GUI and console client
#   <prefix>/bin/corvan-policyfeed  lists and feeds the service's policies
#   <prefix>/bin/corvan-registry    reads and writes the registry databases
#   <prefix>/bin/corvan-usf         writes User Security Files
#   <prefix>/bin/braidkit           merges the service's numbered logs
#   <prefix>/share/corvan/help/     the client's help pages
#   /etc/corvan/corvan.conf         root:CORVAN_LOCK_GROUP, mode 0640, with
#                                   [service] lock_group = CORVAN_LOCK_GROUP;
#                                   an existing file is never replaced
#
# The configuration's folder is where the programs look for it whatever the
# prefix (platform/paths.h); DESTDIR moves it with the rest. Installing as
# root without DESTDIR creates the lock group when it is missing.
include(GNUInstallDirs)

set(CORVAN_LOCK_GROUP "corvan" CACHE STRING
    "Group of the installed configuration and of the service's shared objects")
set(CORVAN_CONFIG_DIR "/etc/corvan" CACHE PATH "Folder of the installed corvan.conf")

set(CORVAN_INSTALLED_PROGRAMS corvan-service corvan-client corvan-policyfeed corvan-registry corvan-usf braidkit)
install(TARGETS ${CORVAN_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(CODE "
  set(CORVAN_CONF_SOURCE \"${PROJECT_SOURCE_DIR}/etc/corvan.conf\")
  set(CORVAN_CONF_DIR \"${CORVAN_CONFIG_DIR}\")
  set(CORVAN_CONF_GROUP \"${CORVAN_LOCK_GROUP}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_config.cmake\")
")

# The installation tree, checked in a temporary DESTDIR.
corvan_add_test(NAME install_tree COMMAND ${PROJECT_SOURCE_DIR}/scripts/install-test ${CMAKE_BINARY_DIR})
set_tests_properties(install_tree PROPERTIES TIMEOUT 180)
# The README's installation and uninstall list, twice, in a namespace of their
# own (root only).
corvan_add_test(NAME install_uninstall COMMAND ${PROJECT_SOURCE_DIR}/scripts/uninstall-test ${CMAKE_BINARY_DIR})
set_tests_properties(install_uninstall PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 240)

# -h and --help in every program.
set(_corvan_help_programs)
foreach(_program ${CORVAN_INSTALLED_PROGRAMS} corvan-serversim corvan-tokensim corvan-pfkit corvan-demo)
  if(TARGET ${_program})
    list(APPEND _corvan_help_programs $<TARGET_FILE:${_program}>)
  endif()
endforeach()
corvan_add_test(NAME program_help COMMAND ${PROJECT_SOURCE_DIR}/scripts/help-test ${_corvan_help_programs})
set_tests_properties(program_help PROPERTIES TIMEOUT 120)
