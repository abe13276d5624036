# Writes OUTPUT, the runner's record of the project's VERSION and of the
# commit SOURCE_DIR is checked out at (None outside a checkout); rewrites
# it only when that changes.
find_package(Git QUIET)
set(commit "None")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse HEAD
                    OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(NOT failed)
        execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
                                --untracked-files=no
                        OUTPUT_VARIABLE changes ERROR_QUIET)
        set(commit "\"${head}\"")
        if(changes)
            set(commit "\"${head}-dirty\"")
        endif()
    endif()
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
"# Made by the build: the version of the project and the commit it was built from.
VERSION = \"${VERSION}\"
COMMIT = ${commit}
")
