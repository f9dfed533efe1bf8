# The CUDA toolchain for the device builds of the GPU variants. nvcc 13
# builds for compute capability 7.5 and newer: real code for 7.5 to 9.0 and
# PTX of 9.0 for newer devices. Multiply-adds are not contracted, as in the
# host builds (-ffp-contract=off), so that the device and the stand-in
# compute the same expressions.
include(CheckLanguage)
set(KIRUN_WITH_GPU OFF)
if(NOT KIRUN_NO_GPU AND NOT KIRUN_SANITIZE)
  if(NOT DEFINED CMAKE_CUDA_COMPILER AND EXISTS /usr/local/cuda/bin/nvcc)
    set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
  endif()
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
      set(CMAKE_CUDA_ARCHITECTURES 75-real 80-real 86-real 89-real 90)
    endif()
    enable_language(CUDA)
    find_package(CUDAToolkit REQUIRED)
    set(CMAKE_CUDA_STANDARD 17)
    set(CMAKE_CUDA_STANDARD_REQUIRED ON)
    string(APPEND CMAKE_CUDA_FLAGS " --fmad=false")
    set(KIRUN_WITH_GPU ON)
  endif()
endif()
