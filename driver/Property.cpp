/*
 * Holds the settings of a run, from their defaults through the property file to the printed
 * report. One table ties each key to its field, default, check and template line, and the
 * constructor, the template writer and the reader all work from it. Reading first offers the
 * template files, then parses, checks the settings that depend on each other, and finally prints
 * the report. The report is a second table, whose rows are chosen by a bit mask built from the
 * settings.
 */
#include "Property.h"

#include "../trainer/SettingsTable.h"
#include "DriverCommon.h"
#include "TemplateFiles.h"

#include <strings.h>

#include <string>
#include <vector>

namespace
{

// The same name as MonteCarlo::RESTART_FILE, defined a second time here; the two must agree, or
// the run would look for one file and read another.
const char* const RESTART_FILE = "movra.restart";

// The words of nphBoxType, with the long form of the report.
struct BoxType
{
    const char* word;
    const char* full;
};

// The code of a box type is its position plus one: iso is 1, aniso 2, tri 3. The default of
// nphBoxType is the number 3, so inserting or moving an entry changes what that default means.
const BoxType BOX_TYPES[] = {
    {"iso", "Isotropic"},       {"aniso", "Anisotropic"},       {"tri", "Triclinic"},
    {"xy-iso", "XY-Isotropic"}, {"xy-aniso", "XY-Anisotropic"}, {"xy", "XY"},
    {"yz-iso", "YZ-Isotropic"}, {"yz-aniso", "YZ-Anisotropic"}, {"yz", "YZ"},
    {"xz-iso", "XZ-Isotropic"}, {"xz-aniso", "XZ-Anisotropic"}, {"xz", "XZ"},
    {"x", "X"},                 {"y", "Y"},                     {"z", "Z"}};
const int NUM_BOX_TYPES = (int) (sizeof(BOX_TYPES) / sizeof(BOX_TYPES[0]));

// Picked by the numeric value of the method in nphMethodToString, so the order must follow the
// NPH_ constants that the settings table pairs with the same words.
const char* const NPH_METHODS[] = {"none", "apriori", "asNptMC"};

std::vector<settings::Choice> boxTypeChoices()
{
    std::vector<settings::Choice> choices;
    for (int i = 0; i < NUM_BOX_TYPES; ++i)
    {
        // The added 1 must match the subtraction in nphBoxTypeToString.
        choices.push_back(settings::Choice{BOX_TYPES[i].word, i + 1});
    }
    return choices;
}

// This and the next three tests return true for a value that is to be rejected. They take a double
// so that integer and real settings can share them.
bool negative(double v)
{
    return v < 0.0;
}

bool belowOne(double v)
{
    return v < 1.0;
}

bool notPositive(double v)
{
    // Written as a negation so that a value that is not a number is rejected as well.
    return !(v > 0.0);
}

bool outOfUnit(double v)
{
    return v < 0.0 || v > 1.0;
}

}

// One row per key, in the order of the fields; the template writes the rows
// that have a line, in this order, with an empty line between the groups.
struct Property::Table
{
    static const unsigned MODE = 1;

