# The fleet tool's values and documents, its files seam, the server and the program with its
# commands (included from CMakeLists.txt here).

# CLI11, nlohmann-json and Boost (Beast, Asio) are header-only. Every build, the Windows cross build too, sees
# only their two folders, linked into the build tree, never the whole system include folder.
# A machine without them stops here, naming what to install, not deep in the compile.
set(E2R_FLEET_HEADER_PACKAGES
    "CLI/CLI.hpp=libcli11-dev" "nlohmann/json.hpp=nlohmann-json3-dev"
    "boost/beast.hpp=libboost-dev (1.74 or later)")
set(E2R_FLEET_MISSING "")
foreach(entry ${E2R_FLEET_HEADER_PACKAGES})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 header)
  list(GET pair 1 package)
  if(NOT EXISTS /usr/include/${header})
    string(APPEND E2R_FLEET_MISSING "\n  ${package} (for /usr/include/${header})")
  endif()
endforeach()
if(E2R_FLEET_MISSING)
  message(FATAL_ERROR "e2r-fleet needs these Debian packages:${E2R_FLEET_MISSING}\n"
                      "Install them (apt-get install ...), or run scripts/test, which does.")
endif()
set(E2R_FLEET_HEADERS ${PROJECT_BINARY_DIR}/fleet-headers)
file(MAKE_DIRECTORY ${E2R_FLEET_HEADERS})
foreach(folder CLI nlohmann boost)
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

# Pure parts: values and address lists, records in JSON and CSV, plans, backups, scan rows
# and their findings, write results, output forms, a scan's time bound, and the write
# pipeline's rules (addresses, where a module answers after a store, the clash check, the
# MACs each address answered with, journals as documents written through the files seam's
# interface, commissioning's order).
add_library(e2r_fleet_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/values/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/field_parsers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/field_changes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/set_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/record_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/backup_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/scan_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/field_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/table_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/csv_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/json_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/scan_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/record_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/result_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output/output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/findings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/results.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/address_lists.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/read_back.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values/address_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/clash_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/answer_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/write_runs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/backup_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/run_bound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_clash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_plan.cpp)
target_link_libraries(e2r_fleet_files PUBLIC e2r_protocol e2r_fleet_headers)

# The files seam and its system side: capped reads, durable and exclusive writes, standard
# output checked. One platform file holds the system calls.
if(WIN32)
  set(E2R_FLEET_DISK ${CMAKE_CURRENT_LIST_DIR}/files/disk_windows.cpp)
else()
  set(E2R_FLEET_DISK ${CMAKE_CURRENT_LIST_DIR}/files/disk_posix.cpp)
endif()
add_library(e2r_fleet_disk STATIC
  ${CMAKE_CURRENT_LIST_DIR}/files/disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files/standard_output.cpp
  ${E2R_FLEET_DISK})
target_link_libraries(e2r_fleet_disk PUBLIC e2r_protocol)

# The write pipeline and the runs of exchanges beneath it, over an Exchanger (the runner is
# one; the unit tests' simulated modules are another) and the files seam, so it holds no
# socket: the runs with their progress line and stop requests, the messages to standard
# error and the text for standard output, the clash gate, the journal written before the
# first store, the verified stores and each module's result.
add_library(e2r_fleet_writes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/clash_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/write_modules.cpp)
target_link_libraries(e2r_fleet_writes PUBLIC e2r_fleet_files e2r_fleet_disk e2r_fleet_engine)

# The server's pure parts: the request checks, the events, the API over FleetOps (the files
# it reads go through the files seam), and the page's files, turned into a C++ array at build
# time (no download, nothing read at run time).
set(E2R_PAGE_FOLDER ${CMAKE_CURRENT_LIST_DIR}/web/page)
set(E2R_PAGE_SOURCE ${PROJECT_BINARY_DIR}/generated/page_files_data.cpp)
file(GLOB_RECURSE E2R_PAGE_INPUTS CONFIGURE_DEPENDS ${E2R_PAGE_FOLDER}/*)
add_custom_command(
  OUTPUT ${E2R_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DFOLDER=${E2R_PAGE_FOLDER} -DOUTPUT=${E2R_PAGE_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${E2R_PAGE_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Building the page's files into the program")
add_library(e2r_fleet_web STATIC
  ${CMAKE_CURRENT_LIST_DIR}/web/request_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/event_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api_modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api_writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api_plans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api_commission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api_stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api_journals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/api_doctor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/page_files.cpp
  ${E2R_PAGE_SOURCE})
target_link_libraries(e2r_fleet_web PUBLIC e2r_fleet_files e2r_fleet_disk e2r_fleet_writes)

# The program: its commands over the runner, and one platform file for the server's own
# system calls (the token's random source and its file's rights, the browser's launcher).
if(WIN32)
  set(E2R_FLEET_WEB_PLATFORM ${CMAKE_CURRENT_LIST_DIR}/web/web_platform_windows.cpp)
else()
  set(E2R_FLEET_WEB_PLATFORM ${CMAKE_CURRENT_LIST_DIR}/web/web_platform_posix.cpp)
endif()
add_executable(e2r-fleet
  ${CMAKE_CURRENT_LIST_DIR}/commands/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sweep_addresses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_backup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_restore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_apply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_doctor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/doctor_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/write_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_serve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/session_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/fleet_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/cmd_commission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_pins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes/commission_results.cpp
  ${E2R_FLEET_WEB_PLATFORM})
find_package(Threads REQUIRED)
target_link_libraries(e2r-fleet PRIVATE e2r_fleet_web e2r_fleet_writes e2r_fleet_files
                      e2r_fleet_disk e2r_fleet_runner
                      Threads::Threads)
if(WIN32)
  # Asio over Winsock, the token's random source and the browser's launcher.
  target_link_libraries(e2r-fleet PRIVATE ws2_32 mswsock bcrypt shell32)
  target_compile_definitions(e2r-fleet PRIVATE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN)
endif()
target_compile_definitions(e2r-fleet PRIVATE E2R_VERSION="${PROJECT_VERSION}")
set_target_properties(e2r-fleet PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
