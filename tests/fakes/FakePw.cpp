// A scriptable stand-in for pw.x, for the runs that real DFT cannot be made
// to show on demand: a crash, an SCF that does not converge, a truncated or
// missing XML file, a slow run, a chosen result. Built as
// build/tests/fakes/bin/pw.x.
//
// It can play either part:
// - Quantum ESPRESSO's pw.x behind the layer (KIRUN_PW_PROGRAM set to it):
//   it writes <outdir>/<prefix>.xml as pw.x does, with <outdir>/<prefix>.save
//   (none of them with disk_io = 'none'), and prints pw.x's output lines: the
//   '!' total-energy line and the block "Forces acting on atoms".
// - pw.x with its layer (its directory first on PATH): when its input sets
//   tkirun it also writes the record <prefix>.kirun itself, after removing
//   an older one.
// It finds its input as pw.x does (-in, -i, -inp or -input FILE, else
// standard input) and takes prefix, outdir, disk_io and tkirun from it. The
// cell, the atoms, the energy and the forces of its results come from a
// record, not from the input.
//
// What a call does is set by environment variables FAKE_PW_<KEY> (the key in
// capitals, for example FAKE_PW_SCF=no), each overridden for one call by the
// plan file below:
//   record=FILE      the result: the first block of FILE, in the trainer's
//                    data layout (default: a 2-atom Si cell computed by pw.x)
//   energy=E         the total energy in Ry instead of the record's
//   scf=no           the SCF does not converge: "convergence NOT achieved"
//                    instead of the '!' line and the forces,
//                    convergence_achieved false in the XML, no record; exit
//                    status 2 unless status= says otherwise
//   status=N         the exit status (default 0)
//   xml=complete|truncated|missing|nan
//                    the XML file: whole; cut in the middle; not written;
//                    whole with "nan" as the first force component
//   kirun=complete|truncated|missing
//                    the record written when tkirun is set: whole; without
//                    its last atom line; none
//   crash=signal|error
//                    signal: killed by SIGSEGV after the first output lines;
//                    error: writes the file CRASH as pw.x does on an error
//                    and exits with status 1 unless status= says otherwise
//   sleep=SECONDS    waits that long before any result is written
//   output=FILE      prints the text of FILE as its output in place of the
//                    '!' line and the force block (canned outputs of pw.x:
//                    several '!' lines, a short force block, ...); the
//                    other results stay as they are
//   log=FILE         appends what the call was given: a line
//                    "call N rank R pid P" (N: the number of the call in the
//                    plan, from 1; 0 without a plan and on other ranks than
//                    0), a line "args: ..." with the arguments, the input
//                    text, then a line "end of input"
// Plan: FAKE_PW_PLAN=FILE holds one line of blank-separated key=value words
// per call; lines beginning with '#' and empty lines do not count. The k-th
// call takes the k-th line (the count is kept in FILE.count), and calls after
// the last line take the last line.
//
// Only rank 0 of an MPI launch (as found by launchedRank) acts; every other
// rank logs and exits with status 0. A malformed setting, plan or record
// ends the call with status 1 and a message on standard error.

#include "Common.h"
#include "KirunRecord.h"
#include "PwInput.h"
#include "PwLaunch.h"
#include "PwRecord.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const char* const KEYS[] = {"record", "energy", "scf", "status", "xml", "kirun", "crash", "sleep", "output", "log"};

[[noreturn]] void fail(const std::string& message)
{
    fflush(stdout);
    fprintf(stderr, "fake pw.x: %s\n", message.c_str());
    exit(1);
}

bool knownKey(const std::string& key)
{
    for (const char* k : KEYS)
    {
        if (key == k)
        {
            return true;
        }
    }
    return false;
}

std::string upper(std::string word)
{
    for (char& c : word)
    {
        c = (char) toupper((unsigned char) c);
    }
    return word;
}

