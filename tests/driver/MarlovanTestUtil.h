#ifndef MARLOVANTESTUTIL_H_
#define MARLOVANTESTUTIL_H_

// Inputs of the trainer adapter for tests: cuts of the SiC data, the
// driver's kirun.prop made small, and the trainer first on PATH.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "Marlovan.h"
#include "TemplateFiles.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace drivertest
{

// The first count configurations of the SiC training set.
inline std::string sicCut(int count)
{
    std::ifstream in(std::string(SHARED_DATA_DIR) + "/sic-dft/kirun.train");
    std::string text;
    std::string line;
    for (int i = 0; i < count && std::getline(in, line); ++i)
    {
        text += line + "\n";
        const int numAtoms = std::atoi(line.c_str());
        for (int k = 0; k < 3 + numAtoms && std::getline(in, line); ++k)
        {
            text += line + "\n";
        }
    }
    EXPECT_FALSE(text.empty()) << "no SiC data";
    return text;
}

// The driver's kirun.prop with small networks and few descriptors, so that
// a training takes a fraction of a second; without the withCharge line when
// asked.
inline std::string smallKirunProp(int epochs, bool keepWithCharge = true)
{
    testutil::ScopedTempDir tmp;
    TemplateFiles::templateInputOfMarlovan("kirun.prop", false);
    std::istringstream in(testutil::readFile("kirun.prop"));
    std::string text;
    std::string line;
    while (std::getline(in, line))
    {
        const std::string key = line.substr(0, line.find(' '));
        if (key == "models")
        {
            line = "models         1";
        }
        else if (key == "nodes")
        {
            line = "nodes          5";
        }
        else if (key == "numRadius")
        {
            line = "numRadius      8";
        }
        else if (key == "numAngle")
        {
            line = "numAngle       4";
        }
        else if (key == "epochs")
        {
            line = "epochs         " + std::to_string(epochs);
        }
        else if (key == "withCharge" && !keepWithCharge)
        {
            continue;
        }
        text += line + "\n";
    }
    return text;
}

// One training run in directory, with what the driver printed meanwhile.
inline bool calculateQuietly(Marlovan* marlovan, const char* directory, std::string* out)
{
    CaptureStdout capture;
    const bool result = marlovan->calculate(directory, false);
    *out = capture.text();
    return result;
}

// The trainer of this build and the layers of outside programs first on
// PATH, and two threads for each training, while the object lives.
class TrainerOnPath
{
public:
    TrainerOnPath()
        : path("PATH", std::string(KIRUN_BIN_DIR) + ":" + pathWith(PLATFORM_BIN_DIR)), threads("OMP_NUM_THREADS", "2")
    {
    }

private:
    ScopedEnv path;
    ScopedEnv threads;
};

}

#endif
