# Builds the plug-in `name` as name/name.dll, the form in which an agent looks for it under plugins/ in its root.
# That folder is made in QKL_PLUGIN_OUTPUT_DIRECTORY or, when that is not set, in the current build folder.
function(qkl_add_plugin name)
    set(folder ${CMAKE_CURRENT_BINARY_DIR})
    if(QKL_PLUGIN_OUTPUT_DIRECTORY)
        set(folder ${QKL_PLUGIN_OUTPUT_DIRECTORY})
    endif()

    add_library(${name} MODULE ${ARGN})
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX .dll LIBRARY_OUTPUT_DIRECTORY ${folder}/${name})
    target_link_libraries(${name} PRIVATE QKLControl::QKLControl)
    # Two plug-ins may well have classes of the same name; each keeps to its own.
    target_link_options(${name} PRIVATE LINKER:-Bsymbolic-functions)
    qkl_keep_unloadable(${name})
endfunction()

# For a plug-in and each static library that goes into one: a single "unique" symbol, which any static variable of
# an inline function is, would pin the plug-in in memory for good.
function(qkl_keep_unloadable target)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endfunction()
