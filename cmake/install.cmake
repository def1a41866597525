# Install layout and the Debian package. `cmake --install build --prefix P` (DESTDIR works)
# gives P/bin, the manual pages, the documents, e2r-fleet's bash completion, the
# Wireshark dissector and the e2r.fleet Ansible collection; `cpack -G DEB` in the build
# folder (scripts/package) makes the .deb from the same rules.
include(GNUInstallDirs)

install(TARGETS e2r-config e2r-fleet e2r-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (the package's) also drops the compilers' .comment notes, as dh_strip
# does.
find_program(E2R_OBJCOPY NAMES objcopy)
if(E2R_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program e2r-config e2r-fleet e2r-sim)
        execute_process(COMMAND ${E2R_OBJCOPY} --remove-section=.comment
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
endif()

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time).
find_program(E2R_GZIP gzip REQUIRED)
set(E2R_MAN_PAGES e2r-config.1 e2r-fleet.1 e2r-sim.1)
set(E2R_MAN_GZ)
foreach(page IN LISTS E2R_MAN_PAGES)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND ${E2R_GZIP} -9nc ${PROJECT_SOURCE_DIR}/man/${page}
                             > ${PROJECT_BINARY_DIR}/man/${page}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND E2R_MAN_GZ ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
# The changelog takes its version from project(), the one place it is written.
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
                   COMMAND ${E2R_GZIP} -9nc ${PROJECT_BINARY_DIR}/doc/changelog
                           > ${PROJECT_BINARY_DIR}/doc/changelog.gz
                   DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog VERBATIM)
add_custom_target(e2r_compressed_docs ALL DEPENDS ${E2R_MAN_GZ}
                                                  ${PROJECT_BINARY_DIR}/doc/changelog.gz)

install(FILES ${E2R_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(E2R_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/e2r-config)
install(FILES README.md docs/protocol.md docs/simulator.md packaging/copyright
              ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${E2R_DOC_DIR})
# Where bash-completion looks for a command's completion when it is first typed.
install(FILES tools/bash-completion/e2r-fleet
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES tools/wireshark/e2r.lua tools/wireshark/session.pcap
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/e2r-config/wireshark)

# The e2r.fleet Ansible collection, where ansible-core looks for collections by default
# (/usr/share/ansible/collections in the package); its tests stay in the sources, and its
# LICENSE note is the package's copyright file.
install(DIRECTORY ansible/ansible_collections/e2r/fleet
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/ansible/collections/ansible_collections/e2r
        PATTERN tests EXCLUDE
        PATTERN LICENSE EXCLUDE
        PATTERN __pycache__ EXCLUDE
        PATTERN "*.pyc" EXCLUDE)

# The Debian package: version from project(), dependencies from the binaries (shlibdeps),
# and a postinst that gives the two tools the capability to bind their port.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME e2r-config)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "e2r-config maintainers <maintainers@users.noreply.c-seed-a91f293a.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and configure Ethernet to RS232 modules over UDP")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "e2r-config is a console tool that searches the local IPv4 network for
Ethernet to RS232 modules, lists them, fetches one module's configuration
record, edits it field by field and stores it back.

e2r-fleet is its scriptable companion for many modules: a scan on every
interface and by unicast sweep behind routers, backups, restores and batch
plans, every store checked by a read-back, with table, JSON or CSV output.

The package also holds e2r-sim, a simulator of such modules for tests,
manual pages, a reference of the wire protocol, a Wireshark dissector, and
e2r.fleet, an Ansible collection whose modules drive e2r-fleet on each site's
host, for configuring many sites from one controller.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap lives in libcap2-bin; without it the postinst says so and the tools need root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcap2-bin)
# ansible-core on a controller uses the e2r.fleet collection installed here.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "tshark, ansible-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