// The plan line of this call, as key=value words; also the call number.
std::map<std::string, std::string> planLine(const char* plan, bool count, int* call)
{
    std::map<std::string, std::string> words;
    *call = 0;
    if (plan == nullptr || plan[0] == '\0')
    {
        return words;
    }
    std::string text;
    std::string error;
    if (!readFileText(plan, &text, &error))
    {
        fail(error);
    }
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size())
    {
        size_t end = text.find('\n', begin);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(begin, end - begin);
        char* tokens[1];
        if (text_split(&line[0], tokens, 1) > 0 && tokens[0][0] != '#')
        {
            lines.push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }

    const std::string countFile = std::string(plan) + ".count";
    std::string countText;
    int done = 0;
    if (readFileText(countFile, &countText, &error) && !text_to_int(countText.c_str(), &done))
    {
        fail("malformed call count: " + countFile);
    }
    if (count)
    {
        AtomicFile file(countFile.c_str());
        if (file.get() == nullptr)
        {
            fail("cannot write file: " + countFile);
        }
        fprintf(file.get(), "%d\n", done + 1);
        if (!file.commit())
        {
            fail("cannot write file: " + countFile);
        }
    }
    *call = count ? done + 1 : 0;
    if (lines.empty())
    {
        return words;
    }

    std::string line = lines[(size_t) done < lines.size() ? done : lines.size() - 1];
    std::vector<char*> tokens(line.size() / 2 + 1);
    const int ntoken = text_split(&line[0], tokens.data(), (int) tokens.size());
    for (int i = 0; i < ntoken; ++i)
    {
        const char* eq = strchr(tokens[i], '=');
        const std::string key = eq == nullptr ? tokens[i] : std::string(tokens[i], eq - tokens[i]);
        if (eq == nullptr || !knownKey(key))
        {
            fail(std::string("unknown plan word: ") + tokens[i]);
        }
        words[key] = eq + 1;
    }
    return words;
}

// A 2-atom Si cell as Debian's pw.x 6.7 computes it (LDA, 12 Ry, 2x2x2).
PwResult defaultResult()
{
    PwResult r;
    const double cell[3][3] = {{0.0, 5.130606428358965, 5.130606428358965},
                               {5.130606428358965, 0.0, 5.130606428358965},
                               {5.130606428358965, 5.130606428358965, 0.0}};
    memcpy(r.cell, cell, sizeof(cell));
    r.labels = {"Si", "Si"};
    r.positions = {3.779452249251541e-2, 0.0, 0.0, 2.565303214179483, 2.645616574476078,
                   2.565303214179483};
    r.forces = {-4.553514283697308e-3, 8.893991657965098e-3, 5.18949917463669e-3,
                4.553514283697308e-3, -8.893991657965098e-3, -5.18949917463669e-3};
    r.energy = -15.615549073464864;
    return r;
}

void appendLog(const std::string& path, const std::string& entry)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || write(fd, entry.data(), entry.size()) != (ssize_t) entry.size())
    {
        fail("cannot write file: " + path);
    }
    close(fd);
}

void writeText(const std::string& path, const std::string& text)
{
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr || fwrite(text.data(), 1, text.size(), fp) != text.size() || fclose(fp) != 0)
    {
        fail("cannot write file: " + path);
    }
}

void makeDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1))
    {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        {
            fail("cannot make directory: " + dir);
        }
        if (slash == std::string::npos)
        {
            break;
        }
    }
}

std::string number(double value)
{
    char text[64];
    snprintf(text, sizeof(text), "%.16e", value);
    return text;
}

std::string structureXml(const PwResult& r, double shift)
{
    std::string xml = "    <atomic_structure nat=\"" + std::to_string(r.numAtoms()) + "\">\n"
                      "      <atomic_positions>\n";
    for (int i = 0; i < r.numAtoms(); ++i)
    {
        xml += "        <atom name=\"" + r.labels[i] + "\" index=\"" + std::to_string(i + 1) + "\">";
        for (int k = 0; k < 3; ++k)
        {
            xml += (k > 0 ? " " : "") + number(r.positions[3 * i + k] + shift);
        }
        xml += "</atom>\n";
    }
    xml += "      </atomic_positions>\n      <cell>\n";
    for (int k = 0; k < 3; ++k)
    {
        const std::string tag = "a" + std::to_string(k + 1);
        xml += "        <" + tag + ">" + number(r.cell[k][0]) + " " + number(r.cell[k][1]) + " " +
               number(r.cell[k][2]) + "</" + tag + ">\n";
    }
    return xml + "      </cell>\n    </atomic_structure>\n";
}

