#include "Marlovan.h"

#include "DriverCommon.h"

#include <strings.h>

namespace
{

const char* const SHELL_NAME = "kirun.sh";
const char* const PROP_NAME = "kirun.prop";
const char* const BEHL_NAME = "kirun.behler";
const char* const REAX_NAME = "ffield.reax";
const char* const GPU_NAME = "kirun.mpi2gpu";
const char* const ENERGY_OUT = "kirun.e_out";
const char* const CHARGE_OUT = "kirun.q_out";

// The reports of the trainer's runs, removed before every run.
const char* const REPORT_NAMES[] = {"kirun.e_out", "kirun.e_err", "kirun.q_out",
                                    "kirun.q_err", "kirun.c_out", "kirun.c_err"};

// The files of the crash report, the script first.
const char* const CRASH_NAMES[] = {SHELL_NAME,    PROP_NAME,     BEHL_NAME,     REAX_NAME,
                                   GPU_NAME,      "kirun.e_out", "kirun.e_err", "kirun.q_out",
                                   "kirun.q_err", "kirun.c_out", "kirun.c_err"};

const char* const STOP_MARK = "[STOP]";
const char* const CONVERGED_LINE = "  Converged.";

// The key and the value of a settings line as the trainer splits it: at
// blanks, tabs and the other white space; false without a key.
bool keyAndValue(const std::string& line, std::string* key, std::string* value)
{
    static const char* const BLANKS = " \t\r\n\v\f";
    key->clear();
    value->clear();
    const size_t keyBegin = line.find_first_not_of(BLANKS);
    if (keyBegin == std::string::npos)
    {
        return false;
    }
    const size_t keyEnd = line.find_first_of(BLANKS, keyBegin);
    *key = line.substr(keyBegin, keyEnd - keyBegin);
    const size_t valueBegin = keyEnd == std::string::npos ? keyEnd : line.find_first_not_of(BLANKS, keyEnd);
    if (valueBegin != std::string::npos)
    {
        *value = line.substr(valueBegin, line.find_first_of(BLANKS, valueBegin) - valueBegin);
    }
    return true;
}

// Reads one line without its line end into line, splitting at line feeds
// only: a carriage return or any other byte stays, so that the lines written
// back are the file itself. Returns 1 for a line, 0 at the end of the file,
// and -1 for a line of lenLine characters or more (not read to its end).
int readRawLine(FILE* fp, std::string* line, int lenLine)
{
    line->clear();
    int c = getc_unlocked(fp);
    if (c == EOF)
    {
        return 0;
    }
    while (c != EOF && c != '\n')
    {
        if ((int) line->size() + 1 >= lenLine)
        {
            return -1;
        }
        line->push_back((char) c);
        c = getc_unlocked(fp);
    }
    return 1;
}

}

Marlovan::Marlovan(const char* fileInp)
    : Calculator(SHELL_NAME), numProps(0), numBehls(0), numReaxs(0), numGpus(0), withCharge(0),
      rmseEnergy(0.0), rmseForce(0.0), rmseCharge(0.0)
{
    if (!this->readInpFile(fileInp))
    {
        stop_by_error(driver_format("error in reading the file: %s", fileInp).c_str());
    }
}

Marlovan::~Marlovan()
{
}

void Marlovan::deallocateAllLines()
{
    this->propLines.clear();
    this->numProps = 0;
    this->behlLines.clear();
    this->numBehls = 0;
    this->reaxLines.clear();
    this->numReaxs = 0;
    this->gpuLines.clear();
    this->numGpus = 0;
}

bool Marlovan::readInpFile(const char* fileInp)
{
    this->deallocateAllLines();
    const bool good = this->readPropFile(fileInp);
    this->readInpFile(BEHL_NAME, &this->behlLines, &this->numBehls, MAX_BEHL_LINES, BEHL_LINE_LENGTH);
    this->readInpFile(REAX_NAME, &this->reaxLines, &this->numReaxs, MAX_REAX_LINES, REAX_LINE_LENGTH);
    this->readInpFile(GPU_NAME, &this->gpuLines, &this->numGpus, MAX_GPU_LINES, GPU_LINE_LENGTH);
    return good;
}

