#include "MPI2GPU.h"
#include "CudaCheck.h"
#include "Common.h"
#include "MyMPI.h"

#include <cerrno>

// Longest line of the map file, in characters.
static const int GPU_MAP_LINE = 63;

// Reads one line of at most GPU_MAP_LINE characters into line (its end not
// included); false at the end of the file. A longer line is an error of the
// file: read in pieces, it would shift the devices of every later rank.
static bool readMapLine(FILE* fp, char* line, const char* fileName)
{
    int length = 0;
    int c = getc(fp);
    if (c == EOF)
    {
        return false;
    }
    while (c != EOF && c != '\n')
    {
        if (length >= GPU_MAP_LINE)
        {
            fclose(fp);
            stop_by_format("error in reading file: %s", fileName);
        }
        line[length++] = (char) c;
        c = getc(fp);
    }
    line[length] = '\0';
    return true;
}

// The ordinal at the start of a line (leading blanks and anything after the
// number ignored); false when the line does not begin with a number of 0 or
// more that fits an int.
static bool parseOrdinal(const char* line, int* ordinal)
{
    int value = 0;
    if (sscanf(line, "%d", &value) != 1)
    {
        return false;
    }
    // the same number again with a range check, which "%d" lacks
    char* end = nullptr;
    errno = 0;
    const long wide = strtol(line, &end, 10);
    if (errno != 0 || wide < 0 || wide > INT_MAX)
    {
        return false;
    }
    *ordinal = (int) wide;
    return true;
}

// A stop that every rank meets at the same point: rank 0 reports it, the
// others wait for the abort.
[[noreturn]] static void stop_collectively(const char* message)
{
    if (!mympi_is_root())
    {
        mympi_wait();
    }
    stop_by_error(message);
}

MPI2GPU::MPI2GPU()
{
    this->gpuMap = nullptr;
}

MPI2GPU::~MPI2GPU()
{
    delete[] this->gpuMap;
}

void MPI2GPU::readGpuMap(const char* fileName)
{
    if (fileName == nullptr)
    {
        return;
    }

    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        return;
    }

    const int numProcs = mympi_get_num_procs();
    if (this->gpuMap == nullptr)
    {
        this->gpuMap = new int[numProcs];
    }

    char line[GPU_MAP_LINE + 1];
    for (int iproc = 0; iproc < numProcs; ++iproc)
    {
        if (!readMapLine(fp, line, fileName) || !parseOrdinal(line, &this->gpuMap[iproc]))
        {
            fclose(fp);
            stop_by_format("error in reading file: %s", fileName);
        }
    }

    fclose(fp);

    printf("  %s\n", "MPI Process -> GPU Device:");
    for (int iproc = 0; iproc < numProcs; ++iproc)
    {
        printf("  %6d      -> %6d\n", iproc, this->gpuMap[iproc]);
    }
    printf("\n");
    fflush(stdout);
}

void MPI2GPU::shareAndSetGpuMap()
{
    const int numProcs = mympi_get_num_procs();
    const int rank = mympi_get_this_rank();

    if (rank != 0)
    {
        delete[] this->gpuMap;
        this->gpuMap = nullptr;
    }

    int hasMap = (rank == 0 && this->gpuMap != nullptr) ? 1 : 0;
    if (numProcs > 1)
    {
        mympi_share(&hasMap, 1);
    }

    if (hasMap == 0)
    {
        return;
    }

    if (rank != 0)
    {
        this->gpuMap = new int[numProcs];
    }
    if (numProcs > 1)
    {
        mympi_share(this->gpuMap, numProcs);
    }

    // Each rank's ordinal against the devices of its own node, decided
    // together so that rank 0 names the first rank that has none.
    int numDevices = 0;
    cuda_check(cudaGetDeviceCount(&numDevices));
    std::vector<int> devicesOfRank(numProcs, 0);
    devicesOfRank[rank] = numDevices;
    mympi_sum(devicesOfRank.data(), numProcs);
    for (int iproc = 0; iproc < numProcs; ++iproc)
    {
        if (this->gpuMap[iproc] >= devicesOfRank[iproc])
        {
            char message[MESSAGE_LENGTH];
            snprintf(message, sizeof(message), "GPU device %d of MPI process %d does not exist (%d devices).",
                     this->gpuMap[iproc], iproc, devicesOfRank[iproc]);
            stop_collectively(message);
        }
    }

    const cudaError_t error = cudaSetDevice(this->gpuMap[rank]);
    if (error != cudaSuccess)
    {
        stop_by_format("cannot set GPU device %d of MPI process %d: %s", this->gpuMap[rank], rank,
                       cudaGetErrorString(error));
    }
}
