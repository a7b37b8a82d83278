# What find_package(QKLControl) gives: the target QKLControl::QKLControl and the function qkl_add_plugin.
include(CMakeFindDependencyMacro)
find_dependency(Boost)
find_dependency(Threads)

include(${CMAKE_CURRENT_LIST_DIR}/QKLControlTargets.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/QKLPlugin.cmake)
