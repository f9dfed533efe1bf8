// Entry point of the trainer: starts MPI, reads the command line, sets the
// thread counts and runs the procedure of one mode.

#include "Common.h"
#include "MyMPI.h"
#include "Property.h"
#include "GeometrySet.h"
#include "BehlerTemp.h"
#include "SplitTraining.h"
#include "NNEnergyTrainer.h"
#include "NNChargeTrainer.h"
#include "NNTester.h"
#include "NNForceTester.h"
#include "NNMetropolis.h"
#include "ExportPotential.h"
#include "NNIO.h"
#include "DFTTool.h"
#include "ClassicalPot.h"
#include "ReferencePotentials.h"
#ifdef KIRUN_GPU
#include "MPI2GPU.h"
#include "CudaCheck.h"
#endif

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>
#include <omp.h>
#include <cblas.h>
#include <xmmintrin.h>
#include <pmmintrin.h>

static const char* const PROG_NAME        = "kirun";
static const char* const FILE_NAME_PROP   = "kirun.prop";
static const char* const FILE_NAME_BEHLER = "kirun.behler";
static const char* const FILE_NAME_EXIT   = "kirun.EXIT";
static const char* const FILE_NAME_DATA   = "kirun.data";
static const char* const FILE_NAME_TRAIN  = "kirun.train";
static const char* const FILE_NAME_TEST   = "kirun.test";
static const char* const FILE_NAME_CLASS  = "kirun.class";
static const char* const FILE_NAME_REAX   = "ffield.reax";
static const char* const FILE_NAME_FFIELD = "ffield.kirun";
static const char* const FILE_NAME_GDIST  = "kirun.gdist";
static const char* const FILE_NAME_ETOT   = "kirun.etot";
static const char* const FILE_NAME_EATOM  = "kirun.eatom";
static const char* const FILE_NAME_FORCE  = "kirun.force";
static const char* const FILE_NAME_CHARGE = "kirun.charge";
static const char* const FILE_NAME_METRO  = "kirun.metro";
#ifdef KIRUN_GPU
static const char* const FILE_NAME_GPUMAP = "kirun.mpi2gpu";
#endif

// Capacity of the word table in main. The dispatch reads three positions, so the rest is slack and
// further words do no harm.
#define MAX_OPTIONS 32

// Default shifts of the gradient and force checks.
#ifdef KIRUN_DOUBLE
static const real DEFAULT_SHIFT = (real) 1.0e-6;
#else
// A number near 1 in single precision has a spacing of about 1.2e-7. A shift of 1e-6 would span
// some eight such steps and rounding would swamp the difference; 1e-4 spans more than eight
// hundred.
static const real DEFAULT_SHIFT = (real) 1.0e-4;
#endif

// Exact, case-sensitive comparison, so "--test" does not match "--test-with-bias". The list must
// end with nullptr, the sole stop of the loop; without it the scan runs past the array.
static bool isWord(const char* word, const char* const* words)
{
    for (int i = 0; words[i] != nullptr; ++i)
    {
        if (strcmp(word, words[i]) == 0)
        {
            return true;
        }
    }
    return false;
}

