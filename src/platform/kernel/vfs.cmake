# The host's file systems (vnode layer, NFS over libnfs, device names) and
# their FUSE bridge, compiled into the kernel host.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBNFS REQUIRED IMPORTED_TARGET libnfs)
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
file(GLOB KHOST_VFS_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/vfs_*.cpp)
target_sources(brimvex_khost PRIVATE ${KHOST_VFS_SOURCES})
target_link_libraries(brimvex_khost PUBLIC PkgConfig::LIBNFS PkgConfig::FUSE3)

# The mount commands of the client host, asking the running kernel host.
add_executable(kmount ${CMAKE_CURRENT_LIST_DIR}/kmount.cpp)
target_link_libraries(kmount PRIVATE brimvex_prefix brimvex_mnttab brimvex_chardev)
install(TARGETS kmount RUNTIME DESTINATION bin)