bool Marlovan::readPropFile(const char* fileInp)
{
    FILE* fp = driver_open_text(fileInp);
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", fileInp);
        return false;
    }
    fclose(fp);

    this->withCharge = 0;
    this->readInpFile(fileInp, &this->propLines, &this->numProps, MAX_PROP_LINES, PROP_LINE_LENGTH);

    // withCharge as the trainer reads it, so that both agree on whether the
    // potential carries charges: comment lines (a first word beginning with
    // '#' or '!') are skipped, the list ends at endProperty, a later line
    // overrides an earlier one, and a value that is no integer is refused.
    for (const std::string& line : this->propLines)
    {
        std::string key;
        std::string value;
        if (!keyAndValue(line, &key, &value) || key[0] == '#' || key[0] == '!')
        {
            continue;
        }
        if (strcasecmp(key.c_str(), "endProperty") == 0)
        {
            break;
        }
        if (strcasecmp(key.c_str(), "withCharge") == 0 && !text_to_int(value.c_str(), &this->withCharge))
        {
            stop_by_error("incorrect 'withCharge'");
        }
    }
    return true;
}

bool Marlovan::readInpFile(const char* fileInp, std::vector<std::string>* lines, int* numLines, int maxLines,
                           int lenLine)
{
    lines->clear();
    *numLines = 0;

    FILE* fp = driver_open_text(fileInp);
    if (fp == nullptr)
    {
        // Absent, it is not used; present but unreadable, the trainer would
        // write one of its own defaults in the training directory.
        if (driver_path_exists(fileInp))
        {
            stop_by_error(driver_format("cannot open file: %s", fileInp).c_str());
        }
        return false;
    }

    // A line is never split: each piece would become a line of the copy.
    std::string line;
    int status;
    while ((status = readRawLine(fp, &line, lenLine)) != 0)
    {
        if (status < 0)
        {
            fclose(fp);
            stop_by_error(driver_format("too long line in file: %s", fileInp).c_str());
        }
        lines->push_back(line);
        if (++*numLines >= maxLines)
        {
            fclose(fp);
            stop_by_error("too much lines in a file.");
        }
    }
    fclose(fp);
    return true;
}

bool Marlovan::writeInpFile(const char* directory) const
{
    return this->writeInpFile(directory, PROP_NAME, this->propLines, this->numProps) &&
           this->writeInpFile(directory, BEHL_NAME, this->behlLines, this->numBehls) &&
           this->writeInpFile(directory, REAX_NAME, this->reaxLines, this->numReaxs) &&
           this->writeInpFile(directory, GPU_NAME, this->gpuLines, this->numGpus);
}

bool Marlovan::writeInpFile(const char* directory, const char* nameInp, const std::vector<std::string>& lines,
                            int numLines) const
{
    if (numLines < 1)
    {
        return true;
    }

    const std::string path = std::string(directory) + "/" + nameInp;
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }
    for (int i = 0; i < numLines; ++i)
    {
        fwrite(lines[i].data(), 1, lines[i].size(), fp);
        fputc('\n', fp);
    }
    const bool ok = ferror(fp) == 0;
    if (fclose(fp) != 0 || !ok)
    {
        printf("\ncannot write the file: %s\n\n", path.c_str());
        return false;
    }
    return true;
}

void Marlovan::nameOfShell(char* name) const
{
    snprintf(name, NAME_LENGTH, "%s", SHELL_NAME);
}

bool Marlovan::nameOfCrash(int index, char* name) const
{
    const int count = (int) (sizeof(CRASH_NAMES) / sizeof(CRASH_NAMES[0]));
    if (index < 0 || index >= count)
    {
        return false;
    }
    snprintf(name, NAME_LENGTH, "%s", CRASH_NAMES[index]);
    return true;
}

