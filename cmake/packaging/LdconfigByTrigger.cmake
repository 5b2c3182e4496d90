# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS). CPack gives each package
# with a shared library in the loader's directories a postinst and a postrm that run ldconfig,
# where the package brings no scripts of its own. Debian's library packages leave ldconfig to
# dpkg's trigger (library.triggers: once, after all the packages of a run), so those scripts
# are taken out here and the package is built again with dpkg-deb.
include(${CMAKE_CURRENT_LIST_DIR}/PackageTree.cmake)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name "${deb}" NAME_WE)
  kelvane_unpack_package("${deb}" ldconfig "${name}" tree)
  set(changed FALSE)
  foreach(script IN ITEMS postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(EXISTS "${path}")
      file(READ "${path}" text)
      # CPack's script, as its CPackDeb writes it: nothing but the ldconfig call.
      if(text MATCHES "^#!/bin/sh\n+set -e\n+if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n\tldconfig\nfi\n*$")
        file(REMOVE "${path}")
        set(changed TRUE)
      endif()
    endif()
  endforeach()
  if(changed)
    kelvane_repack_package("${tree}" "${deb}")
  else()
    file(REMOVE_RECURSE "${tree}")
  endif()
endforeach()