// Every rank may call this; the ranks other than root return at once, so a run with many processes
// prints one copy.
static void printHelp()
{
    if (!mympi_is_root())
    {
        return;
    }

    printf("\n");
    printf("COMMAND:\n");
    printf("  %s [OPTION] [ARGUMENT]\n", PROG_NAME);
    printf("\n");
    printf("OPTION:\n");
    printf("  --omp [NUMBER OF THREADS]\n");
    printf("    you can set the number of threads for OpenMP parallelization.\n");
    printf("\n");
    printf("ARGUMENT:\n");
    printf("  --train-energy\n");
    printf("    training the neural network of ENERGY.\n");
    printf("    you have to prepare the properties file \"%s\" and\n", FILE_NAME_PROP);
    printf("    the file \"%s\" where Behler's symmetry functions are defined.\n", FILE_NAME_BEHLER);
    printf("\n");
    printf("  --train-charge\n");
    printf("    training the neural network of CHARGE.\n");
    printf("    you have to prepare the properties file \"%s\" and\n", FILE_NAME_PROP);
    printf("    the file \"%s\" where Behler's symmetry functions are defined.\n", FILE_NAME_BEHLER);
    printf("    in the properties file, \"withCharge\" has to be 1.\n");
    printf("\n");
    printf("  --train\n");
    printf("    this is same as \"--train-energy\".\n");
    printf("\n");
    printf("  --stop\n");
    printf("    to stop training the neural network.\n");
    printf("\n");
    printf("  --test-with-bias\n");
    printf("    testing the neural network, while the bias of the last layer is involved for energy.\n");
    printf("    before testing, you have to train the neural network.\n");
    printf("\n");
    printf("  --test-without-bias\n");
    printf("    testing the neural network, while the bias of the last layer is NOT involved for energy.\n");
    printf("    before testing, you have to train the neural network.\n");
    printf("\n");
    printf("  --test\n");
    printf("    this is same as \"--test-without-bias\".\n");
    printf("\n");
    printf("  --template\n");
    printf("    generating the template of the properties file.\n");
    printf("\n");
    printf("  --behler\n");
    printf("    generating the template of the Behler file.\n");
    printf("\n");
    printf("  --export\n");
    printf("    to export the file \"%s\" where the trained data of\n", FILE_NAME_FFIELD);
    printf("    the neural networks are. it is used by LAMMPS.\n");
    printf("\n");
    printf("  --dft\n");
    printf("    to generate the input data for DFT calculations,\n");
    printf("    which will be executed by Quantum ESPRESSO.\n");
    printf("\n");
    printf("  --split\n");
    printf("    to split the training data into new training and testing data.\n");
    printf("\n");
    printf("  --metro\n");
    printf("    calculating Metropolis method with the trained neural network,\n");
    printf("    to generate many geometries as input files of Quantum ESPRESSO.\n");
    printf("    this is suitable for reinforcement learning.\n");
    printf("\n");
    printf("  --metro-temp\n");
    printf("    generating the template of the Metropolis file.\n");
    printf("\n");
    printf("  --classical\n");
    printf("    optimizing the classical potential with the training data.\n");
    printf("    the potential is Lennard-Jones-like: A/r^12 + B/r^10 + C/r^8 + D/r^6.\n");
    printf("    you have to prepare the properties file \"%s\".\n", FILE_NAME_PROP);
    printf("\n");
    fflush(stdout);
}

// Modes call this before they read or allocate anything. The process count is the same on all
// ranks, so they all take the same branch and none goes on alone into the mode.
static void requireSingleProcess(const char* mode)
{
    if (mympi_get_num_procs() > 1)
    {
        stop_by_format("MPI does not support the option: %s", mode);
    }
}

// The whole decision whether the word is a number rests with text_to_real. The caller supplies the
// message because the same word position means different things in different modes.
static real parseReal(const char* word, const char* message)
{
    real value = ZERO;
    if (!text_to_real(word, &value))
    {
        stop_by_error(message);
    }
    return value;
}

static int parseInt(const char* word, const char* message)
{
    int value = 0;
    if (!text_to_int(word, &value))
    {
        stop_by_error(message);
    }
    return value;
}

// The settings header of the stored networks, read as one of their
// readers (never while a training stores them).
static void peekStored(Property* property, bool peekIfPossible)
{
    const NNIO::Reading reading(FILE_NAME_DATA);
    property->peekProperty(FILE_NAME_DATA, peekIfPossible);
}

// Settings of the modes that train: the stored network's header first, then
// the settings file, read on rank 0 and broadcast.
static Property* readSettings(const char* fileNameProp, bool chargeMode, bool avoidAdam)
{
    Property* property = avoidAdam ? new Property(true) : new Property();
    if (mympi_is_root())
    {
        peekStored(property, true);
        property->readProperty(fileNameProp, FILE_NAME_BEHLER, chargeMode);
    }
    mympi_wait();
    property->shareProperty();
    return property;
}