bool Marlovan::onCalculating(const char* directory)
{
    for (const char* name : REPORT_NAMES)
    {
        remove((std::string(directory) + "/" + name).c_str());
    }
    return true;
}

bool Marlovan::onCalculated(const char* directory)
{
    if (!this->readEnergyOutFile(directory))
    {
        return false;
    }
    return this->readChargeOutFile(directory);
}

void Marlovan::cleanLine(std::string* line) const
{
    for (char& c : *line)
    {
        if (c == ':')
        {
            c = ' ';
        }
    }
}

bool Marlovan::readReport(const std::string& path, Report* report)
{
    FILE* fp = driver_open_text(path.c_str());
    if (fp == nullptr)
    {
        return false;
    }

    // The report is an output: its lines are read whole, whatever their
    // length. The trainer's epoch lines begin with two blanks and "#.".
    std::string line;
    while (driver_read_line(fp, &line))
    {
        if (line.size() < 3)
        {
            continue;
        }
        if (line.size() >= 4 && line[2] == '#' && line[3] == '.')
        {
            report->epoch = true;
            report->stopped = false;
            report->lastEpoch = line;
        }
        else if (line == CONVERGED_LINE)
        {
            report->converged = true;
        }
        else if (line.compare(0, strlen(STOP_MARK), STOP_MARK) == 0)
        {
            report->stopped = true;
        }
    }
    fclose(fp);
    return true;
}

bool Marlovan::parseReport(const std::string& path, const Report& report, double* values, int numValues) const
{
    // A training that stopped after its last epoch (storing the networks,
    // say) has not given a potential, whatever its errors were.
    if (report.stopped)
    {
        printf("\nthe training has stopped, see the file: %s\n\n", path.c_str());
        return false;
    }

    if (!report.epoch)
    {
        if (!report.converged)
        {
            printf("\ncannot read RMSE from the file: %s\n\n", path.c_str());
            return false;
        }
        for (int i = 0; i < numValues; ++i)
        {
            values[i] = 0.0;
        }
        return true;
    }

    // "  #.     5  RMSE(E): 3.573e-01  RMSE(F): 1.229e+00  Loss: ...": the
    // epoch number, then labels and values. Only the '#' and the '.' of the
    // mark become blanks, not the points of the numbers.
    std::string line = report.lastEpoch;
    line[2] = ' ';
    line[3] = ' ';
    this->cleanLine(&line);

    std::vector<std::string> tokens;
    std::string token;
    while (pollToken(&token, &line) && (int) tokens.size() < 2 * numValues + 1)
    {
        tokens.push_back(token);
    }

    // A diverged training prints "nan" or "inf": never a success.
    double parsed[2];
    for (int i = 0; i < numValues; ++i)
    {
        const size_t at = 2 + 2 * (size_t) i;
        if (at >= tokens.size() || !text_to_double(tokens[at].c_str(), &parsed[i]))
        {
            printf("\ncannot parse RMSE from the file: %s\n\n", path.c_str());
            return false;
        }
    }
    for (int i = 0; i < numValues; ++i)
    {
        values[i] = parsed[i];
    }
    return true;
}

bool Marlovan::readEnergyOutFile(const char* directory)
{
    const std::string path = std::string(directory) + "/" + ENERGY_OUT;
    Report report;
    if (!readReport(path, &report))
    {
        printf("\ncannot open the file: %s\n\n", path.c_str());
        return false;
    }

    double values[2];
    if (!this->parseReport(path, report, values, 2))
    {
        return false;
    }
    this->rmseEnergy = values[0];
    this->rmseForce = values[1];
    return true;
}

bool Marlovan::readChargeOutFile(const char* directory)
{
    const std::string path = std::string(directory) + "/" + CHARGE_OUT;
    Report report;
    if (!readReport(path, &report))
    {
        // No charge training in this run.
        this->rmseCharge = -1.0;
        return true;
    }

    double value;
    if (!this->parseReport(path, report, &value, 1))
    {
        return false;
    }
    this->rmseCharge = value;
    return true;
}
