# cmake -DCARGO=<cargo> -DRUSTC=<rustc> -DDIR=<folder> [-DJOBS=n] [-DARGS=<cargo arguments>]
#       -P cargo_build.cmake
# Builds the crate whose manifest is <DIR>/Cargo.toml into <DIR>/target with the settings of
# <DIR>/cargo-config.toml, and with none of the user's: the settings file comes on cargo's
# command line, above every other place cargo takes settings from; cargo runs from the root
# folder, so that it reads no configuration file of the folders above a checkout; and its
# environment holds only PATH=/usr/bin:/bin, CARGO_HOME=<DIR>/cargo-home, RUSTC and TMPDIR, so
# that no variable brings a wrapper, flags, a target or a profile. ARGS (a list) runs another
# cargo command the same way, e.g. metadata;--format-version=1;--manifest-path;<manifest>.
if(NOT JOBS)
  if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL} AND NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
    set(JOBS $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  else()
    cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
endif()
if(NOT ARGS)
  set(ARGS build --release --quiet -j ${JOBS}
    --manifest-path ${DIR}/Cargo.toml --target-dir ${DIR}/target)
endif()

# Cargo also reads the configuration files of the root folder, whatever folder it runs in; one
# that sets anything is refused, since the build cannot tell what it would change.
foreach(_config /.cargo/config /.cargo/config.toml)
  if(NOT EXISTS ${_config})
    continue()
  endif()
  file(READ ${_config} _text)
  # Each table header and key, as "table.key" (dotted and quoted keys as written).
  string(REGEX MATCHALL "(^|\n)[ \t]*(\\[[^]\n]*\\]|[A-Za-z0-9_.\"'-]+[ \t]*=)" _lines "${_text}")
  set(_table "")
  set(_settings "")
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    if(_line MATCHES "^\\[+[ \t]*([^] \t]+)")
      set(_table "${CMAKE_MATCH_1}.")
    elseif(_line MATCHES "^([^ \t=]+)")
      list(APPEND _settings "${_table}${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(_settings)
    list(JOIN _settings ", " _settings)
    message(FATAL_ERROR "gleanstack: ${_config} sets ${_settings}: cargo reads that file "
      "wherever it runs, and the HTML tree builder's cargo step cannot keep these settings out "
      "of its build; move the file away.")
  endif()
endforeach()

set(_env PATH=/usr/bin:/bin CARGO_HOME=${DIR}/cargo-home RUSTC=${RUSTC})
if(DEFINED ENV{TMPDIR})
  list(APPEND _env TMPDIR=$ENV{TMPDIR})
endif()
execute_process(
  COMMAND /usr/bin/env -i ${_env} ${CARGO} --offline --config ${DIR}/cargo-config.toml ${ARGS}
  WORKING_DIRECTORY /
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  list(GET ARGS 0 _command)
  message(FATAL_ERROR "cargo ${_command} of the HTML tree builder failed (${result})")
endif()
