# Finds a CPython that the module builds for (3.12 to 3.15) with the headers
# for building extension modules.
#
# An interpreter given explicitly wins: -DPython_EXECUTABLE=... or the
# PYTHON environment variable. Otherwise the first that works of
#   1. a python3.12 on PATH that actually runs (a distribution's python3.12,
#      or a pyenv shim that has a 3.12 selected),
#   2. the newest 3.12 that pyenv holds (pyenv on PATH, or in $PYENV_ROOT/bin or
#      ~/.pyenv/bin),
#   3. the same two for 3.15, then 3.14, then 3.13: the newest host found.
# Sets the variables and targets of CMake's FindPython (Python_EXECUTABLE,
# Python_add_library, ...). quorin_find_cpython(<minor> <suffix> <var>) finds
# another host the same way, for the copies of the module that the tests build.

set(QUORIN_HOST_MINORS 12 13 14 15)
# Every host that the tests run on when the build finds it: "t" marks a free-threaded build.
set(QUORIN_HOST_TAGS 3.12 3.13 3.14 3.15 3.14t)
set(QUORIN_HOST_RANGE "3.12 to 3.15")
set(_quorin_default_order 12 15 14 13)
set(_quorin_python_hint
    "install a CPython from ${QUORIN_HOST_RANGE} with its development headers (Debian/Ubuntu: apt-get install python3.12-dev; pyenv: pyenv install 3.12) or pass -DPython_EXECUTABLE=/path/to/python3.12")

# The interpreter's own path when `candidate` runs as CPython 3.<minor> with its
# headers, free-threaded exactly when `suffix` is "t"; else empty.
function(quorin_python_runs candidate minor suffix out_var)
    if(suffix STREQUAL "t")
        set(threading "1")
    else()
        set(threading "0")
    endif()
    execute_process(
        COMMAND "${candidate}" -c
                "import os, sys, sysconfig; assert sys.implementation.name == 'cpython'; assert sys.version_info[:2] == (3, ${minor}); assert str(sysconfig.get_config_var('Py_GIL_DISABLED') or 0) == '${threading}'; assert os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h')); print(sys.executable)"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE executable
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    if(result EQUAL 0 AND executable)
        set(${out_var} "${executable}" PARENT_SCOPE)
    else()
        set(${out_var} "" PARENT_SCOPE)
    endif()
endfunction()

function(quorin_find_cpython minor suffix out_var)
    set(program python3.${minor}${suffix})
    find_program(on_path NAMES ${program} NO_CACHE)
    if(on_path)
        quorin_python_runs("${on_path}" ${minor} "${suffix}" found)
        if(found)
            set(${out_var} "${found}" PARENT_SCOPE)
            return()
        endif()
    endif()
    # pyenv's own place too, for a shell whose PATH leaves pyenv out (its installer adds it
    # in the shell's start-up file only).
    set(pyenv_places)
    foreach(root IN ITEMS "$ENV{PYENV_ROOT}" "$ENV{HOME}/.pyenv")
        if(NOT root STREQUAL "" AND NOT root STREQUAL "/.pyenv")
            list(APPEND pyenv_places "${root}/bin")
        endif()
    endforeach()
    find_program(pyenv NAMES pyenv PATHS ${pyenv_places} NO_CACHE)
    if(pyenv)
        execute_process(COMMAND "${pyenv}" versions --bare
                        OUTPUT_VARIABLE versions ERROR_QUIET)
        string(REGEX MATCHALL "3\\.${minor}\\.[0-9]+[a-z0-9]*${suffix}" versions "${versions}")
        list(SORT versions COMPARE NATURAL ORDER DESCENDING)
        foreach(version IN LISTS versions)
            execute_process(COMMAND "${pyenv}" prefix "${version}"
                            OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
            if(prefix)
                quorin_python_runs("${prefix}/bin/${program}" ${minor} "${suffix}" found)
                if(found)
                    set(${out_var} "${found}" PARENT_SCOPE)
                    return()
                endif()
            endif()
        endforeach()
    endif()
    set(${out_var} "" PARENT_SCOPE)
endfunction()

if(NOT Python_EXECUTABLE AND DEFINED ENV{PYTHON} AND NOT "$ENV{PYTHON}" STREQUAL "")
    set(Python_EXECUTABLE "$ENV{PYTHON}" CACHE FILEPATH "The CPython (${QUORIN_HOST_RANGE}) to build for")
endif()
if(NOT Python_EXECUTABLE)
    foreach(minor IN LISTS _quorin_default_order)
        quorin_find_cpython(${minor} "" found)
        if(found)
            set(Python_EXECUTABLE "${found}" CACHE FILEPATH "The CPython (${QUORIN_HOST_RANGE}) to build for")
            break()
        endif()
    endforeach()
endif()

find_package(Python 3.12...<3.16 QUIET COMPONENTS Interpreter Development.Module)
if(NOT Python_FOUND)
    if(Python_EXECUTABLE)
        message(FATAL_ERROR "${Python_EXECUTABLE} is not a CPython ${QUORIN_HOST_RANGE} with development headers: ${_quorin_python_hint}.")
    endif()
    message(FATAL_ERROR "No CPython ${QUORIN_HOST_RANGE} with development headers was found: ${_quorin_python_hint}.")
endif()
message(STATUS "Building quorin_data.fields for ${Python_EXECUTABLE} (${Python_VERSION})")
