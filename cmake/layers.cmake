# Layer targets. Each layer of the library is a target of its own that sees
# only its own headers and those of the layers it links, so an include from a
# lower layer into a higher one fails to compile instead of holding by
# discipline alone. Headers are included by their path from the source root
# ("udp/address.h"); a layer's include directory is a root in the build tree
# holding a link to the layer's directory and nothing else.

# halvex_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <dir>): lets <target>
# (and, unless PRIVATE, its dependents) include "<dir>/...".
function(halvex_include_root target scope dir)
  string(REPLACE "/" "_" key "${dir}")
  set(root "${PROJECT_BINARY_DIR}/include_roots/${key}")
  if(NOT IS_SYMLINK "${root}/${dir}")
    get_filename_component(parent "${root}/${dir}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${dir}" "${root}/${dir}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# halvex_layer(<name> [DIR <dir>] [SOURCES <file>...] [PUBLIC <dep>...] [PRIVATE <dep>...])
#
# Declares the layer target halvex_<name> for the headers of <dir> (default:
# <name>) and the given sources. Dependencies are layer names (log, udp,
# peltra_dsp, ...) or imported targets (fmt::fmt): PUBLIC for what the layer's
# headers include, PRIVATE for what only its sources include. A layer without
# sources is a header-only interface library. Every layer joins halvex_core.
function(halvex_layer name)
  cmake_parse_arguments(ARG "" "DIR" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  set(target halvex_${name})
  foreach(kind PUBLIC PRIVATE)
    set(${kind}_targets)
    foreach(dep ${ARG_${kind}})
      if(dep MATCHES "::")
        list(APPEND ${kind}_targets ${dep})
      else()
        list(APPEND ${kind}_targets halvex_${dep})
      endif()
    endforeach()
  endforeach()
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    halvex_include_root(${target} PUBLIC ${ARG_DIR})
    target_link_libraries(${target} PUBLIC ${PUBLIC_targets} PRIVATE ${PRIVATE_targets})
  else()
    if(ARG_PRIVATE)
      message(FATAL_ERROR "halvex_layer(${name}): a layer without sources has no PRIVATE dependencies")
    endif()
    add_library(${target} INTERFACE)
    halvex_include_root(${target} INTERFACE ${ARG_DIR})
    target_link_libraries(${target} INTERFACE ${PUBLIC_targets})
  endif()
  set_property(GLOBAL APPEND PROPERTY HALVEX_LAYER_TARGETS ${target})
endfunction()
