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
#include <vector>

extern char** environ;

bool mympi_launched(const char* const* environment)
{
    // What mpirun, an Open MPI daemon or a resource manager's launcher
    // (PMIx, PMI-1/2) gives every rank it starts.
    static const char* const PREFIXES[] = {"OMPI_COMM_WORLD_", "OMPI_MCA_orte_hnp_uri=", "OMPI_MCA_orte_ess_num_procs=",
                                           "OMPI_MCA_ess_base_jobid=", "PMIX_", "PMI_"};
    for (int i = 0; environment != nullptr && environment[i] != nullptr; ++i)
    {
        for (const char* prefix : PREFIXES)
        {
            if (strncmp(environment[i], prefix, strlen(prefix)) == 0)
            {
                return true;
            }
        }
    }
    return false;
}

void mympi_start(int argc, char** argv)
{
    install_allocation_handler();

    // A process that no launcher started is a rank of its own. Open MPI would
    // start a daemon for it and look for network transports (0.3 to 0.5 s
    // before the first line); it needs neither: the isolated singleton form
    // with the loop-back transport only. Every isolated singleton of a user
    // takes the same job name, and so the same session directory, which one
    // that ends removes while another one is making it (its start fails):
    // a lone rank with the loop-back transport keeps nothing there, and
    // makes none. What the user chose stays, and the environment is put back
    // after the start, so that programs this one starts see it as it was.
    std::vector<const char*> chosen;
    if (!mympi_launched(environ))
    {
        static const char* const SETTINGS[][2] = {{"OMPI_MCA_ess_singleton_isolated", "1"},
                                                  {"OMPI_MCA_pml", "ob1"},
                                                  {"OMPI_MCA_btl", "self"},
                                                  {"OMPI_MCA_orte_create_session_dirs", "0"}};
        for (const auto& setting : SETTINGS)
        {
            if (getenv(setting[0]) == nullptr && setenv(setting[0], setting[1], 0) == 0)
            {
                chosen.push_back(setting[0]);
            }
        }
    }

    MPI_Init(&argc, &argv);

    for (const char* name : chosen)
    {
        unsetenv(name);
    }
}

void mympi_end()
{
    MPI_Finalize();
}

void mympi_wait()
{
    MPI_Barrier(MPI_COMM_WORLD);
}

// MPI allows these two queries before MPI_Init and after MPI_Finalize, unlike most other calls.
// Both are needed, because MPI still counts as initialized once it is finalized.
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
    // Neither MPI_Abort nor _exit is bound to write out stdio buffers, so pending text is flushed
    // first. _exit then ends a process for which MPI is not running, without atexit handlers or
    // static destructors.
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
        // Root sending to itself becomes a plain copy; equal pointers are skipped, since memcpy
        // must not get overlapping ranges.
        if (rank == 0 && src != dst)
        {
            memcpy(dst, src, sizeof(T) * (size_t) size);
        }
    }
    else if (rank == 0)
    {
        // The id is the message tag and must agree on both ends. Ranks other than 0 and irank fall
        // through and do nothing.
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
    // Other ranks hold 0, so the sum equals rank 0's 0 or 1.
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
    // A text longer than the buffer is cut, still with its terminating zero.
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    stop_by_error(message);
}
