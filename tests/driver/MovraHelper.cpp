// Runs one piece of the driver as a process, so that tests see its fatal
// stops as a user does (standard output and exit status):
//
//   movra_helper property FILE          Property::readProperty on FILE
//   movra_helper espresso FILE          builds the DFT adapter on FILE
//   movra_helper lammps FILE            builds the DFT adapter on FILE and
//                                       the MD adapter on it
//   movra_helper marlovan FILE          builds the trainer adapter on FILE
//                                       and prints its withCharge
//   movra_helper shell FILE             reads FILE as a run script
//   movra_helper calculate FILE DIR     one run of the script FILE in DIR
//                                       (the runner's test calculator)
//   movra_helper loop-without-settings  the Monte Carlo loop given no
//                                       settings
//
// Each prints "done" and exits with status 0 when nothing stopped it.
#include "ESPRESSO.h"
#include "LAMMPS.h"
#include "Marlovan.h"
#include "MonteCarlo.h"
#include "Property.h"
#include "ScriptedCalculator.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const char* what = argc > 1 ? argv[1] : "";
    const char* file = argc > 2 ? argv[2] : "";
    if (strcmp(what, "property") == 0)
    {
        Property property;
        property.readProperty(file);
    }
    else if (strcmp(what, "espresso") == 0)
    {
        ESPRESSO espresso(file);
    }
    else if (strcmp(what, "lammps") == 0)
    {
        ESPRESSO espresso(file);
        LAMMPS lammps(&espresso);
    }
    else if (strcmp(what, "marlovan") == 0)
    {
        Marlovan marlovan(file);
        printf("withCharge: %d\n", marlovan.isWithCharge() ? 1 : 0);
    }
    else if (strcmp(what, "shell") == 0)
    {
        ScriptedCalculator calculator(file);
        printf("lines: %d\n", calculator.getNumLines());
    }
    else if (strcmp(what, "calculate") == 0 && argc > 3)
    {
        ScriptedCalculator calculator(file);
        printf("result: %s\n", calculator.calculate(argv[3], false) ? "true" : "false");
    }
    else if (strcmp(what, "loop-without-settings") == 0)
    {
        MonteCarlo monteCarlo;
        monteCarlo.calculate(nullptr);
    }
    else
    {
        fprintf(stderr, "usage: movra_helper property|espresso|lammps|marlovan|shell FILE, calculate FILE DIR, or loop-without-settings\n");
        return 2;
    }
    printf("done\n");
    return 0;
}