    // The table is built on the first call and then shared by all Property objects. It holds
    // pointers to members, not values, so each use passes the object to work on.
    static const settings::Table<Property>& get()
    {
        using namespace settings;
        // A row without templ, such as nnpDumpAll or nnpStepsMax, has no line in the template. The
        // first argument of templ is the group, so the nph keys form a block of their own.
        static const settings::Table<Property> table(
            {
                integer("restart", &Property::restart, 1).templ(0, "restart        %d\n"),
                integer("initialTrain", &Property::initialTrain, 100)
                    .check(negative, "initialTrain is negative: %s")
                    .templ(0, "initialTrain   %d\n"),
                integer("refreshTrain", &Property::refreshTrain, 1).templ(0, "refreshTrain   %d\n"),
                integer("acceptedOnly", &Property::acceptedOnly, 0).templ(0, "acceptedOnly   %d\n"),
                integer("nnpDumpAll", &Property::nnpDumpAll, 0),
                integer("nnpCoulPPPM", &Property::nnpCoulPPPM, 0),
                integer("nnpSteps", &Property::nnpSteps, 10)
                    .check(belowOne, "nnpSteps is not positive: %s")
                    .templ(0, "nnpSteps       %d\n"),
                integer("nnpStepsAuto", &Property::nnpStepsAuto, 1).templ(0, "nnpStepsAuto   %d\n"),
                integer("nnpStepsMax", &Property::nnpStepsMax, 2000).check(belowOne, "nnpStepsMax is not positive: %s"),
                number("nnpStepUp", &Property::nnpStepUp, 0.2).check(outOfUnit, "nnpStepUp is out of range: %s"),
                number("nnpStepDown", &Property::nnpStepDown, 0.05).check(outOfUnit, "nnpStepDown is out of range: %s"),
                integer("dftSteps", &Property::dftSteps, 50)
                    .check(belowOne, "dftSteps is not positive: %s")
                    .templ(0, "dftSteps       %d\n"),
                integer("trainSteps", &Property::trainSteps, 50)
                    .check(belowOne, "trainSteps is not positive: %s")
                    .templ(0, "trainSteps     %d\n"),
                number("timeStep", &Property::timeStep, 0.25)
                    .check(notPositive, "timeStep is not positive: %s")
                    .templ(0, "timeStep       %.3f\n"),
                number("temperature", &Property::temperature, 300.0)
                    .check(notPositive, "temperature is not positive: %s")
                    .templ(0, "temperature    %.1f\n"),
                choice("nphMethod", &Property::nphMethod, NPH_AS_NPT_MC,
                       {{"none", NPH_NONE}, {"apriori", NPH_APRIORI}, {"asNptMC", NPH_AS_NPT_MC}},
                       "incorrect nphMethod (%s): %s")
                    .templ(1, "nphMethod      %s\n"),
                choice("nphBoxType", &Property::nphBoxType, 3, boxTypeChoices(), "incorrect nphBoxType (%s): %s")
                    .templ(1, "nphBoxType     %s\n"),
                number("nphPressure", &Property::nphPressure, 1.0).templ(1, "nphPressure    %.1f\n"),
                number("nphPresDamp", &Property::nphPresDamp, 250.0)
                    .check(notPositive, "nphPresDamp is not positive: %s")
                    .templ(1, "nphPresDamp    %.1f\n"),
                // The older key of apriori NPH: nonzero selects it, 0 changes nothing.
                integer<Property>("aprioriNPH", nullptr, 0).setBy([](Property& p, const Value& v) {
                    // The row has no field of its own, hence the null member pointer above; the
                    // value acts only through nphMethod.
                    if (v.integer != 0)
                    {
                        p.nphMethod = NPH_APRIORI;
                    }
                }),
            },
            [] {
                Format format;
                format.maxLine = 255;
                format.maxKey = 31;
                format.maxWord = 63;
                // The same text that the toString methods below give for a code they do not know.
                format.unknownChoice = "????";
                return format;
            }());
        return table;
    }
};

Property::Property()
{
    // A new object already holds a full set of defaults, so it can be written as a template before
    // anything has been read.
    Table::get().setDefaults(*this);
}

Property::~Property()
{
}

// Writes the current values, which are the defaults for a fresh object. The text is first built in
// memory and then passed to writeTemplate as a whole, together with the replace choice.
void Property::templateProperty(const char* fileName, bool replace) const
{
    char* text = nullptr;
    size_t size = 0;
    FILE* fp = open_memstream(&text, &size);
    if (fp == nullptr)
    {
        stop_by_error(driver_format("cannot open file: %s", fileName).c_str());
    }
    Table::get().write(*this, fp, Table::MODE);
    // The stream sets text and size reliably only when it is flushed or closed, so this must come
    // before they are used. The buffer then belongs to this function and is freed once it has been
    // copied.
    fclose(fp);
    const std::string contents(text, size);
    free(text);
    TemplateFiles::writeTemplate(fileName, contents, replace);
}

// Tests only whether the file can be opened; its contents are checked later by
// MonteCarlo::readRestartFile.
bool Property::haveRestartFile() const
{
    FILE* fp = driver_open_text(RESTART_FILE);
    if (fp == nullptr)
    {
        return false;
    }
    fclose(fp);
    return true;
}

// The templates come before the file is opened, all with replace set to false. Any error ends in
// stop_by_error, so a normal return means that the settings were read and passed the checks.
void Property::readProperty(const char* fileName)
{
    this->templateProperty(fileName, false);
    TemplateFiles::templateShellOfESPRESSO("espresso.sh", false);
    TemplateFiles::templateShellOfLAMMPS("lammps.sh", false);
    TemplateFiles::templateShellOfMarlovan("kirun.sh", false);
    TemplateFiles::templateInputOfMarlovan("kirun.prop", false);

    FILE* fp = driver_open_text(fileName);
    if (fp == nullptr)
    {
        stop_by_error(driver_format("cannot open file: %s", fileName).c_str());
    }
    // An empty message means success. The file is closed before the message is acted on.
    const std::string message = Table::get().read(*this, fp, fileName, Table::MODE);
    fclose(fp);
    if (!message.empty())
    {
        stop_by_error(message.c_str());
    }

    // Checks of the adapted trajectory length, after the last line.
    if (this->nnpStepsAuto != 0)
    {
        // The length must have room to grow: the defaults 10 and 2000 pass, while equal values are
        // refused. The check has to wait for the whole file, as the keys may come in any order.
        if (this->nnpSteps >= this->nnpStepsMax)
        {
            stop_by_error(driver_format("nnpSteps >= nnpStepsMax: %s", fileName).c_str());
        }
        // Were the lower threshold above the upper one, a single rate could meet both: with down
        // 0.15 and up 0.05, a rate of 0.10 would call for a shorter and a longer trajectory at
        // once.
        if (this->nnpStepDown > this->nnpStepUp)
        {
            stop_by_error(driver_format("nnpStepDown > nnpStepUp: %s", fileName).c_str());
        }
    }

    // Without a restart file the run starts afresh, which, with refreshTrain,
    // deletes the training data: say so.
    if (this->restart != 0 && !this->haveRestartFile())
    {
        // Changes the value in memory only; the property file keeps its setting.
        this->restart = 0;
        printf("\n  * %s is not found: the calculation starts from the beginning.\n", RESTART_FILE);
    }

    this->showProperty();
}

