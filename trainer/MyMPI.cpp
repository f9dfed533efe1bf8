#include "MyMPI.h"
#include "Common.h"

#include <mpi.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <chrono>
#include <thread>

void mympi_start(int argc, char** argv)
{
    install_allocation_handler();
    MPI_Init(&argc, &argv);
}

void mympi_end()
{
    MPI_Finalize();
}

void mympi_wait()
{
    MPI_Barrier(MPI_COMM_WORLD);
}

static bool mpi_running()
{
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    return initialized != 0 && finalized == 0;
}

void mympi_exit(int ierr)
{
    fflush(stdout);
    fflush(stderr);
    if (mpi_running())
    {
        MPI_Abort(MPI_COMM_WORLD, ierr);
    }
    _exit(ierr);
}

int mympi_get_this_rank()
{
    if (!mpi_running())
    {
        return 0;
    }
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int mympi_get_num_procs()
{
    if (!mpi_running())
    {
        return 1;
    }
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

bool mympi_is_root()
{
    return mympi_get_this_rank() == 0;
}

template <typename T>
static void allreduce(T* array, int size, MPI_Datatype type, MPI_Op op)
{
    if (array == nullptr || size < 1 || mympi_get_num_procs() < 2)
    {
        return;
    }
    MPI_Allreduce(MPI_IN_PLACE, array, size, type, op, MPI_COMM_WORLD);
}

template <typename T>
static void broadcast(T* array, int size, MPI_Datatype type)
{
    if (array == nullptr || size < 1 || mympi_get_num_procs() < 2)
    {
        return;
    }
    MPI_Bcast(array, size, type, 0, MPI_COMM_WORLD);
}

template <typename T>
static void transfer(const T* src, T* dst, int size, int irank, int id, MPI_Datatype type)
{
    if (size < 1)
    {
        return;
    }
    const int rank = mympi_get_this_rank();
    if (irank == 0)
    {
        if (rank == 0 && src != dst)
        {
            memcpy(dst, src, sizeof(T) * (size_t) size);
        }
    }
    else if (rank == 0)
    {
        MPI_Send(const_cast<T*>(src), size, type, irank, id, MPI_COMM_WORLD);
    }
    else if (rank == irank)
    {
        MPI_Recv(dst, size, type, 0, id, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
}

bool mympi_root_can_read(const char* fileName)
{
    int found = 0;
    if (mympi_is_root() && fileName != nullptr)
    {
        FILE* fp = fopen(fileName, "r");
        if (fp != nullptr)
        {
            found = 1;
            fclose(fp);
        }
    }
    mympi_wait();
    mympi_sum(&found, 1);
    return found > 0;
}

bool mympi_root_take_file(const char* fileName)
{
    int found = 0;
    if (mympi_is_root() && fileName != nullptr)
    {
        FILE* fp = fopen(fileName, "r");
        if (fp != nullptr)
        {
            fclose(fp);
            remove(fileName);
            found = 1;
        }
    }
    mympi_sum(&found, 1);
    return found > 0;
}

void mympi_sum(int* array, int size)    { allreduce(array, size, MPI_INT, MPI_SUM); }
void mympi_sum(float* array, int size)  { allreduce(array, size, MPI_FLOAT, MPI_SUM); }
void mympi_sum(double* array, int size) { allreduce(array, size, MPI_DOUBLE, MPI_SUM); }

void mympi_max(float* array, int size)  { allreduce(array, size, MPI_FLOAT, MPI_MAX); }
void mympi_max(double* array, int size) { allreduce(array, size, MPI_DOUBLE, MPI_MAX); }

void mympi_min(int* array, int size)    { allreduce(array, size, MPI_INT, MPI_MIN); }
void mympi_min(float* array, int size)  { allreduce(array, size, MPI_FLOAT, MPI_MIN); }
void mympi_min(double* array, int size) { allreduce(array, size, MPI_DOUBLE, MPI_MIN); }

void mympi_share(char* array, int size)   { broadcast(array, size, MPI_CHAR); }
void mympi_share(int* array, int size)    { broadcast(array, size, MPI_INT); }
void mympi_share(float* array, int size)  { broadcast(array, size, MPI_FLOAT); }
void mympi_share(double* array, int size) { broadcast(array, size, MPI_DOUBLE); }

void mympi_transfer(const int* src, int* dst, int size, int irank, int id)
{
    transfer(src, dst, size, irank, id, MPI_INT);
}

void mympi_transfer(const float* src, float* dst, int size, int irank, int id)
{
    transfer(src, dst, size, irank, id, MPI_FLOAT);
}

void mympi_transfer(const double* src, double* dst, int size, int irank, int id)
{
    transfer(src, dst, size, irank, id, MPI_DOUBLE);
}

// Only the first stop of a process is carried out; a stop raised meanwhile by
// another thread waits for the abort.
static std::atomic<bool> stopping(false);

void stop_by_error(const char* message)
{
    if (stopping.exchange(true))
    {
        for (;;)
        {
            pause();
        }
    }

    if (message == nullptr)
    {
        message = "";
    }

    remove_unfinished_files();

    fflush(stdout);
    if (mympi_is_root())
    {
        printf("[STOP] %s\n", message);
        fflush(stdout);
    }
    else
    {
        fprintf(stderr, "[STOP] (rank %d) %s\n", mympi_get_this_rank(), message);
        fflush(stderr);

        // When every rank meets the same error, rank 0 prints the message
        // and ends the job; an abort from here first could kill it before
        // it prints. So the other ranks leave it a moment.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }

    mympi_exit(1);
}

void stop_by_format(const char* format, ...)
{
    char message[MESSAGE_LENGTH];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    stop_by_error(message);
}