#ifdef KIRUN_GPU
// Each rank's device, from the map file when there is one, and the bank
// width of shared memory for the build's precision. The map object lives
// until the process ends.
static void initializeGPU()
{
    MPI2GPU* mpi2gpu = new MPI2GPU();
    if (mympi_is_root())
    {
        mpi2gpu->readGpuMap(FILE_NAME_GPUMAP);
    }
    mympi_wait();
    mpi2gpu->shareAndSetGpuMap();

#ifdef KIRUN_DOUBLE
    const cudaSharedMemConfig bankSize = cudaSharedMemBankSizeEightByte;
#else
    const cudaSharedMemConfig bankSize = cudaSharedMemBankSizeFourByte;
#endif
    // Deprecated: newer devices have a fixed bank width and ignore it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const cudaError_t error = cudaDeviceSetSharedMemConfig(bankSize);
#pragma GCC diagnostic pop
    if (error != cudaSuccess)
    {
        stop_by_format("error of cudaDeviceSetSharedMemConfig: %s\n", cudaGetErrorString(error));
    }
}
#endif

// Settings of the modes that use a trained potential: the stored header only.
static Property* peekSettings()
{
    Property* property = new Property();
    peekStored(property, false);
    return property;
}

// ReaxFF takes precedence when both reference flags are set. With neither set the classical name
// is still returned, so the result does not tell whether a reference potential is in use; the
// flags do. The pointer refers to a constant and must not be freed.
static const char* referenceFile(const Property* property)
{
    return property->getWithReaxFF() != 0 ? FILE_NAME_REAX : FILE_NAME_CLASS;
}

// A data set with the limits of the settings, before reading.
static GeometrySet* newDataSet(const Property* property)
{
    GeometrySet* geometrySet = new GeometrySet();
    geometrySet->setMaxForce(property->getMaxForce());
    geometrySet->setMinEDev(property->getMinEDev());
    geometrySet->setMaxEDev(property->getMaxEDev());
    geometrySet->setMinQDev(property->getMinQDev());
    geometrySet->setMaxQDev(property->getMaxQDev());
    geometrySet->setAsHDNNP(property->getWithHDNNP() != 0);
    geometrySet->setRegularElements(property->getRegularElem() != 0);
    return geometrySet;
}

// The standard preparation of a data set from the settings.
static GeometrySet* prepareDataSet(const Property* property, const char* fileName, GeometrySet* refGeometrySet)
{
    const bool withCharge = property->getWithCharge() != 0;
    GeometrySet* geometrySet = newDataSet(property);
    if (refGeometrySet != nullptr)
    {
        geometrySet->setRefGeometrySet(refGeometrySet);
    }
    geometrySet->readGeometrySet(fileName, withCharge);
    const std::unique_ptr<ReferencePotential> reference = newReferencePotential(property, referenceFile(property));
    geometrySet->haveReadGeometrySet(property, withCharge, reference.get(), 1);
    return geometrySet;
}

// The testing set of a training run, when wanted and present; rank 0 looks
// for the file and every rank takes the same branch.
static GeometrySet* prepareTestingSet(const Property* property, GeometrySet* trainingSet)
{
    // A nullptr result means training without a testing set, whether the settings do not want one
    // or the file cannot be read. Neither case stops the run.
    if (property->getInsituTest() == 0)
    {
        return nullptr;
    }

    // Called on all ranks, not under the root test. If the ranks tried the file themselves they
    // could disagree, for instance on a disk local to one node, and some would then wait in the
    // collective read for the others.
    if (!mympi_root_can_read(FILE_NAME_TEST))
    {
        if (mympi_is_root())
        {
            printf("%s\n", "  * CANNOT read TESTING data.\n");
            // Output redirected to a file is buffered in blocks, so without the flush this message
            // could appear long after the training has begun.
            fflush(stdout);
        }
        return nullptr;
    }

    if (mympi_is_root())
    {
        printf("%s\n", "  * Read TESTING data.\n");
        fflush(stdout);
    }
    return prepareDataSet(property, FILE_NAME_TEST, trainingSet);
}

