# What the scripts run after cpack share: a package unpacked into a tree of its own (its files
# and its DEBIAN control directory) and the package built again from it with dpkg-deb.
find_program(DPKG_DEB dpkg-deb REQUIRED)

# Unpacks `package` (a .deb or .ddeb) into a new tree under its directory's
# _CPack_Packages/<kind>/<name>; `out` gets the tree.
function(kelvane_unpack_package package kind name out)
  get_filename_component(directory "${package}" DIRECTORY)
  set(tree "${directory}/_CPack_Packages/${kind}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${package}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${package} failed")
  endif()
  set(${out} "${tree}" PARENT_SCOPE)
endfunction()

# Builds `package` again from `tree` (owned by root, as dpkg installs it) and removes the tree.
function(kelvane_repack_package tree package)
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build "${tree}" "${package}"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${package} failed")
  endif()
  file(REMOVE_RECURSE "${tree}")
endfunction()
