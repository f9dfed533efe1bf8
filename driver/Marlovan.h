#ifndef MARLOVAN_H_
#define MARLOVAN_H_

#include "Calculator.h"

#include <string>
#include <vector>

// The adapter of the trainer kirun, run by the script kirun.sh. At
// construction it reads the trainer's settings kirun.prop (required) and the
// optional inputs kirun.behler, ffield.reax and kirun.mpi2gpu from the
// working directory, keeps their lines, and notes whether the potential
// carries charges. Every training run gets verbatim copies of these files in
// its directory; afterwards the final errors are read from the trainer's
// reports kirun.e_out (energy training) and kirun.q_out (charge training).
// The training data and the stored networks are the loop's business.
class Marlovan : public Calculator
{
public:
    // Limits of the stored files: line count and line length, both one more
    // than a file may hold (kirun.prop, kirun.behler and kirun.mpi2gpu at
    // most 2047 lines of 511 characters, ffield.reax 8191 lines of 2047).
    static const int MAX_PROP_LINES = 2048;
    static const int PROP_LINE_LENGTH = 512;
    static const int MAX_BEHL_LINES = 2048;
    static const int BEHL_LINE_LENGTH = 512;
    static const int MAX_REAX_LINES = 8192;
    static const int REAX_LINE_LENGTH = 2048;
    static const int MAX_GPU_LINES = 2048;
    static const int GPU_LINE_LENGTH = 512;

    // Reads kirun.sh and then the settings file fileInp with the optional
    // inputs; a settings file that cannot be read stops the driver.
    explicit Marlovan(const char* fileInp);
    ~Marlovan() override;

    // Reads the settings file and the three optional inputs anew; false
    // when the settings file cannot be opened.
    bool readInpFile(const char* fileInp);

    // Reads the settings file and its withCharge.
    bool readPropFile(const char* fileInp);

    // Reads a file into lines (each without its line end); false, leaving
    // no line, when it is absent. A file of maxLines lines or more, or with
    // a line of lenLine characters or more, stops the driver, as does a file
    // that exists but cannot be read.
    bool readInpFile(const char* fileInp, std::vector<std::string>* lines, int* numLines, int maxLines,
                     int lenLine);

    // Writes the copies of the stored files into directory: those with at
    // least one line, each line followed by a line end.
    bool writeInpFile(const char* directory) const override;
    bool writeInpFile(const char* directory, const char* nameInp, const std::vector<std::string>& lines,
                      int numLines) const;

    void nameOfShell(char* name) const override;
    bool nameOfCrash(int index, char* name) const override;
    bool onCalculating(const char* directory) override;
    bool onCalculated(const char* directory) override;

    // The final errors of the reports in directory.
    bool readEnergyOutFile(const char* directory);
    bool readChargeOutFile(const char* directory);

    // Colons become blanks.
    void cleanLine(std::string* line) const;

    bool isWithCharge() const
    {
        return this->withCharge != 0;
    }

    double getRmseEnergy() const
    {
        return this->rmseEnergy;
    }

    double getRmseForce() const
    {
        return this->rmseForce;
    }

    // -1 when the last run left no charge report.
    double getRmseCharge() const
    {
        return this->rmseCharge;
    }

private:
    int numProps;
    std::vector<std::string> propLines;
    int numBehls;
    std::vector<std::string> behlLines;
    int numReaxs;
    std::vector<std::string> reaxLines;
    int numGpus;
    std::vector<std::string> gpuLines;

    int withCharge;
    double rmseEnergy;
    double rmseForce;
    double rmseCharge;

    void deallocateAllLines();

    // What a report holds: its last epoch line, the end state "Converged.",
    // and whether a stop follows the last epoch line.
    struct Report
    {
        bool converged = false;
        bool stopped = false;  // a "[STOP]" line after the last epoch line
        bool epoch = false;
        std::string lastEpoch;
    };

    // Reads the report at path; false (with the message) when it cannot be
    // opened.
    static bool readReport(const std::string& path, Report* report);

    // The final errors of a report into values: numValues numbers of its
    // last epoch line (the third token, the fifth, ...), or zeros for a
    // converged run without epoch lines. False, with the message printed,
    // when the report gives none or the training stopped.
    bool parseReport(const std::string& path, const Report& report, double* values, int numValues) const;
};

#endif
