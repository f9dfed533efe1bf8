// The map from MPI ranks to CUDA devices, read from kirun.mpi2gpu: line i
// holds the device ordinal of rank i.
#ifndef MPI2GPU_H_
#define MPI2GPU_H_

class MPI2GPU
{
public:
    MPI2GPU();
    virtual ~MPI2GPU();

    MPI2GPU(const MPI2GPU&) = delete;
    MPI2GPU& operator=(const MPI2GPU&) = delete;

    // Rank 0 only: reads the map and prints it; a file that cannot be opened
    // leaves no map and prints nothing.
    void readGpuMap(const char* fileName);

    // Every rank: broadcasts the map, when rank 0 holds one, and selects each
    // rank's device; without a map every rank keeps the default device.
    void shareAndSetGpuMap();

private:
    int* gpuMap;
};

#endif