static void requestStop()
{
    // The file stays empty: its existence is the signal. Training is given the same relative name,
    // so --stop has to be run in the directory of the training it should end. An existing file is
    // truncated, which makes a repeated request harmless.
    FILE* fp = fopen(FILE_NAME_EXIT, "w");
    if (fp == nullptr)
    {
        // Nobody would ever be stopped: say so instead of pretending.
        stop_by_format("cannot create the file: %s", FILE_NAME_EXIT);
    }
    // The close is checked too, so the message below is printed after the file was both created
    // and closed without error.
    if (fclose(fp) != 0)
    {
        stop_by_format("cannot create the file: %s", FILE_NAME_EXIT);
    }

    printf("\n  * Training neural network will be stopped.\n\n");
    fflush(stdout);
}

static void generateTemplate()
{
    // Works from a freshly constructed Property, so no settings file or trained network has to
    // exist. Main calls this on rank 0, which keeps several processes from writing the same file
    // at once.
    Property* property = new Property();
    property->templateProperty(FILE_NAME_PROP, false, true);
    printf("\n  * Generate the file: %s.\n\n", FILE_NAME_PROP);
    fflush(stdout);
    delete property;
}

static void generateBehlerFile()
{
    generateBehler(FILE_NAME_BEHLER);
    printf("\n  * Generate the file: %s.\n\n", FILE_NAME_BEHLER);
    fflush(stdout);
}

static void generateMetropolisTemplate()
{
    Property* property = new Property();
    // The constructor wants a Property, and a default one serves here; unlike --metro, this path
    // does not peek at the stored network header first.
    NNMetropolis* metropolis = new NNMetropolis(property);
    metropolis->templateMetropolis(FILE_NAME_METRO, FILE_NAME_TRAIN, true);
    printf("\n  * Generate the file: %s.\n\n", FILE_NAME_METRO);
    fflush(stdout);
    delete property;
    delete metropolis;
}

// ---------------------------------------------------------------------------
// Threads under a limit of the address space
//
// OpenBLAS reserves a buffer of address space for every BLAS thread, for its
// default count when it is loaded and for a new count when one is set, and
// it retries a reservation that fails without end. Under a limit of the
// address space (ulimit -v or -d) the program therefore starts the
// libraries with one thread: before any library is initialised it starts
// itself again with OMP_NUM_THREADS set to 1 (the environment a process
// begins with is the only one the libraries see that early), keeping the
// user's value in KIRUN_STARTED_THREADS. main then raises the count only as
// far as the space allows: a default count is lowered to what fits, and a
// count asked for with --omp that does not fit ends with a message.

