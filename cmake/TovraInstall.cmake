# cmake --install: the application, the plug-in tree with the assistant, tovra-pipewire and its
# systemd user unit, under any prefix (also one given to `cmake --install --prefix`). The staged
# bundle layout is kept below the prefix, which is the root the programs resolve their fixed paths
# under (TOVRA_ROOT); our shared libraries go to <libdir>/tovra, found through $ORIGIN.
include(GNUInstallDirs)
set(TOVRA_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tovra)
set(TOVRA_SYSTEMD_USER_UNIT_DIR lib/systemd/user CACHE STRING
    "Folder below the prefix for the systemd user unit")

# Each installed binary finds the libraries relative to where it lies.
function(tovra_install_binary target dir)
  file(RELATIVE_PATH to_libs /p/${dir} /p/${TOVRA_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libs}")
  install(TARGETS ${target} RUNTIME DESTINATION ${dir} LIBRARY DESTINATION ${dir})
endfunction()

set(dal Library/CoreMediaIO/Plug-Ins/DAL/TovraCamera.plugin/Contents)
set(hal Library/Audio/Plug-Ins/HAL/TovraMic.driver/Contents)
foreach(lib tovra_mach tovra_cmio tovra_cf tovra_dispatch tovra_coremedia)
  tovra_install_binary(${lib} ${TOVRA_INSTALL_LIBDIR})
endforeach()
tovra_install_binary(TovraWebcam Applications/TovraWebcam.app/Contents/MacOS)
tovra_install_binary(TovraAssistant ${dal}/Resources)
tovra_install_binary(TovraCamera ${dal}/MacOS)
tovra_install_binary(TovraMic ${hal}/MacOS)
tovra_install_binary(tovra-pipewire ${CMAKE_INSTALL_BINDIR})

# The bundles' other files (property lists, resources) as staged.
install(DIRECTORY ${TOVRA_STAGE_ROOT}/ DESTINATION . USE_SOURCE_PERMISSIONS
  PATTERN TovraWebcam EXCLUDE PATTERN TovraAssistant EXCLUDE PATTERN TovraCamera.so EXCLUDE
  PATTERN TovraMic.so EXCLUDE)

# The unit names the prefix the files went to, known only when installing.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/desktop/tovra-pipewire.service.in\" unit)
  string(REPLACE @PREFIX@ \"\${CMAKE_INSTALL_PREFIX}\" unit \"\${unit}\")
  string(REPLACE @BINDIR@ \"${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/install/tovra-pipewire.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${TOVRA_SYSTEMD_USER_UNIT_DIR}\" TYPE FILE
       FILES \"${CMAKE_BINARY_DIR}/install/tovra-pipewire.service\")
")
