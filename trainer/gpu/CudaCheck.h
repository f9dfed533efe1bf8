// Checks of the CUDA runtime and cuBLAS results for the GPU builds. Every
// runtime and cuBLAS call of the trainer goes through one of them, so that a
// failed call ends on the trainer's failure path ("[STOP] cudaError: ..." or
// "[STOP] cublasError: ...", exit status 1) where it happens, instead of
// leaving a null pointer to be written later or a product unmade.
#ifndef CUDACHECK_H_
#define CUDACHECK_H_

#include "Common.h"

#include <cuda_runtime.h>
#include <cublas_v2.h>

// Stops with "cudaError: %s\n" when error is not cudaSuccess.
void cuda_check(cudaError_t error);

// The runtime's last error (after kernel launches): stops as cuda_check.
void cuda_check_last();

// Stops with "cublasError: %s\n" when status is not CUBLAS_STATUS_SUCCESS.
void cublas_check(cublasStatus_t status);

// Page-locked host arrays (cudaHostAlloc with default flags), checked.
// cuda_host_new_array allocates *array of size reals unless one is held;
// cuda_host_delete_array releases it with cudaFreeHost and sets it null.
void cuda_host_new_array(real** array, long size);
void cuda_host_delete_array(real** array);

#endif
