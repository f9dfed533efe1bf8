# The GPU variants of the trainer. Each is built from the trainer's layers
# with KIRUN_GPU defined and the GPU sources of trainer/gpu, which form the
# variant's own object library (kirun_device<suffix>) and join its model
# layer: the GPU classes derive from the model's classes and take the places
# of some of them. The model layer carries the GPU headers and the runtime
# for itself and the layers above; the core stays free of CUDA.
#
#   kirun_gpu, kirun_gpu_d             nvcc for the .cu sources, the CUDA
#                                      runtime and cuBLAS (when nvcc exists)
#   kirun_gpu_fake, kirun_gpu_d_fake   the same .cu sources built by the host
#                                      compiler against the CUDA stand-in of
#                                      platform/cuda, which runs them on the
#                                      CPU and checks them (every build)

# Model sources that the GPU classes replace in the GPU variants, relative to
# trainer/model (the CPU descriptor and second-derivative classes, as their
# GPU versions arrive).
set(KIRUN_GPU_REPLACED_MODEL_SOURCES
  SymmFuncBehler.cpp SymmFuncChebyshev.cpp SymmFuncKernels.cpp
  NNSecondDeriver.cpp)

function(kirun_gpu_variant suffix double runtime)
  kirun_variant(${suffix} ${double} ON)
  set(model kirun_model${suffix})

  get_target_property(model_sources ${model} SOURCES)
  foreach(replaced ${KIRUN_GPU_REPLACED_MODEL_SOURCES})
    list(REMOVE_ITEM model_sources ${CMAKE_SOURCE_DIR}/trainer/model/${replaced})
  endforeach()
  set_target_properties(${model} PROPERTIES SOURCES "${model_sources}")

  file(GLOB gpu_cpp CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/trainer/gpu/*.cpp)
  file(GLOB gpu_cu CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/trainer/gpu/*.cu)
  if(runtime STREQUAL "standin")
    cuda_standin_sources(gpu_cu ${gpu_cu})
    set(runtime_libs cuda_standin)
  else()
    set(runtime_libs CUDA::cudart CUDA::cublas kernel_launch)
  endif()

  set(device kirun_device${suffix})
  add_library(${device} OBJECT ${gpu_cpp} ${gpu_cu})
  target_include_directories(${device} PRIVATE
    ${CMAKE_SOURCE_DIR}/trainer ${CMAKE_SOURCE_DIR}/trainer/model ${CMAKE_SOURCE_DIR}/trainer/gpu
    ${OPENBLAS_INCLUDE_DIR})
  target_compile_definitions(${device} PRIVATE KIRUN_GPU $<$<BOOL:${double}>:KIRUN_DOUBLE>)
  target_link_libraries(${device} PRIVATE MPI::MPI_CXX OpenMP::OpenMP_CXX ${runtime_libs})
  if(runtime STREQUAL "device")
    # the host parts of .cu sources use OpenMP and see the host warnings
    target_compile_options(${device} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fopenmp,-Wall,-Wextra,-ffp-contract=off>)
  endif()
  target_sources(${model} PRIVATE $<TARGET_OBJECTS:${device}>)

  # the model layer and everything above it see the GPU headers and the runtime
  target_include_directories(${model} PUBLIC ${CMAKE_SOURCE_DIR}/trainer/gpu)
  target_link_libraries(${model} PUBLIC ${runtime_libs})

  kirun_program(kirun${suffix} ${suffix})
  set(KIRUN_LIBS${suffix} ${KIRUN_LIBS${suffix}} PARENT_SCOPE)
  set(KIRUN_LAYER_LIBS${suffix} ${KIRUN_LAYER_LIBS${suffix}} PARENT_SCOPE)
endfunction()

if(KIRUN_WITH_GPU)
  kirun_gpu_variant("_gpu" OFF device)
  kirun_gpu_variant("_gpu_d" ON device)
endif()
kirun_gpu_variant("_gpu_fake" OFF standin)
kirun_gpu_variant("_gpu_d_fake" ON standin)