// The data file as pw.x writes it, in Hartree atomic units. The input section
// holds other positions on purpose: only the output section counts.
std::string dataXml(const PwResult& r, bool converged, bool nanForce)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<qes:espresso xmlns:qes=\"http://www.quantum-espresso.org/ns/qes/qes-1.0\" "
        "Units=\"Hartree atomic units\">\n"
        "  <!--written by the test fake of pw.x-->\n"
        "  <input>\n" +
        structureXml(r, 0.25) +
        "  </input>\n"
        "  <output>\n"
        "    <convergence_info>\n      <scf_conv>\n        <convergence_achieved>" +
        (converged ? "true" : "false") +
        "</convergence_achieved>\n        <n_scf_steps>7</n_scf_steps>\n      </scf_conv>\n"
        "    </convergence_info>\n" +
        structureXml(r, 0.0) + "    <total_energy>\n      <etot>" + number(r.energy / 2.0) +
        "</etot>\n    </total_energy>\n    <forces rank=\"2\" dims=\"3 " +
        std::to_string(r.numAtoms()) + "\" order=\"F\">\n";
    for (int i = 0; i < r.numAtoms(); ++i)
    {
        xml += "      ";
        for (int k = 0; k < 3; ++k)
        {
            const bool nan = nanForce && i == 0 && k == 0;
            xml += (k > 0 ? " " : "") + (nan ? std::string("nan") : number(r.forces[3 * i + k] / 2.0));
        }
        xml += "\n";
    }
    return xml + "      </forces>\n  </output>\n  <status>0</status>\n"
                 "  <closed DATE=\"1 Jan 2024\" TIME=\"12: 0: 0\"></closed>\n</qes:espresso>\n";
}

void printResult(const PwResult& r, bool converged)
{
    printf("     number of atoms/cell      = %12d\n\n", r.numAtoms());
    if (!converged)
    {
        printf("     convergence NOT achieved after 100 iterations: stopping\n");
        return;
    }
    printf("!    total energy              = %17.8f Ry\n\n", r.energy);
    printf("     Forces acting on atoms (cartesian axes, Ry/au):\n\n");
    std::vector<std::string> kinds;
    for (int i = 0; i < r.numAtoms(); ++i)
    {
        size_t type = 0;
        while (type < kinds.size() && kinds[type] != r.labels[i])
        {
            ++type;
        }
        if (type == kinds.size())
        {
            kinds.push_back(r.labels[i]);
        }
        printf("     atom %4d type %2d   force = %14.8f%14.8f%14.8f\n", i + 1, (int) type + 1,
               r.forces[3 * i], r.forces[3 * i + 1], r.forces[3 * i + 2]);
    }
    printf("\n");
}

}

