/*
 * Drives LAMMPS one command at a time and steps in where an input asks for pair style nnp.
 * Commands flow from run through runInput to execute, which either acts on a command itself or
 * passes it to LAMMPS and then records what it changed. pairCoeff loads the model and installs an
 * external fix, after which LAMMPS calls back into evaluate during a run. The flags and maps in
 * the object mirror the state of the LAMMPS instance, so they have to change together with the
 * commands that reach it. checkAtomComputes must come before each run, because evaluate relies on
 * the flags it sets.
 */
#include "LammpsLayer.h"

#include "Common.h"
#include "LammpsScript.h"
#include "MyMPI.h"

#include <lammps/library.h>

#include <algorithm>
#include <omp.h>
#include <string>

namespace
{

// The one id that ties together the fix command, its fix_modify, the callback registration, the
// result setters and the unfix; all of them must use the same string.
const char* const FIX_ID = "kirun_nnp";

// Nested include files deeper than this are taken for a loop.
const int MAX_INCLUDE_DEPTH = 32;

// True if a word holds a $ anywhere, as in ${pot}. The layer does not expand variables, so such a
// word cannot be used as a file name or label here.
bool hasVariable(const std::vector<std::string>& words)
{
    for (const std::string& word : words)
    {
        if (word.find('$') != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// Fixes that overwrite the forces of their atoms: the potential's forces
// must be in place before they act.
bool overwritesForces(const std::string& style)
{
    return style == "setforce" || style == "aveforce";
}

// Computes that read the per-atom energies or virials of the fixes.
bool readsAtomEnergies(const std::string& style)
{
    return style == "pe/atom";
}

// Together with readsAtomEnergies this decides which computes execute records. checkAtomComputes
// treats every recorded style that is not pe/atom as a virial one, so a new style added here must
// also take its keywords from the sixth word on.
bool readsAtomVirials(const std::string& style)
{
    return style == "stress/atom" || style == "centroid/stress/atom";
}

// Looks for an exact word from index from onward. The index is clamped to the size, so a short
// command gives an empty range and false.
bool hasWord(const std::vector<std::string>& words, size_t from, const char* word)
{
    return std::find(words.begin() + (ptrdiff_t) std::min(from, words.size()), words.end(), word) != words.end();
}

}

LammpsLayer::LammpsLayer(ForceModelLoader loader)
    : loader(loader), lmp(nullptr), heldStyle(false), restartPending(false), fixDefined(false),
      withAtomEnergies(false), withAtomVirials(false)
{
}

LammpsLayer::~LammpsLayer()
{
    // run sets lmp to null after closing, so the instance is closed here only if run did not get
    // that far.
    if (this->lmp != nullptr)
    {
        lammps_close(this->lmp);
    }
}

int LammpsLayer::run(int argc, char** argv)
{
    mympi_start(argc, argv);

    // fix external hands the callback the atoms of its own rank only, and
    // the model takes whole configurations.
    if (mympi_get_num_procs() > 1)
    {
        stop_by_error("pair_style nnp runs on one process: start lammps without mpirun, or with one rank "
                      "(OMP_NUM_THREADS sets its threads).");
    }

    // Everything except -in or -i and its file name is passed on: "lammps -in inp.lammps -log
    // none" becomes lammps, -log, none. The closing null follows the argv convention and is left
    // out of the count given to LAMMPS.
    std::vector<char*> args;
    const char* inputName = nullptr;
    for (int i = 0; i < argc; ++i)
    {
        if (i > 0 && (strcmp(argv[i], "-in") == 0 || strcmp(argv[i], "-i") == 0))
        {
            if (i + 1 >= argc)
            {
                stop_by_format("%s needs the name of the input file.", argv[i]);
            }
            inputName = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);

    FILE* fp = stdin;
    if (inputName != nullptr)
    {
        fp = fopen(inputName, "r");
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %.200s", inputName);
        }
    }

    // LAMMPS runs one thread unless OMP_NUM_THREADS says otherwise; the
    // model is to use every thread of the process.
    const char* threads = getenv("OMP_NUM_THREADS");
    // An empty value counts as unset. This has to happen before the instance is opened, since
    // LAMMPS reads the variable when it starts up.
    if (threads == nullptr || threads[0] == '\0')
    {
        setenv("OMP_NUM_THREADS", std::to_string(omp_get_max_threads()).c_str(), 1);
    }

    this->lmp = lammps_open_no_mpi((int) args.size() - 1, args.data(), nullptr);
    if (this->lmp == nullptr)
    {
        stop_by_error("cannot start LAMMPS.");
    }

    this->runInput(fp, inputName != nullptr ? inputName : "standard input", 0);
    if (fp != stdin)
    {
        fclose(fp);
    }

    // The instance goes before the model, because its fix still points at this object and reaches
    // the model through it.
    lammps_close(this->lmp);
    this->lmp = nullptr;
    this->model.reset();
    mympi_end();
    return 0;
}

void LammpsLayer::runInput(FILE* fp, const std::string& name, int depth)
{
    LammpsScript script(fp, name);
    std::string command;
    while (script.next(&command))
    {
        this->execute(command, depth);
    }
}

void LammpsLayer::execute(const std::string& text, int depth)
{
    // The words serve to recognise the command, while the unchanged text is what LAMMPS receives.
    // A command without words gets an empty name, matches no case below and is passed through.
    const std::vector<std::string> words = commandWords(text);
    const std::string name = words.empty() ? std::string() : words[0];

    if (name == "pair_style")
    {
        this->pairStyle(words, text);
        return;
    }

    // heldStyle stays set after the first pair_coeff, so a later one also comes here and replaces
    // the model.
    if (name == "pair_coeff" && this->heldStyle)
    {
        this->pairCoeff(words);
        return;
    }

    if (name == "include" && words.size() == 2 && !hasVariable(words))
    {
        // read here, so that the pair styles of the file are seen
        if (depth >= MAX_INCLUDE_DEPTH)
        {
            stop_by_format("include files are nested deeper than %d: %.200s", MAX_INCLUDE_DEPTH,
                           words[1].c_str());
        }
        FILE* fp = fopen(words[1].c_str(), "r");
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %.200s", words[1].c_str());
        }
        // The main input has depth 0, so files at depths 1 to 32 are read and an include inside a
        // file at depth 32 stops the program.
        this->runInput(fp, words[1], depth + 1);
        fclose(fp);
        return;
    }

    if (name == "jump")
    {
        // LAMMPS would switch its own input file, which it does not read
        // when commands come from a program.
        stop_by_error("jump cannot be used with pair_style nnp's lammps: its commands reach LAMMPS one by "
                      "one; write the loop out or use include.");
    }

    // A fix left from an earlier pair_coeff satisfies this check, so repeating pair_style nnp
    // alone does not block a run.
    if ((name == "run" || name == "minimize" || name == "rerun") && this->heldStyle && !this->fixDefined)
    {
        stop_by_format("pair_style nnp needs pair_coeff * * FILE elements before %s.", name.c_str());
    }

    if ((name == "run" || name == "minimize" || name == "rerun") && this->restartPending)
    {
        stop_by_format("give pair_style and pair_coeff again after read_restart and before %s: the restart file "
                       "does not hold the potential.", name.c_str());
    }

    if (name == "run" || name == "minimize" || name == "rerun")
    {
        this->checkAtomComputes();
    }

    if (name == "write_data" && this->fixDefined)
    {
        this->command(this->writeData(words, text));
        return;
    }

    // LAMMPS gets the command first; the bookkeeping below then follows what it has carried out.
    this->command(text);

    if (name == "read_restart")
    {
        this->restartPending = true;
    }
    else if (name == "clear")
    {
        // clear deletes the fixes inside LAMMPS, the layer's own included, so the state is just
        // forgotten here and no unfix is sent.
        this->heldStyle = false;
        this->restartPending = false;
        this->fixDefined = false;
        this->model.reset();
        this->fixes.clear();
        this->atomComputes.clear();
    }
    else if (name == "compute" && words.size() >= 4)
    {
        if (readsAtomEnergies(words[3]) || readsAtomVirials(words[3]))
        {
            // The words are: compute, id, group, style, arguments. Reusing an id replaces the
            // entry, or drops it in the branch below if the new style reads no per-atom values.
            this->atomComputes[words[1]] = words;
        }
        else
        {
            this->atomComputes.erase(words[1]);
        }
    }
    else if (name == "uncompute" && words.size() >= 2)
    {
        this->atomComputes.erase(words[1]);
    }
    else if (name == "fix" && words.size() >= 4)
    {
        // Only fixes from the input are recorded. The layer's own fix is sent through command and
        // never enters this map.
        this->fixes[words[1]] = words[3];
    }
    else if (name == "unfix" && words.size() >= 2)
    {
        this->fixes.erase(words[1]);
    }
}

void LammpsLayer::command(const std::string& text)
{
    // LAMMPS built without exceptions ends the process itself on an error,
    // after printing it, with a non-zero status.
    lammps_command(this->lmp, text.c_str());
}

void LammpsLayer::pairStyle(const std::vector<std::string>& words, const std::string& text)
{
    this->restartPending = false;
    bool nnp = false;
    for (size_t k = 1; k < words.size(); ++k)
    {
        if (words[k] == "nnp/coul/long")
        {
            stop_by_error("pair_style nnp/coul/long is not available: LAMMPS's k-space solvers need a "
                          "Coulomb pair style, and this LAMMPS serves the potential through fix external. "
                          "Use pair_style nnp with a potential without charges.");
        }
        // Every word is scanned, so nnp named inside a longer line such as "pair_style hybrid nnp
        // zero 5.0" is noticed and refused below instead of reaching LAMMPS.
        nnp = nnp || words[k] == "nnp";
    }

    if (nnp)
    {
        if (words.size() != 2 || words[1] != "nnp")
        {
            stop_by_error("pair_style nnp takes no arguments and cannot be combined with other pair styles.");
        }
        // An earlier pair_coeff of nnp stays in force until the next one.
        this->heldStyle = true;
        return;
    }

    // With another pair style the external fix has to go first, or its forces would be added to
    // those of the new style.
    this->heldStyle = false;
    this->removeFix();
    this->command(text);
}

void LammpsLayer::pairCoeff(const std::vector<std::string>& words)
{
    if (words.size() < 4 || words[1] != "*" || words[2] != "*")
    {
        stop_by_error("pair_coeff of pair_style nnp must be: pair_coeff * * FILE element-of-type-1 "
                      "element-of-type-2 ...");
    }

    if (hasVariable(words))
    {
        stop_by_error("pair_coeff of pair_style nnp cannot use variables: write the file and the elements out.");
    }

    const std::string& fileName = words[3];
    // The old model is released before the new one is loaded, so two are not held in memory at
    // once.
    this->model.reset();
    this->model = this->loader(fileName);
    this->modelFile = fileName;

    char line[128];
    // 17 significant digits carry a double through text unchanged. Pair style zero computes no
    // forces but gives LAMMPS a cutoff to work with.
    snprintf(line, sizeof(line), "pair_style zero %.17g", this->model->cutoff());
    this->command(line);
    this->command("pair_coeff * *");

    const int numTypes = lammps_extract_setting(this->lmp, "ntypes");
    // Four words come before the labels: "pair_coeff * * ffield.kirun Si C" has six words and so
    // two labels.
    const int numLabels = (int) words.size() - 4;
    if (numLabels != numTypes)
    {
        stop_by_format("pair_coeff * * %.100s names %d elements for %d atom types.", fileName.c_str(), numLabels,
                       numTypes);
    }

    // Slot 0 is a filler so that LAMMPS's types, which start at 1, index the table directly. In
    // the example type 1 takes words[4], Si, and type 2 takes words[5], C.
    this->typeElements.assign((size_t) numTypes + 1, -1);
    for (int type = 1; type <= numTypes; ++type)
    {
        this->typeElements[type] = this->model->elementIndex(words[3 + type]);
    }

    // The callback reaches the model through this object, so an existing fix serves the new model
    // without being defined again and keeps its place among the fixes.
    if (this->fixDefined)
    {
        return;
    }

    // LAMMPS applies fixes in the order they were defined, so one that overwrites forces must not
    // already exist when the layer's fix is created.
    for (const auto& fix : this->fixes)
    {
        if (overwritesForces(fix.second))
        {
            stop_by_format("fix %.60s %.20s comes before the pair_coeff of pair_style nnp and would act before "
                           "the potential's forces are added: define it after the pair_coeff.",
                           fix.first.c_str(), fix.second.c_str());
        }
    }

    // The two numbers make LAMMPS call back on every step and apply the forces on every step.
    this->command(std::string("fix ") + FIX_ID + " all external pf/callback 1 1");
    // LAMMPS keeps this pointer, so the layer must stay at its address while the fix exists; the
    // deleted copy operations help with that.
    lammps_set_fix_external_callback(this->lmp, FIX_ID, &LammpsLayer::callback, this);
    this->command(std::string("fix_modify ") + FIX_ID + " energy yes virial yes");
    this->fixDefined = true;
}

// Before a run: which per-atom values the computes want, and whether they
// can have them. LAMMPS adds the potential's per-atom values to those of the
// pair style only through the keyword fix (pe/atom) or fix or virial
// (stress/atom), which are among the defaults.
void LammpsLayer::checkAtomComputes()
{
    // Both flags are worked out afresh before each run, so removing a compute also stops the extra
    // per-atom output.
    this->withAtomEnergies = false;
    this->withAtomVirials = false;
    if (!this->fixDefined)
    {
        return;
    }

    for (const auto& entry : this->atomComputes)
    {
        const std::vector<std::string>& words = entry.second;
        const std::string& style = words[3];
        const char* id = entry.first.c_str();

        const std::string missing = this->model->atomValuesMissing();
        if (!missing.empty())
        {
            stop_by_format("compute %.60s %.30s needs per-atom energies and virials, which pair_style nnp cannot "
                           "give for %.200s: %.300s", id, style.c_str(), this->modelFile.c_str(), missing.c_str());
        }

        if (readsAtomEnergies(style))
        {
            // Keywords of pe/atom start at the fifth word. "compute e all pe/atom pair" is
            // refused, while the same line without pair or with fix added is accepted.
            if (words.size() > 4 && !hasWord(words, 4, "fix"))
            {
                stop_by_format("compute %.60s pe/atom leaves out pair_style nnp, which this lammps serves through a "
                               "fix: add the keyword fix, or give no keywords.", id);
            }
            this->withAtomEnergies = true;
        }
        else
        {
            // the temperature compute comes first
            if (words.size() > 5 && !hasWord(words, 5, "fix") && !hasWord(words, 5, "virial"))
            {
                stop_by_format("compute %.60s %.30s leaves out pair_style nnp, which this lammps serves through a "
                               "fix: add the keyword fix (or virial), or give no keywords.", id, style.c_str());
            }
            // Here the keywords start at the sixth word: "compute s all stress/atom NULL virial"
            // has virial at index 5 and passes.
            this->withAtomVirials = true;
        }
    }
}

// write_data with nocoeff: the coefficients of the layer's pair style zero
// would make the file unreadable without that style.
std::string LammpsLayer::writeData(const std::vector<std::string>& words, const std::string& text) const
{
    // The search starts after the file name, so a data file that is itself called nocoeff is not
    // mistaken for the keyword.
    if (hasWord(words, 2, "nocoeff"))
    {
        return text;
    }

    std::string command;
    for (const std::string& word : words)
    {
        // Words that are empty or contain blanks get quotes again, so that LAMMPS splits the
        // rebuilt line the same way: the word my file.data is written as "my file.data".
        const bool blank = word.empty() || word.find_first_of(" \t") != std::string::npos;
        command += (command.empty() ? "" : " ") + (blank ? "\"" + word + "\"" : word);
    }
    return command + " nocoeff";
}

void LammpsLayer::removeFix()
{
    // The unfix comes before the model is released, so that LAMMPS has no callback left that would
    // reach a null model.
    if (this->fixDefined)
    {
        this->command(std::string("unfix ") + FIX_ID);
        this->fixDefined = false;
    }
    this->model.reset();
}

// A plain function pointer is what LAMMPS can store; the object comes back through self. The step
// number is not used.
void LammpsLayer::callback(void* self, int64_t, int numLocal, int* ids, double** x, double** f)
{
    static_cast<LammpsLayer*>(self)->evaluate(numLocal, ids, x, f);
}

void LammpsLayer::evaluate(int numLocal, const int* ids, double** x, double** f)
{
    // The library call returns the tilt factors in the order xy, yz, xz, which differs from their
    // order in the lattice rows below.
    double boxlo[3], boxhi[3], xy = 0.0, yz = 0.0, xz = 0.0;
    int periodic[3] = {0, 0, 0};
    int boxChange = 0;
    lammps_extract_box(this->lmp, boxlo, boxhi, &xy, &yz, &xz, periodic, &boxChange);
    if (periodic[0] == 0 || periodic[1] == 0 || periodic[2] == 0)
    {
        stop_by_error("pair_style nnp needs a box periodic in x, y and z (boundary p p p).");
    }

    // Rows are a = (lx, 0, 0), b = (xy, ly, 0) and c = (xz, yz, lz); for an orthogonal box the
    // tilts are zero and the matrix is diagonal.
    const double lattice[9] = {boxhi[0] - boxlo[0], 0.0, 0.0, xy, boxhi[1] - boxlo[1], 0.0, xz, yz,
                               boxhi[2] - boxlo[2]};

    const int* types = static_cast<const int*>(lammps_extract_atom(this->lmp, "type"));
    if (types == nullptr || numLocal < 1)
    {
        stop_by_error("pair_style nnp has no atoms to evaluate.");
    }

    // The atoms in the order of their ids: LAMMPS sorts them in memory from
    // time to time, the results stay the same.
    const size_t n = (size_t) numLocal;
    this->order.resize(n);
    for (size_t i = 0; i < n; ++i)
    {
        this->order[i] = (int) i;
    }
    // order[k] is the local index of the atom with the k-th smallest id. Local ids 3, 1, 2 give
    // order 1, 2, 0. The model's arrays use k, LAMMPS's arrays use i = order[k].
    std::sort(this->order.begin(), this->order.end(), [ids](int a, int b) { return ids[a] < ids[b]; });

    this->elements.resize(n);
    this->positions.resize(3 * n);
    this->forces.resize(3 * n);
    const int numTypes = (int) this->typeElements.size() - 1;
    for (size_t k = 0; k < n; ++k)
    {
        const int i = this->order[k];
        const int type = types[i];
        if (type < 1 || type > numTypes)
        {
            stop_by_format("atom %d has type %d, which the pair_coeff of pair_style nnp does not map.", ids[i], type);
        }
        this->elements[k] = this->typeElements[type];
        for (int d = 0; d < 3; ++d)
        {
            // Positions are taken relative to the lower box corner, since the lattice carries no
            // origin: with boxlo -5, a coordinate of -4 becomes 1.
            this->positions[3 * k + d] = x[i][d] - boxlo[d];
        }
    }

    double energy = 0.0;
    double virial[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    if (this->withAtomEnergies)
    {
        this->atomEnergies.resize(n);
    }
    if (this->withAtomVirials)
    {
        this->atomVirials.resize(6 * n);
    }
    // Null pointers tell the model to leave out the per-atom shares; the flags hold what
    // checkAtomComputes found before the run.
    this->model->compute(lattice, numLocal, this->elements.data(), this->positions.data(), &energy,
                         this->forces.data(), virial, this->withAtomEnergies ? this->atomEnergies.data() : nullptr,
                         this->withAtomVirials ? this->atomVirials.data() : nullptr);

    for (size_t k = 0; k < n; ++k)
    {
        const int i = this->order[k];
        for (int d = 0; d < 3; ++d)
        {
            // The forces are assigned, not added: f is the fix's own array, which LAMMPS then adds
            // to the atoms' forces.
            f[i][d] = this->forces[3 * k + d];
        }
    }
    lammps_fix_external_set_energy_global(this->lmp, FIX_ID, energy);
    lammps_fix_external_set_virial_global(this->lmp, FIX_ID, virial);

    // LAMMPS takes the per-atom values on the steps its computes need them
    // and ignores them on the others.
    if (this->withAtomEnergies)
    {
        this->localEnergies.resize(n);
        for (size_t k = 0; k < n; ++k)
        {
            // Puts the values back from id order into LAMMPS's local order, the reverse of the
            // gathering loop above.
            this->localEnergies[this->order[k]] = this->atomEnergies[k];
        }
        lammps_fix_external_set_energy_peratom(this->lmp, FIX_ID, this->localEnergies.data());
    }
    if (this->withAtomVirials)
    {
        this->localVirials.resize(6 * n);
        this->localVirialRows.resize(n);
        for (size_t k = 0; k < n; ++k)
        {
            const size_t i = (size_t) this->order[k];
            std::copy(&this->atomVirials[6 * k], &this->atomVirials[6 * k] + 6, &this->localVirials[6 * i]);
            // LAMMPS expects an array of row pointers here. They point into localVirials, which
            // must therefore be at its final size before this loop starts.
            this->localVirialRows[i] = &this->localVirials[6 * i];
        }
        lammps_fix_external_set_virial_peratom(this->lmp, FIX_ID, this->localVirialRows.data());
    }
}
