# stm_add_component(<target> SOURCES <source>... [LIBRARIES <library>...])
#
# Builds a component module: a shared object that a host loads at run time
# (dlopen) and that exports exactly the four entry points of
# component/module_interface.h, which component/component.h defines from the
# module's service table. Every other symbol stays hidden (hidden visibility
# and the linker script stm_component.map beside this file), and a symbol
# that nothing defines is an error at link time, not when a host loads the
# module. After linking, the build checks the module's exports
# (stmCheckExports.cmake beside this file, with nm): a module that lacks an
# entry point, or exports any other symbol, fails the build with a message
# that names them, and its file is removed. The module links stm::runtime and the LIBRARIES given, privately;
# its file is lib<target>.so. Installed with the package, and used by the
# stm build itself for its own modules.
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY STM_COMPONENT_LINKER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/stm_component.map")
set_property(GLOBAL PROPERTY STM_COMPONENT_EXPORT_CHECK "${CMAKE_CURRENT_LIST_DIR}/stmCheckExports.cmake")

function(stm_add_component target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "stm_add_component(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "stm_add_component(${target}): no SOURCES given")
  endif()
  get_property(script GLOBAL PROPERTY STM_COMPONENT_LINKER_SCRIPT)
  add_library(${target} MODULE ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE stm::runtime ${arg_LIBRARIES})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}" "LINKER:--no-undefined")
  set_target_properties(${target} PROPERTIES
    PREFIX "lib"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${script}")

  # The project's nm (found with the compiler), else any nm on the path.
  set(nm "${CMAKE_NM}")
  if(NOT nm)
    find_program(STM_NM nm)
    set(nm "${STM_NM}")
  endif()
  if(nm)
    get_property(check GLOBAL PROPERTY STM_COMPONENT_EXPORT_CHECK)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}> -DNM=${nm} -DTARGET=${target} -P ${check}
      VERBATIM)
  else()
    message(WARNING "stm_add_component(${target}): no nm found, so the module's exports are not checked")
  endif()
endfunction()
