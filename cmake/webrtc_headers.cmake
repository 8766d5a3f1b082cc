# GStreamer's WebRTC headers and their two pkg-config files come from Debian's
# libgstreamer-plugins-bad1.0-dev, unpacked into the build tree at exactly the version of
# the installed runtime, libgstreamer-plugins-bad1.0-0. The -dev package is not installed:
# it depends on OpenCV's development packages (with Qt, MPI, GDAL, ...), none of which the
# program uses. The unpacked .pc files are pointed at the unpacked headers, and the
# libraries they name resolve to the installed runtime's.
#
# Sets GM_WEBRTC_HEADERS_DIR and puts its pkgconfig folder first on PKG_CONFIG_PATH.

set(_gm_rt_pkg libgstreamer-plugins-bad1.0-0)
set(_gm_dev_pkg libgstreamer-plugins-bad1.0-dev)
set(_gm_pc_names gstreamer-webrtc-1.0 gstreamer-webrtc-nice-1.0)
set(_gm_needed_headers gst/webrtc/webrtc.h gst/webrtc/nice/nice.h)

function(_gm_webrtc_fail)
  string(JOIN "" _text ${ARGN})
  message(FATAL_ERROR "${_text}")
endfunction()

execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE _gm_arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _gm_rc)
if(NOT _gm_rc EQUAL 0 OR _gm_arch STREQUAL "")
  _gm_webrtc_fail("Finding the WebRTC headers needs dpkg (this build is for Debian 12).")
endif()
execute_process(COMMAND dpkg-query -W "-f=\${db:Status-Abbrev}|\${Version}" ${_gm_rt_pkg}:${_gm_arch}
  OUTPUT_VARIABLE _gm_rt RESULT_VARIABLE _gm_rc ERROR_QUIET)
string(REGEX MATCH "^ii \\|(.+)$" _gm_ok "${_gm_rt}")
if(NOT _gm_rc EQUAL 0 OR NOT _gm_ok)
  _gm_webrtc_fail("${_gm_rt_pkg} is not installed: run `bash tools/install-deps.sh` first.")
endif()
set(_gm_version "${CMAKE_MATCH_1}")

# An upgrade of the runtime rewrites its file list, which configures the build again, so
# the headers always match the libraries the program runs with.
set(_gm_rt_list /var/lib/dpkg/info/${_gm_rt_pkg}:${_gm_arch}.list)
if(EXISTS ${_gm_rt_list})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_gm_rt_list})
endif()

set(GM_WEBRTC_HEADERS_DIR ${CMAKE_BINARY_DIR}/webrtc-headers)
set(_gm_dir ${GM_WEBRTC_HEADERS_DIR})
set(_gm_stamp ${_gm_dir}/version)
set(_gm_have "")
if(EXISTS ${_gm_stamp})
  file(READ ${_gm_stamp} _gm_have)
endif()

