# Windows resources for the programs: the icon (made from packaging/windows/mirask-icon.png by
# ImageMagick), the application manifest and the version information, compiled by windres.
enable_language(RC)
find_program(MIRASK_CONVERT convert REQUIRED)

set(MIRASK_ICON ${CMAKE_BINARY_DIR}/packaging/mirask.ico)
set(icon_source ${PROJECT_SOURCE_DIR}/packaging/windows/mirask-icon.png)
add_custom_command(OUTPUT ${MIRASK_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${MIRASK_CONVERT} ${icon_source} -define icon:auto-resize=256,48,32,16 ${MIRASK_ICON}
  DEPENDS ${icon_source}
  COMMENT "Making the icon from mirask-icon.png")
add_custom_target(mirask_icon DEPENDS ${MIRASK_ICON})

# mirask_windows_resources(TARGET DESCRIPTION): gives TARGET the resources, its version being
# the project's.
function(mirask_windows_resources target description)
  set(MIRASK_RC_NAME ${target})
  set(MIRASK_RC_DESCRIPTION "${description}")
  set(MIRASK_RC_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  string(REPLACE "." "," MIRASK_RC_VERSION_COMMAS "${MIRASK_RC_VERSION4}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(MIRASK_RC_MANIFEST ${dir}/app.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/app.manifest.in ${MIRASK_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/resources.rc.in ${dir}/resources.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/resources.rc)
  # windres reports no dependencies: the files it reads are named here.
  set_source_files_properties(${dir}/resources.rc PROPERTIES
    OBJECT_DEPENDS "${MIRASK_ICON};${MIRASK_RC_MANIFEST}")
  add_dependencies(${target} mirask_icon)
endfunction()
