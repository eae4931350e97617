# Checks, after a component module is linked, that it exports exactly the four
# entry points that a host looks up, and fails the build otherwise: a module
# that forgets them (or exports more) would link cleanly and fail only when a
# host loads it. stm_add_component runs it as the module's post-build step:
#
#   cmake -DMODULE=<file> -DNM=<nm> -DTARGET=<target> -P stmCheckExports.cmake
#
# On failure the module file is removed, so that no host can load it and the
# next build links it again.
foreach(variable MODULE NM TARGET)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "stmCheckExports.cmake needs -D${variable}=...")
  endif()
endforeach()

set(entry_points GetVersionInfo exService_getFactory exService_getSmartFactory exService_writeRegEntry)

# The defined dynamic symbols, one "name type value [size]" line each (POSIX
# format), in the file's order: once as they are, to compare, and once
# demangled, to show. Type A marks a version node of a linker script, not a
# symbol.
function(stm_list_exports result)
  execute_process(COMMAND "${NM}" -D --defined-only -P -p ${ARGN} "${MODULE}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "stm_add_component(${TARGET}): cannot list the symbols of ${MODULE} with ${NM}: ${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(names)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(.+) ([A-Za-z]) [0-9a-fA-F]+( [0-9a-fA-F]+)?$" AND NOT CMAKE_MATCH_2 STREQUAL "A")
      string(REGEX REPLACE "@.*$" "" name "${CMAKE_MATCH_1}")
      list(APPEND names "${name}")
    endif()
  endforeach()
  set(${result} "${names}" PARENT_SCOPE)
endfunction()
stm_list_exports(exported)
stm_list_exports(shown_names -C)

set(missing ${entry_points})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${entry_points})
if(NOT missing AND NOT extra)
  return()
endif()

get_filename_component(file_name "${MODULE}" NAME)
set(text "stm_add_component(${TARGET}): ${file_name} must export exactly the four entry points of a component ")
string(APPEND text "module, GetVersionInfo, exService_getFactory, exService_getSmartFactory and exService_writeRegEntry.")
if(missing)
  list(JOIN missing ", " shown)
  string(APPEND text "\nIt does not export ${shown}. Define the four with STM_COMPONENT_ENTRY_POINTS(<the module's "
    "component::ModuleDescription>) from component/component.h, once, in one source of the module.")
endif()
if(extra)
  set(shown)
  foreach(name IN LISTS extra)
    list(FIND exported "${name}" index)
    list(GET shown_names ${index} demangled)
    list(APPEND shown "${demangled}")
  endforeach()
  list(LENGTH extra count)
  list(SUBLIST shown 0 10 shown)
  list(JOIN shown ", " shown)
  if(count GREATER 10)
    math(EXPR more "${count} - 10")
    string(APPEND shown ", and ${more} more")
  endif()
  set(symbols "symbols")
  if(count EQUAL 1)
    set(symbols "symbol")
  endif()
  string(APPEND text "\nIt exports ${count} other ${symbols}: ${shown}. stm_add_component hides them (hidden "
    "visibility and the linker script stm_component.map): keep the target's LINK_OPTIONS and visibility "
    "properties as it sets them, and add to them with target_link_options rather than replace them.")
endif()
file(REMOVE "${MODULE}")
message(FATAL_ERROR "${text}\n${file_name} is removed, so that no host loads it.")