void Property::nphMethodToString(char* str, int method) const
{
    snprintf(str, TEXT_LENGTH, "%s", method >= 0 && method <= 2 ? NPH_METHODS[method] : "????");
}

void Property::nphBoxTypeToString(char* str, int boxType, bool full) const
{
    const bool known = boxType >= 1 && boxType <= NUM_BOX_TYPES;
    // For an unknown code entry 0 merely gives the reference something valid to bind to; its text
    // is not printed.
    const BoxType& type = BOX_TYPES[known ? boxType - 1 : 0];
    snprintf(str, TEXT_LENGTH, "%s", known ? (full ? type.full : type.word) : "????");
}

void Property::timeStepToString(char* str, double timeStep) const
{
    if (timeStep < 1000.0)
    {
        snprintf(str, TEXT_LENGTH, "%8.3f fs", timeStep);
    }
    else if (timeStep < 1000000.0)
    {
        snprintf(str, TEXT_LENGTH, "%8.3f ps", timeStep * 0.001);
    }
    else
    {
        snprintf(str, TEXT_LENGTH, "%8.3f ns", timeStep * 1.0e-6);
    }
}

void Property::pressureToString(char* str, double pressure) const
{
    // The unit is chosen by size without the sign, since a pressure may be negative: -2500 bar
    // becomes "  -2.500 kbar".
    const double magnitude = fabs(pressure);
    if (magnitude < 1000.0)
    {
        snprintf(str, TEXT_LENGTH, "%8.3f bar", pressure);
    }
    else if (magnitude < 1.0e6)
    {
        snprintf(str, TEXT_LENGTH, "%8.3f kbar", pressure * 0.001);
    }
    else if (magnitude < 1.0e9)
    {
        snprintf(str, TEXT_LENGTH, "%8.3f Mbar", pressure * 1.0e-6);
    }
    else
    {
        snprintf(str, TEXT_LENGTH, "%8.3f Gbar", pressure * 1.0e-9);
    }
}

// The report, one row per line: the blocks it belongs to, the text before
// it, its label and its value. Every line is "  " + label + value.
struct Property::Report
{
    // Each block is a single bit, so a row can belong to several blocks and the report can switch
    // on several at once.
    enum Block : unsigned
    {
        ALWAYS = 1,
        NPT = 2,      // nphMethod asNptMC
        NVT = 4,      // any other nphMethod
        AUTO = 8,     // nnpStepsAuto on
        APRIORI = 16  // nphMethod apriori
    };

    // A plain function pointer, so the lambdas in the table must not capture anything; what they
    // need comes through the Property argument.
    typedef std::string (*Value)(const Property&);

    struct Line
    {
        unsigned blocks;
        const char* before;
        const char* label;
        Value value;
    };

    static std::string timeText(const Property& p, double time)
    {
        char text[TEXT_LENGTH];
        p.timeStepToString(text, time);
        return text;
    }

    static std::string pressureText(const Property& p)
    {
        char text[TEXT_LENGTH];
        p.pressureToString(text, p.nphPressure);
        return text;
    }

    static std::string boxText(const Property& p)
    {
        char text[TEXT_LENGTH];
        p.nphBoxTypeToString(text, p.nphBoxType, true);
        return text;
    }

    // For rows whose label is already the whole line.
    static std::string none(const Property&)
    {
        return "";
    }

    static std::string temperature(const Property& p)
    {
        return driver_format("%7.3f K", p.temperature);
    }