if(NOT _gm_have STREQUAL "${_gm_version}")
  file(REMOVE_RECURSE ${_gm_dir})
  file(MAKE_DIRECTORY ${_gm_dir}/download)
  message(STATUS "Downloading ${_gm_dev_pkg} ${_gm_version} for its WebRTC headers")
  execute_process(COMMAND apt-get download -q "${_gm_dev_pkg}:${_gm_arch}=${_gm_version}"
    WORKING_DIRECTORY ${_gm_dir}/download
    RESULT_VARIABLE _gm_rc OUTPUT_QUIET ERROR_VARIABLE _gm_err)
  file(GLOB _gm_debs ${_gm_dir}/download/*.deb)
  if(NOT _gm_rc EQUAL 0 OR NOT _gm_debs)
    string(STRIP "${_gm_err}" _gm_err)
    _gm_webrtc_fail(
      "The WebRTC headers come from ${_gm_dev_pkg} at the version of the installed "
      "${_gm_rt_pkg}, ${_gm_version}, and apt could not download it:\n  ${_gm_err}\n"
      "Run `sudo apt-get update` and configure again. If the archive no longer carries "
      "${_gm_version}, upgrade the runtime first: "
      "`sudo apt-get install --only-upgrade ${_gm_rt_pkg} gstreamer1.0-plugins-bad`.")
  endif()
  list(GET _gm_debs 0 _gm_deb)
  execute_process(COMMAND dpkg-deb -f ${_gm_deb} Package Version Architecture
    OUTPUT_VARIABLE _gm_fields RESULT_VARIABLE _gm_rc)
  string(REGEX MATCH "Package: ([^\n]*)\nVersion: ([^\n]*)\nArchitecture: ([^\n]*)" _gm_ok "${_gm_fields}")
  if(NOT _gm_rc EQUAL 0 OR NOT _gm_ok)
    _gm_webrtc_fail("${_gm_deb} is not a readable Debian package.")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL _gm_dev_pkg OR NOT CMAKE_MATCH_2 STREQUAL _gm_version
     OR NOT CMAKE_MATCH_3 STREQUAL _gm_arch)
    _gm_webrtc_fail("apt delivered ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} (${CMAKE_MATCH_3}), but the "
      "installed ${_gm_rt_pkg} is ${_gm_version} (${_gm_arch}); headers and runtime must be "
      "of one version.")
  endif()
  # Unpacked with fresh times, so that objects built against other headers are rebuilt.
  file(MAKE_DIRECTORY ${_gm_dir}/root)
  execute_process(COMMAND dpkg-deb --fsys-tarfile ${_gm_deb}
    COMMAND tar -x -m -C ${_gm_dir}/root RESULTS_VARIABLE _gm_rc)
  if(NOT _gm_rc STREQUAL "0;0")
    _gm_webrtc_fail("dpkg-deb could not unpack ${_gm_deb}.")
  endif()
  file(REMOVE_RECURSE ${_gm_dir}/download)

  foreach(_gm_h IN LISTS _gm_needed_headers)
    if(NOT EXISTS ${_gm_dir}/root/usr/include/gstreamer-1.0/${_gm_h})
      _gm_webrtc_fail("${_gm_dev_pkg} ${_gm_version} holds no ${_gm_h}.")
    endif()
  endforeach()

  # The .pc files name /usr; they get the unpacked tree as prefix and a library folder
  # whose links lead to the installed runtime (the package's own links are relative, to
  # files only the runtime package has).
  file(MAKE_DIRECTORY ${_gm_dir}/pkgconfig ${_gm_dir}/lib)
  foreach(_gm_pc IN LISTS _gm_pc_names)
    file(GLOB _gm_pc_file ${_gm_dir}/root/usr/lib/*/pkgconfig/${_gm_pc}.pc)
    if(NOT _gm_pc_file)
      _gm_webrtc_fail("${_gm_dev_pkg} ${_gm_version} holds no ${_gm_pc}.pc.")
    endif()
    get_filename_component(_gm_libdir ${_gm_pc_file} DIRECTORY)
    get_filename_component(_gm_libdir ${_gm_libdir} DIRECTORY)
    string(REPLACE "${_gm_dir}/root" "" _gm_sys_libdir ${_gm_libdir})
    file(READ ${_gm_pc_file} _gm_text)
    string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=${_gm_dir}/root/usr" _gm_text "${_gm_text}")
    string(REGEX REPLACE "(^|\n)libdir=[^\n]*" "\\1libdir=${_gm_dir}/lib" _gm_text "${_gm_text}")
    file(WRITE ${_gm_dir}/pkgconfig/${_gm_pc}.pc "${_gm_text}")

    string(REGEX MATCH "(^|\n)Libs:[^\n]*" _gm_libs_line "${_gm_text}")
    string(REGEX MATCHALL "-l[^ \n]+" _gm_libs "${_gm_libs_line}")
    foreach(_gm_l IN LISTS _gm_libs)
      string(SUBSTRING ${_gm_l} 2 -1 _gm_l)
      set(_gm_link ${_gm_libdir}/lib${_gm_l}.so)
      if(NOT IS_SYMLINK ${_gm_link})
        _gm_webrtc_fail("${_gm_dev_pkg} ${_gm_version} holds no link lib${_gm_l}.so.")
      endif()
      file(READ_SYMLINK ${_gm_link} _gm_target)
      get_filename_component(_gm_target ${_gm_target} NAME)
      set(_gm_runtime_lib ${_gm_sys_libdir}/${_gm_target})
      if(NOT EXISTS ${_gm_runtime_lib})
        _gm_webrtc_fail("${_gm_runtime_lib} is missing; reinstall ${_gm_rt_pkg}.")
      endif()
      file(CREATE_LINK ${_gm_runtime_lib} ${_gm_dir}/lib/lib${_gm_l}.so SYMBOLIC)
    endforeach()
  endforeach()
  file(WRITE ${_gm_stamp} "${_gm_version}")
endif()

message(STATUS "WebRTC headers: ${_gm_dev_pkg} ${_gm_version}, unpacked in ${_gm_dir}")
if(DEFINED ENV{PKG_CONFIG_PATH} AND NOT "$ENV{PKG_CONFIG_PATH}" STREQUAL "")
  set(ENV{PKG_CONFIG_PATH} "${_gm_dir}/pkgconfig:$ENV{PKG_CONFIG_PATH}")
else()
  set(ENV{PKG_CONFIG_PATH} "${_gm_dir}/pkgconfig")
endif()
