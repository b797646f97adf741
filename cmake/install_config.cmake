# Installs corvan.conf (run by "cmake --install"; see CorvanInstall.cmake).
# In: CORVAN_CONF_SOURCE, CORVAN_CONF_DIR, CORVAN_CONF_GROUP; the
# environment's CORVAN_INSTALL_GROUP overrides the group (tests use a group
# that exists). The file is created with mode 0600 (under a umask of 077, so
# from its first byte, whatever the installer's umask) and given its group
# and mode 0640 only once it is whole, so no other account ever reads a part
# of it or holds it open to see later edits; an existing file, edited or
# not, stays as it is.
if(DEFINED ENV{CORVAN_INSTALL_GROUP} AND NOT "$ENV{CORVAN_INSTALL_GROUP}" STREQUAL "")
  set(CORVAN_CONF_GROUP "$ENV{CORVAN_INSTALL_GROUP}")
endif()
set(_dir "$ENV{DESTDIR}${CORVAN_CONF_DIR}")
set(_conf "${_dir}/corvan.conf")

if(EXISTS "${_conf}" OR IS_SYMLINK "${_conf}")
  message(STATUS "Kept: ${_conf} (an existing configuration is never replaced; the shipped one is ${CORVAN_CONF_SOURCE})")
  return()
endif()

execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND getent group "${CORVAN_CONF_GROUP}" RESULT_VARIABLE _no_group OUTPUT_QUIET ERROR_QUIET)
if(_no_group AND _uid STREQUAL "0" AND "$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND groupadd --system "${CORVAN_CONF_GROUP}" RESULT_VARIABLE _rc)
  if(_rc)
    message(FATAL_ERROR "could not create the group ${CORVAN_CONF_GROUP}")
  endif()
  message(STATUS "Created the group ${CORVAN_CONF_GROUP}")
  set(_no_group 0)
endif()

file(MAKE_DIRECTORY "${_dir}")
file(READ "${CORVAN_CONF_SOURCE}" _text)
# The service's lock group is the group the file is installed for.
string(REGEX REPLACE "\nlock_group =[^\n]*" "\nlock_group = ${CORVAN_CONF_GROUP}" _text "${_text}")
set(_part "${_conf}.part")
file(REMOVE "${_part}")
# noclobber: the shell creates the file itself (O_EXCL), empty and 0600, or
# fails; the text then goes into that file, which keeps its mode.
execute_process(COMMAND sh -c "umask 077 && set -C && : > \"$1\"" sh "${_part}" RESULT_VARIABLE _rc)
if(_rc)
  file(REMOVE "${_part}")
  message(FATAL_ERROR "could not create ${_part}")
endif()
file(WRITE "${_part}" "${_text}")
if(_no_group)
  message(WARNING "The group ${CORVAN_CONF_GROUP} does not exist: ${_conf} stays readable by its owner only. "
                  "Create the group, then: chown root:${CORVAN_CONF_GROUP} ${CORVAN_CONF_DIR}/corvan.conf; "
                  "chmod 0640 ${CORVAN_CONF_DIR}/corvan.conf")
else()
  if(_uid STREQUAL "0")
    set(_owner "root:${CORVAN_CONF_GROUP}")
  else()
    set(_owner ":${CORVAN_CONF_GROUP}")
  endif()
  execute_process(COMMAND chown "${_owner}" "${_part}" RESULT_VARIABLE _rc)
  if(_rc)
    file(REMOVE "${_part}")
    message(FATAL_ERROR "could not give ${_conf} the owner ${_owner}")
  endif()
  file(CHMOD "${_part}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
file(RENAME "${_part}" "${_conf}")
message(STATUS "Installing: ${_conf}")