namespace
{

const char* const STARTED_THREADS = "KIRUN_STARTED_THREADS";

bool addressSpaceLimited()
{
    struct rlimit as, data;
    return (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ||
           (getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY);
}

bool hasName(const char* entry, const char* name)
{
    const size_t length = strlen(name);
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// Runs before the initialisers of the shared libraries, with no more than
// the C library's plain functions.
void startWithOneThread(int, char** argv, char** envp)
{
    if (envp == nullptr || argv == nullptr || !addressSpaceLimited())
    {
        return;
    }

    size_t count = 0;
    const char* user = nullptr;
    for (char** e = envp; *e != nullptr; ++e, ++count)
    {
        if (hasName(*e, STARTED_THREADS))
        {
            return;  // started again already
        }
        if (hasName(*e, "OMP_NUM_THREADS"))
        {
            user = *e + strlen("OMP_NUM_THREADS=");
        }
    }

    static char started[160];
    if (user == nullptr)
    {
        snprintf(started, sizeof(started), "%s=unset", STARTED_THREADS);
    }
    else if (strlen(user) < 64)
    {
        snprintf(started, sizeof(started), "%s=set:%s", STARTED_THREADS, user);
    }
    else
    {
        return;
    }
    static char one[] = "OMP_NUM_THREADS=1";

    char** env = (char**) malloc((count + 3) * sizeof(char*));
    if (env == nullptr)
    {
        return;
    }
    size_t n = 0;
    for (char** e = envp; *e != nullptr; ++e)
    {
        if (!hasName(*e, "OMP_NUM_THREADS"))
        {
            env[n++] = *e;
        }
    }
    env[n++] = one;
    env[n++] = started;
    env[n] = nullptr;

    execve("/proc/self/exe", argv, env);
    free(env);  // not started again: the libraries start as they would
}

__attribute__((section(".preinit_array"), used))
void (*const preinitThreads)(int, char**, char**) = startWithOneThread;

// Whether this process was started with one thread, with the user's
// OMP_NUM_THREADS put back into the environment.
bool startedWithOneThread(bool* userSet, std::string* userValue)
{
    const char* started = getenv(STARTED_THREADS);
    if (started == nullptr)
    {
        return false;
    }
    *userSet = strncmp(started, "set:", 4) == 0;
    *userValue = *userSet ? std::string(started + 4) : std::string();
    if (*userSet)
    {
        setenv("OMP_NUM_THREADS", userValue->c_str(), 1);
    }
    else
    {
        unsetenv("OMP_NUM_THREADS");
    }
    unsetenv(STARTED_THREADS);
    return true;
}

// The count the libraries would have started with: the first number of
// OMP_NUM_THREADS, else the number of processors.
int defaultThreads(bool userSet, const std::string& userValue)
{
    int value = 0;
    if (userSet && text_to_int(userValue.substr(0, userValue.find(',')).c_str(), &value) && value >= 1)
    {
        return value;
    }
    return omp_get_num_procs();
}

// OpenBLAS's most threads, from its configuration ("MAX_THREADS=64").
int blasMaxThreads()
{
    const char* config = openblas_get_config();
    const char* at = config != nullptr ? strstr(config, "MAX_THREADS=") : nullptr;
    const int value = at != nullptr ? atoi(at + strlen("MAX_THREADS=")) : 0;
    return value >= 1 ? value : INT_MAX;
}

// The stack of an OpenMP thread: OMP_STACKSIZE (GOMP_STACKSIZE) when it is
// set, in kilobytes unless a unit follows, else the default of new threads.
double threadStackBytes()
{
    pthread_attr_t attr;
    size_t size = 8u << 20;
    if (pthread_getattr_default_np(&attr) == 0)
    {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    double bytes = (double) size;

    for (const char* name : {"GOMP_STACKSIZE", "OMP_STACKSIZE"})
    {
        const char* value = getenv(name);
        if (value == nullptr)
        {
            continue;
        }
        char* end = nullptr;
        const double number = strtod(value, &end);
        if (end == value || !(number > 0.0))
        {
            continue;
        }
        while (*end == ' ')
        {
            ++end;
        }
        const char unit = (char) toupper((unsigned char) *end);
        const double scale = unit == 'B' ? 1.0 : unit == 'M' ? 1048576.0 : unit == 'G' ? 1073741824.0 : 1024.0;
        bytes = std::max(bytes, number * scale);
        break;
    }
    return bytes;
}

// OpenBLAS's buffer of one thread (its BUFFER_SIZE on x86-64, and a page).
const double BLAS_BUFFER_BYTES = 128.0 * 1048576.0 + 4096.0;

// Buffers that BLAS calls take besides those of their threads, and one to
// spare (the one that the libraries reserved at the start is counted in the
// space already taken).
const int BLAS_CALL_BUFFERS = 2;

// Whether the address space of count threads can be had now: a mapping of
// that size is made and released again.
bool threadsFit(int count, int blasMax, double stack)
{
    const double buffers = (double) (std::min(count, blasMax) + BLAS_CALL_BUFFERS);
    const double bytes = buffers * BLAS_BUFFER_BYTES + (double) count * stack;
    if (!(bytes < 1.0e18))
    {
        return false;
    }
    void* p = mmap(nullptr, (size_t) bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED)
    {
        return false;
    }
    munmap(p, (size_t) bytes);
    return true;
}

// One matrix product of each precision on the threads just set: OpenBLAS
// reserves the buffers of its calls now, while there is room for them.
void reserveBlasBuffers()
{
    const int n = 128;
    std::vector<double> a((size_t) n * n, 0.0), c((size_t) n * n, 0.0);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0, a.data(), n, a.data(), n, 0.0, c.data(), n);
    std::vector<float> af((size_t) n * n, 0.0f), cf((size_t) n * n, 0.0f);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, af.data(), n, af.data(), n, 0.0f,
                cf.data(), n);
}

}

static void setThreads(int nomp)
{
    bool userSet = false;
    std::string userValue;
    if (startedWithOneThread(&userSet, &userValue))
    {
        const int wanted = nomp >= 1 ? nomp : defaultThreads(userSet, userValue);
        const int blasMax = blasMaxThreads();
        const double stack = threadStackBytes();
        int count = wanted;
        if (!threadsFit(count, blasMax, stack))
        {
            if (nomp >= 1)
            {
                stop_by_format("cannot allocate memory for %d thread%s.", nomp, nomp == 1 ? "" : "s");
            }
            while (count > 1 && !threadsFit(count, blasMax, stack))
            {
                --count;
            }
            if (!threadsFit(count, blasMax, stack))
            {
                stop_by_format("cannot allocate memory for %d thread%s.", count, count == 1 ? "" : "s");
            }
        }

        omp_set_num_threads(count);
        omp_set_max_active_levels(1);
        openblas_set_num_threads(count);
        reserveBlasBuffers();
        return;
    }

    if (nomp >= 1)
    {
        omp_set_num_threads(nomp);
    }
    omp_set_max_active_levels(1);
    if (nomp >= 1)
    {
        openblas_set_num_threads(nomp);
    }
}

int main(int argc, char** argv)
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);

    mympi_start(argc, argv);

    int nomp = 0;
    int nopt = 0;
    const char* optv[MAX_OPTIONS];

    for (int iarg = 1; iarg < argc; ++iarg)
    {
        const char* arg = argv[iarg];

        if (strcmp(arg, "--omp") == 0 || strcmp(arg, "--cpu") == 0)
        {
            if (iarg + 1 < argc)
            {
                int value = 0;
                if (text_to_int(argv[iarg + 1], &value))
                {
                    nomp = value;
                    ++iarg;
                }
                else
                {
                    nomp = 0;
                }
            }
            continue;
        }

        // Words past the last position are ignored.
        if (nopt < MAX_OPTIONS)
        {
            optv[nopt++] = arg;
        }
    }

    setThreads(nomp);

    static const char* const WORDS_TRAIN_ENERGY[] = {"--train", "--train-energy", nullptr};
    static const char* const WORDS_TRAIN_CHARGE[] = {"--train-charge", nullptr};
    static const char* const WORDS_DEBUG_ENERGY[] = {"--debug", "--debug-energy", nullptr};
    static const char* const WORDS_DEBUG_CHARGE[] = {"--debug-charge", nullptr};
    static const char* const WORDS_STOP[]         = {"--stop", "--stop-training", nullptr};
    static const char* const WORDS_TEST[]         = {"--test", "--test-with-bias", "--test-without-bias", nullptr};
    static const char* const WORDS_FORCE[]        = {"--force", "--force-test", nullptr};
    static const char* const WORDS_TEMPLATE[]     = {"--temp", "--template", nullptr};
    static const char* const WORDS_BEHLER[]       = {"--behler", "--behler-temp", nullptr};
    static const char* const WORDS_EXPORT[]       = {"--export", "--force-field", "--lammps", nullptr};
    static const char* const WORDS_DFT[]          = {"--dft", "--qe", "--quantum-espresso", nullptr};
    static const char* const WORDS_SPLIT[]        = {"--split", "--split-train", nullptr};
    static const char* const WORDS_METRO[]        = {"--metro", "--monte-carlo", "--mc", nullptr};
    static const char* const WORDS_METRO_TEMP[]   = {"--metro-temp", "--monte-carlo-temp", "--mc-temp", nullptr};
    static const char* const WORDS_CLASSICAL[]    = {"--classical", nullptr};

    const char* mode = nopt > 0 ? optv[0] : nullptr;
    const char* opt1 = nopt > 1 ? optv[1] : nullptr;
    const char* opt2 = nopt > 2 ? optv[2] : nullptr;

    bool barrier = false;

    if (mode == nullptr)
    {
        printHelp();
    }
    else if (isWord(mode, WORDS_TRAIN_ENERGY) || isWord(mode, WORDS_TRAIN_CHARGE))
    {
        const bool chargeMode = isWord(mode, WORDS_TRAIN_CHARGE);
        Property* property = readSettings(opt1 != nullptr ? opt1 : FILE_NAME_PROP, chargeMode, false);
#ifdef KIRUN_GPU
        initializeGPU();
#endif
        if (mympi_is_root())
        {
            printf("%s\n", "  * Read TRAINING data.\n");
            fflush(stdout);
        }
        GeometrySet* trainingSet = prepareDataSet(property, FILE_NAME_TRAIN, nullptr);
        GeometrySet* testingSet = prepareTestingSet(property, trainingSet);
        NNTrainer* trainer = nullptr;
        if (chargeMode)
        {
            trainer = new NNChargeTrainer(property, trainingSet, testingSet);
        }
        else
        {
            trainer = new NNEnergyTrainer(property, trainingSet, testingSet);
        }
        trainer->performTraining(FILE_NAME_DATA, FILE_NAME_GDIST, FILE_NAME_EXIT);
        delete trainingSet;
        delete testingSet;
        delete property;
        delete trainer;
    }
    else if (isWord(mode, WORDS_DEBUG_ENERGY) || isWord(mode, WORDS_DEBUG_CHARGE))
    {
        real shift = DEFAULT_SHIFT;
        if (opt1 != nullptr)
        {
            shift = parseReal(opt1, "cannot read the value of the weight/bias-shift.");
        }
        const bool chargeMode = isWord(mode, WORDS_DEBUG_CHARGE);
        Property* property = readSettings(opt2 != nullptr ? opt2 : FILE_NAME_PROP, chargeMode, false);
#ifdef KIRUN_GPU
        initializeGPU();
#endif
        GeometrySet* geometrySet = prepareDataSet(property, FILE_NAME_TRAIN, nullptr);
        NNTrainer* trainer = nullptr;
        if (chargeMode)
        {
            trainer = new NNChargeTrainer(property, geometrySet, nullptr);
        }
        else
        {
            trainer = new NNEnergyTrainer(property, geometrySet, nullptr);
        }
        trainer->debugTraining(FILE_NAME_DATA, shift);
        delete property;
        delete geometrySet;
        delete trainer;
    }
    else if (isWord(mode, WORDS_STOP))
    {
        if (mympi_is_root())
        {
            requestStop();
        }
        barrier = true;
    }
    else if (isWord(mode, WORDS_TEST))
    {
        requireSingleProcess(mode);
        int regularElem = 1;
        if (opt1 != nullptr)
        {
            regularElem = parseInt(opt1, "cannot read the value of the regularElem.");
        }
        Property* property = peekSettings();
        const bool withCharge = property->getWithCharge() != 0;
        GeometrySet* geometrySet = new GeometrySet();
        geometrySet->setRegularElements(regularElem != 0);
        geometrySet->readGeometrySet(FILE_NAME_TEST, withCharge);
        geometrySet->haveReadGeometrySet(property, withCharge, nullptr, 1);
        NNTester* tester = new NNTester(property, geometrySet);
        if (strcmp(mode, "--test-with-bias") == 0)
        {
            tester->setWithBias(true);
        }
        tester->performTesting(FILE_NAME_DATA, referenceFile(property),
                               FILE_NAME_ETOT, FILE_NAME_EATOM, FILE_NAME_FORCE, FILE_NAME_CHARGE);
        delete property;
        delete geometrySet;
        delete tester;
    }
    else if (isWord(mode, WORDS_FORCE))
    {
        requireSingleProcess(mode);
        real shift = DEFAULT_SHIFT;
        int regularElem = 1;
        if (opt1 != nullptr)
        {
            shift = parseReal(opt1, "cannot read the value of the position-shift.");
        }
        if (opt2 != nullptr)
        {
            regularElem = parseInt(opt2, "cannot read the value of the regularElem.");
        }
        Property* property = peekSettings();
        const bool withCharge = property->getWithCharge() != 0;
        GeometrySet* geometrySet = new GeometrySet();
        geometrySet->setRegularElements(regularElem != 0);
        geometrySet->readFirstGeometry(FILE_NAME_TEST, withCharge);
        const std::unique_ptr<ReferencePotential> reference = newReferencePotential(property, referenceFile(property));
        geometrySet->haveReadGeometrySet(property, withCharge, reference.get(), 2);
        NNForceTester* tester = new NNForceTester(property, geometrySet);
        tester->performTesting(FILE_NAME_DATA, shift);
        delete property;
        delete geometrySet;
        delete tester;
    }
    else if (isWord(mode, WORDS_TEMPLATE))
    {
        if (mympi_is_root())
        {
            generateTemplate();
        }
        barrier = true;
    }
    else if (isWord(mode, WORDS_BEHLER))
    {
        if (mympi_is_root())
        {
            generateBehlerFile();
        }
        barrier = true;
    }
    else if (isWord(mode, WORDS_EXPORT))
    {
        if (mympi_is_root())
        {
            Property* property = peekSettings();
            exportPotential(property, FILE_NAME_DATA, referenceFile(property), FILE_NAME_FFIELD);
            delete property;
        }
        barrier = true;
    }
    else if (isWord(mode, WORDS_DFT))
    {
        requireSingleProcess(mode);
        DFTTool* dftTool = opt1 != nullptr ? new DFTTool(opt1) : new DFTTool();
        dftTool->generateDFTData(FILE_NAME_TRAIN, FILE_NAME_TEST);
        delete dftTool;
    }
    else if (isWord(mode, WORDS_SPLIT))
    {
        requireSingleProcess(mode);
        real rate = (real) -1.0;
        if (opt1 != nullptr)
        {
            // "nan", "inf" and numbers out of range are numbers all the same:
            // the splitter asks again and refuses them with its own message.
            char* end = nullptr;
            const double value = strtod(opt1, &end);
            if (end == opt1 || *end != '\0')
            {
                stop_by_error("cannot read the rate to split training data into testing data.");
            }
            rate = (real) value;
        }
        splitTrainingData(FILE_NAME_TRAIN, FILE_NAME_TEST, rate);
    }
    else if (isWord(mode, WORDS_METRO))
    {
        Property* property = new Property();
        if (mympi_is_root())
        {
            peekStored(property, false);
        }
        mympi_wait();
        property->shareProperty();
        NNMetropolis* metropolis = new NNMetropolis(property);
        if (mympi_is_root())
        {
            metropolis->readMetropolis(FILE_NAME_METRO, FILE_NAME_TRAIN, FILE_NAME_GDIST);
        }
        mympi_wait();
        metropolis->shareMetropolis();
        metropolis->performMonteCarlo(FILE_NAME_DATA, referenceFile(property), FILE_NAME_GDIST);
        delete property;
        delete metropolis;
    }
    else if (isWord(mode, WORDS_METRO_TEMP))
    {
        if (mympi_is_root())
        {
            generateMetropolisTemplate();
        }
        barrier = true;
    }
    else if (isWord(mode, WORDS_CLASSICAL))
    {
        Property* property = readSettings(opt1 != nullptr ? opt1 : FILE_NAME_PROP, false, true);
        const bool withCharge = property->getWithCharge() != 0;
        GeometrySet* geometrySet = newDataSet(property);
        geometrySet->setAsHDNNP(true);
        geometrySet->readGeometrySet(FILE_NAME_TRAIN, withCharge);
        geometrySet->haveReadGeometrySet(property, withCharge, nullptr, 1);
        ClassicalPot* classicalPot = new ClassicalPot(geometrySet, property);
        classicalPot->optimizePotential(FILE_NAME_CLASS, FILE_NAME_EXIT);
        delete geometrySet;
        delete property;
        delete classicalPot;
        barrier = true;
    }
    else
    {
        printHelp();
    }

    if (barrier)
    {
        mympi_wait();
    }

    mympi_end();
    return 0;
}
