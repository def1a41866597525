# The fleet tool's commands, output formats and files (included from CMakeLists.txt here).

# CLI11 and nlohmann-json are header-only. Every build, the Windows cross build too, sees
# only their two folders, linked into the build tree, never the whole system include folder.
set(E2R_FLEET_HEADERS ${PROJECT_BINARY_DIR}/fleet-headers)
file(MAKE_DIRECTORY ${E2R_FLEET_HEADERS})
foreach(folder CLI nlohmann)
  if(NOT EXISTS ${E2R_FLEET_HEADERS}/${folder})
    file(CREATE_LINK /usr/include/${folder} ${E2R_FLEET_HEADERS}/${folder} SYMBOLIC)
  endif()
endforeach()
add_library(e2r_fleet_headers INTERFACE)
target_include_directories(e2r_fleet_headers SYSTEM INTERFACE ${E2R_FLEET_HEADERS})
# GCC's optimiser reports nlohmann-json's iterators as maybe uninitialised once they are
# inlined into our code, and GCC 12 at -O3 sees overlapping copies inside std::string
# (GCC bug 105329): known false alarms that the system-header rule cannot silence.
target_compile_options(e2r_fleet_headers INTERFACE
                       $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-restrict>)

# Pure parts: values, records in JSON and CSV, plans, backups, scan rows, output forms.
add_library(e2r_fleet_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backup_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/address_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_back.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_bound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_clash.cpp)
target_link_libraries(e2r_fleet_files PUBLIC e2r_protocol e2r_fleet_headers)

# The program: its commands over the runner, one platform file for its own process facts.
if(WIN32)
  set(E2R_FLEET_PROCESS ${CMAKE_CURRENT_LIST_DIR}/stderr_windows.cpp)
else()
  set(E2R_FLEET_PROCESS ${CMAKE_CURRENT_LIST_DIR}/stderr_posix.cpp)
endif()
add_executable(e2r-fleet
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_backup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_restore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_doctor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cmd_commission.cpp
  ${E2R_FLEET_PROCESS})
target_link_libraries(e2r-fleet PRIVATE e2r_fleet_files e2r_fleet_runner)
target_compile_definitions(e2r-fleet PRIVATE E2R_VERSION="${PROJECT_VERSION}")
set_target_properties(e2r-fleet PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
