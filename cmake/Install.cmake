# What `cmake --install` puts in place. An installation can be moved: its parts find each other by relative paths.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

# Installs a program or a plug-in at the place that it has in the build folder.
function(qkl_install target folder)
    file(RELATIVE_PATH library /prefix/${folder} /prefix/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH $ORIGIN/${library})
    install(TARGETS ${target} DESTINATION ${folder})
endfunction()

qkl_install(qklagent bin)
qkl_install(qklcall bin)
qkl_install(sessionm lib/qklcontrol/base/plugins/sessionm)
qkl_install(sample lib/qklcontrol/samples/plugins/sample)
qkl_install(sample_extern lib/qklcontrol/samples/bin)
install(FILES plugins/sample_extern/sample_extern.voc DESTINATION lib/qklcontrol/samples/plugins/sample_extern)

set(headers ${CMAKE_INSTALL_INCLUDEDIR}/qklcontrol)
install(TARGETS QKLControl EXPORT QKLControlTargets INCLUDES DESTINATION ${headers})
install(DIRECTORY core/src/ DESTINATION ${headers} FILES_MATCHING PATTERN *.h
        PATTERN QKLOpenSSL.h EXCLUDE PATTERN QKLTlsChannel.h EXCLUDE)

set(package ${CMAKE_INSTALL_LIBDIR}/cmake/QKLControl)
write_basic_package_version_file(QKLControlConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(EXPORT QKLControlTargets NAMESPACE QKLControl:: DESTINATION ${package})
install(FILES cmake/QKLControlConfig.cmake cmake/QKLPlugin.cmake ${PROJECT_BINARY_DIR}/QKLControlConfigVersion.cmake
        DESTINATION ${package})

file(RELATIVE_PATH prefix_from_pkgconfig /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/qklcontrol.pc.in qklcontrol.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qklcontrol.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
