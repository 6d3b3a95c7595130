# Installation layout and the Debian package (`make package`).
#
#   /usr/bin                      talvik, talvik-node-agent, talvik-provider, talvik-pack,
#                                 talvik-fakeqq
#   /usr/share/doc/talvik         README.md, docs/, copyright, changelog, monitoring files
#   /usr/share/TalvikSDK          the app SDK: C and C++ headers, the .proto, the CMake package
#   /usr/share/talvik/examples    example apps: sources and built libraries
#   /etc/talvik                   config.yaml and the two environment files (conffiles)
#   /lib/systemd/system           talvik.service, talvik-node-agent.service
#   /var/lib/talvik               data, owned by the `talvik` system user (made by postinst)
include(GNUInstallDirs)

set(pkg_dir ${PROJECT_SOURCE_DIR}/packaging)

# talvik-pack and the SDK (a CMake package, share/TalvikSDK) install themselves: see
# src/tvk/tool/CMakeLists.txt.
# talvik-app-worker beside talvik: the framework starts apps in process mode with the worker
# next to its own executable.
install(TARGETS talvik talvik-app-worker talvik-node-agent talvik-provider
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# QQ on loopback, so that an installed node can be tried and smoke-tested without a QQ account
# (built with the fakes, which the release build makes for its benchmarks).
if(TARGET talvik-fakeqq)
  install(TARGETS talvik-fakeqq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

foreach(app echo toolbox)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/apps/examples/${app}/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/talvik/examples/${app})
  install(TARGETS app_${app} LIBRARY DESTINATION ${CMAKE_INSTALL_DATADIR}/talvik/examples/${app})
endforeach()
# README.md links docs/…: the documents and their images keep that layout below the doc folder.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${pkg_dir}/prometheus/talvik.yml
              ${pkg_dir}/prometheus/talvik-alerts.yml ${pkg_dir}/grafana/talvik-dashboard.json
              ${pkg_dir}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB doc_files ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${doc_files} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# Debian keeps a package's changelog compressed, beside its copyright file.
set(changelog_gz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9n -c ${pkg_dir}/debian/changelog > ${changelog_gz}
  DEPENDS ${pkg_dir}/debian/changelog
  COMMENT "gzip changelog.Debian")
add_custom_target(talvik_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Absolute destinations: these belong where Debian keeps them whatever the prefix.
install(FILES ${pkg_dir}/etc/config.yaml DESTINATION /etc/talvik
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${pkg_dir}/etc/talvik.env ${pkg_dir}/etc/node.env DESTINATION /etc/talvik
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${pkg_dir}/systemd/talvik.service ${pkg_dir}/systemd/talvik-node-agent.service
        DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Talvik")
set(CPACK_PACKAGE_CONTACT "Talvik node team <node@talvik.cn>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Talvik hosting node: QQ bot framework, node agent and launcher")
# One string: set() with several would join them with ';' into the control file.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The bot framework talvik (QQ bots, native signed apps, SQLite, web panel), the node agent "
       "that connects the machine to the Talvik cloud platform, and their systemd services.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The files under /etc are conffiles (packaging/debian/conffiles): an operator's edits survive
# upgrades. adduser makes the system accounts; init-system-helpers gives deb-systemd-helper/-invoke.
# Idle TLS connections give their read buffer back (SSL_free_buffers), which was unsafe in
# OpenSSL before 3.0.14 (CVE-2024-4741): the library must be at least that.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54), libssl3 (>= 3.0.14)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${pkg_dir}/debian/conffiles ${pkg_dir}/debian/postinst ${pkg_dir}/debian/prerm
    ${pkg_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
