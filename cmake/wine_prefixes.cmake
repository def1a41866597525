# Wine's prefix and its wineserver serve one program at a time, so the tests that run under
# Wine (e2e.wine.*, wine.unit.*) each ask CTest for one prefix of a pool: RESOURCE_GROUPS
# wine_prefixes:1. CTest passes the one it allots as CTEST_RESOURCE_GROUP_0_WINE_PREFIXES
# ("id:N,slots:1"), and the harness takes the prefix e2e-wine-prefix-N of the Windows build
# (made at its first use, about 700 MB each) and locks it while it serves (tests/e2e/wine.py).
# CTest's resource file is the build's own, so a plain `ctest -j` allots the prefixes.
set(E2R_WINE_PREFIXES 3 CACHE STRING "Wine prefixes that tests under Wine may use side by side")
set(e2r_wine_pool "")
math(EXPR e2r_last_prefix "${E2R_WINE_PREFIXES} - 1")
foreach(id RANGE ${e2r_last_prefix})
  list(APPEND e2r_wine_pool "{\"id\": \"${id}\", \"slots\": 1}")
endforeach()
list(JOIN e2r_wine_pool ", " e2r_wine_pool)
file(WRITE ${PROJECT_BINARY_DIR}/ctest-resources.json
     "{\"version\": {\"major\": 1, \"minor\": 0},\n"
     " \"local\": [{\"wine_prefixes\": [${e2r_wine_pool}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE ${PROJECT_BINARY_DIR}/ctest-resources.json)
