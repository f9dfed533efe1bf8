#ifndef ESPRESSOTESTUTIL_H_
#define ESPRESSOTESTUTIL_H_

// Inputs of the DFT adapter for tests, and the adapter built on them.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "ESPRESSO.h"
#include "TemplateFiles.h"

#include <memory>
#include <string>

namespace drivertest
{

const double RY = 13.605691930242388;
const double BOHR = 0.52917720859;

// Two silicon atoms that pw.x computes in well under a second.
const std::string BASE = "&CONTROL\n"
                         "  calculation = 'scf'\n"
                         "  tprnfor = .true.\n"
                         "  tkirun = .true.\n"
                         "/\n"
                         "&SYSTEM\n"
                         "  ibrav = 0, nat = 2, ntyp = 1, nosym = .true.\n"
                         "  ecutwfc = 12.0, ecutrho = 48.0\n"
                         "/\n"
                         "&ELECTRONS\n"
                         "  conv_thr = 1.0e-8\n"
                         "/\n"
                         "K_POINTS {automatic}\n"
                         " 1 1 1 0 0 0\n"
                         "CELL_PARAMETERS {angstrom}\n"
                         "  0.0 2.715 2.715\n"
                         "  2.715 0.0 2.715\n"
                         "  2.715 2.715 0.0\n"
                         "ATOMIC_SPECIES\n"
                         "Si 28.0855 Si.pz-vbc.UPF\n"
                         "ATOMIC_POSITIONS {angstrom}\n"
                         "Si 0.05 0.0 0.0\n"
                         "Si 1.3575 1.3575 1.3575\n";

// A text with one piece replaced.
inline std::string edit(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at == std::string::npos)
    {
        ADD_FAILURE() << "not in the input: " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

inline std::string edited(const std::string& from, const std::string& to)
{
    return edit(BASE, from, to);
}

const std::string CELL_CARD = "CELL_PARAMETERS {angstrom}\n  0.0 2.715 2.715\n  2.715 0.0 2.715\n  2.715 2.715 0.0\n";
const std::string SPECIES_CARD = "ATOMIC_SPECIES\nSi 28.0855 Si.pz-vbc.UPF\n";
const std::string POSITIONS_CARD = "ATOMIC_POSITIONS {angstrom}\nSi 0.05 0.0 0.0\nSi 1.3575 1.3575 1.3575\n";
const int BASE_MAIN_LINES = 16;  // the lines of BASE that every run repeats

// Comment lines before BASE, so that the input has that many main lines.
inline std::string withMainLines(int count)
{
    std::string fillers;
    for (int i = BASE_MAIN_LINES; i < count; ++i)
    {
        fillers += "! filler\n";
    }
    return fillers + BASE;
}

// The adapter on an input, built in the current directory; its report is
// kept out of the test's output.
inline std::unique_ptr<ESPRESSO> adapterOf(const std::string& input, std::string* report = nullptr)
{
    TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
    testutil::writeFile("espresso.in", input);
    CaptureStdout capture;
    std::unique_ptr<ESPRESSO> espresso(new ESPRESSO("espresso.in"));
    if (report != nullptr)
    {
        *report = capture.text();
    }
    return espresso;
}

}

#endif
