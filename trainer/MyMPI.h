#ifndef MYMPI_H_
#define MYMPI_H_

// MPI on the world communicator with rank 0 as the only root. The data
// operations do nothing with a single process or a size below 1.

// Starts MPI; a process that no launcher started starts it on its own
// (no daemon; see MyMPI.cpp).
void mympi_start(int argc, char** argv);
// Whether a launcher (mpirun, a resource manager) started the process with
// this environment (null-terminated "NAME=value" list) as a rank of a job.
bool mympi_launched(const char* const* environment);
void mympi_end();
void mympi_wait();
[[noreturn]] void mympi_exit(int ierr);
bool mympi_is_root();
int mympi_get_this_rank();
int mympi_get_num_procs();

void mympi_sum(int* array, int size);
void mympi_sum(float* array, int size);
void mympi_sum(double* array, int size);

void mympi_max(float* array, int size);
void mympi_max(double* array, int size);

void mympi_min(int* array, int size);
void mympi_min(float* array, int size);
void mympi_min(double* array, int size);

void mympi_share(char* array, int size);
void mympi_share(int* array, int size);
void mympi_share(float* array, int size);
void mympi_share(double* array, int size);

// Collective: whether rank 0 can open the file for reading (it closes it
// again); every rank receives rank 0's answer.
bool mympi_root_can_read(const char* fileName);

// Collective: whether rank 0 found the file (it can open it for reading) and
// removed it; every rank receives rank 0's answer. For stop files.
bool mympi_root_take_file(const char* fileName);

void mympi_transfer(const int* src, int* dst, int size, int irank, int id);
void mympi_transfer(const float* src, float* dst, int size, int irank, int id);
void mympi_transfer(const double* src, double* dst, int size, int irank, int id);

#endif