    // The time rows multiply up from nnpSteps * timeStep. With the defaults a DFT step covers 10 *
    // 0.25 = 2.5 fs, a training period 125 fs and the whole run 6250 fs, shown as 6.250 ps. The
    // real timeStep enters early, so the counts are not multiplied as integers. Labels that end in
    // "=" without a space are followed by values that bring their own padding.
    static const std::vector<Line>& lines()
    {
        static const std::vector<Line> table = {
            {ALWAYS, "", "  Initial Training by FPMD      = ",
             [](const Property& p) { return driver_format("%3d stpes", p.initialTrain); }},
            {ALWAYS, "", "  Refresh Training Data         = ",
             [](const Property& p) { return std::string(p.refreshTrain != 0 ? "Yes" : "No"); }},
            {ALWAYS, "", "  Type of Training Data         = ",
             [](const Property& p) { return std::string(p.acceptedOnly != 0 ? "Only-Accepted" : "All"); }},
            {ALWAYS, "", "  #Steps of NNP-MD              = ",
             [](const Property& p) { return driver_format("%d", p.nnpSteps); }},
            {ALWAYS, "", "  #Steps of DFT                 = ",
             [](const Property& p) { return driver_format("%d", p.dftSteps); }},
            {ALWAYS, "", "  #Steps of Training NNP        = ",
             [](const Property& p) { return driver_format("%d", p.trainSteps); }},
            {ALWAYS, "", "  Timestep of NNP-MD            =",
             [](const Property& p) { return timeText(p, p.timeStep); }},
            {ALWAYS, "", "  Timestep of DFT               =",
             [](const Property& p) { return timeText(p, p.nnpSteps * p.timeStep); }},
            {ALWAYS, "", "  Timestep of Training NNP      =",
             [](const Property& p) { return timeText(p, p.nnpSteps * p.timeStep * p.dftSteps); }},
            {ALWAYS, "", "  Total Simulation Time         =",
             [](const Property& p) { return timeText(p, p.nnpSteps * p.timeStep * p.dftSteps * p.trainSteps); }},
            {NPT, "", "  Ensemble for NNP-MD           = NPH", none},
            {NPT, "", "  Ensemble for Monte-Carlo      = NPT", none},
            {NVT, "", "  Ensemble for NNP-MD           = NVE", none},
            {NVT, "", "  Ensemble for Monte-Carlo      = NVT", none},
            {NPT | NVT, "", "  Temperature for MD and MC     = ", temperature},
            {NPT, "", "  Box Type of NPT Ensemble      = ", boxText},
            {NPT, "", "  Pressure of NPT Ensemble      =", pressureText},
            {NPT, "", "  Pressure Dumping Time         =", [](const Property& p) { return timeText(p, p.nphPresDamp); }},
            {AUTO, "\n", "  Using NNP-MD Automatic Stepup", none},
            {AUTO, "", "  - Accepted Rate To Step UP   >=",
             [](const Property& p) { return driver_format("%6.2f %%", 100.0 * p.nnpStepUp); }},
            {AUTO, "", "  - Accepted Rate To Step DOWN <=",
             [](const Property& p) { return driver_format("%6.2f %%", 100.0 * p.nnpStepDown); }},
            {AUTO, "", "  - Maximum Steps of NNP-MD     = ",
             [](const Property& p) { return driver_format("%d", p.nnpStepsMax); }},
            {APRIORI, "\n", "  Using Apriori NPH by NNP-MD", none},
            {APRIORI, "", "  - Box Type of NPH Ensemble    = ", boxText},
            {APRIORI, "", "  - Pressure of NPH Ensemble    =", pressureText},
            {APRIORI, "", "  - Pressure Dumping Time       =",
             [](const Property& p) { return timeText(p, p.nphPresDamp); }},
            {APRIORI, "\n", "!! WARNING: Although apriori NPH is used, this calculation is NOT accurate Monte Carlo. !!",
             none},
        };
        return table;
    }
};

void Property::showProperty() const
{
    printf("\n");
    printf("  %s%s\n", "Movra (MOVRA); Ver.", "1.4");
    printf("  %s\n", std::string(49, '-').c_str());
    printf("\n");
    printf("  %s\n\n", "[ PROPERTIES ]");

    // Either NPT or NVT is set, not both. asNptMC with automatic steps gives 1 + 2 + 8 = 11;
    // apriori with automatic steps gives 1 + 4 + 8 + 16 = 29, so apriori shows the NVT rows as
    // well as its own.
    unsigned blocks = Report::ALWAYS;
    blocks |= this->nphMethod == NPH_AS_NPT_MC ? Report::NPT : Report::NVT;
    blocks |= this->nnpStepsAuto != 0 ? Report::AUTO : 0u;
    blocks |= this->nphMethod == NPH_APRIORI ? Report::APRIORI : 0u;
    for (const Report::Line& line : Report::lines())
    {
        // One common bit is enough to print a row, so the temperature row, marked NPT | NVT,
        // appears with each method.
        if ((line.blocks & blocks) != 0)
        {
            printf("%s  %s%s\n", line.before, line.label, line.value(*this).c_str());
        }
    }
    printf("\n");
    fflush(stdout);
}
