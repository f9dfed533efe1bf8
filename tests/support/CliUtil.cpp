/*
 * Builds the shell command lines for the project's programs, runs them with or without the MPI
 * launcher, and picks values out of the text they print. A static object sets the environment
 * during start-up, and the programs run later inherit it. The run functions use the same command
 * strings that the command functions return. The text helpers keep no state and work only on the
 * strings given to them.
 */
#include "CliUtil.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace testutil
{

namespace
{

// The launcher runs as root here, and several runs share the machine.
struct LauncherEnvironment
{
    LauncherEnvironment()
    {
        setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
        setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
        setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 1);
        // The last argument 0 keeps a value the caller has already set, whereas the 1 above
        // replaces it. A run started with OMP_NUM_THREADS=4 therefore stays at 4.
        setenv("OMP_NUM_THREADS", "2", 0);
        setenv("OPENBLAS_NUM_THREADS", "1", 0);
        // The layers of outside programs come first, as the scripts have it.
        const char* path = getenv("PATH");
        // getenv gives null when PATH is unset, and a std::string must not be built from null.
        setenv("PATH", (std::string(PLATFORM_BIN_DIR) + ":" + (path != nullptr ? path : "")).c_str(), 1);
    }
} launcherEnvironment;

}

const Program PROGRAMS[2] = {
    {"kirun", KIRUN_BIN, false},
    {"kirun_d", KIRUN_D_BIN, true},
};

std::string mpiCommand(const std::string& program, int nprocs, const std::string& args)
{
    // After 120 seconds timeout asks the run to end and kills it 5 seconds later if it is still
    // there. The program path is quoted, but args goes in as it is, so the caller has to quote
    // words within it.
    return "timeout -k 5 120 " + std::string(MPIRUN_BIN) + " --oversubscribe -n " + std::to_string(nprocs) +
           " " + quote(program) + " " + args;
}

std::string plainCommand(const std::string& program, const std::string& args)
{
    return "timeout -k 5 120 " + quote(program) + " " + args;
}

RunResult runMpi(const std::string& program, int nprocs, const std::string& args,
                 const std::string& input)
{
    return run(mpiCommand(program, nprocs, args), input);
}

RunResult runPlain(const std::string& program, const std::string& args, const std::string& input)
{
    return run(plainCommand(program, args), input);
}

std::string lastLine(const std::string& text)
{
    if (text.empty())
    {
        return "";
    }
    // One closing line end is left out before the search. For "a\nb\n" end is 3, the line end
    // found is at 1, and the result is "b".
    size_t end = text.size() - (text.back() == '\n' ? 1 : 0);
    size_t start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& head)
{
    std::vector<std::string> result;
    for (const std::string& line : splitLines(text))
    {
        if (line.compare(0, head.size(), head) == 0)
        {
            result.push_back(line);
        }
    }
    return result;
}

double printedValue(const std::string& out, const std::string& head)
{
    size_t pos = out.find(head);
    if (pos == std::string::npos)
    {
        return -1.0;
    }
    // atof skips leading blanks and stops at the first character that is not part of the number.
    // It gives 0 if no number follows, and a printed -1 looks the same as a missing head.
    return atof(out.c_str() + pos + head.size());
}

std::vector<ForceRow> forceRows(const std::string& out)
{
    std::vector<ForceRow> rows;
    for (const std::string& line : splitLines(out))
    {
        ForceRow row{};
        int iatom = 0;
        char elem[16];
        // Only the x line carries the atom number and element, hence 5 converted items against 3
        // for y and z. Lines matching none of the three forms are skipped. The width 15 leaves
        // room for the closing null in elem.
        if (sscanf(line.c_str(), "  #.%d  %15s (X) %lf %lf %lf", &iatom, elem, &row.dft, &row.nnp, &row.num) == 5 ||
            sscanf(line.c_str(), "                  (Y) %lf %lf %lf", &row.dft, &row.nnp, &row.num) == 3 ||
            sscanf(line.c_str(), "                  (Z) %lf %lf %lf", &row.dft, &row.nnp, &row.num) == 3)
        {
            rows.push_back(row);
        }
    }
    return rows;
}

std::string firstLines(const std::string& text, int count)
{
    std::istringstream in(text);
    std::string line;
    std::string head;
    for (int i = 0; i < count && std::getline(in, line); ++i)
    {
        // A last line without a line end gets one here.
        head += line + "\n";
    }
    return head;
}

std::string withSyntheticCharges(const std::string& data)
{
    std::string charged;
    for (const std::string& line : splitLines(data))
    {
        std::istringstream in(line);
        std::vector<std::string> words;
        std::string w;
        while (in >> w)
        {
            words.push_back(w);
        }
        // Header and lattice lines have fewer words and pass through unchanged. In an atom line
        // the ninth word is replaced, with x taken in the file's own unit: Si at x = 0 gets
        // 0.400000.
        if (words.size() == 13)
        {
            const double x = atof(words[1].c_str());
            words[8] = std::to_string((words[0] == "Si" ? 0.4 : -0.6) + 0.05 * std::sin(3.0 * x));
            std::string joined;
            for (const std::string& part : words)
            {
                joined += part + " ";
            }
            charged += joined + "\n";
        }
        else
        {
            charged += line + "\n";
        }
    }
    return charged;
}

}
