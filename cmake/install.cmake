# `cmake --install` lays the program out the Linux way: the program in bin/,
# what it ships in share/kelvane/ under the same names it has next to the
# executable in the build folder (the program looks there second), and the
# desktop's entry, icons, AppStream data and manual page where the desktop
# and man look for them. The paths are fixed rather than taken from
# GNUInstallDirs: the program finds share/kelvane as ../share/kelvane from
# its own folder.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KVN_APP_ID org.kelvane.kelvane)
set(KVN_PACKAGE_MAINTAINER "Kelvane maintainers <maintainers@users.noreply.c-seed-82e1418e.example>"
    CACHE STRING "Maintainer of the Debian package")
set(KVN_ICON_SIZES 16 22 24 32 48 64 128 256)
set(KVN_PKG_DIR ${CMAKE_BINARY_DIR}/packaging)

find_program(KVN_PYTHON3 python3 REQUIRED)
find_program(KVN_GZIP gzip REQUIRED)

# Dates in the generated files follow SOURCE_DATE_EPOCH when it is set, so a
# package can be rebuilt byte for byte.
string(TIMESTAMP KVN_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP KVN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${KVN_APP_ID}.metainfo.xml
               ${KVN_PKG_DIR}/${KVN_APP_ID}.metainfo.xml @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/kelvane.1 ${KVN_PKG_DIR}/kelvane.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${KVN_PKG_DIR}/changelog @ONLY)

set(_pkg_outputs)
foreach(n ${KVN_ICON_SIZES})
  set(o ${KVN_PKG_DIR}/icons/${n}x${n}/kelvane.png)
  add_custom_command(OUTPUT ${o}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KVN_PKG_DIR}/icons/${n}x${n}
    COMMAND ${KVN_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/make-icon.py ${o} ${n}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-icon.py VERBATIM)
  list(APPEND _pkg_outputs ${o})
endforeach()
# Debian wants manual pages and changelogs compressed, without a time stamp.
foreach(f kelvane.1 changelog)
  add_custom_command(OUTPUT ${KVN_PKG_DIR}/${f}.gz
    COMMAND ${KVN_GZIP} -9nkf ${KVN_PKG_DIR}/${f}
    DEPENDS ${KVN_PKG_DIR}/${f} VERBATIM)
  list(APPEND _pkg_outputs ${KVN_PKG_DIR}/${f}.gz)
endforeach()
add_custom_target(kvn_package_files ALL DEPENDS ${_pkg_outputs})

install(TARGETS kelvane RUNTIME DESTINATION bin)
install(FILES ${KVN_API_FILES} DESTINATION share/kelvane/resources/api)
install(FILES ${CMAKE_SOURCE_DIR}/assets/kvn-icon.png DESTINATION share/kelvane/assets)

# The fonts and the CA bundle are links to the files of the Debian packages
# that provide them (and that the package depends on), so their updates reach
# the program. A target under the prefix is linked relatively, as Debian
# wants for links within /usr; others (/etc, or any prefix but /usr) by their
# absolute path.
foreach(pair "${KVN_INTER_FONT}|assets/fonts/inter.ttf"
             "${KVN_MONO_FONT}|assets/fonts/jetbrainsmono.ttf"
             "${KVN_SYSTEM_CA}|ca-bundle.pem")
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 0 target)
  list(GET parts 1 name)
  install(CODE "
    set(link \"\${CMAKE_INSTALL_PREFIX}/share/kelvane/${name}\")
    get_filename_component(dir \"\${link}\" DIRECTORY)
    string(FIND \"${target}\" \"\${CMAKE_INSTALL_PREFIX}/\" at)
    if(at EQUAL 0)
      file(RELATIVE_PATH to \"\${dir}\" \"${target}\")
    else()
      set(to \"${target}\")
    endif()
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${link} -> \${to}\")
    file(CREATE_LINK \"\${to}\" \"\$ENV{DESTDIR}\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${link}\")
  ")
endforeach()

foreach(n ${KVN_ICON_SIZES})
  install(FILES ${KVN_PKG_DIR}/icons/${n}x${n}/kelvane.png DESTINATION share/icons/hicolor/${n}x${n}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/${KVN_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${KVN_PKG_DIR}/${KVN_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${KVN_PKG_DIR}/kelvane.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${KVN_PKG_DIR}/changelog.gz
        DESTINATION share/doc/kelvane)
