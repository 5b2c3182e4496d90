# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS): completes each
# <package>-dbgsym .ddeb as Debian's debug packages are made. CPack writes their md5sums
# with the build tree's absolute paths and gives them no documentation; here every ddeb is
# unpacked, gets /usr/share/doc/<package>-dbgsym as a link to its package's documentation
# (the package it depends on at the same version, so that copyright and changelog are
# there), its files 0644 and md5sums with the paths in the package, and is built again
# with dpkg-deb.
include(${CMAKE_CURRENT_LIST_DIR}/PackageTree.cmake)
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${ddeb}" NAME)
  if(NOT name MATCHES "^(.+)-dbgsym_[^_]+_[^_]+\\.ddeb$")
    continue()
  endif()
  set(package "${CMAKE_MATCH_1}")
  kelvane_unpack_package("${ddeb}" dbgsym "${package}" tree)

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${package}" "${tree}/usr/share/doc/${package}-dbgsym" SYMBOLIC)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  list(SORT files)
  set(md5sums "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${file}")
      file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 "${tree}/${file}" sum)
      string(APPEND md5sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")

  kelvane_repack_package("${tree}" "${ddeb}")
endforeach()
