// Time of the splitter inside the process, without the start-up of the
// program. Not part of the build: bench/split compiles and runs it.
//   split_bench TRAIN_FILE [TEST_FILE|-] REPEAT
#include "Common.h"
#include "MyMPI.h"
#include "SplitTraining.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void copyFile(const char* from, const char* to)
{
    const std::string command = std::string("cp '") + from + "' '" + to + "'";
    if (system(command.c_str()) != 0)
    {
        stop_by_format("cannot copy %s", from);
    }
}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);
    if (argc < 4)
    {
        fprintf(stderr, "usage: split_bench TRAIN_FILE TEST_FILE|- REPEAT\n");
        mympi_end();
        return 1;
    }
    const bool withTest = strcmp(argv[2], "-") != 0;
    const int repeat = atoi(argv[3]);

    std::vector<double> times;
    for (int r = 0; r < repeat; ++r)
    {
        copyFile(argv[1], "kirun.train");
        unlink("kirun.test");
        if (withTest)
        {
            copyFile(argv[2], "kirun.test");
        }
        // the report goes to a file: only the splitter is timed
        FILE* saved = stdout;
        stdout = fopen("/dev/null", "w");
        const double t0 = now();
        splitTrainingData("kirun.train", "kirun.test", (real) 0.2);
        const double t1 = now();
        fclose(stdout);
        stdout = saved;
        times.push_back(t1 - t0);
    }
    std::sort(times.begin(), times.end());
    printf("%.3f %.3f\n", times.front(), times[times.size() / 2]);
    mympi_end();
    return 0;
}
