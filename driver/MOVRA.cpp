// The driver movra: runs the hybrid Monte Carlo simulation that improves a
// potential as it goes (pw.x decides, LAMMPS proposes, the trainer
// retrains), asks a running one to stop, or writes the templates of the
// files a user prepares.
#include "DriverCommon.h"
#include "MonteCarlo.h"
#include "Property.h"
#include "TemplateFiles.h"

#include <cstring>

namespace
{

const char* const PROGRAM_NAME = "movra";
// A relative name: --stop has to be run in the directory where the request is meant to appear.
const char* const EXIT_FILE = "movra.EXIT";

void showUsage()
{
    printf("\n");
    printf("COMMAND:\n");
    printf("  %s [ARGUMENT]\n", PROGRAM_NAME);
    printf("\n");
    printf("ARGUMENT:\n");
    printf("  --calc\n");
    printf("    calculating Movra (MOVRA).\n");
    printf("    you have to prepare the following files:\n");
    printf("\n");
    printf("    1) `movra.prop', the properties file for MOVRA\n");
    printf("    2) `espresso.sh', the script file to calculate Quantum ESPRESSO\n");
    printf("    3) `espresso.in', the input file for SCF of Quantum ESPRESSO\n");
    printf("    4) `lammps.sh', the script file to calculate LAMMPS\n");
    printf("    5) `kirun.sh', the script file to calculate Marlovan\n");
    printf("    5) `kirun.prop', the properties file for Marlovan\n");
    printf("\n");
    printf("  --stop\n");
    printf("    to stop calculation of MOVRA.\n");
    printf("\n");
    printf("  --template\n");
    printf("    generating the templates of the files.\n");
    printf("\n");
}

void calculate(const char* fileName)
{
    // Declared before monteCarlo, so it is destroyed after it: the pointer handed to calculate
    // stays valid for the whole life of the simulation object.
    Property property;
    property.readProperty(fileName);
    MonteCarlo monteCarlo;
    monteCarlo.calculate(&property);
}

void requestStop()
{
    // Mode "w" creates the file or empties an existing one, so repeating the request gives the
    // same result. Nothing is written into it; only its presence can carry the message.
    FILE* fp = fopen(EXIT_FILE, "w");
    // The order of the test matters: fclose is reached only with an open stream, and a failure to
    // close counts as a failure to create.
    if (fp == nullptr || fclose(fp) != 0)
    {
        stop_by_error(driver_format("cannot create the file: %s", EXIT_FILE).c_str());
    }
    printf("\n  * Calculation of MOVRA will be stopped.\n\n");
}

void writeTemplates()
{
    // Pairs a file name with its writer, so that one loop serves them all. A further template
    // needs only a row here, provided its writer has this signature.
    struct Template
    {
        const char* fileName;
        void (*write)(const char*, bool);
    };
    const Template templates[] = {
        {"espresso.sh", TemplateFiles::templateShellOfESPRESSO},
        {"espresso.in", TemplateFiles::templateInputOfESPRESSO},
        {"lammps.sh", TemplateFiles::templateShellOfLAMMPS},
        {"kirun.sh", TemplateFiles::templateShellOfMarlovan},
        {"kirun.prop", TemplateFiles::templateInputOfMarlovan},
    };

    // The properties file is written through a Property object and so stays outside the table of
    // plain function pointers.
    Property property;
    property.templateProperty("movra.prop", true);
    printf("\n  * Generate the file: %s.\n", "movra.prop");
    for (const Template& t : templates)
    {
        t.write(t.fileName, true);
        printf("\n  * Generate the file: %s.\n", t.fileName);
    }
    printf("\n  !! CAUTION: please modify the input file of Quantum ESPRESSO (%s) for your system !!\n",
           "espresso.in");
    printf("\n");
}

}

int main(int argc, char** argv)
{
    // Without arguments argv[1] is null, which strcmp must not receive; the substitute matches no
    // option and leads to the usage text.
    const char* word = argc > 1 ? argv[1] : "";
    if (strcmp(word, "--calc") == 0 || strcmp(word, "--calculate") == 0)
    {
        // The optional second argument replaces the default name: "movra --calc my.prop" reads
        // my.prop.
        calculate(argc > 2 ? argv[2] : "movra.prop");
    }
    else if (strcmp(word, "--stop") == 0)
    {
        requestStop();
    }
    else if (strcmp(word, "--temp") == 0 || strcmp(word, "--template") == 0)
    {
        writeTemplates();
    }
    else
    {
        showUsage();
    }
    fflush(stdout);
    // The usage branch ends here too, so an unknown option also gives exit status 0.
    return 0;
}
