set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
set(CMAKE_CXX_FLAGS_SANITIZED "-O1 -g1")

# --compile-no-warning-as-error lifts this for a compiler with newer warnings.
set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
add_compile_options(-Wall -Wextra)

if(QKL_SANITIZERS)
    add_compile_options(-fsanitize=${QKL_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${QKL_SANITIZERS})
    # This check opens a pipe of its own, and calls sound objects broken while a test has used up all descriptors.
    add_compile_options(-fno-sanitize=vptr)
endif()
if(QKL_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