int main(int argc, char** argv)
{
    const int rank = launchedRank();
    std::string error;

    std::map<std::string, std::string> settings;
    for (const char* key : KEYS)
    {
        const char* value = getenv(("FAKE_PW_" + upper(key)).c_str());
        if (value != nullptr)
        {
            settings[key] = value;
        }
    }
    int call = 0;
    for (const auto& word : planLine(getenv("FAKE_PW_PLAN"), rank == 0, &call))
    {
        settings[word.first] = word.second;
    }
    auto setting = [&](const char* key, const char* fallback) {
        const auto it = settings.find(key);
        return it == settings.end() ? std::string(fallback) : it->second;
    };

    const int inputArg = findInputArgument(argc, argv, &error);
    if (inputArg == -2)
    {
        fail(error);
    }
    std::string text;
    const bool withInput = inputArg >= 0 || rank == 0;
    if (withInput && !(inputArg >= 0 ? readFileText(argv[inputArg], &text, &error)
                                     : readStream(stdin, "from standard input", &text, &error)))
    {
        fail(error);
    }
    PwInput input;
    if (!input.parse(text, &error))
    {
        fail(error);
    }

    const std::string log = setting("log", "");
    if (!log.empty())
    {
        std::string entry = "call " + std::to_string(call) + " rank " + std::to_string(rank) +
                            " pid " + std::to_string((long) getpid()) + "\nargs:";
        for (int i = 1; i < argc; ++i)
        {
            entry += std::string(" ") + argv[i];
        }
        entry += "\n" + text + (text.empty() || text.back() == '\n' ? "" : "\n") + "end of input\n";
        appendLog(log, entry);
    }
    if (rank != 0)
    {
        return 0;
    }

    const bool converged = setting("scf", "yes") != "no";
    int status = converged ? 0 : 2;
    if (settings.count("status") && (!text_to_int(settings["status"].c_str(), &status) ||
                                     status < 0 || status > 255))
    {
        fail("status must be 0 to 255: " + settings["status"]);
    }
    if (input.withKirun())
    {
        remove(input.recordPath().c_str());
    }

    printf("\n     Program PWSCF v.6.7 (the kirun test fake) starts\n\n");
    printf("     Reading input from %s\n\n", inputArg >= 0 ? argv[inputArg] : "standard input");
    const std::string crash = setting("crash", "");
    if (crash == "signal")
    {
        fflush(stdout);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (crash == "error")
    {
        writeText("CRASH", " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n"
                           "     Error in routine fake (1):\n     a crash on request\n"
                           " %%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%\n");
        printf("     Error in routine fake (1): a crash on request\n");
        return settings.count("status") ? status : 1;
    }
    if (!crash.empty())
    {
        fail("crash must be signal or error: " + crash);
    }

    double seconds = 0.0;
    if (!text_to_double(setting("sleep", "0").c_str(), &seconds) || seconds < 0.0 || seconds > 3600.0)
    {
        fail("sleep must be 0 to 3600 seconds: " + setting("sleep", ""));
    }
    fflush(stdout);
    timespec wait = {(time_t) seconds, (long) ((seconds - std::floor(seconds)) * 1e9)};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR)
    {
    }

    PwResult result = defaultResult();
    if (settings.count("record"))
    {
        std::vector<KirunBlock> blocks;
        if (!readKirunBlocks(settings["record"], &blocks, &error) || blocks.empty())
        {
            fail(blocks.empty() && error.empty() ? "no record in " + settings["record"] : error);
        }
        result = blocks[0].result;
    }
    if (settings.count("energy") && !text_to_double(settings["energy"].c_str(), &result.energy))
    {
        fail("energy must be a number: " + settings["energy"]);
    }
    if (settings.count("output"))
    {
        std::string output;
        if (!readFileText(settings["output"], &output, &error))
        {
            fail(error);
        }
        fwrite(output.data(), 1, output.size(), stdout);
    }
    else
    {
        printResult(result, converged);
    }

    const std::string xmlMode = setting("xml", "complete");
    if (xmlMode != "complete" && xmlMode != "truncated" && xmlMode != "missing" && xmlMode != "nan")
    {
        fail("xml must be complete, truncated, missing or nan: " + xmlMode);
    }
    if (!input.setsDiskIoNone() && xmlMode != "missing")
    {
        const char* tmpDir = getenv("ESPRESSO_TMPDIR");
        std::string xml = dataXml(result, converged, xmlMode == "nan");
        if (xmlMode == "truncated")
        {
            xml.resize(xml.size() / 2);
        }
        makeDirectories(input.saveDir(tmpDir));
        writeText(input.saveDir(tmpDir) + "/data-file-schema.xml", xml);
        writeText(input.xmlPath(tmpDir), xml);
    }

    const std::string kirun = setting("kirun", "complete");
    if (kirun != "complete" && kirun != "truncated" && kirun != "missing")
    {
        fail("kirun must be complete, truncated or missing: " + kirun);
    }
    if (input.withKirun() && converged && kirun != "missing")
    {
        if (!writeKirunRecord(input.recordPath(), result, &error))
        {
            fail(error);
        }
        if (kirun == "truncated")
        {
            std::string record;
            if (!readFileText(input.recordPath(), &record, &error))
            {
                fail(error);
            }
            record.resize(record.rfind('\n', record.size() - 2) + 1);
            writeText(input.recordPath(), record);
        }
    }

    printf("     JOB DONE.\n");
    return status;
}
