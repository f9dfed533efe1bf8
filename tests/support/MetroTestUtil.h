// Helpers of the sampling-settings tests: files of a small Fe-O setting and
// the reading of them as the sampling mode does on rank 0.
#ifndef METROTESTUTIL_H_
#define METROTESTUTIL_H_

#include "NNMetropolis.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace metrotest
{

// Histogram file of a network of Fe and O (only its names are read).
const std::string GDIST = "2 3 1000\nFe 1.0 -1.0\nO 1.0 -1.0\n";

const std::string LATTICE = " 10.0 0.0 0.0\n 0.0 10.0 0.0\n 0.0 0.0 10.0\n";

// A GEOMETRY card of its entry lines.
inline std::string card(const std::string& entries, int count)
{
    return "GEOMETRY\n " + std::to_string(count) + "\n" + LATTICE + entries;
}

// Writes the files into the current directory and reads them; returns what
// was printed.
inline std::string readFiles(NNMetropolis* metropolis, const std::string& metro, const std::string& gdist = GDIST)
{
    testutil::writeFile("kirun.metro", metro);
    testutil::writeFile("kirun.gdist", gdist);
    testing::internal::CaptureStdout();
    metropolis->readMetropolis("kirun.metro", "kirun.train", "kirun.gdist");
    return testing::internal::GetCapturedStdout();
}

inline std::string labelOf(const NNMetropolis::Label& label)
{
    return std::string(label.data());
}

}

#endif
