# SCSI pass-through (SG_IO) and the file-system facts the UFS back end needs.
add_library(brimvex_scsi STATIC ${CMAKE_CURRENT_LIST_DIR}/scsi.cpp)
target_include_directories(brimvex_scsi PUBLIC ${CMAKE_SOURCE_DIR}/src)

add_library(brimvex_fsinfo STATIC ${CMAKE_CURRENT_LIST_DIR}/fsinfo.cpp)
target_include_directories(brimvex_fsinfo PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(brimvex_fsinfo PUBLIC brimvex_prefix)

# The mount table layer (getmntent, "mount -p").
add_library(brimvex_mnttab STATIC ${CMAKE_CURRENT_LIST_DIR}/mnttab.cpp)
target_include_directories(brimvex_mnttab PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(brimvex_mnttab PUBLIC brimvex_prefix)
